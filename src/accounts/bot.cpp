#include "accounts/bot.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <optional>

#include "accounts/shared_rates.h"
#include "accounts/sodium_ready.h"
#include "app/settings.h"
#include "common/client_address.h"
#include "common/log.h"
#include "common/strings.h"
#include "http/request.h"

namespace {

using std::chrono::system_clock;

// The table is swept when it reaches this many addresses, and again whenever it has doubled
// since the last sweep, so each insert pays a constant share of the sweeps.
constexpr size_t kMinSweep = 64;

constexpr int64_t kMinFormSeconds = 3;
constexpr int64_t kMaxFormSeconds = 2 * 60 * 60;

// A decimal integer with an optional sign; 0 when the text is not one.
int64_t decimalOrZero(std::string_view s) {
    // "+-5" would get past parseInt64, which skips a "+" and then accepts a "-".
    if (s.size() > 1 && s[0] == '+' && s[1] == '-') {
        return 0;
    }
    long long v = 0;
    return parseInt64(s, v) ? static_cast<int64_t>(v) : 0;
}

// The secret made when SIGNING_KEY is not set. Built on first use; the local static makes that
// safe when several requests ask at once.
const std::string& randomSigningKey() {
    static const std::string key = [] {
        if (!sodiumReady()) {
            logf("sign-up check: no secure random source; sign-ups are refused");
            return std::string();
        }
        std::array<unsigned char, 32> bytes{};
        randombytes_buf(bytes.data(), bytes.size());
        logf(
            "SIGNING_KEY is not set: sign-up forms are signed with a random key made at start, "
            "so forms opened before a restart will need a refresh");
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    }();
    return key;
}

// Signatures are compared without an early exit, so the time taken does not tell a forger how
// many leading characters were right.
bool sameSignature(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) {
        return false;
    }
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

SignupRateTable::SignupRateTable(SignupClock now)
    : now_(std::move(now)), sweepAt_(kMinSweep), usedSweepAt_(kMinSweep) {}

bool SignupRateTable::firstUse(const std::string& ctok, TimePoint expires) {
    if (auto rates = shared()) {
        return rates->firstUse("ctok:" + ctok, expires);
    }
    TimePoint now = now_();
    std::scoped_lock lock(mu_);
    if (auto it = used_.find(ctok); it != used_.end()) {
        if (it->second > now) {
            return false;
        }
        used_.erase(it);
    }
    if (used_.size() >= usedSweepAt_) {
        std::erase_if(used_, [now](const auto& e) { return e.second <= now; });
        usedSweepAt_ = std::max(kMinSweep, 2 * used_.size());
    }
    used_.emplace(ctok, expires);
    return true;
}

bool SignupRateTable::limited(const std::string& address) {
    TimePoint now = now_();
    TimePoint since = now - kWindow;
    if (auto rates = shared()) {
        return !rates->admit("signup:" + address, since, now, kLimit);
    }
    std::scoped_lock lock(mu_);
    auto it = attempts_.find(address);
    if (it == attempts_.end()) {
        if (attempts_.size() >= sweepAt_) {
            sweepLocked(now);
            sweepAt_ = std::max(kMinSweep, 2 * attempts_.size());
        }
        it = attempts_.emplace(address, std::vector<TimePoint>{}).first;
    }
    std::vector<TimePoint>& times = it->second;
    times.erase(
        std::remove_if(times.begin(), times.end(), [since](TimePoint t) { return t <= since; }),
        times.end());
    if (times.size() >= kLimit) {
        return true;
    }
    times.push_back(now);
    return false;
}

void SignupRateTable::share(std::shared_ptr<SharedRates> rates) {
    std::scoped_lock lock(mu_);
    shared_ = std::move(rates);
}

std::shared_ptr<SharedRates> SignupRateTable::shared() const {
    std::scoped_lock lock(mu_);
    return shared_;
}

size_t SignupRateTable::size() const {
    std::scoped_lock lock(mu_);
    return attempts_.size();
}

void SignupRateTable::sweepLocked(TimePoint now) {
    TimePoint since = now - kWindow;
    // Times are appended in arrival order, so the last one is the newest.
    std::erase_if(attempts_, [since](const auto& entry) {
        return entry.second.empty() || entry.second.back() <= since;
    });
}

std::string signingKey(const Settings& settings) {
    if (!settings.signingKey.empty()) {
        return settings.signingKey;
    }
    return randomSigningKey();
}

std::string botSign(std::string_view key, std::initializer_list<std::string_view> values) {
    if (key.empty()) {
        return "";
    }
    crypto_auth_hmacsha256_state state;
    // The streaming form takes a key of any length; the one-shot call wants exactly 32 bytes.
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    const unsigned char zero = 0;
    for (std::string_view v : values) {
        crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(v.data()),
                                      v.size());
        // The separator keeps ("12", "3") and ("1", "23") apart.
        crypto_auth_hmacsha256_update(&state, &zero, 1);
    }
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_final(&state, mac.data());
    std::array<char, 2 * crypto_auth_hmacsha256_BYTES + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), mac.data(), mac.size());
    return std::string(hex.data(), 24);
}

