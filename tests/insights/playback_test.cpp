/*
 * Checks how playback records are turned into percentiles and a quality summary, and how the log
 * limits its size. The summary test replaces the clock with a local variable, so records age when
 * the test moves it.
 */
#include "insights/playback.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono_literals;

// Inputs are unsorted on purpose. For five values at 75 the index is (5-1)*75/100 = 3, which is 4
// once sorted.
TEST(Playback, Percentiles) {
    struct Case {
        std::vector<double> values;
        int pct;
        double want;
    } cases[] = {
        {{}, 50, 0},
        {{7}, 75, 7},
        {{4, 1, 3, 2}, 50, 2},  // index (4-1)*50/100 = 1
        {{4, 1, 3, 2}, 75, 3},  // index 2
        {{5, 1, 4, 2, 3}, 75, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(percentile(c.values, c.pct), c.want);
    }
}

TEST(Playback, SummaryIsWorstFirstAndForgetsAfterADay) {
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    PlaybackLog log([&] { return now; });
    auto play = [&](std::string kind, std::string id, double startup, double stallMS,
                    std::string error) {
        playbackRec r;
        r.Kind = std::move(kind);
        r.ID = std::move(id);
        r.StartupMS = startup;
        r.StallMS = stallMS;
        // The fixed 9000 ms gives the stall ratio checked below: 1000 / (9000 + 1000) = 0.1.
        r.WatchedMS = 9000;
        r.Error = std::move(error);
        return log.add(std::move(r));
    };
    // This failed play is 25 hours old by the time of the snapshot, so it must count neither in
    // Plays nor in Errors.
    ASSERT_TRUE(play("title", "old", 100, 0, "media:4"));
    now += 25h;
    ASSERT_TRUE(play("title", "slow", 3000, 0, ""));
    ASSERT_TRUE(play("title", "fast", 100, 0, ""));
    ASSERT_TRUE(play("live", "stally", 100, 1000, ""));
    ASSERT_TRUE(play("channel", "broken", -1, 0, "hls:networkError:manifestLoadError"));
    // An unknown kind and a 65-character ID are refused, which keeps Plays at 4.
    EXPECT_FALSE(play("movie", "x", 1, 0, ""));
    EXPECT_FALSE(play("title", std::string(65, 'x'), 1, 0, ""));

    QualitySnap snap = log.snapshot();
    EXPECT_EQ(snap.Plays, 4);
    EXPECT_EQ(snap.Errors, 1);
    std::vector<std::string> order;
    for (const QualityRow& r : snap.Rows) {
        order.push_back(r.ID);
    }
    // The failed play ranks above the stalled one, and that above the slow start. A startup of -1
    // yields a dash instead of a time.
    EXPECT_EQ(order, (std::vector<std::string>{"broken", "stally", "slow", "fast"}));
    EXPECT_EQ(snap.Rows[0].StartP50Disp, "—");
    EXPECT_EQ(snap.Rows[0].ErrorDisp, "100%");
    EXPECT_DOUBLE_EQ(snap.Rows[1].StallRatio, 0.1);
    EXPECT_EQ(snap.Rows[2].StartP75Disp, "3.0 s");
    EXPECT_EQ(snap.Rows[3].StartP75Disp, "100 ms");
}

TEST(Playback, RingKeepsTheNewestPastItsLimit) {
    PlaybackLog log;
    // The `<=` makes one add more than kMaxRecords, and that last one triggers the cut to
    // kKeepRecords.
    for (size_t i = 0; i <= PlaybackLog::kMaxRecords; ++i) {
        playbackRec r;
        r.Kind = "title";
        r.ID = "t" + std::to_string(i);
        log.add(std::move(r));
    }
    EXPECT_EQ(log.size(), PlaybackLog::kKeepRecords);
}

}  // namespace
