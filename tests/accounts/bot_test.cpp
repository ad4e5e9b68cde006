/*
 * Tests the sign-up form's defences: the signature, the sum derived from the clock, the checks on
 * a posted form, the limit on attempts per address, and the choice of that address. Times are
 * counted from one fixed instant and moved by hand, so windows of minutes or hours need no
 * waiting. Most form tests build a correct form for 3 + 5 started ten seconds earlier, then spoil
 * one thing. The sliding window and the concurrent attempts run once for each kind of attempt
 * records, the other tests once.
 */
#include "accounts/bot.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts/attempt_records.h"
#include "accounts_fixture.h"
#include "app/settings.h"
#include "common/strings.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

constexpr std::string_view kKey = "k";
// A whole second: 2023-11-14 22:13:20 UTC.
const system_clock::time_point kT0 = system_clock::time_point(1700000000s);

// Escapes names and values alike, so blanks in a test value such as " x " reach the form check as
// they are written.
std::string formBody(const std::map<std::string, std::string>& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        body += (body.empty() ? "" : "&") + queryEscape(name) + "=" + queryEscape(value);
    }
    return body;
}

// Changes ASCII letters only; the digits of a hex signature stay as they are.
std::string toUpperForTest(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return s;
}

// A clock the test moves by hand.
struct ManualClock {
    system_clock::time_point now = kT0;
    SignupClock fn() {
        // The returned function points back at this object, so the clock must outlive the table
        // that uses it and must not be moved or copied in between.
        return [this] { return now; };
    }
};

// A sign-up limit on the test's clock, counting in each kind of attempt records.
class SignupLimit : public AttemptRecords {
protected:
    // The base opens rates_, so it has to run first. For the process's own tables rates_ is null,
    // and the limit then counts in its own memory.
    void SetUp() override {
        AttemptRecords::SetUp();
        limits.share(rates_);
    }

    // Declared before the table, since members are built in this order and the table takes its
    // time from this clock.
    ManualClock clock;
    SignupRateTable limits{clock.fn()};
};

TEST(BotSign, MatchesReferenceHMAC) {
    // Expected values from an independent HMAC-SHA-256 implementation over the same bytes.
    struct Case {
        std::string key;
        std::vector<std::string> values;
        std::string want;
    };
    const Case cases[] = {
        {"k", {"a"}, "45265a9ed35a64669f2ff546"},  // a zero byte follows the last value too
        {"k", {"ab", "c"}, "5f9d90d6475f78d084e32d9f"},
        {"k", {"a", "bc"}, "edb2c90a415173e3271442a1"},  // same bytes, other split: differs
        {"k", {"3", "5", "1700000000"}, "27dd5b9a0926fbc0c235eb4f"},
        {"a-much-longer-signing-secret-than-thirty-two-bytes-in-all",
         {"3", "5", "1700000000"},
         "01c52af1290afe5abd999516"},
        {"k", {}, "8bb990c40a7d61cb97597a94"},
    };
    for (const Case& c : cases) {
        std::string got;
        // A braced list has its length fixed in the source, so each number of values needs its own
        // call. The default branch signs exactly three; a case with more values would need another
        // branch.
        switch (c.values.size()) {
            case 0:
                got = botSign(c.key, {});
                break;
            case 1:
                got = botSign(c.key, {c.values[0]});
                break;
            case 2:
                got = botSign(c.key, {c.values[0], c.values[1]});
                break;
            default:
                got = botSign(c.key, {c.values[0], c.values[1], c.values[2]});
                break;
        }
        EXPECT_EQ(got, c.want) << c.key << " / " << c.values.size() << " values";
    }
}

TEST(BotSign, EmptyKeySignsNothing) { EXPECT_EQ(botSign("", {"3", "5", "1700000000"}), ""); }

