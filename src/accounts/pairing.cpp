/*
 * Pairs a waiting TV with a session signed in elsewhere: issue() hands out a code to type and a
 * separate secret, confirm() attaches a session token to the code, and wait() or waitAsync() gives
 * that token to whoever presents the secret. Codes live in this object's maps or, after share(),
 * in a store other processes can reach too. confirm() wakes waiters through changed_, and they
 * also look again on short timers. Blocking and queued waits draw on one count, held_. Methods
 * ending in Locked expect mu_ to be held. wakeAll() ends waiting for good, so it comes last.
 */
#include "accounts/pairing.h"

#include <qrencode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "accounts/sessions.h"
#include "accounts/shared_rates.h"
#include "accounts/sodium_ready.h"
#include "common/log.h"
#include "http/context.h"

namespace {

// A uniformly drawn code: randombytes_uniform has no modulo bias.
std::string randomCode() {
    std::string code;
    // Uniqueness is not checked here; issue() draws again when a code is already in use.
    for (std::size_t i = 0; i < kPairCodeLength; ++i) {
        code.push_back(
            kPairAlphabet[randombytes_uniform(static_cast<uint32_t>(kPairAlphabet.size()))]);
    }
    return code;
}

}  // namespace

// Brings typed text to the form the lookup compares: "ab-c d" becomes "ABCD". Other characters are
// kept, so a mistyped code simply matches nothing.
std::string normalizePairCode(std::string_view typed) {
    std::string out;
    for (char c : typed) {
        if (c == ' ' || c == '-' || c == '\t') {
            continue;
        }
        out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        if (out.size() > 2 * kPairCodeLength) {
            break;  // nothing that long is a code
        }
    }
    return out;
}

// Draws the text as a self-contained SVG, or returns "" when the library cannot encode it. The
// text itself never enters the markup, only the modules do, so nothing needs escaping.
std::string qrSVG(std::string_view text) {
    // The library wants a NUL-terminated string, which a string_view does not promise.
    std::string input(text);
    // Version 0 lets the library pick the smallest symbol that fits. The unique_ptr frees the
    // symbol on each way out.
    std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
        QRcode_encodeString8bit(input.c_str(), 0, QR_ECLEVEL_M), &QRcode_free);
    if (!qr) {
        return "";
    }
    const int width = qr->width;
    // Four modules of white margin on each side, which scanners need to find the symbol. A
    // 21-module code gives a 29-unit view box, drawn at 174 pixels.
    const int size = width + 8;
    std::string path;
    for (int y = 0; y < width; ++y) {
        for (int x = 0; x < width; ++x) {
            // Only the lowest bit says whether a module is dark; the others describe its role in
            // the symbol. The top left module becomes "M4 4h1v1h-1z", shifted by the margin.
            if (qr->data[y * width + x] & 1) {
                path += "M" + std::to_string(x + 4) + " " + std::to_string(y + 4) + "h1v1h-1z";
            }
        }
    }
    const std::string s = std::to_string(size);
    return "<svg class=\"qr\" xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + s + " " + s +
           "\" width=\"" + std::to_string(size * 6) + "\" height=\"" + std::to_string(size * 6) +
           "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code\">"
           "<rect width=\"" +
           s + "\" height=\"" + s + "\" fill=\"#fff\"/><path fill=\"#000\" d=\"" + path +
           "\"/></svg>";
}

PairingCodes::PairingCodes(Clock now) : now_(std::move(now)) {}

// Joining after the wake-up lets the thread answer each queued wait before the members go.
// Blocking wait() calls are woken but not joined, so their callers must have left before
// destruction.
PairingCodes::~PairingCodes() {
    wakeAll();
    if (asyncThread_.joinable()) {
        asyncThread_.join();
    }
}

// Runs at the start of the in-process operations, so they never act on an expired code. An entry
// ends at the exact instant of its expiry, even when it was confirmed but not yet collected.
void PairingCodes::sweepLocked(TimePoint now) {
    for (auto it = byWait_.begin(); it != byWait_.end();) {
        if (it->second.expires <= now) {
            waitByCode_.erase(it->second.code);
            it = byWait_.erase(it);
        } else {
            ++it;
        }
    }
    const TimePoint cutoff = now - kGuessWindow;
    for (auto it = wrong_.begin(); it != wrong_.end();) {
        // A guess exactly kGuessWindow old no longer counts. Networks left without guesses are
        // dropped, so the map does not keep every network that ever mistyped.
        std::erase_if(it->second, [&](TimePoint t) { return t <= cutoff; });
        it = it->second.empty() ? wrong_.erase(it) : std::next(it);
    }
}

