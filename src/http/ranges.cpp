/*
 * Turns a Range header into a plan: send the whole representation, send some byte ranges, or
 * report that none can be met. planRanges() parses the comma-separated list item by item, clamps
 * each range to the size, and leaves the plan at its Whole default whenever it gives up. The
 * surviving ranges pass a check on their total length, then coalesce(), then the limit on their
 * count; the plan becomes Partial after all three.
 */
#include "http/ranges.h"

#include <algorithm>

#include "common/strings.h"

namespace {

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
        s.remove_suffix(1);
    }
    return s;
}

// Digits only (no sign), without overflow.
bool parseNumber(std::string_view s, int64_t& out) {
    // 18 digits stay below the int64_t maximum (about 9.2e18), so the loop needs no overflow
    // check. `out` is untouched on failure.
    if (s.empty() || s.size() > 18) {
        return false;
    }
    int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Merges ranges that overlap or touch, keeping the request's order otherwise.
std::vector<ByteRange> coalesce(std::vector<ByteRange> ranges) {
    std::vector<ByteRange> sorted = ranges;
    std::sort(sorted.begin(), sorted.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    bool disjoint = true;
    for (size_t i = 1; i < sorted.size(); ++i) {
        // Comparing neighbours is enough: while none touch, each range ends before the next
        // starts. With `<=`, 0-4 and 5-9 touch, since 5 <= 0 + 5.
        if (sorted[i].start <= sorted[i - 1].start + sorted[i - 1].length) {
            disjoint = false;
            break;
        }
    }
    if (disjoint) {
        return ranges;
    }
    std::vector<ByteRange> merged;
    for (const ByteRange& r : sorted) {
        if (!merged.empty() && r.start <= merged.back().start + merged.back().length) {
            ByteRange& m = merged.back();
            // max() covers a range inside the merged one: 0-99 followed by 10-14 keeps length 100.
            m.length = std::max(m.start + m.length, r.start + r.length) - m.start;
        } else {
            merged.push_back(r);
        }
    }
    return merged;
}

}  // namespace

std::string ByteRange::contentRange(int64_t size) const {
    return "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
           std::to_string(size);
}

RangePlan planRanges(std::string_view header, int64_t size) {
    RangePlan plan;
    header = trimOWS(header);
    constexpr std::string_view kUnit = "bytes=";
    if (header.size() < kUnit.size() || !equalsFold(header.substr(0, kUnit.size()), kUnit) ||
        size < 0) {
        return plan;
    }
    std::vector<ByteRange> ranges;
    bool sawUnsatisfiable = false;
    std::string_view rest = header.substr(kUnit.size());
    while (true) {
        size_t comma = rest.find(',');
        std::string_view item = trimOWS(rest.substr(0, comma));
        if (!item.empty()) {
            size_t dash = item.find('-');
            if (dash == std::string_view::npos) {
                return plan;
            }
            std::string_view first = trimOWS(item.substr(0, dash));
            std::string_view last = trimOWS(item.substr(dash + 1));
            ByteRange r;
            if (first.empty()) {
                // "-n": the final n bytes.
                int64_t n = 0;
                if (!parseNumber(last, n)) {
                    return plan;
                }
                // Asking for more than there is gives everything: -500 with size 200 becomes start
                // 0, length 200. -0 gives length 0, which counts as unsatisfiable below.
                n = std::min(n, size);
                r.start = size - n;
                r.length = n;
            } else {
                int64_t a = 0;
                if (!parseNumber(first, a)) {
                    return plan;
                }
                if (last.empty()) {
                    r.start = a;
                    r.length = size - a;
                } else {
                    int64_t b = 0;
                    if (!parseNumber(last, b) || b < a) {
                        return plan;
                    }
                    r.start = a;
                    // `b` is inclusive: 10-19 is 10 bytes, but with size 15 the end is cut to 14,
                    // leaving 5.
                    r.length = std::min(b, size - 1) - a + 1;
                }
            }
            // A range outside the representation is dropped without spoiling the others; 416
            // follows only if no range is left.
            if (r.start >= size || r.length <= 0) {
                sawUnsatisfiable = true;
            } else {
                ranges.push_back(r);
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(comma + 1);
    }
    if (ranges.empty()) {
        if (sawUnsatisfiable) {
            plan.kind = RangePlan::Kind::Unsatisfiable;
        }
        return plan;
    }
    int64_t sum = 0;
    for (const ByteRange& r : ranges) {
        sum += r.length;
        // Lengths are added before merging, so overlaps count twice: 0-99,0-99 of 100 bytes sums
        // to 200 and is answered whole.
        if (sum > size) {
            return plan;
        }
    }
    ranges = coalesce(std::move(ranges));
    if (ranges.size() > kMaxRanges) {
        return plan;
    }
    plan.kind = RangePlan::Kind::Partial;
    plan.ranges = std::move(ranges);
    return plan;
}
