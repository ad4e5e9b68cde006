// How many CPUs this process may really use, to size thread sets by.
#pragma once

#include <string_view>

// The CPUs in the process's affinity mask, lowered to the cgroup's CPU quota (cgroup v2
// cpu.max or v1 cfs_quota_us / cfs_period_us, rounded up) when one is set; at least 1.
// A process pinned to one CPU, or given one CPU's worth of time, gets 1 whatever the
// machine has.
int usableCPUs();

// The CPU count a quota allows: "max 100000" (no limit) gives 0, "150000 100000" gives 2.
// Exposed for tests; `text` is the content of a cgroup v2 cpu.max file.
int cpusFromQuota(std::string_view text);
