#include "iptv/timeshift.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace {

// `n` packets, the first opening a keyframe, each carrying `tag` in its payload.
std::string packets(int n, char tag) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        std::string p(188, tag);
        p[0] = '\x47';
        p[3] = i == 0 ? '\x30' : '\x10';
        p[4] = i == 0 ? '\x01' : tag;
        p[5] = i == 0 ? '\x40' : tag;
        out += p;
    }
    return out;
}

std::string readAll(TimeShiftWindow& w, TimeShiftWindow::Position pos) {
    std::string out;
    char buf[4096];
    Context ctx;
    ctx.cancel();  // at the live edge, end rather than wait
    while (true) {
        auto got = w.read(pos, buf, sizeof buf, ctx);
        if (!got || *got == 0) {
            return out;
        }
        out.append(buf, *got);
    }
}

TEST(TimeShiftWindow, AMomentStartsAtTheKeyframeBeforeItAndOlderMomentsAreGone) {
    TempDir dir;
    TimeShiftLimits limits;
    limits.window = std::chrono::minutes(1);
    limits.segment = std::chrono::seconds(10);
    TimeShiftWindow w(dir.file("w"), limits);
    const int64_t t0 = 1'000'000;
    // One block a second for three minutes: 'a' + second number.
    for (int s = 0; s < 180; ++s) {
        ASSERT_TRUE(w.append(packets(5, static_cast<char>('A' + s % 50)), t0 + s * 1000));
        w.trim(t0 + s * 1000, false);
    }
    auto span = w.span();
    ASSERT_TRUE(span);
    EXPECT_GE(span->fromMs, t0 + 110 * 1000) << "a minute and one file are kept";
    EXPECT_EQ(span->toMs, t0 + 179 * 1000);
    EXPECT_FALSE(w.find(t0 + 10 * 1000)) << "older than the window";
    EXPECT_FALSE(w.find(t0 + 200 * 1000)) << "later than the newest byte";
    auto pos = w.find(t0 + 150 * 1000 + 500);
    ASSERT_TRUE(pos);
    EXPECT_EQ(pos->ms, t0 + 150 * 1000);
    std::string from = readAll(w, *pos);
    EXPECT_EQ(from.size(), 30u * 5 * 188) << "every packet from that second to the newest";
    EXPECT_EQ(from.substr(0, 5 * 188), packets(5, static_cast<char>('A' + 150 % 50)));
}

TEST(TimeShiftWindow, AReaderAtTheLiveEdgeGetsWhatArrivesNext) {
    TempDir dir;
    TimeShiftWindow w(dir.file("w"), TimeShiftLimits{});
    ASSERT_TRUE(w.append(packets(2, 'x'), 1000));
    auto pos = w.find(1000);
    ASSERT_TRUE(pos);
    char buf[4096];
    Context ctx;
    ASSERT_EQ(*w.read(*pos, buf, sizeof buf, ctx), 2u * 188);
    std::thread later([&] { (void)w.append(packets(3, 'y'), 2000); });
    auto got = w.read(*pos, buf, sizeof buf, ctx);  // waits for the next packets
    later.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::string(buf, *got), packets(3, 'y'));
    w.close();
    EXPECT_EQ(*w.read(*pos, buf, sizeof buf, ctx), 0u) << "a closed window ends its readers";
}

TEST(TimeShiftWindow, TheDiskBoundDropsTheOldestFileFirst) {
    TempDir dir;
    TimeShiftLimits limits;
    limits.segment = std::chrono::seconds(1);
    TimeShiftWindow w(dir.file("w"), limits);
    for (int s = 0; s < 5; ++s) {
        ASSERT_TRUE(w.append(packets(10, 'z'), 1000 + s * 1000));
    }
    const int64_t before = w.bytes();
    EXPECT_EQ(w.trim(6000, true), 10 * 188);
    EXPECT_EQ(w.bytes(), before - 10 * 188);
    EXPECT_EQ(w.span()->fromMs, 2000);
}

}  // namespace
