/*
 * Keeps the times of failed sign-ins under three kinds of key and derives a refusal or a delay
 * from how many lie inside the window. Each public call that reads or records failures uses the
 * shared records when they are set, otherwise this process's own tables under mu_. Callers ask
 * refusedFor and delayFor before checking a password, then report the outcome with recordFailure
 * or recordSuccess.
 */
#include "accounts/signin_throttle.h"

#include <algorithm>

#include "accounts/shared_rates.h"
#include "common/client_address.h"

namespace {

// When the failures allow the next try: zero when fewer than limit are inside the window, else
// once enough of the oldest have left it.
std::chrono::seconds untilFree(const std::vector<std::chrono::system_clock::time_point>& times,
                               size_t limit, std::chrono::system_clock::time_point now) {
    if (times.size() < limit) {
        return std::chrono::seconds(0);
    }
    // With limit 10 and 12 failures this picks index 2, the third oldest: once it leaves the
    // window 9 remain, one below the limit. Needs times sorted oldest first.
    auto freeAt = times[times.size() - limit] + SignInThrottle::kWindow;
    // Rounded up and at least 1, because callers read any positive count as a refusal; 0.2 s left
    // gives 1 s.
    return std::max(std::chrono::seconds(1), std::chrono::ceil<std::chrono::seconds>(freeAt - now));
}

// Half a second more per failure beyond the free ones, capped.
std::chrono::milliseconds delayAfter(size_t failures) {
    if (failures <= SignInThrottle::kAccountFree) {
        return std::chrono::milliseconds(0);
    }
    // 10 failures give no delay, 11 give 0.5 s, 13 give 1.5 s, and from 20 on it stays at 5 s.
    auto extra =
        std::chrono::milliseconds(500) * static_cast<int>(failures - SignInThrottle::kAccountFree);
    return std::min<std::chrono::milliseconds>(extra, SignInThrottle::kMaxDelay);
}

// The address part goes through rateLimitKey, as in the per-address table, so both group client
// addresses the same way.
std::string pairKey(std::string_view account, std::string_view address) {
    std::string key(account);
    key.push_back('\n');
    key.append(rateLimitKey(address));
    return key;
}

}  // namespace

SignInThrottle::SignInThrottle(ThrottleClock now) : now_(std::move(now)) {}

// Prunes as it reads, so it changes the table and needs mu_ held. The pointer is good only until
// the entry is next changed or erased.
const std::vector<SignInThrottle::TimePoint>* SignInThrottle::recentLocked(Table& table,
                                                                           const std::string& key,
                                                                           TimePoint now) {
    auto it = table.find(key);
    if (it == table.end()) {
        return nullptr;
    }
    TimePoint since = now - kWindow;
    auto& times = it->second;
    // A failure exactly kWindow old is dropped: at 12:15:00 one from 12:00:00 no longer counts.
    times.erase(times.begin(), std::upper_bound(times.begin(), times.end(), since));
    if (times.empty()) {
        // An emptied entry must go, since addLocked calls back() on the vectors in the table
        // without checking for empty ones.
        table.erase(it);
        return nullptr;
    }
    return &times;
}

std::chrono::seconds SignInThrottle::untilFreeLocked(Table& table, const std::string& key,
                                                     size_t limit, TimePoint now) {
    const auto* times = recentLocked(table, key, now);
    return times == nullptr ? std::chrono::seconds(0) : untilFree(*times, limit, now);
}

void SignInThrottle::addLocked(Table& table, const std::string& key, TimePoint now) {
    auto it = table.find(key);
    if (it == table.end()) {
        // Only a new key can grow the table, so the sweep over all entries runs just when one
        // arrives at a full table.
        if (table.size() >= kMaxEntries) {
            TimePoint since = now - kWindow;
            std::erase_if(table, [since](const auto& e) { return e.second.back() <= since; });
        }
        if (table.size() >= kMaxEntries) {
            // Still full of live entries: drop the one whose newest failure is oldest.
            auto stalest = std::min_element(
                table.begin(), table.end(),
                [](const auto& a, const auto& b) { return a.second.back() < b.second.back(); });
            table.erase(stalest);
        }
        it = table.emplace(key, std::vector<TimePoint>{}).first;
    }
    auto& times = it->second;
    // More than any limit is never needed: keep the newest ones.
    if (times.size() >= 64) {
        // The cap of 64 must stay above the largest limit (30) and above the 20 failures at which
        // the delay peaks.
        times.erase(times.begin());
    }
    times.push_back(now);
}

