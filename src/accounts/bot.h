// The human check of the sign-up form: a field people leave empty, a minimum and maximum time
// between showing the form and sending it, a small sum whose addends the server signs, and a
// limit on sign-up attempts per client network.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/client_address.h"

class Request;
struct Settings;
class SharedRates;

using SignupClock = std::function<std::chrono::system_clock::time_point()>;

// What a sign-up form must send back unchanged: the addends, the time the form was made (whole
// seconds since 1970 UTC, in decimal) and the signature of the three.
struct SignupChallenge {
    int64_t qa = 0;
    int64_t qb = 0;
    std::string started;
    std::string ctok;
};

// The messages the check answers with. The wrong-sum message is built by checkSignupBot.
inline constexpr std::string_view kBotHoneypot = "Could not create that account.";
inline constexpr std::string_view kBotTooMany =
    "Too many sign-ups from this network. Wait a few minutes.";
inline constexpr std::string_view kBotTooSoon = "Take a second — then try again.";
inline constexpr std::string_view kBotExpired = "Form expired. Refresh and try again.";
inline constexpr std::string_view kBotBadSignature = "Refresh the page and solve the check again.";

// Sign-up attempts per client address over a sliding window. At most kLimit attempts are let
// through in any kWindow; a refused attempt is not recorded, so a client that keeps trying is
// let in again once its oldest recorded attempt leaves the window. Safe for concurrent use.
class SignupRateTable {
public:
    static constexpr std::chrono::minutes kWindow{10};
    static constexpr size_t kLimit = 8;

    explicit SignupRateTable(SignupClock now = [] { return std::chrono::system_clock::now(); });

    // Whether this attempt from the address is refused; an allowed attempt is recorded.
    bool limited(const std::string& address);
    // Addresses currently held (for tests of the table's bound).
    size_t size() const;
    // Records a solved challenge by its signature; false when it was solved before. Signatures
    // are remembered until their form expires, so each solved check works once.
    bool firstUse(const std::string& ctok, std::chrono::system_clock::time_point expires);

    // Keeps the attempts and solved checks in the shared records from now on, so that every
    // process of a host counts them together.
    void share(std::shared_ptr<SharedRates> rates);

private:
    using TimePoint = std::chrono::system_clock::time_point;

    // Drops the addresses whose newest attempt has left the window: they limit nothing, and
    // without this a stream of one-off addresses would grow the table for as long as the
    // process runs.
    void sweepLocked(TimePoint now);

    std::shared_ptr<SharedRates> shared() const;

    SignupClock now_;
    mutable std::mutex mu_;
    std::shared_ptr<SharedRates> shared_;                               // guarded by mu_
    std::unordered_map<std::string, std::vector<TimePoint>> attempts_;  // guarded by mu_
    size_t sweepAt_;                                                    // guarded by mu_
    std::unordered_map<std::string, TimePoint> used_;                   // guarded by mu_
    size_t usedSweepAt_;                                                // guarded by mu_
};

// The secret that signs the challenges: SIGNING_KEY as given, or, when it
// is empty, a random secret made once on first use and kept for the life of the process. Making
// it logs one line, since forms shown before a restart then fail their signature. "" only when
// no secure random source is available, which makes every signature fail.
std::string signingKey(const Settings& settings);

// HMAC-SHA-256 under the key over the values, each followed by one zero byte (the last one too),
// as lower-case hex cut to 24 characters. "" when the key is empty: an empty key would let
// anyone sign.
std::string botSign(std::string_view key, std::initializer_list<std::string_view> values);

// A fresh challenge at `now`: the addends come from the nanoseconds of the time (2..8, 3..8).
SignupChallenge newSignupChallenge(std::string_view key, std::chrono::system_clock::time_point now);
SignupChallenge newSignupChallenge(const Settings& settings);

// The address sign-ups and sign-ins are counted under: the client address of
// common/client_address.h (X-Forwarded-For believed only from trusted proxies).
std::string clientIP(const Request& r, const Settings& settings);

// Runs the human check on a posted sign-up form: "" when it passes, else the message to show.
// The first failing step decides: the hidden field, the rate limit (every attempt that gets that
// far is counted, passing or not), the form's age, its signature, the sum, and whether that
// solved check was used before.
std::string checkSignupBot(const Request& r, std::string_view key,
                           std::chrono::system_clock::time_point now, SignupRateTable& limits,
                           const std::vector<IPRange>& trusted);
// The same with the signing key and the time of now.
std::string checkSignupBot(const Request& r, const Settings& settings, SignupRateTable& limits);