Result<PairingCodes::Issued> PairingCodes::issue(const std::string& network) {
    auto wait = newToken();
    if (!wait) {
        return tl::unexpected(wait.error());
    }
    const TimePoint now = now_();
    if (shared_) {
        // The store decides whether a code is free, since another process may have taken it. Only
        // CodeTaken leads to another draw; the other answers end the loop, and 16 collisions in a
        // row are reported as full.
        for (int attempt = 0; attempt < 16; ++attempt) {
            const std::string code = randomCode();
            auto added = shared_->add(code, *wait, network, now, now + kLifetime, kMaxWaiting,
                                      kMaxPerNetwork);
            if (!added) {
                logf("pairing: {}", added.error().message);
                return fail(ErrorCode::Unavailable, "pairing is not available; try again soon");
            }
            switch (*added) {
                case PairingShare::Added::Stored:
                    return Issued{code, *wait, now + kLifetime};
                case PairingShare::Added::Full:
                    return fail(ErrorCode::Unavailable,
                                "too many TVs are waiting to pair; try again soon");
                case PairingShare::Added::NetworkFull:
                    return fail(ErrorCode::Unavailable, "too many pairing codes from this network");
                case PairingShare::Added::CodeTaken:
                    break;
            }
        }
        return fail(ErrorCode::Unavailable, "too many TVs are waiting to pair; try again soon");
    }
    std::scoped_lock lock(mu_);
    sweepLocked(now);
    if (byWait_.size() >= kMaxWaiting) {
        return fail(ErrorCode::Unavailable, "too many TVs are waiting to pair; try again soon");
    }
    // Confirmed entries that no TV has collected yet still count towards both limits.
    std::size_t mine = 0;
    for (const auto& [secret, e] : byWait_) {
        mine += e.network == network ? 1 : 0;
    }
    if (mine >= kMaxPerNetwork) {
        return fail(ErrorCode::Unavailable, "too many pairing codes from this network");
    }
    std::string code;
    // The lock is held from this check until the code is stored, so two calls cannot settle on the
    // same code.
    do {
        code = randomCode();
    } while (waitByCode_.contains(code));
    Entry e{code, network, now + kLifetime, false, false, "", ""};
    waitByCode_[code] = *wait;
    byWait_[*wait] = e;
    return Issued{code, *wait, e.expires};
}

// Wrong guesses are counted per network, and at the limit even a correct code is refused. Refused
// tries are not recorded, so the block lifts as the older guesses leave the window.
PairingCodes::Confirm PairingCodes::confirm(const std::string& network, std::string_view typed,
                                            const std::string& sessionToken,
                                            const std::string& deviceName) {
    const TimePoint now = now_();
    const std::string code = normalizePairCode(typed);
    if (shared_) {
        const std::string key = "pair-guess:" + network;
        if (rates_->recent(key, now - kGuessWindow).size() >= kGuessLimit) {
            return Confirm::Limited;
        }
        auto paired = shared_->confirm(code, sessionToken, deviceName);
        if (!paired) {
            logf("pairing: {}", paired.error().message);
            return Confirm::Wrong;  // not the viewer's fault: no guess counted
        }
        if (!*paired) {
            rates_->add(key, now, std::chrono::duration_cast<std::chrono::seconds>(kGuessWindow));
            return Confirm::Wrong;
        }
        changed_.notify_all();  // a TV waiting here learns it at once
        return Confirm::Paired;
    }
    std::scoped_lock lock(mu_);
    sweepLocked(now);
    // This creates an empty list for a network without wrong guesses; the success path removes it
    // again, while earlier wrong guesses stay counted.
    auto& guesses = wrong_[network];
    if (guesses.size() >= kGuessLimit) {
        return Confirm::Limited;
    }
    auto found = waitByCode_.find(code);
    if (found == waitByCode_.end()) {
        guesses.push_back(now);
        return Confirm::Wrong;
    }
    Entry& e = byWait_.at(found->second);
    // Used codes are forgotten: a code confirmed once is unknown from then on.
    waitByCode_.erase(found);
    e.confirmed = true;
    e.token = sessionToken;
    e.deviceName = deviceName;
    changed_.notify_all();
    if (guesses.empty()) {
        wrong_.erase(network);
    }
    return Confirm::Paired;
}