std::chrono::seconds SignInThrottle::refusedFor(std::string_view account,
                                                std::string_view address) {
    TimePoint now = now_();
    // shared() takes and releases mu_ itself, so it has to be called before the lock below; the
    // mutex is not recursive.
    if (auto rates = shared()) {
        return std::max(untilFree(rates->recent("pair:" + pairKey(account, address), now - kWindow),
                                  kPerAccountAddress, now),
                        untilFree(rates->recent("addr:" + rateLimitKey(address), now - kWindow),
                                  kPerAddress, now));
    }
    std::scoped_lock lock(mu_);
    auto pair = untilFreeLocked(pairs_, pairKey(account, address), kPerAccountAddress, now);
    auto addr = untilFreeLocked(addresses_, rateLimitKey(address), kPerAddress, now);
    // Both limits must allow the try, so the longer wait wins.
    return std::max(pair, addr);
}

std::chrono::milliseconds SignInThrottle::delayFor(std::string_view account) {
    TimePoint now = now_();
    if (auto rates = shared()) {
        return delayAfter(rates->recent("acct:" + std::string(account), now - kWindow).size());
    }
    std::scoped_lock lock(mu_);
    const auto* times = recentLocked(accounts_, std::string(account), now);
    return delayAfter(times == nullptr ? 0 : times->size());
}

// One failure counts under all three keys, which is why a single attempt can move both a refusal
// and the delay.
void SignInThrottle::recordFailure(std::string_view account, std::string_view address) {
    TimePoint now = now_();
    if (auto rates = shared()) {
        auto window = std::chrono::duration_cast<std::chrono::seconds>(kWindow);
        rates->add("pair:" + pairKey(account, address), now, window);
        rates->add("addr:" + rateLimitKey(address), now, window);
        rates->add("acct:" + std::string(account), now, window);
        return;
    }
    std::scoped_lock lock(mu_);
    addLocked(pairs_, pairKey(account, address), now);
    addLocked(addresses_, rateLimitKey(address), now);
    addLocked(accounts_, std::string(account), now);
}

// Only the pair's count is cleared. The address and account counts run out with the window, so
// signing in to one account does not reset the failures against others.
void SignInThrottle::recordSuccess(std::string_view account, std::string_view address) {
    if (auto rates = shared()) {
        rates->erase("pair:" + pairKey(account, address));
        return;
    }
    std::scoped_lock lock(mu_);
    pairs_.erase(pairKey(account, address));
}

size_t SignInThrottle::size() const {
    std::scoped_lock lock(mu_);
    return pairs_.size() + addresses_.size() + accounts_.size();
}

// Failures already in the local tables are not carried over. A null pointer switches back to those
// tables.
void SignInThrottle::share(std::shared_ptr<SharedRates> rates) {
    std::scoped_lock lock(mu_);
    shared_ = std::move(rates);
}

// Returns a copy of the pointer, so the records stay alive for the caller even if share replaces
// them meanwhile.
std::shared_ptr<SharedRates> SignInThrottle::shared() const {
    std::scoped_lock lock(mu_);
    return shared_;
}

std::string tooManyAttemptsMessage(std::chrono::seconds wait) {
    // Rounds up: 60 s gives 1 minute, 61 s gives 2, and 0 is lifted to 1.
    long long minutes = std::max<long long>(1, (wait.count() + 59) / 60);
    return "Too many attempts. Try again in " + std::to_string(minutes) +
           (minutes == 1 ? " minute." : " minutes.");
}
