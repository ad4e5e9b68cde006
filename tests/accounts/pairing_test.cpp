/*
 * Checks the pairing of a TV with a phone: issue gives a code to show and a separate wait key,
 * confirm ties a token to the code, and wait hands that token over once. The parameterised tests
 * run with codes kept in this process and in Redis, and both must answer alike. Expiry, code
 * normalisation and the QR drawing are tested once each, outside the fixture. Time is a fake clock
 * moved by hand, so no test sleeps through a lifetime or a guess window.
 */
#include "accounts/pairing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "http/context.h"
#include "redis/redis_pairing.h"
#include "redis/redis_rates.h"
#include "support/store_suites.h"

namespace {

using namespace std::chrono_literals;

// Starts now: codes kept in Redis expire at their time on the server's clock.
struct FakeClock {
    std::chrono::system_clock::time_point now =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
};

// The codes of this process only, or in Redis for every process (with the guesses counted there).
const Implementation<PairingShare> kPairingShares[] = {
    {"Process", [](Backing&) { return std::shared_ptr<PairingShare>(); }, false},
    {"Redis",
     [](Backing& b) -> std::shared_ptr<PairingShare> {
         // A failed open still returns, as a null pointer, because gtest's ASSERT macros cannot be
         // used in a function that returns a value. The fixture then stays with in-process codes,
         // but the recorded failure still fails the test.
         auto share = openRedisPairing(b.redis());
         EXPECT_TRUE(share.has_value()) << (share ? "" : share.error().message);
         return share ? *share : nullptr;
     }},
};

class Pairing : public ::testing::TestWithParam<Implementation<PairingShare>> {
protected:
    void SetUp() override {
        // A null share leaves the codes in this process's table. A fatal failure here makes gtest
        // skip the test body.
        if (auto share = GetParam().open(backing_)) {
            auto rates = openRedisRates(backing_.redis());
            ASSERT_TRUE(rates.has_value()) << rates.error().message;
            codes.share(share, *rates);
        }
    }