PairingCodes::Waited PairingCodes::wait(const std::string& secret, std::chrono::milliseconds upTo,
                                        const Context* ctx) {
    if (shared_) {
        return waitShared(secret, upTo, ctx);
    }
    // The wait is timed by the steady clock and so is unaffected by changes to the system time,
    // while code expiry follows now_.
    const auto deadline = std::chrono::steady_clock::now() + upTo;
    std::unique_lock lock(mu_);
    bool holding = false;
    auto release = [&] {
        if (holding) {
            --held_;
            if (auto it = byWait_.find(secret); it != byWait_.end()) {
                it->second.held = false;
            }
        }
    };
    while (true) {
        sweepLocked(now_());
        // Looked up afresh on each pass, because sleeping lets go of the lock and the entry may be
        // erased meanwhile.
        auto it = byWait_.find(secret);
        if (it == byWait_.end()) {
            // The entry can expire, or another call with the same secret can collect it, while
            // this one sleeps. Its held flag went with it, so only the count is given back.
            if (holding) {
                --held_;
            }
            return {};
        }
        // Checked before the deadline, so a pairing that arrives at the last moment is still
        // delivered. Erasing the entry makes the token collectable once.
        if (it->second.confirmed) {
            Waited out{Waited::Paired, it->second.token, it->second.deviceName};
            if (holding) {
                --held_;
            }
            byWait_.erase(it);
            return out;
        }
        // Tested before a slot is taken: with upTo of zero the call is a plain poll that answers
        // Waiting and never Busy.
        if (stopping_ || (ctx && ctx->cancelled()) ||
            std::chrono::steady_clock::now() >= deadline) {
            release();
            return {Waited::Waiting, "", ""};
        }
        if (!holding) {
            // One held wait per secret, and kMaxHeldWaits in all, so waiting TVs cannot tie up an
            // unlimited number of callers.
            if (it->second.held || held_ >= kMaxHeldWaits) {
                return {Waited::Busy, "", ""};
            }
            it->second.held = true;
            ++held_;
            holding = true;
        }
        // Short slices: a hung-up client is noticed within one of them.
        changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(500)));
    }
}

// The counterpart of wait() for the shared store. Slots are tracked in heldShared_, which belongs
// to this object, so the limits on held waits apply per process.
PairingCodes::Waited PairingCodes::waitShared(const std::string& secret,
                                              std::chrono::milliseconds upTo, const Context* ctx) {
    const auto deadline = std::chrono::steady_clock::now() + upTo;
    std::unique_lock lock(mu_);
    bool holding = false;
    auto release = [&] {
        if (holding) {
            --held_;
            heldShared_.erase(secret);
            holding = false;
        }
    };
    while (true) {
        // The store is asked with the lock let go.
        lock.unlock();
        auto seen = shared_->take(secret);
        lock.lock();
        if (seen && !seen->known) {
            release();
            return {};
        }
        if (seen && seen->confirmed) {
            release();
            return {Waited::Paired, seen->token, seen->deviceName};
        }
        // A store failure counts as "nothing yet": the wait goes on until its deadline instead of
        // telling the TV that its code is gone.
        if (!seen) {
            logf("pairing: {}", seen.error().message);
        }
        if (stopping_ || (ctx && ctx->cancelled()) ||
            std::chrono::steady_clock::now() >= deadline) {
            release();
            return {Waited::Waiting, "", ""};
        }
        if (!holding) {
            if (heldShared_.contains(secret) || held_ >= kMaxHeldWaits) {
                return {Waited::Busy, "", ""};
            }
            heldShared_.insert(secret);
            ++held_;
            holding = true;
        }
        // The code may be confirmed through another process: look again every quarter second.
        changed_.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                         std::chrono::milliseconds(250)));
    }
}

// One queued wait. holding records whether it is counted in held_, so that its slot is given back
// exactly once.
struct PairingCodes::AsyncWait {
    std::string secret;
    std::chrono::steady_clock::time_point deadline;
    Context ctx;
    std::function<void(Waited)> done;
    bool holding = false;
};

void PairingCodes::releaseLocked(AsyncWait& w) {
    if (!w.holding) {
        return;
    }
    w.holding = false;
    --held_;
    if (shared_) {
        heldShared_.erase(w.secret);
    } else if (auto it = byWait_.find(w.secret); it != byWait_.end()) {
        it->second.held = false;
    }
}

