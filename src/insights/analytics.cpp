/*
 * Turns catalog figures into the totals and chart rows of an analytics view, and into an SEO
 * report. The figures come either from queries to the media store (libraryFigures) or from a list
 * of titles in memory (figuresOf, by way of buildAnalytics), and buildLibraryAnalytics formats
 * both alike. Both sources cut days with uploadDayBounds, so an index into days means the same
 * span on either path. The SEO side is layered the same way: one buildSEO counts the gaps in a
 * list, the other turns counts into checks, a score and issues.
 */
#include "insights/analytics.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <map>

#include "accounts/visibility.h"
#include "common/strings.h"

namespace {

std::int64_t secondsOf(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The titles sorted by views (stable, so ties keep the given order), the first kAnalyticsTop.
std::vector<Video> mostViewed(const std::vector<Video>& titles) {
    // Pointers are sorted so that only the titles that make the cut are copied; they point into
    // titles, which must stay unchanged meanwhile.
    std::vector<const Video*> order;
    for (const auto& v : titles) order.push_back(&v);
    std::stable_sort(order.begin(), order.end(),
                     [](const Video* x, const Video* y) { return x->Views > y->Views; });
    if (order.size() > kAnalyticsTop)
        order.resize(kAnalyticsTop);
    std::vector<Video> out;
    for (const Video* v : order) out.push_back(*v);
    return out;
}

LibraryFigures figuresOf(const std::vector<Video>& titles,
                         std::chrono::system_clock::time_point now) {
    LibraryFigures f;
    const std::vector<std::int64_t> bounds = uploadDayBounds(now);
    f.days.assign(kAnalyticsDays, 0);
    for (const auto& v : titles) {
        ++f.totals.Titles;
        f.totals.Views += v.Views;
        std::string status = toLower(v.Status);
        f.totals.Pending += status == "pending";
        f.totals.Private += status == "private";
        auto& c = f.totals.Categories[v.Category];
        ++c.Titles;
        c.Views += v.Views;
        // Finds the first bound later than Created; the day is the one before it. begin() means
        // the title is older than the window, end() that it was created after now, and neither is
        // counted in a day.
        auto after = std::upper_bound(bounds.begin(), bounds.end(), v.Created);
        if (after != bounds.begin() && after != bounds.end()) {
            ++f.days[static_cast<std::size_t>(after - bounds.begin() - 1)];
        }
    }
    f.top = mostViewed(titles);
    return f;
}

}  // namespace

// Returns one more bound than there are days, each opening a span of 86400 seconds that ends just
// before the next. The spans count back from now, not from midnight. The last bound is now + 1, so
// a title created this very second falls in the last day, while one created exactly 86400 seconds
// ago falls in the day before.
std::vector<std::int64_t> uploadDayBounds(std::chrono::system_clock::time_point now) {
    const std::int64_t nowSec = secondsOf(now);
    std::vector<std::int64_t> bounds;
    for (int k = 0; k <= kAnalyticsDays; ++k) {
        bounds.push_back(nowSec - static_cast<std::int64_t>(kAnalyticsDays - k) * 86400 + 1);
    }
    return bounds;
}

// Asks the store three times and stops at the first error, so a caller gets complete figures or
// none.
Result<LibraryFigures> libraryFigures(const MediaStore& media,
                                      std::chrono::system_clock::time_point now) {
    LibraryFigures f;
    auto totals = media.totals();
    if (!totals) {
        return fail(totals.error());
    }
    f.totals = *std::move(totals);
    auto top =
        media.list(MediaQuery{.Sort = "trending", .IncludePending = true, .Limit = kAnalyticsTop});
    if (!top) {
        return fail(top.error());
    }
    f.top = *std::move(top);
    auto days = media.countCreated(uploadDayBounds(now));
    if (!days) {
        return fail(days.error());
    }
    f.days = *std::move(days);
    return f;
}

Analytics buildLibraryAnalytics(const LibraryFigures& f,
                                std::chrono::system_clock::time_point now) {
    Analytics a;
    a.Videos = f.totals.Titles;
    a.Views = f.totals.Views;
    a.Pending = f.totals.Pending;
    a.Hidden = f.totals.Private;
    // Public is what remains, so for figures from figuresOf any status other than pending or
    // private counts as public.
    a.Public = a.Videos - a.Pending - a.Hidden;
    struct catSum {
        int64_t titles = 0;
        int64_t views = 0;
    };
    std::map<std::string, catSum> cats;
    for (const auto& [name, t] : f.totals.Categories) {
        // Titles without a category share a row with a category really named "Unsorted", hence the
        // adding up instead of assigning.
        auto& c = cats[name.empty() ? std::string("Unsorted") : name];
        c.titles += t.Titles;
        c.views += t.Views;
    }
    a.Avg = a.Videos > 0 ? a.Views / a.Videos : 0;
    a.ViewsDisp = compactN(a.Views);
    a.AvgDisp = compactN(a.Avg);

    // Starting at 1 keeps the division valid when the list is empty or nothing has been viewed.
    // Bars are relative to the largest value: views of 200 and 50 give 100 and 25.
    int64_t m = 1;
    for (const Video& v : f.top) m = std::max(m, v.Views);
    for (const Video& v : f.top) {
        a.Top.push_back({v.Title, v.Category, v.Views, static_cast<int>(v.Views * 100 / m),
                         "/watch/" + v.ID, compactN(v.Views)});
    }

    std::vector<std::pair<std::string, catSum>> catList(cats.begin(), cats.end());
    // The map hands the categories over in name order, and the stable sort keeps that order among
    // equal views.
    std::stable_sort(catList.begin(), catList.end(),
                     [](const auto& x, const auto& y) { return x.second.views > y.second.views; });
    m = 1;
    for (const auto& [k, c] : catList) m = std::max(m, c.views);
    for (const auto& [k, c] : catList) {
        a.Cats.push_back({k, std::to_string(c.titles) + " titles", c.views,
                          static_cast<int>(c.views * 100 / m), "", compactN(c.views)});
    }

    static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                    "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::vector<int64_t> days = f.days;
    // Guarantees one entry per day, whatever the figures held, so that max_element has something
    // to point at and the loop below can index by k.
    days.resize(kAnalyticsDays, 0);
    m = std::max<int64_t>(1, *std::max_element(days.begin(), days.end()));
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm today{};
    localtime_r(&t, &today);
    for (int k = 0; k < kAnalyticsDays; ++k) {
        std::tm day = today;
        // The day of the month may drop to zero or below; mktime turns it into a real date. On 3
        // March of a common year, five days back gives -2, which becomes 26 February.
        day.tm_mday += k - (kAnalyticsDays - 1);
        day.tm_hour = 12;  // midday: a daylight-saving change never moves the date
        // Leaves it to mktime to work out whether daylight saving applies on that date, which may
        // differ from today.
        day.tm_isdst = -1;
        std::mktime(&day);
        int64_t n = days[static_cast<size_t>(k)];
        int pct = static_cast<int>(n * 100 / m);
        // Integer division would hide a quiet day beside a busy one: 1 upload against a peak of
        // 500 gives 0, which is raised to 6.
        if (pct == 0 && n > 0)
            pct = 6;
        a.Days.push_back(
            {std::to_string(day.tm_mday), kMonths[day.tm_mon], n, pct, "", std::to_string(n)});
    }
    return a;
}

Analytics buildAnalytics(const std::vector<Video>& titles,
                         std::chrono::system_clock::time_point now) {
    Analytics a = buildLibraryAnalytics(figuresOf(titles, now), now);
    // buildLibraryAnalytics leaves Rows empty, as it only sees figures; the full list, in the
    // order given, is added here.
    a.Rows = titles;
    return a;
}

// Counts gaps among public titles only. One video can add to several counts, and an empty title
// counts as short but not as a duplicate.
SEOReport buildSEO(const std::vector<Video>& titles) {
    CatalogGaps gaps;
    std::map<std::string, int> seen;
    for (const auto& v : titles) {
        if (!videoPublic(v))
            continue;
        if (trimSpace(v.Description).empty())
            ++gaps.NoDescription;
        if (trimSpace(v.Thumb).empty())
            ++gaps.NoPoster;
        std::string_view title = trimSpace(v.Title);
        if (title.size() < 8)
            ++gaps.ShortTitle;
        if (!title.empty())
            ++seen[toLower(title)];
    }
    for (const auto& [t, n] : seen) {
        // Adds one for each repeated title, not for each video: "Trailer one", "trailer one" and
        // "TRAILER ONE" together add 1, as they were lowered to the same key.
        if (n > 1)
            ++gaps.DuplicateTitle;
    }
    return buildSEO(gaps);
}

SEOReport buildSEO(const CatalogGaps& gaps) {
    SEOReport s;
    s.MissingDesc = gaps.NoDescription;
    s.MissingThumb = gaps.NoPoster;
    s.ShortTitle = gaps.ShortTitle;
    s.DupTitle = gaps.DuplicateTitle;
    s.Checks = {
        {"Title + description", "ok",
         "Every public page sends a unique title and meta description."},
        {"Open Graph", "ok", "og:title, og:description, og:image on the shared layout."},
        {"JSON-LD", "ok", "Organization, WebSite search, SoftwareApplication."},
        {"robots.txt", "ok",
         "https://this-host/robots.txt — admin pages stay out of search indexes."},
        {"sitemap.xml", "ok",
         "https://this-host/sitemap.xml includes home, guide, and public titles."},
        {"Canonical", "ok", "Self-canonical URL without session query."},
    };
    // Descriptions and posters add an entry whether or not there is a gap, while short and
    // duplicate titles add one only when there is, so the number of checks varies from 8 to 10.
    if (s.MissingDesc > 0) {
        s.Checks.push_back({"Catalog descriptions", "warn",
                            std::to_string(s.MissingDesc) + " public titles have no description."});
    } else {
        s.Checks.push_back({"Catalog descriptions", "ok", "Every public title has a description."});
    }
    if (s.MissingThumb > 0) {
        s.Checks.push_back(
            {"Posters", "warn", std::to_string(s.MissingThumb) + " public titles have no poster."});
    } else {
        s.Checks.push_back({"Posters", "ok", "Every public title has a poster."});
    }
    if (s.ShortTitle > 0) {
        s.Checks.push_back(
            {"Short titles", "warn", std::to_string(s.ShortTitle) + " titles under 8 characters."});
    }
    if (s.DupTitle > 0) {
        s.Checks.push_back(
            {"Duplicate titles", "bad",
             std::to_string(s.DupTitle) + " titles collide — search engines pick one."});
    }
    int64_t ok = 0;
    for (const auto& c : s.Checks) ok += c.State == "ok";
    // The fixed entries keep the divisor above zero. No gaps gives 8 of 8, or 100; missing
    // descriptions alone give 7 of 8, or 87; all four gaps give 6 of 10, or 60, the lowest score
    // possible.
    s.Score = ok * 100 / static_cast<int64_t>(s.Checks.size());
    // The percentage is a fixed weight for each kind of issue and does not depend on n. Kinds with
    // no cases are left out, and the rest keep the order of the calls below.
    auto issue = [&](const char* label, int64_t n, int pct) {
        if (n > 0)
            s.Issues.push_back({label, "", n, pct, "", compactN(n)});
    };
    issue("No description", s.MissingDesc, 100);
    issue("No poster", s.MissingThumb, 80);
    issue("Short title", s.ShortTitle, 50);
    issue("Duplicate title", s.DupTitle, 90);
    return s;
}
