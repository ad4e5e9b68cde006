/*
 * Checks a queue that runs jobs on background threads, in posting order within a key, while
 * different keys proceed independently. The tests post jobs, then poll until nothing is pending
 * before they look at the results.
 */
#include "common/ordered_work.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Polls until `done` holds, for at most 20 s.
template <class F>
bool eventually(F done) {
    for (int i = 0; i < 4000 && !done(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Asks once more, so a condition met during the last sleep still counts.
    return done();
}

TEST(OrderedWork, JobsOfAKeyRunInTheOrderPosted) {
    OrderedWork work(3);
    std::mutex mu;
    std::map<std::string, std::vector<int>> ran;
    for (int i = 0; i < 600; ++i) {
        std::string key = "room" + std::to_string(i % 4);
        // Key and index are copied because the job may run after this iteration has ended. The
        // lock is needed as jobs of different keys can overlap.
        ASSERT_TRUE(work.post(key, [&, key, i] {
            std::scoped_lock lock(mu);
            ran[key].push_back(i);
        }));
    }
    ASSERT_TRUE(eventually([&] { return work.pending() == 0; }));
    ASSERT_EQ(ran.size(), 4u);
    for (const auto& [key, order] : ran) {
        EXPECT_EQ(order.size(), 150u) << key;
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << key;
    }
}

TEST(OrderedWork, AStuckKeyHoldsUpOnlyItselfAndRefusesPastItsBound) {
    OrderedWork work(2, 2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> started{false};
    std::atomic<bool> otherRan{false};
    ASSERT_TRUE(work.post("stuck", [&started, released] {
        started = true;
        released.wait();
    }));
    // Without this wait the first job might still be queued and take one of the two waiting
    // places.
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    // The stuck key's first job is under way: two more may wait behind it, the next is refused.
    EXPECT_TRUE(work.post("stuck", [] {}));
    EXPECT_TRUE(work.post("stuck", [] {}));
    EXPECT_FALSE(work.post("stuck", [] {}));
    EXPECT_TRUE(work.post("other", [&] { otherRan = true; }));
    EXPECT_TRUE(eventually([&] { return otherRan.load(); }));
    // The stuck key cannot drain until its first job is let go.
    release.set_value();
    EXPECT_TRUE(eventually([&] { return work.pending() == 0; }));
    work.stop();
    // Once stopped, the queue refuses new jobs, even for an idle key.
    EXPECT_FALSE(work.post("other", [] {}));
}

}  // namespace
