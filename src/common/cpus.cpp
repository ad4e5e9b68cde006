/*
 * Counts the CPUs in the affinity mask, then lowers that count to what the cgroup's CPU quota pays
 * for. The v2 quota file is tried first; the v1 pair is joined into the same "quota period" text,
 * so one parser serves both. A quota file that cannot be read gives empty text, which counts as no
 * quota.
 */
#include "common/cpus.h"

#include <sched.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/strings.h"

namespace {

int affinityCPUs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        return CPU_COUNT(&set);
    }
    // This may itself be 0 when the count is unknown; usableCPUs() raises that to 1.
    return static_cast<int>(std::thread::hardware_concurrency());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The process's own cgroup v2 folder ("0::/path" in /proc/self/cgroup), "" when none.
std::string cgroupV2Path() {
    std::ifstream in("/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("0::")) {
            return line.substr(3);
        }
    }
    return {};
}

bool parseNumber(std::string_view s, long long& out) {
    s = trimSpace(s);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    // from_chars stops at the first character that does not fit, so the end check is what refuses
    // text such as "100ms".
    return ec == std::errc() && end == s.data() + s.size();
}

int quotaCPUs() {
    std::string path = cgroupV2Path();
    if (!path.empty()) {
        if (int n = cpusFromQuota(readFile("/sys/fs/cgroup" + path + "/cpu.max")); n > 0) {
            return n;
        }
    }
    // cgroup v1: a quota of -1 means none.
    std::string quota = readFile("/sys/fs/cgroup/cpu/cpu.cfs_quota_us");
    std::string period = readFile("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    return cpusFromQuota(std::string(trimSpace(quota)) + " " + std::string(trimSpace(period)));
}

}  // namespace

int cpusFromQuota(std::string_view text) {
    text = trimSpace(text);
    auto space = text.find(' ');
    if (space == std::string_view::npos) {
        return 0;
    }
    long long quota = 0, period = 0;
    if (!parseNumber(text.substr(0, space), quota) ||
        !parseNumber(text.substr(space + 1), period) || quota <= 0 || period <= 0) {
        return 0;  // "max", -1, or unreadable: no quota
    }
    // Rounds up: 150000 over 100000 is 249999 / 100000 = 2, and 50000 over 100000 gives 1, not the
    // 0 that means no quota.
    return static_cast<int>((quota + period - 1) / period);
}

int usableCPUs() {
    int n = affinityCPUs();
    if (int quota = quotaCPUs(); quota > 0 && quota < n) {
        n = quota;
    }
    return n > 0 ? n : 1;
}