    Backing backing_;
    FakeClock clock;
    // The clock is read again on each call, so moving clock.now takes effect at once. Being
    // declared last, codes is destroyed first, while the clock and the backing still exist.
    PairingCodes codes{[this] { return clock.now; }};
};

TEST_P(Pairing, ACodeWorksOnce) {
    auto issued = codes.issue("net-a");
    ASSERT_TRUE(issued);
    EXPECT_EQ(codes.wait(issued->wait, 0ms, nullptr).state, PairingCodes::Waited::Waiting);
    EXPECT_EQ(codes.confirm("net-b", issued->code, "tok-2", "Den"), PairingCodes::Confirm::Paired);
    // The second confirm must not replace tok-2 with tok-3. The wait that collects the token also
    // removes the entry, so the one after it is Gone.
    EXPECT_EQ(codes.confirm("net-b", issued->code, "tok-3", "Den"), PairingCodes::Confirm::Wrong);
    auto got = codes.wait(issued->wait, 0ms, nullptr);
    EXPECT_EQ(got.state, PairingCodes::Waited::Paired);
    EXPECT_EQ(got.token, "tok-2");
    EXPECT_EQ(got.deviceName, "Den");
    EXPECT_EQ(codes.wait(issued->wait, 0ms, nullptr).state, PairingCodes::Waited::Gone);
    EXPECT_EQ(codes.size(), 0u);
}

// In this process's table, on the test's clock (codes in Redis expire on the server's clock).
TEST(PairingCodes, ExpireAfterTenMinutes) {
    FakeClock clock;
    PairingCodes codes([&] { return clock.now; });
    auto late = codes.issue("net-a");
    // Never confirmed or waited for, so the final size of 0 shows that expired entries are dropped
    // without anyone asking for them.
    auto fresh = codes.issue("net-a");
    ASSERT_TRUE(late && fresh);
    clock.now += PairingCodes::kLifetime + 1s;
    auto fresher = codes.issue("net-a");
    ASSERT_TRUE(fresher);
    EXPECT_EQ(codes.confirm("net-b", late->code, "tok-1", "TV"), PairingCodes::Confirm::Wrong);
    EXPECT_EQ(codes.wait(late->wait, 0ms, nullptr).state, PairingCodes::Waited::Gone);
    EXPECT_EQ(codes.confirm("net-b", fresher->code, "tok-2", "Den"), PairingCodes::Confirm::Paired);
    EXPECT_EQ(codes.wait(fresher->wait, 0ms, nullptr).state, PairingCodes::Waited::Paired);
    EXPECT_EQ(codes.size(), 0u);  // the expired ones are gone too
}

TEST_P(Pairing, WrongGuessesAreLimitedPerNetworkForTheWindow) {
    auto issued = codes.issue("tv-net");
    ASSERT_TRUE(issued);
    for (size_t i = 0; i < PairingCodes::kGuessLimit; ++i) {
        EXPECT_EQ(codes.confirm("guesser", "333333", "t", ""), PairingCodes::Confirm::Wrong) << i;
        // Guess i is made 10 * i seconds after the first. After the jump below, guesses with i <
        // kGuessLimit - 7 are older than the window: with a limit of 10, guesses 0, 1 and 2.
        clock.now += 10s;
    }
    // The limit wins over a correct code, and it is counted per guessing network, so "other" still
    // gets a plain Wrong.
    EXPECT_EQ(codes.confirm("guesser", issued->code, "t", ""), PairingCodes::Confirm::Limited);
    EXPECT_EQ(codes.confirm("other", "333333", "t", ""), PairingCodes::Confirm::Wrong);
    // Once the earliest wrong guesses have left the window, tries are let through again.
    clock.now += PairingCodes::kGuessWindow - 70s;
    auto later = codes.issue("tv-net");
    ASSERT_TRUE(later);
    EXPECT_EQ(codes.confirm("guesser", later->code, "t", ""), PairingCodes::Confirm::Paired);
}

TEST_P(Pairing, CodesAreBoundedPerNetworkAndUseTheAlphabet) {
    std::set<std::string> seen;
    for (size_t i = 0; i < PairingCodes::kMaxPerNetwork; ++i) {
        auto issued = codes.issue("one-net");
        ASSERT_TRUE(issued) << i;
        ASSERT_EQ(issued->code.size(), kPairCodeLength);
        for (char c : issued->code) {
            EXPECT_NE(kPairAlphabet.find(c), std::string_view::npos) << issued->code;
        }
        seen.insert(issued->code);
    }
    EXPECT_EQ(seen.size(), PairingCodes::kMaxPerNetwork);
    EXPECT_FALSE(codes.issue("one-net"));
    EXPECT_TRUE(codes.issue("another-net"));
}

TEST(PairingCodes, NoLookAlikesAndTypedCodesAreNormalised) {
    for (char c : std::string_view("0OD1IL2Z5S8BUV")) {
        EXPECT_EQ(kPairAlphabet.find(c), std::string_view::npos) << c;
    }
    // Case, blanks and dashes are evened out, but letters outside the alphabet stay: "a\tb" gives
    // "AB" although B is never issued.
    struct Case {
        const char* typed;
        const char* want;
    } cases[] = {{"k7m-4qx", "K7M4QX"}, {" K7M 4QX ", "K7M4QX"}, {"", ""}, {"a\tb", "AB"}};
    for (const auto& c : cases) {
        EXPECT_EQ(normalizePairCode(c.typed), c.want) << c.typed;
    }
    EXPECT_LE(normalizePairCode(std::string(10000, 'a')).size(), 2 * kPairCodeLength + 1);
}

TEST_P(Pairing, AWaitEndsWhenTheRequestIsCancelled) {
    auto issued = codes.issue("n");
    ASSERT_TRUE(issued);
    Context ctx;
    // Cancelled before the wait starts, so the 60s is not meant to run out. The answer is Waiting,
    // not Gone: the code itself is still open.
    ctx.cancel();
    EXPECT_EQ(codes.wait(issued->wait, 60s, &ctx).state, PairingCodes::Waited::Waiting);
}

TEST_P(Pairing, OneWaitPerCodeIsHeldOpen) {
    auto issued = codes.issue("n");
    ASSERT_TRUE(issued);
    PairingCodes::Waited first;
    // The probes below may hold the code for a moment themselves: the TV then asks again.
    std::thread tv([&] {
        do {
            first = codes.wait(issued->wait, 60s, nullptr);
        } while (first.state == PairingCodes::Waited::Busy);
    });
    // Once the TV's wait is held, a second one on the same code is not.
    while (codes.wait(issued->wait, 1ms, nullptr).state != PairingCodes::Waited::Busy) {
    }
    // EXPECT, not ASSERT: returning before the join would destroy a running thread and end the
    // process. The join also makes it valid to read first here.
    EXPECT_EQ(codes.confirm("phone", issued->code, "tok", "TV"), PairingCodes::Confirm::Paired);
    tv.join();
    EXPECT_EQ(first.state, PairingCodes::Waited::Paired);
    EXPECT_EQ(first.token, "tok");
}

TEST(PairingQR, DrawsOnlyNumbersAndFixedMarkup) {
    std::string svg = qrSVG("http://127.0.0.1:8080/pair?code=K7M4QX\"<script>");
    ASSERT_FALSE(svg.empty());
    EXPECT_EQ(svg.rfind("<svg class=\"qr\"", 0), 0u);
    EXPECT_EQ(svg.find("script"), std::string::npos);
    EXPECT_EQ(svg.find("K7M4QX"), std::string::npos);
    // Lower-case letters need the QR byte mode, which holds at most 2953 bytes, so 8000 fit no
    // size and the result is empty.
    EXPECT_EQ(qrSVG(std::string(8000, 'x')), "");  // past what a QR code holds
}

INSTANTIATE_TEST_SUITE_P(Codes, Pairing, ::testing::ValuesIn(kPairingShares),
                         implementationName<PairingShare>);

}  // namespace
