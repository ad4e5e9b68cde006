/*
 * Checks the rules of the watch progress: when a video counts as finished, how a position is
 * printed and how the stored file is read. Reading fails as a whole only on a wrong outer shape;
 * damaged entries inside are repaired or dropped.
 */
#include "library/progress.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Progress, WatchedToTheEnd) {
    // Either rule is enough. 951 of 1000 passes by share with 49 s left, 75 of 100 by having 25 s
    // left. Exactly 95% is not enough.
    struct Case {
        double position, duration;
        bool done;
    } cases[] = {
        {60, 1000, false}, {950, 1000, false}, {951, 1000, true},  // 95%
        {75, 100, true},   {69, 100, false},                       // under 30 s left
        {5000, 0, false},                                          // length unknown
    };
    for (const auto& c : cases) {
        EXPECT_EQ(watchedToEnd({"v", c.position, c.duration, 0}), c.done)
            << c.position << " of " << c.duration;
    }
}

TEST(Progress, FormatsMinutesAndSeconds) {
    struct Case {
        double seconds;
        // Fractions are cut off and minutes do not roll over into hours: 3725 = 62 * 60 + 5.
        const char* text;
    } cases[] = {{0, "0:00"}, {20.9, "0:20"}, {754, "12:34"}, {3725, "62:05"}, {-3, "0:00"}};
    for (const auto& c : cases) {
        EXPECT_EQ(formatPosition(c.seconds), c.text) << c.seconds;
    }
}

TEST(Progress, DecodesTheFileLeniently) {
    EXPECT_FALSE(decodeProgress("not json"));
    EXPECT_FALSE(decodeProgress("[]"));
    EXPECT_FALSE(decodeProgress(R"({"accounts": []})"));
    EXPECT_TRUE(decodeProgress("{}")->empty());

    // An unusable number becomes 0, while an entry without a text id is dropped, which leaves two
    // of the five.
    auto got = decodeProgress(R"({"accounts": {
        "alice": [{"id": "old", "position": 5, "duration": 60, "updated": 100},
                  {"id": "new", "position": "x", "duration": -4, "updated": 200},
                  {"position": 3}, 7, {"id": 9}],
        "bob": "not a list"}})");
    ASSERT_TRUE(got);
    const auto& alice = got->at("alice");
    ASSERT_EQ(alice.size(), 2u);
    EXPECT_EQ(alice[0].videoID, "new");  // newest first
    EXPECT_EQ(alice[0].position, 0);
    EXPECT_EQ(alice[0].duration, 0);
    EXPECT_EQ(alice[1].videoID, "old");
    EXPECT_EQ(alice[1].position, 5);
    EXPECT_FALSE(got->contains("bob"));
}

}  // namespace
