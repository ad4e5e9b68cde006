/*
 * Checks the CPU count from two sides: parsing a cgroup quota text, and the affinity of the
 * calling thread.
 */
#include "common/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

namespace {

// Quota divided by period, rounded up: 150000 over 100000 gives 2. Zero means no usable limit,
// including for a zero period.
TEST(UsableCPUs, QuotaRoundsUpAndMaxMeansNone) {
    struct Case {
        const char* cpuMax;
        int want;
    };
    const Case cases[] = {
        {"max 100000", 0},
        {"100000 100000", 1},
        {"150000 100000", 2},
        {"50000 100000", 1},
        {"400000 100000\n", 4},
        {"-1 100000", 0},
        {"", 0},
        {"garbage", 0},
        {"100000 0", 0},
        {"12x 100000", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cpusFromQuota(c.cpuMax), c.want) << "cpu.max: " << c.cpuMax;
    }
}

TEST(UsableCPUs, PinnedToOneCPUCountsOne) {
    cpu_set_t mine;
    ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
    int first = 0;
    // CPU 0 may not be allowed here, so the first permitted one is used.
    while (!CPU_ISSET(first, &mine)) {
        ++first;
    }
    int seen = 0;
    // Pinning a separate thread leaves the test's own affinity unchanged.
    std::thread pinned([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        if (sched_setaffinity(0, sizeof one, &one) == 0) {
            seen = usableCPUs();
        }
    });
    pinned.join();
    EXPECT_EQ(seen, 1);
    EXPECT_GE(usableCPUs(), 1);
}

}  // namespace
