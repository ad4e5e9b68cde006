/*
 * Checks how a Range header and a file size turn into a plan: the parts to send, an answer that no
 * part can be met, or the whole file. A header that cannot be parsed leads to the whole file
 * rather than an error, and so does one whose ranges cost more than they save.
 */
#include "http/ranges.h"

#include <gtest/gtest.h>

#include <string>

using Kind = RangePlan::Kind;

TEST(PlanRanges, Table) {
    struct Case {
        const char* header;
        int64_t size;
        Kind kind;
        // Each pair is a start and a length, not a first and last byte: bytes=990-5000 of 1000 is
        // cut at byte 999 and gives {990, 10}.
        std::vector<ByteRange> ranges;
    } cases[] = {
        {"bytes=0-99", 1000, Kind::Partial, {{0, 100}}},
        {"bytes=900-", 1000, Kind::Partial, {{900, 100}}},
        {"bytes=-100", 1000, Kind::Partial, {{900, 100}}},
        {"bytes=-5000", 1000, Kind::Partial, {{0, 1000}}},
        {"bytes=990-5000", 1000, Kind::Partial, {{990, 10}}},
        {"BYTES=0-0", 1000, Kind::Partial, {{0, 1}}},
        {"bytes= 0-9 , 20-29 ", 1000, Kind::Partial, {{0, 10}, {20, 10}}},
        {"bytes=20-29,0-9", 1000, Kind::Partial, {{20, 10}, {0, 10}}},  // disjoint: order kept
        {"bytes=0-9,5-19", 1000, Kind::Partial, {{0, 20}}},             // overlapping: merged
        {"bytes=10-19,0-9", 1000, Kind::Partial, {{0, 20}}},            // adjacent: merged
        {"bytes=0-9,2000-3000", 1000, Kind::Partial, {{0, 10}}},  // unsatisfiable part dropped
        {"bytes=1000-", 1000, Kind::Unsatisfiable, {}},
        {"bytes=5000-6000,7000-", 1000, Kind::Unsatisfiable, {}},
        {"bytes=-0", 1000, Kind::Unsatisfiable, {}},
        {"bytes=0-", 0, Kind::Unsatisfiable, {}},
        {"bytes=-10", 0, Kind::Unsatisfiable, {}},
        {"", 1000, Kind::Whole, {}},
        {"bytes=", 1000, Kind::Whole, {}},
        {"items=0-9", 1000, Kind::Whole, {}},
        {"bytes=abc", 1000, Kind::Whole, {}},
        {"bytes=9-0", 1000, Kind::Whole, {}},
        {"bytes=-", 1000, Kind::Whole, {}},
        {"bytes=+1-2", 1000, Kind::Whole, {}},
        {"bytes=0-99999999999999999999", 1000, Kind::Whole, {}},
        {"bytes=0-9,x", 1000, Kind::Whole, {}},
        {"bytes=0-,0-", 1000, Kind::Whole, {}},  // more bytes asked than the file has
    };
    for (const auto& c : cases) {
        RangePlan p = planRanges(c.header, c.size);
        EXPECT_EQ(p.kind, c.kind) << c.header << " size " << c.size;
        EXPECT_EQ(p.ranges, c.ranges) << c.header << " size " << c.size;
    }
}

TEST(PlanRanges, ManyRangesCannotAmplify) {
    std::string same = "bytes=0-0";
    std::string disjoint = "bytes=0-0";
    for (int i = 1; i < 5000; ++i) {
        // 5000 copies ask for 5000 bytes, more than the 100-byte file has but little against 1 <<
        // 20.
        same += ",0-0";
        // Steps of two leave a byte between neighbours, as in 2-2,4-4, so these cannot be merged
        // the way the repeats are.
        disjoint += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    }
    // Repeats of one byte add up past a small file: answered whole.
    EXPECT_EQ(planRanges(same, 100).kind, Kind::Whole);
    // In a large file they collapse into the one byte asked for.
    RangePlan merged = planRanges(same, 1 << 20);
    ASSERT_EQ(merged.kind, Kind::Partial);
    EXPECT_EQ(merged.ranges, (std::vector<ByteRange>{{0, 1}}));
    // Thousands of distinct tiny parts are not worth a multipart answer.
    EXPECT_EQ(planRanges(disjoint, 1 << 20).kind, Kind::Whole);
}

TEST(ByteRange, ContentRange) {
    // The header names the last byte inclusively, so start 0 and length 100 end at 99.
    EXPECT_EQ((ByteRange{0, 100}).contentRange(1000), "bytes 0-99/1000");
}
