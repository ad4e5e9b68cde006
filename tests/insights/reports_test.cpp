/*
 * Checks the reports built from video lists, the web-vitals log and the text form of the metrics.
 * The analytics and SEO tests pass hand-made videos to pure builder calls and compare counts, bar
 * lengths and labels. The vitals log is driven by a clock the test can move, while the metrics are
 * reached through free functions and so share state across the process.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "common/metrics.h"
#include "insights/analytics.h"
#include "insights/vitals.h"

namespace {

using namespace std::chrono;

// The title is derived from the ID, so videos do not collide in the duplicate check unless a test
// overwrites it.
Video title(std::string id, int64_t views, std::string status = "", std::string cat = "",
            int64_t created = 0) {
    Video v;
    v.ID = std::move(id);
    v.Title = "Title " + v.ID;
    v.Views = views;
    v.Status = std::move(status);
    v.Category = std::move(cat);
    v.Created = created;
    return v;
}

TEST(Analytics, EmptyLibrary) {
    auto now = system_clock::now();
    Analytics a = buildAnalytics({}, now);
    // One sum stands in for six checks, which works because these counts do not go below zero.
    EXPECT_EQ(a.Views + a.Videos + a.Public + a.Hidden + a.Pending + a.Avg, 0);
    EXPECT_EQ(a.ViewsDisp, "0");
    EXPECT_EQ(a.AvgDisp, "0");
    EXPECT_TRUE(a.Top.empty());
    EXPECT_TRUE(a.Cats.empty());
    ASSERT_EQ(a.Days.size(), 14u);
    // The last day bar is labelled with the local day of the month, so the expected label uses
    // local time and the same `now`.
    std::time_t t = system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    EXPECT_EQ(a.Days.back().Label, std::to_string(tm.tm_mday));
    for (const auto& d : a.Days) EXPECT_EQ(d.N, 0);
}

TEST(Analytics, TopStatusesCategories) {
    // Status ignores case, so "PENDING" is pending, while categories keep it, so Music and music
    // stay apart. The average is 15 / 3 = 5.
    std::vector<Video> vs = {title("a", 10, "PENDING", "Music"), title("b", 0, " pending", ""),
                             title("c", 5, "private", "music")};
    Analytics a = buildAnalytics(vs);
    EXPECT_EQ(a.Avg, 5);
    EXPECT_EQ(a.Pending, 1);
    EXPECT_EQ(a.Public, 1);  // " pending" is not trimmed here
    EXPECT_EQ(a.Hidden, 1);
    ASSERT_EQ(a.Top.size(), 3u);
    EXPECT_EQ(a.Top[0].N, 10);
    EXPECT_EQ(a.Top[1].N, 5);
    EXPECT_EQ(a.Top[2].N, 0);
    EXPECT_EQ(a.Top[0].Pct, 100);
    EXPECT_EQ(a.Top[1].Pct, 50);
    EXPECT_EQ(a.Top[2].Pct, 0);
    EXPECT_EQ(a.Top[0].Href, "/watch/a");
    ASSERT_EQ(a.Cats.size(), 3u);  // Music, music, Unsorted
    EXPECT_EQ(a.Cats[0].Label, "Music");
    EXPECT_EQ(a.Cats[0].Sub, "1 titles");
    EXPECT_EQ(a.Cats[2].Label, "Unsorted");
    EXPECT_EQ(a.Rows.size(), 3u);
}

TEST(Analytics, DayBuckets) {
    auto now = system_clock::now();
    int64_t s = duration_cast<seconds>(now.time_since_epoch()).count();
    // An age of 13 days 23 hours is still in the first bar, exactly 14 days is out, and a creation
    // time of 0 lands in no bar. That leaves 1 + 200 in total.
    std::vector<Video> vs = {title("old", 0, "", "", s - (13 * 24 + 23) * 3600),
                             title("gone", 0, "", "", s - 14 * 24 * 3600),
                             title("never", 0, "", "", 0)};
    // Against 200 uploads a single one is 0.5%, so its bar is raised to the minimum of 6.
    for (int i = 0; i < 200; ++i) vs.push_back(title("n" + std::to_string(i), 0, "", "", s - 60));
    Analytics a = buildAnalytics(vs, now);
    EXPECT_EQ(a.Days[0].N, 1);
    EXPECT_EQ(a.Days[0].Pct, 6);
    EXPECT_EQ(a.Days[13].N, 200);
    EXPECT_EQ(a.Days[13].Pct, 100);
    int64_t total = 0;
    for (const auto& d : a.Days) total += d.N;
    EXPECT_EQ(total, 201);
}

TEST(SEO, CleanAndProblemCatalogues) {
    Video good = title("a", 0);
    good.Title = "A long enough title";
    good.Description = "d";
    good.Thumb = "/t.jpg";
    SEOReport clean = buildSEO({good});
    EXPECT_EQ(clean.Score, 100);
    EXPECT_EQ(clean.Checks.size(), 8u);
    EXPECT_TRUE(clean.Issues.empty());

    // The copies share one title, and dup1 still matches it despite its case and outer blanks. The
    // four form one group, so DupTitle is 1. The private video has a short title too, yet
    // ShortTitle stays 1.
    Video dup1 = good, dup2 = good, dup3 = good, shortT = good, hidden = good;
    dup1.Title = " a long ENOUGH title ";
    dup1.Description = " ";
    dup2.Thumb = "";
    shortT.Title = "short";
    hidden.Status = "private";
    hidden.Title = "x";
    SEOReport s = buildSEO({good, dup1, dup2, dup3, shortT, hidden});
    EXPECT_EQ(s.MissingDesc, 1);
    EXPECT_EQ(s.MissingThumb, 1);
    EXPECT_EQ(s.ShortTitle, 1);
    EXPECT_EQ(s.DupTitle, 1);
    ASSERT_EQ(s.Checks.size(), 10u);
    EXPECT_EQ(s.Checks[9].State, "bad");
    EXPECT_EQ(s.Checks[9].Note, "1 titles collide — search engines pick one.");
    EXPECT_EQ(s.Score, 60);
    ASSERT_EQ(s.Issues.size(), 4u);
    EXPECT_EQ(s.Issues[1].Label, "No poster");
    // The 80 matches 4 of the 5 public videos having a poster; counting the private one would give
    // 5 of 6.
    EXPECT_EQ(s.Issues[1].Pct, 80);
}

TEST(Vitals, Percentile) {
    EXPECT_EQ(p75({}), 0);
    std::vector<double> v;
    // Values go in descending, so p75 has to sort them; the 15th of 20 is 15.
    for (int i = 20; i >= 1; --i) v.push_back(i);
    EXPECT_EQ(p75(v), 15);
    EXPECT_EQ(statOf(v, "lcp").Disp, "15 ms");
}

TEST(Vitals, Ratings) {
    // Both limits are inclusive: 2500 is still good and 4000 is not yet poor.
    VitalStat lcp = statOf({2500, 2501, 4000, 4001}, "lcp");
    EXPECT_EQ(lcp.Good, 1);
    EXPECT_EQ(lcp.NI, 2);
    EXPECT_EQ(lcp.Poor, 1);
    // The rating follows the share of good samples, not the 75th percentile: 3 of 4 good rates
    // "good", 2 of 4 "ni" and 1 of 3 "poor".
    struct {
        std::vector<double> v;
        const char* rating;
    } cases[] = {{{0.01, 0.02, 0.03, 0.5}, "good"},
                 {{0.01, 0.02, 0.5, 0.6}, "ni"},
                 {{0.01, 0.5, 0.6}, "poor"},
                 {{}, "—"}};
    for (const auto& c : cases) EXPECT_EQ(statOf(c.v, "cls").Rating, c.rating);
    EXPECT_EQ(statOf({}, "cls").Disp, "0.000");
    EXPECT_EQ(statOf({0.1}, "cls").Disp, "0.100");
    EXPECT_EQ(statOf({}, "ttfb").Disp, "0 ms");
    // The half rounds up here; rounding to even would print 2 ms.
    EXPECT_EQ(statOf({2.5}, "inp").Disp, "3 ms");
}

TEST(Vitals, RingNamesAndPruning) {
    auto t = system_clock::now();
    VitalsLog log([&] { return t; });
    // Names are trimmed and lower-cased before the lookup, an empty path becomes "/", and a long
    // path is cut to 80 characters.
    EXPECT_TRUE(log.add("  LCP ", 1, "good", ""));
    EXPECT_FALSE(log.add("fid", 1, "good", "/"));
    EXPECT_TRUE(log.add("cls", 1, "poor", std::string(100, 'p')));
    auto s = log.samples();
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].Name, "lcp");
    EXPECT_EQ(s[0].Path, "/");
    EXPECT_EQ(s[1].Path.size(), 80u);
    VitalSnap snap = log.snapshot();
    EXPECT_EQ(snap.Samples, 2);
    // Just the poor sample gets a path row; the good one on "/" has none.
    ASSERT_EQ(snap.ByPath.size(), 1u);
    EXPECT_EQ(snap.ByPath[0].Label, std::string(80, 'p') + " · cls");
    // A sample aged exactly 24 hours is already dropped.
    t += hours(24);
    EXPECT_EQ(log.snapshot().Samples, 0);
    // Values run from 0 to 4000 and the newest 2500 stay, so the first one left is 4001 - 2500 =
    // 1501.
    for (int i = 0; i < 4001; ++i) log.add("ttfb", i, "", "/");
    s = log.samples();
    ASSERT_EQ(s.size(), 2500u);
    EXPECT_EQ(s.front().Value, 1501);
}

TEST(Metrics, ExpositionFormat) {
    // The counter outlives this test, so the exact total of 3 (a default step of 1, then 2) needs
    // a name that nothing else in the process increments.
    metrics::describe("t_requests_total", "counter", "Requests.");
    metrics::inc("t_requests_total", {{"route", "page"}, {"code", "200"}});
    metrics::inc("t_requests_total", {{"route", "page"}, {"code", "200"}}, 2);
    metrics::observe("t_latency_seconds", {{"route", "a\"b"}}, 0.003);
    metrics::observe("t_latency_seconds", {{"route", "a\"b"}}, 100);
    EXPECT_EQ(metrics::value("t_requests_total", {{"route", "page"}, {"code", "200"}}), 3);
    std::string text = metrics::exposition();
    EXPECT_NE(text.find("# TYPE t_requests_total counter\n"), std::string::npos);
    EXPECT_NE(text.find("t_requests_total{route=\"page\",code=\"200\"} 3\n"), std::string::npos);
    // Buckets are cumulative: 0.003 falls under 0.005, and +Inf counts both observations. The
    // quote in the label value must appear escaped.
    EXPECT_NE(text.find("t_latency_seconds_bucket{route=\"a\\\"b\",le=\"0.005\"} 1\n"),
              std::string::npos);
    EXPECT_NE(text.find("t_latency_seconds_bucket{route=\"a\\\"b\",le=\"+Inf\"} 2\n"),
              std::string::npos);
    EXPECT_NE(text.find("t_latency_seconds_count{route=\"a\\\"b\"} 2\n"), std::string::npos);
}

}  // namespace
