// The worker pool with an injected clock: a fixed ceiling of threads, a bounded queue, and
// tasks refused (answered 503 by the server) when the queue is full or past their wait.
#include "http/conn/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock that moves only when told.
struct FakeClock {
    std::atomic<int64_t> ms{0};
    TimePoint now() const { return TimePoint(std::chrono::milliseconds(ms.load())); }
};

// What became of each task posted, by number.
struct Outcomes {
    std::mutex mu;
    std::vector<int> ran, refused;
    void add(int n, bool admitted) {
        std::scoped_lock lock(mu);
        (admitted ? ran : refused).push_back(n);
    }
    size_t total() {
        std::scoped_lock lock(mu);
        return ran.size() + refused.size();
    }
};

// A pool of `threads` whose threads all block until `release` is set.
struct BlockedPool {
    BlockedPool(size_t threads, size_t maxQueued)
        : gate(release.get_future().share()),
          pool({.threads = threads, .maxQueued = maxQueued, .maxWait = 1000ms, .now = [this] {
                    return clock.now();
                }}) {
        for (size_t i = 0; i < threads; ++i) {
            pool.post([this](bool) {
                ++blocked;
                gate.wait();
            });
        }
        while (blocked.load() < threads) {
            std::this_thread::yield();
        }
    }
    ~BlockedPool() { open(); }
    void open() {
        if (!opened.exchange(true)) {
            release.set_value();
        }
    }
    void post(int n) {
        pool.post([this, n](bool admitted) { outcomes.add(n, admitted); });
    }
    void waitFor(size_t count) {
        while (outcomes.total() < count) {
            std::this_thread::yield();
        }
    }

    FakeClock clock;
    std::promise<void> release;
    std::shared_future<void> gate;
    std::atomic<size_t> blocked{0};
    std::atomic<bool> opened{false};
    Outcomes outcomes;
    WorkerPool pool;  // last: joined before what its tasks use goes
};

TEST(WorkerPool, QueueBeyondItsBoundIsRefusedAtOnceAndTheRestRun) {
    BlockedPool p(2, 3);
    for (int n = 0; n < 5; ++n) {
        p.post(n);
    }
    EXPECT_EQ(p.pool.queued(), 3u);
    p.waitFor(2);
    EXPECT_EQ(p.outcomes.refused, (std::vector<int>{3, 4}));
    p.open();
    p.waitFor(5);
    std::sort(p.outcomes.ran.begin(), p.outcomes.ran.end());  // two threads take them
    EXPECT_EQ(p.outcomes.ran, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(p.pool.threads(), 2u);
}

TEST(WorkerPool, TasksPastTheirWaitAreRefusedNotRun) {
    BlockedPool p(1, 10);
    p.post(0);
    p.post(1);
    p.clock.ms = 600;
    p.post(2);
    p.clock.ms = 1500;  // 0 and 1 waited 1.5 s, 2 waited 0.9 s
    p.post(3);          // a post sweeps the late ones
    p.waitFor(2);
    EXPECT_EQ(p.outcomes.refused, (std::vector<int>{0, 1}));
    p.clock.ms = 1700;  // 2 is late by now too, found so by the worker that frees
    p.open();
    p.waitFor(4);
    EXPECT_EQ(p.outcomes.refused, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(p.outcomes.ran, (std::vector<int>{3}));
}

// With every thread held and nothing more posted, the server's sweep refuses what waited too long.
TEST(WorkerPool, LateTasksAreRefusedByTheSweepWhenNothingElseComes) {
    BlockedPool p(1, 10);
    p.post(0);
    p.clock.ms = 500;
    p.post(1);
    p.clock.ms = 900;
    p.pool.refuseLate();
    EXPECT_EQ(p.outcomes.total(), 0u);
    p.clock.ms = 1100;  // 0 waited 1.1 s, 1 waited 0.6 s
    p.pool.refuseLate();
    p.waitFor(1);
    EXPECT_EQ(p.outcomes.refused, (std::vector<int>{0}));
    p.open();
    p.waitFor(2);
    EXPECT_EQ(p.outcomes.ran, (std::vector<int>{1}));
}

TEST(WorkerPool, ThreadsNeverGrowPastTheCeiling) {
    BlockedPool p(3, 1000);
    for (int n = 0; n < 500; ++n) {
        p.post(n);
    }
    EXPECT_EQ(p.pool.threads(), 3u);
    EXPECT_EQ(p.pool.queued(), 500u);
    p.open();
    p.waitFor(500);
    EXPECT_EQ(p.outcomes.ran.size(), 500u);
    EXPECT_LE(p.pool.threads(), 3u);
}

}  // namespace
