// Byte ranges of the Range request header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct ByteRange {
    int64_t start = 0;
    int64_t length = 0;

    // "bytes start-end/size" for the Content-Range header.
    std::string contentRange(int64_t size) const;
    bool operator==(const ByteRange&) const = default;
};

// What to answer a Range header with.
struct RangePlan {
    enum class Kind {
        Whole,          // no usable Range header: the whole representation (200)
        Partial,        // the ranges below (206)
        Unsatisfiable,  // 416 with "Content-Range: bytes */size"
    };
    Kind kind = Kind::Whole;
    std::vector<ByteRange> ranges;  // Partial only; never empty then
};

// Most ranges answered as one multipart response; beyond that the whole
// representation is cheaper for both sides than thousands of small parts.
inline constexpr size_t kMaxRanges = 100;

// Plans the answer to a Range header for a representation of `size` bytes.
// A malformed header is ignored (whole answer). Overlapping or adjacent ranges
// are merged, and a set whose parts add up to more than the representation or
// that has more than kMaxRanges parts is answered whole, so that a request with
// thousands of ranges cannot multiply the bytes sent.
RangePlan planRanges(std::string_view header, int64_t size);