// Advances one queued wait without sleeping: a value is its final answer, nullopt means keep it
// queued. With a shared store the lock is released during the query, so callers must not rely on
// guarded state staying the same across this call.
std::optional<PairingCodes::Waited> PairingCodes::stepLocked(AsyncWait& w,
                                                             std::unique_lock<std::mutex>& lock) {
    bool heldElsewhere = false;
    if (shared_) {
        lock.unlock();
        auto seen = shared_->take(w.secret);
        lock.lock();
        if (seen && (!seen->known || seen->confirmed)) {
            releaseLocked(w);
            if (!seen->known) {
                return Waited{};
            }
            return Waited{Waited::Paired, seen->token, seen->deviceName};
        }
        if (!seen) {
            logf("pairing: {}", seen.error().message);
        }
        // Read after the lock is taken again, so it reflects waits that started or ended during
        // the query.
        heldElsewhere = !w.holding && heldShared_.contains(w.secret);
    } else {
        sweepLocked(now_());
        auto it = byWait_.find(w.secret);
        if (it == byWait_.end()) {
            releaseLocked(w);
            return Waited{};
        }
        if (it->second.confirmed) {
            Waited out{Waited::Paired, it->second.token, it->second.deviceName};
            releaseLocked(w);
            byWait_.erase(it);
            return out;
        }
        heldElsewhere = !w.holding && it->second.held;
    }
    if (stopping_ || w.ctx.cancelled() || std::chrono::steady_clock::now() >= w.deadline) {
        releaseLocked(w);
        return Waited{Waited::Waiting, "", ""};
    }
    if (!w.holding) {
        if (heldElsewhere || held_ >= kMaxHeldWaits) {
            return Waited{Waited::Busy, "", ""};
        }
        w.holding = true;
        ++held_;
        if (shared_) {
            heldShared_.insert(w.secret);
        } else {
            // The entry was found above and the lock has been held since, so this does not create
            // one.
            byWait_[w.secret].held = true;
        }
    }
    return std::nullopt;
}

// Calls done once with the outcome, either on the caller's thread before returning or later on the
// waiting thread. In both cases mu_ is free, so done may call back into this object.
void PairingCodes::waitAsync(const std::string& secret, std::chrono::milliseconds upTo, Context ctx,
                             std::function<void(Waited)> done) {
    auto w = std::make_unique<AsyncWait>();
    w->secret = secret;
    w->deadline = std::chrono::steady_clock::now() + upTo;
    w->ctx = std::move(ctx);
    w->done = std::move(done);
    std::unique_lock lock(mu_);
    if (stopping_) {
        lock.unlock();
        w->done(Waited{Waited::Waiting, "", ""});
        return;
    }
    // With a shared store the first look is left to the thread, so the caller does not wait for
    // the store.
    if (!shared_) {
        // Known at once when the code is gone, paired or held already.
        if (auto out = stepLocked(*w, lock)) {
            lock.unlock();
            w->done(*out);
            return;
        }
    }
    asyncWaits_.push_back(std::move(w));
    // Started with the first queued wait and checked under the lock, so there is one thread at
    // most.
    if (!asyncThread_.joinable()) {
        asyncThread_ = std::thread([this] { runAsyncWaits(); });
    }
    lock.unlock();
    changed_.notify_all();
}

// Serves all queued waits from one thread, so a slow done callback delays the others.
void PairingCodes::runAsyncWaits() {
    std::unique_lock lock(mu_);
    while (true) {
        // Answers are gathered here and delivered after unlocking, since a callback that used this
        // object would otherwise block on mu_.
        std::vector<std::pair<std::function<void(Waited)>, Waited>> over;
        auto next = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
        for (auto it = asyncWaits_.begin(); it != asyncWaits_.end();) {
            if (auto out = stepLocked(**it, lock)) {
                over.emplace_back(std::move((*it)->done), *out);
                it = asyncWaits_.erase(it);
            } else {
                // Sleeps until the nearest deadline if that is sooner: a wait with 100 ms left is
                // answered then, not after the full 250.
                next = std::min(next, (*it)->deadline);
                ++it;
            }
        }
        lock.unlock();
        for (auto& [done, out] : over) {
            done(out);
        }
        lock.lock();
        // Leaves only once the queue is empty. After stopping_ is set, waitAsync() queues nothing
        // more and each remaining wait gets its answer on its next step.
        if (stopping_ && asyncWaits_.empty()) {
            return;
        }
        // A code confirmed here wakes this at once; one confirmed through another process is
        // seen within a quarter second. A hung-up TV is noticed within the same slice.
        changed_.wait_until(lock, next);
    }
}

// Takes no lock, and the other methods read these pointers without one, so call it before the
// object is in use by other threads. Both are needed: confirm() uses rates_ whenever shared_ is
// set.
void PairingCodes::share(std::shared_ptr<PairingShare> codes, std::shared_ptr<SharedRates> rates) {
    shared_ = std::move(codes);
    rates_ = std::move(rates);
}

void PairingCodes::wakeAll() {
    {
        std::scoped_lock lock(mu_);
        // Set under the lock, so a waiter cannot test the flag, miss the notification and then
        // sleep out its slice. Nothing resets it: later waits no longer block.
        stopping_ = true;
    }
    changed_.notify_all();
}

// Counts the in-process entries only, including confirmed ones not yet collected and expired ones
// not yet swept.
std::size_t PairingCodes::size() const {
    std::scoped_lock lock(mu_);
    return byWait_.size();
}
