#include "accounts/signin_throttle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "accounts/attempt_records.h"

namespace {

using namespace std::chrono_literals;

struct FakeClock {
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
};

// A throttle on the test's clock, counting in each kind of attempt records.
class Throttle : public AttemptRecords {
protected:
    void SetUp() override {
        AttemptRecords::SetUp();
        t.share(rates_);
    }

    FakeClock clock;
    SignInThrottle t{[this] { return clock.now; }};
};

TEST_P(Throttle, RefusesPerAccountAndAddressUntilTheWindowMoves) {
    for (size_t i = 0; i < SignInThrottle::kPerAccountAddress; ++i) {
        EXPECT_EQ(t.refusedFor("admin", "203.0.113.5"), 0s) << i;
        t.recordFailure("admin", "203.0.113.5");
        clock.now += 1s;
    }
    auto wait = t.refusedFor("admin", "203.0.113.5");
    EXPECT_GT(wait, 14min);
    EXPECT_LE(wait, 15min);
    EXPECT_EQ(tooManyAttemptsMessage(wait), "Too many attempts. Try again in 15 minutes.");
    // Another address is never locked out of the account, only slowed down.
    EXPECT_EQ(t.refusedFor("admin", "198.51.100.1"), 0s);
    EXPECT_EQ(t.delayFor("admin"), 0ms);
    t.recordFailure("admin", "198.51.100.1");
    EXPECT_GT(t.delayFor("admin"), 0ms);
    EXPECT_LE(t.delayFor("admin"), SignInThrottle::kMaxDelay);
    // The oldest failure leaves the window: one more try.
    clock.now += 15min - 10s;
    EXPECT_EQ(t.refusedFor("admin", "203.0.113.5"), 0s);
    // A success clears the count of that account from that address.
    t.recordFailure("admin", "203.0.113.5");
    EXPECT_GT(t.refusedFor("admin", "203.0.113.5"), 0s);
    t.recordSuccess("admin", "203.0.113.5");
    EXPECT_EQ(t.refusedFor("admin", "203.0.113.5"), 0s);
}

TEST_P(Throttle, AnAddressTryingManyAccountsIsRefusedByItsNetwork) {
    for (size_t i = 0; i < SignInThrottle::kPerAddress; ++i) {
        // IPv6 clients count by their /64.
        t.recordFailure("user" + std::to_string(i), "2001:db8:1:2::" + std::to_string(i + 1));
    }
    EXPECT_GT(t.refusedFor("someone-else", "2001:db8:1:2:ffff::1"), 0s);
    EXPECT_EQ(t.refusedFor("someone-else", "2001:db8:1:3::1"), 0s);
    EXPECT_EQ(tooManyAttemptsMessage(30s), "Too many attempts. Try again in 1 minute.");
}

// Failing from everywhere slows an account down and never refuses it; the refusal belongs to
// the (account, network) pair that failed, and to that network.
TEST_P(Throttle, AcrossNetworksAnAccountIsOnlySlowedDown) {
    for (size_t i = 0; i < SignInThrottle::kPerAccountAddress; ++i) {
        t.recordFailure("admin", "203.0.113.5");
        t.recordFailure("admin", "2001:db8:5:6::" + std::to_string(i + 1));
    }
    for (int i = 0; i < 40; ++i) {
        t.recordFailure("admin", "198.51." + std::to_string(i) + ".1");
        clock.now += 1s;
    }
    struct Case {
        std::string address;
        bool refused;
    };
    const std::vector<Case> cases = {
        {"203.0.113.5", true},      {"2001:db8:5:6::ffff", true}, {"203.0.113.6", false},
        {"2001:db8:5:7::1", false}, {"198.51.0.1", false},        {"192.0.2.77", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(t.refusedFor("admin", c.address) > 0s, c.refused) << c.address;
        EXPECT_EQ(t.refusedFor("someone-else", c.address), 0s) << c.address;
    }
    EXPECT_EQ(t.delayFor("admin"), SignInThrottle::kMaxDelay);
    EXPECT_EQ(t.delayFor("someone-else"), 0ms);
}

TEST_P(Throttle, EachFailureBeyondTheFreeOnesAddsHalfASecond) {
    const std::vector<std::pair<size_t, std::chrono::milliseconds>> cases = {
        {1, 0ms},     {10, 0ms},    {11, 500ms},  {12, 1000ms},
        {15, 2500ms}, {19, 4500ms}, {20, 5000ms}, {30, 5000ms},
    };
    size_t failures = 0;
    for (const auto& [after, want] : cases) {
        while (failures < after) {
            t.recordFailure("admin", "192.0.2." + std::to_string(++failures));
        }
        EXPECT_EQ(t.delayFor("admin"), want) << after << " failures";
    }
    // The delay goes down again as failures leave the window.
    clock.now += SignInThrottle::kWindow + 1s;
    EXPECT_EQ(t.delayFor("admin"), 0ms);
}

// Refused from the failure that reaches the limit until the oldest failure it counted leaves
// the window: ten failures a minute apart are free again six minutes after the tenth.
TEST_P(Throttle, TheLockOutLastsUntilTheOldestCountedFailureLeavesTheWindow) {
    const auto start = clock.now;
    for (size_t i = 0; i < SignInThrottle::kPerAccountAddress; ++i) {
        clock.now = start + std::chrono::minutes(i);
        EXPECT_EQ(t.refusedFor("admin", "203.0.113.5"), 0s) << i;
        t.recordFailure("admin", "203.0.113.5");
    }
    EXPECT_EQ(t.refusedFor("admin", "203.0.113.5"), 6min);
    EXPECT_EQ(tooManyAttemptsMessage(t.refusedFor("admin", "203.0.113.5")),
              "Too many attempts. Try again in 6 minutes.");
    clock.now = start + 15min - 1s;
    EXPECT_EQ(t.refusedFor("admin", "203.0.113.5"), 1s);
    clock.now = start + 15min;
    EXPECT_EQ(t.refusedFor("admin", "203.0.113.5"), 0s);
    // One more failure makes ten again: refused until the second oldest leaves.
    t.recordFailure("admin", "203.0.113.5");
    EXPECT_EQ(t.refusedFor("admin", "203.0.113.5"), 1min);
}

TEST(SignInThrottle, TablesStayBounded) {
    FakeClock clock;
    SignInThrottle t([&] { return clock.now; });
    for (size_t i = 0; i < SignInThrottle::kMaxEntries + 100; ++i) {
        t.recordFailure("a" + std::to_string(i),
                        "10.0." + std::to_string(i / 250 % 250) + "." + std::to_string(i % 250));
    }
    EXPECT_LE(t.size(), 3 * SignInThrottle::kMaxEntries);
}

INSTANTIATE_TEST_SUITE_P(AttemptRecords, Throttle, ::testing::ValuesIn(kAttemptRecords),
                         implementationName<SharedRates>);

}  // namespace
