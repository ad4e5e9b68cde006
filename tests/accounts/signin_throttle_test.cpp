/*
 * Drives the sign-in throttle on a clock the tests move by hand, so a fifteen-minute window passes
 * without waiting. Failures are recorded first, then refusals, delays and the user's message are
 * read back, so each check depends on the records and clock steps before it.
 */
#include "accounts/signin_throttle.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

struct FakeClock {
    std::chrono::system_clock::time_point now{std::chrono::seconds(1'700'000'000)};
};

TEST(SignInThrottle, RefusesPerAccountAndAddressUntilTheWindowMoves) {
    FakeClock clock;
    // The lambda holds the clock by reference, so later changes to clock.now reach the throttle;
    // the clock must be declared first to outlive it.
    SignInThrottle t([&] { return clock.now; });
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
    // The failures from the first address have not slowed the account yet; one more, from a second
    // address, does.
    EXPECT_EQ(t.delayFor("admin"), 0ms);
    t.recordFailure("admin", "198.51.100.1");
    EXPECT_GT(t.delayFor("admin"), 0ms);
    EXPECT_LE(t.delayFor("admin"), SignInThrottle::kMaxDelay);
    // The oldest failure leaves the window: one more try.
    clock.now += 15min - 10s;
    // The loop already aged the first failure by one second per round, and this jump adds 890
    // more.
    EXPECT_EQ(t.refusedFor("admin", "203.0.113.5"), 0s);
    // A success clears the count of that account from that address.
    t.recordFailure("admin", "203.0.113.5");
    EXPECT_GT(t.refusedFor("admin", "203.0.113.5"), 0s);
    t.recordSuccess("admin", "203.0.113.5");
    EXPECT_EQ(t.refusedFor("admin", "203.0.113.5"), 0s);
}

TEST(SignInThrottle, AnAddressTryingManyAccountsIsRefusedByItsNetwork) {
    FakeClock clock;
    SignInThrottle t([&] { return clock.now; });
    for (size_t i = 0; i < SignInThrottle::kPerAddress; ++i) {
        // IPv6 clients count by their /64.
        t.recordFailure("user" + std::to_string(i), "2001:db8:1:2::" + std::to_string(i + 1));
    }
    // Shares its first 64 bits, 2001:db8:1:2, with the recorded failures, so even an account
    // without failures is refused.
    EXPECT_GT(t.refusedFor("someone-else", "2001:db8:1:2:ffff::1"), 0s);
    EXPECT_EQ(t.refusedFor("someone-else", "2001:db8:1:3::1"), 0s);
    // Thirty seconds round up to a whole minute, in the singular.
    EXPECT_EQ(tooManyAttemptsMessage(30s), "Too many attempts. Try again in 1 minute.");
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

}  // namespace
