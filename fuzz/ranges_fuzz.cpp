// Fuzzes Range header planning: the first four bytes give the representation
// size, the rest is the header.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http/ranges.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) {
        return 0;
    }
    int64_t length = static_cast<int64_t>(data[0]) | static_cast<int64_t>(data[1]) << 8 |
                     static_cast<int64_t>(data[2]) << 16 | static_cast<int64_t>(data[3]) << 24;
    std::string_view header(reinterpret_cast<const char*>(data) + 4, size - 4);
    RangePlan plan = planRanges(header, length);
    if (plan.kind != RangePlan::Kind::Partial) {
        if (!plan.ranges.empty()) {
            __builtin_trap();
        }
        return 0;
    }
    if (plan.ranges.empty() || plan.ranges.size() > kMaxRanges) {
        __builtin_trap();
    }
    int64_t sum = 0;
    for (const ByteRange& r : plan.ranges) {
        if (r.start < 0 || r.length <= 0 || r.start + r.length > length) {
            __builtin_trap();
        }
        sum += r.length;
    }
    // The answer never carries more bytes than the representation has.
    if (sum > length) {
        __builtin_trap();
    }
    return 0;
}
