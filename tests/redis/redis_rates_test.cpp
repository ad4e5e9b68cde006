// The sign-in throttle and the sign-up limit of two processes counting together in a real
// redis-server. The limits themselves are run against Redis in tests/accounts.
#include "redis/redis_rates.h"

#include <gtest/gtest.h>

#include "accounts/bot.h"
#include "accounts/signin_throttle.h"
#include "support/shared_servers.h"

namespace {

using namespace std::chrono_literals;

class SharedCounts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sharedRedis().ok()) << sharedRedis().error();
        ASSERT_EQ(sharedRedis().command("SELECT 5\r\nFLUSHDB").find('-'), std::string::npos);
        for (auto* rates : {&first_, &second_}) {
            auto opened = openRedisRates(sharedRedis().url(5));
            ASSERT_TRUE(opened) << opened.error().message;
            *rates = *opened;
        }
    }

    // One clock for both processes, moved by the test.
    std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
    std::function<std::chrono::system_clock::time_point()> clock_ = [this] { return now_; };
    std::shared_ptr<SharedRates> first_;
    std::shared_ptr<SharedRates> second_;
};

TEST_F(SharedCounts, SignInFailuresCountOnEveryProcess) {
    SignInThrottle a(clock_);
    SignInThrottle b(clock_);
    a.share(first_);
    b.share(second_);
    for (size_t i = 0; i < SignInThrottle::kPerAccountAddress; ++i) {
        EXPECT_EQ(a.refusedFor("alice", "198.51.100.7"), 0s) << i;
        (i % 2 ? a : b).recordFailure("alice", "198.51.100.7");
        now_ += 1s;
    }
    EXPECT_GT(a.refusedFor("alice", "198.51.100.7"), 0s);
    EXPECT_GT(b.refusedFor("alice", "198.51.100.7"), 0s);
    EXPECT_EQ(b.refusedFor("alice", "198.51.100.8"), 0s);  // another client
    EXPECT_EQ(b.refusedFor("bob", "198.51.100.7"), 0s);    // another account
    // Every failure beyond the free ones slows the account down, wherever it happened.
    a.recordFailure("alice", "198.51.100.9");
    a.recordFailure("alice", "198.51.100.9");
    EXPECT_EQ(b.delayFor("alice"), 1000ms);
    // A success on one process clears the pair on both.
    b.recordSuccess("alice", "198.51.100.7");
    EXPECT_EQ(a.refusedFor("alice", "198.51.100.7"), 0s);
    // Failures leave the window.
    now_ += SignInThrottle::kWindow;
    EXPECT_EQ(a.delayFor("alice"), 0ms);
    // The tables of the processes themselves stay empty.
    EXPECT_EQ(a.size() + b.size(), 0u);
}

TEST_F(SharedCounts, SignUpsAndSolvedChecksCountOnEveryProcess) {
    SignupRateTable a(clock_);
    SignupRateTable b(clock_);
    a.share(first_);
    b.share(second_);
    for (size_t i = 0; i < SignupRateTable::kLimit; ++i) {
        EXPECT_FALSE((i % 2 ? a : b).limited("203.0.113.5")) << i;
        now_ += 1s;
    }
    EXPECT_TRUE(a.limited("203.0.113.5"));
    EXPECT_TRUE(b.limited("203.0.113.5"));
    EXPECT_FALSE(b.limited("203.0.113.6"));
    // Once the oldest attempt has left the window, one more is let through.
    now_ += SignupRateTable::kWindow - std::chrono::seconds(SignupRateTable::kLimit) + 500ms;
    EXPECT_FALSE(a.limited("203.0.113.5"));
    EXPECT_TRUE(b.limited("203.0.113.5"));

    // A solved check works once across the processes, until its form expires.
    auto expires = std::chrono::system_clock::now() + 1h;
    EXPECT_TRUE(a.firstUse("sig-1", expires));
    EXPECT_FALSE(b.firstUse("sig-1", expires));
    EXPECT_FALSE(a.firstUse("sig-1", expires));
    EXPECT_TRUE(b.firstUse("sig-2", expires));
}

}  // namespace