TEST(SigningKey, SettingWinsElseOneRandomKeyForTheProcess) {
    EXPECT_EQ(signingKey(readSettings({{"SIGNING_KEY", "from-the-setting"}})), "from-the-setting");
    const Settings unset = readSettings({});
    std::string random = signingKey(unset);
    EXPECT_EQ(random.size(), 32u);
    EXPECT_EQ(signingKey(unset), random);  // made once, not per call
    // An empty setting counts as no setting and gives the same random key as before.
    EXPECT_EQ(signingKey(readSettings({{"SIGNING_KEY", ""}})), random);
}

// The wanted addends fit qa = 2 + nanos mod 7 and qb = 3 + (nanos / 7) mod 6. For 41 that is 2 + 6
// = 8 and 3 + 5 = 8. The start time is the whole seconds, rounded down: 1700000003999999999 gives
// 1700000003.
TEST(SignupChallenge, DerivedFromTheClock) {
    struct Case {
        int64_t nanos;
        int64_t qa, qb;
        std::string started;
    };
    const Case cases[] = {
        {1700000000123456789, 4, 6, "1700000000"},
        {1700000000000000000, 3, 4, "1700000000"},
        {1700000003999999999, 5, 5, "1700000003"},
        {41, 8, 8, "0"},
    };
    for (const Case& c : cases) {
        auto at = system_clock::time_point(std::chrono::nanoseconds(c.nanos));
        SignupChallenge got = newSignupChallenge(kKey, at);
        EXPECT_EQ(got.qa, c.qa) << c.nanos;
        EXPECT_EQ(got.qb, c.qb) << c.nanos;
        EXPECT_EQ(got.started, c.started) << c.nanos;
        EXPECT_EQ(got.ctok, botSign(kKey, {std::to_string(c.qa), std::to_string(c.qb), c.started}))
            << c.nanos;
    }
    SignupChallenge first =
        newSignupChallenge(kKey, system_clock::time_point(1700000000123456789ns));
    // The loop compares ctok with botSign() itself, so a change in both would go unseen there;
    // this fixed text would show it.
    EXPECT_EQ(first.ctok, "f1e1260e1eb49e14f20af027");
}

