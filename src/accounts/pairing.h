// Pairing a TV with a short code: the TV shows a code (and a QR code of the pairing address),
// a viewer signed in elsewhere confirms it, and the waiting TV receives a session of its own.
// Codes live in memory, or in a store every process shares (see PairingCodes::share), expire
// after ten minutes and work once; wrong guesses are limited per client network.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/result.h"
#include "http/context.h"

class SharedRates;

// Codes kept where every process of a host finds them: a code issued through one process is
// confirmed through another and its TV, waiting on any of them, is handed the session.
class PairingShare {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    virtual ~PairingShare() = default;

    enum class Added { Stored, CodeTaken, Full, NetworkFull };
    // Stores a code and its wait secret until expires, unless maxWaiting codes live, or
    // maxPerNetwork from the network, or the code is taken.
    virtual Result<Added> add(const std::string& code, const std::string& wait,
                              const std::string& network, TimePoint now, TimePoint expires,
                              std::size_t maxWaiting, std::size_t maxPerNetwork) = 0;
    // Hands the session to the code's wait secret and forgets the code; false when the code is
    // unknown or expired.
    virtual Result<bool> confirm(const std::string& code, const std::string& sessionToken,
                                 const std::string& deviceName) = 0;
    struct Seen {
        bool known = false;
        bool confirmed = false;
        std::string token;
        std::string deviceName;
    };
    // The wait secret's code; a confirmed one is forgotten as it is handed over.
    virtual Result<Seen> take(const std::string& wait) = 0;
};

// The letters codes are made of: digits and capitals without the look-alikes (0/O/D, 1/I/L,
// 2/Z, 5/S, 8/B, U/V).
inline constexpr std::string_view kPairAlphabet = "34679ACEFGHJKMNPQRTWXY";
inline constexpr std::size_t kPairCodeLength = 6;

// Upper-cases a typed code and drops blanks and dashes ("k7m-4qx" gives "K7M4QX").
std::string normalizePairCode(std::string_view typed);

// A QR code of `text` as a self-contained SVG element (dark modules as one path, a quiet zone of
// four modules), or "" when the text does not fit a QR code. The markup holds only numbers and
// fixed words, never the text itself, so it can be placed in a page as it is.
std::string qrSVG(std::string_view text);

class PairingCodes {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr std::chrono::minutes kLifetime{10};
    static constexpr std::size_t kMaxWaiting = 1000;         // codes held at once
    static constexpr std::size_t kMaxPerNetwork = 10;        // live codes one network may hold
    static constexpr std::size_t kGuessLimit = 8;            // wrong codes per network ...
    static constexpr std::chrono::minutes kGuessWindow{10};  // ... in any such window
    static constexpr std::size_t kMaxHeldWaits = 64;         // waits held open at once

    explicit PairingCodes(Clock now = [] { return std::chrono::system_clock::now(); });
    ~PairingCodes();
    PairingCodes(const PairingCodes&) = delete;
    PairingCodes& operator=(const PairingCodes&) = delete;

    struct Issued {
        std::string code;  // shown on the TV
        std::string wait;  // secret the TV waits with; never shown to anyone else
        std::chrono::system_clock::time_point expires;
    };
    // A fresh code for a TV on `network`. Fails (Unavailable) when too many codes wait, overall
    // or from that network.
    [[nodiscard]] Result<Issued> issue(const std::string& network);

    enum class Confirm { Paired, Wrong, Limited };
    // Hands `sessionToken` to the TV waiting with the code. Limited: the network has used up its
    // wrong guesses (the code is not looked at); Wrong: unknown, expired or already used, which
    // counts as a wrong guess.
    Confirm confirm(const std::string& network, std::string_view code,
                    const std::string& sessionToken, const std::string& deviceName);

    struct Waited {
        // Busy: not held, because that code already has a waiter or too many waits are held;
        // ask again a little later.
        enum State { Waiting, Busy, Paired, Gone } state = Gone;
        std::string token;       // the session, when paired
        std::string deviceName;  // as the confirming viewer named it
    };
    // Waits up to `upTo` for the code to be confirmed. Paired hands the session over once and
    // forgets the code; Gone: unknown or expired wait secret. Returns early (Waiting) when the
    // request is cancelled or the process stops. One wait per code and kMaxHeldWaits in all are
    // held open; others answer Busy at once, so waits cannot pile up threads.
    Waited wait(const std::string& waitSecret, std::chrono::milliseconds upTo, const Context* ctx);
    // The same wait without a thread of the caller's: `done` gets the outcome once, on the
    // table's one thread for all such waits (or at once when it is known now). Cancelling
    // `ctx` ends the wait (Waiting).
    void waitAsync(const std::string& waitSecret, std::chrono::milliseconds upTo, Context ctx,
                   std::function<void(Waited)> done);

    // Keeps the codes in `codes` and counts wrong guesses in `rates` from now on, for every
    // process alike. Called once, before anything is served.
    void share(std::shared_ptr<PairingShare> codes, std::shared_ptr<SharedRates> rates);

    // Wakes every waiter (the process is stopping).
    void wakeAll();
    std::size_t size() const;

private:
    using TimePoint = std::chrono::system_clock::time_point;
    struct Entry {
        std::string code;
        std::string network;
        TimePoint expires;
        bool confirmed = false;
        bool held = false;  // a wait is open on it
        std::string token;
        std::string deviceName;
    };
    void sweepLocked(TimePoint now);
    struct AsyncWait;
    // Under mu_ (let go while the shared store is asked): the outcome of the wait now, or
    // nothing while it goes on.
    std::optional<Waited> stepLocked(AsyncWait& w, std::unique_lock<std::mutex>& lock);
    void releaseLocked(AsyncWait& w);
    void runAsyncWaits();
    Waited waitShared(const std::string& waitSecret, std::chrono::milliseconds upTo,
                      const Context* ctx);

    Clock now_;
    mutable std::mutex mu_;
    std::condition_variable changed_;
    bool stopping_ = false;                                          // guarded by mu_
    std::size_t held_ = 0;                                           // guarded by mu_
    std::map<std::string, Entry> byWait_;                            // guarded by mu_
    std::unordered_map<std::string, std::string> waitByCode_;        // guarded by mu_
    std::unordered_map<std::string, std::vector<TimePoint>> wrong_;  // guarded by mu_
    std::shared_ptr<PairingShare> shared_;  // set before serving, then only read
    std::shared_ptr<SharedRates> rates_;
    std::set<std::string> heldShared_;  // wait secrets with a wait open here; guarded by mu_
    std::list<std::unique_ptr<AsyncWait>> asyncWaits_;  // guarded by mu_
    std::thread asyncThread_;                           // started by the first waitAsync
};
