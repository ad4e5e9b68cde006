// Library analytics and the SEO audit: summaries computed from the whole title list on each
// request; nothing is stored.
#pragma once

#include <boost/describe/class.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "insights/traffic.h"
#include "store/catalog_gaps.h"
#include "store/document_store.h"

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

// Summarises the titles as listed (pending and private ones included). `now` fixes the clock
// for the day buckets.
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