TEST(SignupChallenge, AddendsCoverTheirRanges) {
    std::set<int64_t> qas;
    std::set<int64_t> qbs;
    // Seven values of qa times six of qb make 42 pairs, and the loop takes three times as many
    // neighbouring nanoseconds. The sets below then pin both ends of each range: 2 to 8 and 3 to
    // 8.
    for (int64_t n = 1700000000000000000; n < 1700000000000000000 + 7 * 6 * 3; ++n) {
        SignupChallenge c =
            newSignupChallenge(kKey, system_clock::time_point(std::chrono::nanoseconds(n)));
        qas.insert(c.qa);
        qbs.insert(c.qb);
    }
    EXPECT_EQ(qas, (std::set<int64_t>{2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(qbs, (std::set<int64_t>{3, 4, 5, 6, 7, 8}));
}

// Each case lays its fields over a good form and names the one message it wants. The start times
// that are empty, not a number or too long keep the old signature and still want kBotTooSoon,
// which shows that the time is checked before the signature.
TEST(CheckSignupBot, EachStepAndItsMessage) {
    auto secs = [](int64_t s) { return std::to_string(1700000000 + s); };
    struct Case {
        std::string name;
        std::map<std::string, std::string> posted;  // on top of a good form for 3 + 5
        // Without this, a changed addend or start time would no longer match its signature, and a
        // case meant for the time limits or the sum could end at the signature instead.
        bool signPosted;               // sign the posted qa, qb and started instead of 3, 5, T-10
        std::chrono::nanoseconds now;  // after T
        // Empty when the form is let through.
        std::string want;
    };
    // An age from 3 to 7200 seconds passes, both ends included: 2.5 is too soon and 7200.5 has
    // expired. Zero, unreadable and future start times count as too soon, while the most negative
    // one counts as expired, so working out its age must not wrap round. In the last case
    // 9223372036854775807 + 1 would wrap to exactly the posted answer, so a wrapping sum would
    // wrongly let it through.
    const Case cases[] = {
        {"a good form passes", {}, false, 0ns, ""},
        {"hidden field filled", {{"website", " x "}}, false, 0ns, std::string(kBotHoneypot)},
        {"hidden field of blanks counts as empty", {{"website", "  "}}, false, 0ns, ""},
        {"no start time", {{"started", ""}}, false, 0ns, std::string(kBotTooSoon)},
        {"start time zero", {{"started", "0"}}, true, 0ns, std::string(kBotTooSoon)},
        {"start time not a number", {{"started", "soon"}}, false, 0ns, std::string(kBotTooSoon)},
        {"start time too long to parse",
         {{"started", "99999999999999999999"}},
         false,
         0ns,
         std::string(kBotTooSoon)},
        {"sent after one second", {{"started", secs(-1)}}, true, 0ns, std::string(kBotTooSoon)},
        {"2.5 seconds", {{"started", secs(-2)}}, true, 500ms, std::string(kBotTooSoon)},
        {"exactly 3 seconds", {{"started", secs(-3)}}, true, 0ns, ""},
        {"started in the future", {{"started", secs(100)}}, true, 0ns, std::string(kBotTooSoon)},
        {"exactly two hours", {{"started", secs(-7200)}}, true, 0ns, ""},
        {"two hours and a half second",
         {{"started", secs(-7200)}},
         true,
         500ms,
         std::string(kBotExpired)},
        {"two hours and a second", {{"started", secs(-7201)}}, true, 0ns, std::string(kBotExpired)},
        {"most negative start time",
         {{"started", "-9223372036854775808"}},
         true,
         0ns,
         std::string(kBotExpired)},
        {"addend changed on the client",
         {{"qa", "4"}, {"answer", "9"}},
         false,
         0ns,
         std::string(kBotBadSignature)},
        {"no signature", {{"ctok", ""}}, false, 0ns, std::string(kBotBadSignature)},
        {"signature in capitals",
         {{"ctok", toUpperForTest(botSign(kKey, {"3", "5", secs(-10)}))}},
         false,
         0ns,
         std::string(kBotBadSignature)},
        {"addend with a leading zero is signed by value", {{"qa", "03"}}, false, 0ns, ""},
        {"start time with a leading zero is signed as sent",
         {{"started", "0" + secs(-10)}},
         false,
         0ns,
         std::string(kBotBadSignature)},
        {"wrong sum", {{"answer", "9"}}, false, 0ns, "Human check failed. 3 + 5 is not 9."},
        {"answer is trimmed", {{"answer", " 8 "}}, false, 0ns, ""},
        {"answer that is no number counts as 0",
         {{"answer", "eight"}},
         false,
         0ns,
         "Human check failed. 3 + 5 is not 0."},
        {"huge addends cannot overflow the sum",
         {{"qa", "9223372036854775807"}, {"qb", "1"}, {"answer", "-9223372036854775808"}},
         true,
         0ns,
         "Human check failed. 9223372036854775807 + 1 is not -9223372036854775808."},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> form = {
            {"qa", "3"}, {"qb", "5"}, {"started", secs(-10)}, {"answer", "8"}, {"website", ""}};
        // Signed before the case's fields are laid over it, so that a case can break the match or
        // put its own ctok in place.
        form["ctok"] = botSign(kKey, {"3", "5", secs(-10)});
        for (const auto& [k, v] : c.posted) {
            form[k] = v;
        }
        // The addends are signed by value and the start time as sent, so qa and qb go through a
        // number first: "03" is signed as "3", but a start time keeps a leading zero.
        if (c.signPosted) {
            long long qa = 0;
            long long qb = 0;
            parseInt64(form["qa"], qa);
            parseInt64(form["qb"], qb);
            form["ctok"] = botSign(kKey, {std::to_string(qa), std::to_string(qb), form["started"]});
        }
        ManualClock clock;
        clock.now = kT0 + c.now;
        // A new table for each case, because several cases post the same good form and there are
        // more cases than one address is allowed attempts.
        SignupRateTable limits(clock.fn());
        Request r = makeFormRequest("/register", formBody(form));
        EXPECT_EQ(checkSignupBot(r, kKey, clock.now, limits, parseTrustedProxies("")), c.want)
            << c.name;
    }
}

// The start time, the sum and the signed values are all right here, so the key is the only thing
// that can fail the form.
TEST(CheckSignupBot, FormsSignedUnderAnotherKeyFail) {
    ManualClock clock;
    SignupRateTable limits(clock.fn());
    std::string started = std::to_string(1700000000 - 10);
    Request r =
        makeFormRequest("/register", formBody({{"qa", "3"},
                                               {"qb", "5"},
                                               {"started", started},
                                               {"answer", "8"},
                                               {"ctok", botSign("other", {"3", "5", started})}}));
    EXPECT_EQ(checkSignupBot(r, kKey, clock.now, limits, parseTrustedProxies("")),
              kBotBadSignature);
}

TEST(CheckSignupBot, LimitCountsEveryAttemptPastTheHiddenField) {
    ManualClock clock;
    SignupRateTable limits(clock.fn());
    std::string started = std::to_string(1700000000 - 10);
    // Takes the clock and the start time by reference, so moving either one further down changes
    // the forms sent after that.
    auto attempt = [&](const std::string& website, const std::string& answer,
                       const std::string& forwardedFor) {
        Request r =
            makeFormRequest("/register", formBody({{"qa", "3"},
                                                   {"qb", "5"},
                                                   {"started", started},
                                                   {"answer", answer},
                                                   {"website", website},
                                                   {"ctok", botSign(kKey, {"3", "5", started})}}));
        r.headers.set("X-Forwarded-For", forwardedFor);
        r.remoteAddr = "10.0.0.5:4000";  // a proxy on the private network is believed
        return checkSignupBot(r, kKey, clock.now, limits, parseTrustedProxies(""));
    };
    // Scripts that fill the hidden field use up nobody's allowance.
    for (int i = 0; i < 20; ++i) {
        // Twenty is well past the limit of eight; had these been counted, the wrong sums below
        // would get kBotTooMany instead of their own message.
        EXPECT_EQ(attempt("http://spam", "8", "203.0.113.9"), kBotHoneypot);
    }
    // Eight failed sums from two clients behind one proxy use up the allowance of both.
    for (int i = 0; i < 8; ++i) {
        std::string via = i % 2 ? "203.0.113.9, 10.0.0.1" : " 203.0.113.9 ,10.0.0.2";
        EXPECT_EQ(attempt("", "9", via), "Human check failed. 3 + 5 is not 9.") << i;
    }
    // The answer is right this time, so the refusal comes from the limit alone.
    EXPECT_EQ(attempt("", "8", "203.0.113.9"), kBotTooMany);
    EXPECT_EQ(attempt("", "8", "198.51.100.7"), "");  // another network is not affected
    // Exactly ten minutes is enough for the eight attempts to leave the window. The new form is
    // 610 seconds younger than the clock's old start would make it, namely ten seconds old again.
    clock.now += 10min;
    started = std::to_string(1700000000 + 600 - 10);  // a fresh form: a solved one works once
    EXPECT_EQ(attempt("", "8", "203.0.113.9"), "");
    // Only the second counted attempt in this window, so the limit is not what stops it: the form
    // was used up by the line before, and a used form gets the same message as a bad signature.
    EXPECT_EQ(attempt("", "8", "203.0.113.9"), kBotBadSignature);
}

// An attempt made at second t counts until just before t + 600. At 599s the four from the start
// still count and nothing passes; at 600s they are gone and four places are free.
TEST_P(SignupLimit, SlidingWindowOfTenMinutes) {
    struct Step {
        std::chrono::seconds at;  // since the start
        int attempts;
        std::string address;
        int wantAllowed;  // how many of those attempts are let through
    };
    // The steps build on each other and must stay in time order. At 2000s the last attempts, from
    // 900s, have long left the window, so the full eight of nine pass.
    const Step steps[] = {
        {0s, 4, "a", 4},
        {300s, 6, "a", 4},  // eight in the window; the refused two are not recorded
        {300s, 1, "b", 1},  // addresses are counted apart
        {599s, 1, "a", 0},
        {600s, 5, "a", 4},  // the four from the start have left the window (strictly later only)
        {899s, 1, "a", 0},
        {900s, 9, "a", 4},  // the four from 300s left too
        {2000s, 9, "a", 8},
    };
    for (const Step& s : steps) {
        clock.now = kT0 + s.at;
        int allowed = 0;
        for (int i = 0; i < s.attempts; ++i) {
            // Asking is also recording: each call that is let through takes one of the places, so
            // the call must be made once per attempt.
            allowed += limits.limited(s.address) ? 0 : 1;
        }
        EXPECT_EQ(allowed, s.wantAllowed) << "at " << s.at.count() << "s for " << s.address;
    }
}

// Each round uses a thousand new addresses and then moves the clock a whole window on. Without any
// dropping the table would reach 10000 entries; the bound of 2000 leaves room for one past round
// that has not been cleared yet.
TEST(SignupRateTable, QuietAddressesAreDropped) {
    ManualClock clock;
    SignupRateTable limits(clock.fn());
    constexpr int kPerRound = 1000;
    for (int round = 0; round < 10; ++round) {
        for (int i = 0; i < kPerRound; ++i) {
            EXPECT_FALSE(limits.limited("r" + std::to_string(round) + "-" + std::to_string(i)));
        }
        // Never more than twice the addresses that are still inside the window.
        EXPECT_LE(limits.size(), 2u * kPerRound) << "round " << round;
        clock.now += 10min;
    }
}

// Eight threads make 1600 attempts on one address while the clock stands still, so no place is
// freed along the way. Looking at the count and recording the attempt must be one step, or two
// threads could both take the last place.
TEST_P(SignupLimit, ConcurrentAttemptsLetExactlyTheLimitThrough) {
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // Each thread also adds addresses of its own, so the table grows while the shared address
        // is being counted.
        threads.emplace_back([this, &allowed, t] {
            for (int i = 0; i < 200; ++i) {
                if (!limits.limited("shared")) {
                    ++allowed;
                }
                (void)limits.limited("own-" + std::to_string(t) + "-" + std::to_string(i));
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(allowed.load(), static_cast<int>(SignupRateTable::kLimit));
}

TEST(ClientIP, ForwardedForFromTrustedProxiesElseThePeerHost) {
    struct Case {
        std::string forwardedFor;  // "" for no header
        std::string remote;
        std::string want;
    };
    const Case cases[] = {
        {"203.0.113.5, 10.0.0.1", "10.0.0.5:4321", "203.0.113.5"},
        {"  203.0.113.5  ", "127.0.0.1:4321", "203.0.113.5"},
        // The client's own claim on the left is not believed past the first untrusted hop.
        {"198.51.100.1, 203.0.113.5, 10.0.0.1", "10.0.0.5:1", "203.0.113.5"},
        // A peer that is no proxy of ours cannot name another address.
        {"203.0.113.5", "192.0.2.1:4321", "192.0.2.1"},
        {" , 10.0.0.1", "10.0.0.5:4321", "10.0.0.5"},
        {"[2001:db8::7]:5000", "[::1]:4321", "2001:db8::7"},
        {"", "192.0.2.1:4321", "192.0.2.1"},
        {"", "[2001:db8::1]:443", "2001:db8::1"},
        {"", "2001:db8::1", "2001:db8::1"},
        {"", "192.0.2.1", "192.0.2.1"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        Request r = makeRequest("POST", "/register");
        r.remoteAddr = c.remote;
        if (!c.forwardedFor.empty()) {
            r.headers.set("X-Forwarded-For", c.forwardedFor);
        }
        EXPECT_EQ(clientIP(r, readSettings({})), c.want) << c.forwardedFor << " / " << c.remote;
    }
}

// Runs each TEST_P of SignupLimit once per entry of kAttemptRecords, so a new kind of records
// added there is tested here without further changes.
INSTANTIATE_TEST_SUITE_P(AttemptRecords, SignupLimit, ::testing::ValuesIn(kAttemptRecords),
                         implementationName<SharedRates>);

}  // namespace
