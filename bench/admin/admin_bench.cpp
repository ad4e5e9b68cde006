// Report building: snapshotPerf over a full 8,000-record ring and buildAnalytics (with the SEO
// audit) over 10,000 titles. Prints a markdown table of median and worst times.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "insights/analytics.h"
#include "insights/traffic.h"
#include "insights/vitals.h"

namespace {

using Clock = std::chrono::steady_clock;

// Runs f the given number of times and returns the median and the slowest time in milliseconds.
// The samples are sorted, so with 30 runs the median is ms[15], the upper of the two middle
// values, and back() is the worst. runs must be at least 1, since an empty vector has neither.
template <class F>
std::pair<double, double> timeMs(int runs, F&& f) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        auto t0 = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms.back()};
}

}  // namespace

int main() {
    auto now = std::chrono::system_clock::now();
    // The clock is frozen at one instant, so the age of a record is the same in every run. The
    // lambda holds now by reference, and now must outlive the log.
    TrafficLog log([&] { return now; });
    const char* refs[] = {"", "(direct)", "search.example", "social.example"};
    const char* bots[] = {"", "", "", "Googlebot"};
    for (size_t i = 0; i < TrafficLog::kMaxHits; ++i) {
        hitRec h;
        // Records go in newest first, ten seconds apart: the last of 8,000 lies 79,990 s back,
        // about 22.2 hours, so the whole ring falls within one day.
        h.at = now - std::chrono::seconds(static_cast<int64_t>(i) * 10);
        h.path = "/watch/v" + std::to_string(i % 700);
        // ref and bot share the index i % 4, so every Googlebot record also carries
        // social.example.
        h.ref = refs[i % 4];
        h.bot = bots[i % 4];
        h.status = i % 50 == 0 ? 404 : 200;
        h.ms = static_cast<int64_t>(i % 120);
        h.uniq = i % 900;
        log.append(std::move(h));
    }
    size_t ring = log.hits().size();

    std::vector<Video> titles;
    int64_t nowSec =
        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const char* cats[] = {"Animation", "Trailers", "Documentary", "Shorts", "Music", "Science"};
    for (int i = 0; i < 10000; ++i) {
        Video v;
        v.ID = "v" + std::to_string(i);
        // Titles 9000 to 9999 repeat the names of 0 to 999, which gives the audit 1,000 duplicated
        // names. The empty descriptions (every seventh) and missing posters (every fifth) below
        // vary the input too.
        v.Title = "Title number " + std::to_string(i % 9000);
        v.Description = i % 7 ? "A film of the test library." : "";
        v.Thumb = i % 5 ? "/media/encoded/" + v.ID + "/poster.jpg" : "";
        v.Category = cats[i % 6];
        v.Views = (i * 37) % 100000;
        v.Status = i % 20 == 0 ? "pending" : "";
        v.Created = nowSec - (i % 30) * 86400;
        titles.push_back(std::move(v));
    }

    auto [perfMed, perfMax] = timeMs(30, [&] { (void)log.snapshotPerf(); });
    auto [anMed, anMax] = timeMs(30, [&] { (void)buildAnalytics(titles, now); });
    auto [seoMed, seoMax] = timeMs(30, [&] { (void)buildSEO(titles); });
    VitalsLog vitals([&] { return now; });
    for (size_t i = 0; i < VitalsLog::kMaxSamples; ++i) {
        vitals.add(i % 2 ? "lcp" : "ttfb", static_cast<double>(i % 5000), "good", "/");
    }
    auto [vMed, vMax] = timeMs(30, [&] { (void)vitals.snapshot(); });

    int missed = 0;
    // Counts a miss as a side effect, so the table rows must be printed before missed is read. The
    // limit itself is a miss: a median of exactly 20 ms fails.
    auto under = [&missed](double median, double limitMs) {
        bool met = median < limitMs;
        missed += met ? 0 : 1;
        return met ? "met" : "MISSED";
    };
    std::printf("### Report building (30 runs each)\n\n");
    std::printf("| what | median ms | worst ms | target (median) |\n|---|---:|---:|---|\n");
    std::printf("| snapshotPerf, ring of %zu records | %.2f | %.2f | under 20 ms: %s |\n", ring,
                perfMed, perfMax, under(perfMed, 20));
    std::printf("| buildAnalytics, 10,000 titles | %.2f | %.2f | under 20 ms: %s |\n", anMed, anMax,
                under(anMed, 20));
    std::printf("| buildSEO, 10,000 titles | %.2f | %.2f | |\n", seoMed, seoMax);
    std::printf("| snapshotVitals, %zu samples | %.2f | %.2f | |\n", VitalsLog::kMaxSamples / 2 * 2,
                vMed, vMax);
    if (missed > 0) {
        std::fprintf(stderr, "admin_bench: %d target(s) missed\n", missed);
        // A missed target changes the exit status only when BENCH_STRICT is exactly "1". The null
        // test comes first because a string_view can't be built from a null pointer.
        const char* strict = std::getenv("BENCH_STRICT");
        return strict != nullptr && std::string_view(strict) == "1" ? 1 : 0;
    }
    return 0;
}
