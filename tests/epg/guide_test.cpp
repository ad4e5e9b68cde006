/*
 * Checks how guide times and programmes become what a viewer sees, and how the store downloads and
 * keeps guides. The view tests fix the time zone and use instants of one day, so now, next and
 * progress can be worked out by hand. The store tests pass in a download function that blocks on
 * purpose and shares a mutex and condition variable with the test, which lets them look at the
 * store while a download is running.
 */
#include "epg/guide.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono;

EPGTime at(int h, int mi = 0) {
    return sys_days(year_month_day{year(2026), month(3), day(1)}) + hours(h) + minutes(mi);
}

epgProg prog(const std::string& title, EPGTime s, EPGTime e) {
    return epgProg{title, "", "", "", s, e};
}

class GuideViews : public ::testing::Test {
protected:
    void SetUp() override {
        // Formatting may go by the local zone, so the zone is fixed; tzset makes the C library
        // take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

TEST_F(GuideViews, TimesAndProgress) {
    EXPECT_EQ(formatEPGTime(at(21, 5)), "9:05 PM");
    EXPECT_EQ(formatEPGTime(at(0, 30)), "12:30 AM");
    EXPECT_EQ(formatEPGTime(at(12)), "12:00 PM");
    EXPECT_EQ(formatEPGWhen(at(9), at(10)), "9:00 AM \u2013 10:00 AM");
    // A zero EPGTime means no time: without an end just the start is shown, without a start
    // nothing.
    EXPECT_EQ(formatEPGWhen(at(9), EPGTime{}), "9:00 AM");
    EXPECT_EQ(formatEPGWhen(EPGTime{}, at(9)), "");
    struct Case {
        EPGTime s, e, now;
        int want;
    };
    // 9:00 to 12:00 at 10:00 is 60 of 180 minutes, 33.3%, given as 33. A show of no length that
    // has passed counts as 100, while an end before the start or a missing start gives 0.
    const Case cases[] = {
        {at(9), at(10), at(9, 30), 50}, {at(9), at(10), at(9), 0}, {at(9), at(10), at(11), 100},
        {at(9), at(9), at(10), 100},    {at(9), at(8), at(10), 0}, {EPGTime{}, at(8), at(10), 0},
        {at(9), at(12), at(10), 33},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(epgProgress(c.s, c.e, c.now), c.want);
    }
}

TEST_F(GuideViews, NowAndNext) {
    std::vector<epgProg> list = {prog("Old", at(6), at(8)), prog("Now", at(8), at(10)),
                                 prog("Later", at(10), at(11))};
    auto [now, next] = showsFromProgs(list, at(9));
    ASSERT_TRUE(now && next);
    EXPECT_EQ(now->Title, "Now");
    EXPECT_EQ(now->Next, "Later");
    EXPECT_EQ(now->Progress, 50);
    EXPECT_EQ(now->When, "8:00 AM \u2013 10:00 AM");
    EXPECT_EQ(next->Title, "Later");
    // Before anything is on: only next. After everything: neither.
    auto [none, first] = showsFromProgs(list, at(5));
    EXPECT_FALSE(none);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->Title, "Old");
    auto [a, b] = showsFromProgs(list, at(12));
    EXPECT_FALSE(a || b);
    EXPECT_EQ(epgShowJSON(*now).substr(0, 30), "{\"title\":\"Now\",\"next\":\"Later\",");
    EXPECT_EQ(epgShowJSON(EPGShow{"<b>&", "", "", "", "", "", "", 0}),
              "{\"title\":\"\\u003cb\\u003e\\u0026\",\"when\":\"\",\"starts\":\"\",\"ends\":\"\","
              "\"progress\":0}");
}

TEST_F(GuideViews, ProgrammesOfAChannel) {
    epgGuide g;
    g.byID["one.de"] = {prog("By id", at(8), at(9))};
    g.byID["two"] = {prog("By name", at(8), at(9))};
    g.byName["zwei kanal"] = "two";
    struct Case {
        std::string tvgID, tvgName, name, want;
    };
    // The id also matches without its "@HD" part, and " one.de " in the name field is trimmed and
    // tried as an id. "Zwei Kanal HD" is reduced to "zwei kanal", which byName maps to the id
    // "two".
    const std::vector<Case> cases = {
        {"one.de", "", "", "By id"},          {"one.de@HD", "", "", "By id"},
        {"one.de@SD", "", "", "By id"},       {"", " one.de ", "", "By id"},
        {"", "", "Zwei Kanal HD", "By name"}, {"x", "", "", ""},
    };
    for (const auto& c : cases) {
        IPTVChannel ch;
        ch.TvgID = c.tvgID;
        ch.TvgName = c.tvgName;
        ch.Name = c.name;
        auto progs = progsFor(g, ch);
        EXPECT_EQ(progs.empty() ? "" : progs[0].Title, c.want) << c.tvgID << c.name;
    }
}

TEST(GuideCache, OneDownloadPerURLAtATime) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<int> calls{0};
    epgStore store([&](const std::string& url, const Context&) -> std::optional<epgGuide> {
        ++calls;
        if (url == "http://g/fail") {
            return std::nullopt;
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        epgGuide g;
        g.fetched = system_clock::now();
        return g;
    });
    // A blank address starts no download; the loop below relies on calls still being 0.
    EXPECT_EQ(store.get(" "), nullptr);
    // A waiting get holds the download; a second caller gets the (missing) cached guide at once.
    std::thread first([&] { EXPECT_NE(store.get("http://g/a"), nullptr); });
    // Waits until the first thread is inside the download. Otherwise the get below could itself
    // become the downloader and block for good, as release is set after it.
    while (calls.load() == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(store.get("http://g/a"), nullptr);
    EXPECT_EQ(store.peek("http://g/a"), nullptr);
    {
        // Set under the lock so that the waiting thread cannot miss the change between its test
        // and its sleep.
        std::scoped_lock lock(mu);
        release = true;
    }
    cv.notify_all();
    first.join();
    EXPECT_EQ(calls.load(), 1);
    // Fresh now: served from memory.
    EXPECT_NE(store.peek(" http://g/a "), nullptr);
    EXPECT_NE(store.get("http://g/a"), nullptr);
    EXPECT_EQ(calls.load(), 1);
    // No negative caching: each look-up of a failing guide tries again.
    EXPECT_EQ(store.get("http://g/fail"), nullptr);
    EXPECT_EQ(store.get("http://g/fail"), nullptr);
    EXPECT_EQ(calls.load(), 3);
}

TEST(GuideCache, StopCallsOffDownloadsAndJoinsTheWorkers) {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> started;
    epgStore store([&](const std::string& url, const Context& ctx) -> std::optional<epgGuide> {
        {
            std::scoped_lock lock(mu);
            started.push_back(url);
        }
        cv.notify_all();
        ctx.waitFor(hours(1));  // a stalled download, until the store stops
        return ctx.cancelled() ? std::nullopt : std::optional<epgGuide>(epgGuide{});
    });
    EXPECT_EQ(store.peek("http://g/a"), nullptr);
    store.prefetch("http://g/a");  // already queued or running: no second download
    store.prefetch("http://g/b");
    store.prefetch("http://g/c");  // waits for a free worker
    {
        std::unique_lock lock(mu);
        // One entry per worker means that the workers are all held up, so the third address is
        // still queued when the stop comes.
        cv.wait(lock, [&] { return started.size() == kGuideWorkers; });
    }
    store.stop();  // returns once the workers have ended
    // Read without the lock: the workers have been joined and no longer write to it.
    EXPECT_EQ(started, (std::vector<std::string>{"http://g/a", "http://g/b"}));
    // Nothing starts after the stop, on a worker or on the caller's thread.
    EXPECT_EQ(store.peek("http://g/c"), nullptr);
    EXPECT_EQ(store.get("http://g/d"), nullptr);
    store.prefetch("http://g/e");
    store.stop();
    EXPECT_EQ(started.size(), kGuideWorkers);
}

}  // namespace
