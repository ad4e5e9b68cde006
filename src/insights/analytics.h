// Library analytics and the SEO audit: the bars and counters of the analytics page, drawn from
// figures the store keeps (or from a list of titles, for tools and tests).
#pragma once

#include <boost/describe/class.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "insights/traffic.h"
#include "store/catalog_gaps.h"
#include "store/interfaces.h"

struct Analytics {
    int64_t Views = 0;
    int64_t Videos = 0;
    int64_t Public = 0;
    int64_t Hidden = 0;
    int64_t Pending = 0;
    int64_t Avg = 0;
    std::string ViewsDisp;
    std::string AvgDisp;
    std::vector<InsightBar> Top;   // most-watched titles, at most 8
    std::vector<InsightBar> Cats;  // views per category
    std::vector<InsightBar> Days;  // uploads per day, 14 bars, oldest first
    std::vector<Video> Rows;
};
BOOST_DESCRIBE_STRUCT(Analytics, (),
                      (Views, Videos, Public, Hidden, Pending, Avg, ViewsDisp, AvgDisp, Top, Cats,
                       Days, Rows))

// Most-watched titles shown, and days of uploads.
inline constexpr std::size_t kAnalyticsTop = 8;
inline constexpr int kAnalyticsDays = 14;

// What the page shows of the library, none of it a list of every title.
struct LibraryFigures {
    LibraryTotals totals;
    std::vector<Video> top;          // the most viewed, at most kAnalyticsTop, most viewed first
    std::vector<std::int64_t> days;  // uploads per day, kAnalyticsDays of them, oldest first
};

// The bounds of the days of uploads before `now` (seconds since 1970, for countCreated()): a
// day holds the titles whose age in whole days truncated is its distance from the last.
std::vector<std::int64_t> uploadDayBounds(std::chrono::system_clock::time_point now);

// The figures from the store's totals, its most viewed titles and a count by day of creation:
// a few records read, whatever the library's size.
[[nodiscard]] Result<LibraryFigures> libraryFigures(
    const MediaStore& media,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The page's figures. `now` fixes the clock for the day labels.
Analytics buildLibraryAnalytics(
    const LibraryFigures& figures,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The same over the titles as listed (pending and private ones included), each one in Rows.
Analytics buildAnalytics(
    const std::vector<Video>& titles,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct SEOCheck {
    std::string Label;
    std::string State;  // "ok", "warn" or "bad"
    std::string Note;
};
BOOST_DESCRIBE_STRUCT(SEOCheck, (), (Label, State, Note))

struct SEOReport {
    int64_t Score = 0;
    int64_t MissingDesc = 0;
    int64_t MissingThumb = 0;
    int64_t ShortTitle = 0;
    int64_t DupTitle = 0;
    std::vector<SEOCheck> Checks;
    std::vector<InsightBar> Issues;
};
BOOST_DESCRIBE_STRUCT(SEOReport, (),
                      (Score, MissingDesc, MissingThumb, ShortTitle, DupTitle, Checks, Issues))

// Audits the public titles among those given.
SEOReport buildSEO(const std::vector<Video>& titles);
// The same report from counts the store keeps.
SEOReport buildSEO(const CatalogGaps& gaps);