SignupChallenge newSignupChallenge(std::string_view key, system_clock::time_point now) {
    int64_t n =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    SignupChallenge c;
    c.qa = n % 7 + 2;
    c.qb = (n / 7) % 6 + 3;
    c.started = std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    c.ctok = botSign(key, {std::to_string(c.qa), std::to_string(c.qb), c.started});
    return c;
}

SignupChallenge newSignupChallenge(const Settings& settings) {
    return newSignupChallenge(signingKey(settings), system_clock::now());
}

std::string clientIP(const Request& r, const Settings& settings) {
    return clientAddress(r.remoteAddr, r.headers.get("X-Forwarded-For"), settings.trustedProxies);
}

std::string checkSignupBot(const Request& r, std::string_view key, system_clock::time_point now,
                           SignupRateTable& limits, const std::vector<IPRange>& trusted) {
    // A filled-in hidden field is answered before the limit, so such scripts use up no one's
    // allowance behind a shared address.
    if (!trimSpace(r.formValue("website")).empty()) {
        return std::string(kBotHoneypot);
    }
    if (limits.limited(clientAddress(r.remoteAddr, r.headers.get("X-Forwarded-For"), trusted))) {
        return std::string(kBotTooMany);
    }

    std::string startedText = r.formValue("started");
    int64_t started = decimalOrZero(startedText);
    // Compared in whole seconds plus the fraction of the current one, so that no posted value,
    // however large or small, can overflow the arithmetic.
    auto sinceEpoch = now.time_since_epoch();
    int64_t nowSec = std::chrono::floor<std::chrono::seconds>(sinceEpoch).count();
    bool partSecond = sinceEpoch > std::chrono::seconds(nowSec);
    if (started == 0 || started > nowSec - kMinFormSeconds) {
        return std::string(kBotTooSoon);
    }
    if (started < nowSec - kMaxFormSeconds || (started == nowSec - kMaxFormSeconds && partSecond)) {
        return std::string(kBotExpired);
    }

    int64_t qa = decimalOrZero(r.formValue("qa"));
    int64_t qb = decimalOrZero(r.formValue("qb"));
    int64_t answer = decimalOrZero(trimSpace(r.formValue("answer")));
    // The addends are signed by value, the start time exactly as it was sent.
    std::string want = botSign(key, {std::to_string(qa), std::to_string(qb), startedText});
    if (!sameSignature(r.formValue("ctok"), want)) {
        return std::string(kBotBadSignature);
    }
    int64_t sum = 0;
    if (!__builtin_add_overflow(qa, qb, &sum) && sum == answer) {
        // The form expires kMaxFormSeconds after it was made; until then its signature is kept.
        auto expires =
            system_clock::time_point(std::chrono::seconds(started + kMaxFormSeconds + 1));
        if (!limits.firstUse(want, expires)) {
            return std::string(kBotBadSignature);
        }
        return "";
    }
    return "Human check failed. " + std::to_string(qa) + " + " + std::to_string(qb) + " is not " +
           std::to_string(answer) + ".";
}

std::string checkSignupBot(const Request& r, const Settings& settings, SignupRateTable& limits) {
    return checkSignupBot(r, signingKey(settings), system_clock::now(), limits,
                          settings.trustedProxies);
}
