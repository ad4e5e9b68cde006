// The JSON document beside PostgreSQL on one library: view counts from 64 clients at once and
// listing latency (newest, trending, search, category). PostgreSQL runs in a scratch folder
// under DIR with every commit flushed to the device; the document is written there too.
//
//   scale_bench DIR [TITLES]     (DIR's contents are replaced)
#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/document_store.h"
#include "store/pg/pg_store.h"
#include "store/repositories.h"
#include "support/scale_services.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double median;
    double p90;
};

// Takes the samples by value because it sorts them, and needs at least one. With 15 samples the
// median is index 7 and p90 is index 13 (15 * 9 / 10), the second slowest, so a single outlier
// shows in neither.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 9 / 10]};
}

// The result depends on i alone, which lets countViews work out the ids of stored titles without a
// lookup.
Video sampleVideo(int i) {
    static const char* kCategories[] = {"Film", "Music", "Nature", "Sport",
                                        "News", "Games", "Kids"};
    Video v;
    // Each id is a fixed base plus i * 7919 in hex: title 1 gets 5a5a001eef. The cast comes before
    // the multiplication because the product would overflow an int from i = 271,182 on.
    v.ID = fmt::format("{:010x}", 0x5a5a000000ull + static_cast<unsigned long long>(i) * 7919);
    // Every title contains "friends", so that search matches the whole library and is cut by its
    // limit, while a search for one number is narrow.
    v.Title = fmt::format("Sample title number {} & friends <live>", i);
    v.Description = fmt::format(
        "A description of title {} long enough to look like a real one: what it is about, who "
        "made it and when. Watch it in 720p.",
        i);
    v.Channel = fmt::format("Channel {}", i % 97);
    v.Category = kCategories[i % 7];
    v.Duration = fmt::format("{}:{:02}", i % 120, i % 60);
    v.Views = i % 1000;
    v.Thumb = "/media/encoded/" + v.ID + "/poster.jpg";
    v.Src = "/media/encoded/" + v.ID + "/720.mp4";
    v.Shelf = (i % 3 == 0) ? "movie" : (i % 3 == 1 ? "show" : "clip");
    v.Status = (i % 50 == 0) ? "pending" : "";
    v.Owner = (i % 4 == 0) ? fmt::format("member{}", i % 13) : "";
    // One second apart, so no two titles tie in the newest-first order and a higher i is newer.
    v.Created = 1700000000 + i;
    return v;
}

struct ViewRun {
    double perSecond = 0;
    bool allCounted = false;
};

// 64 clients, each counting views on its own title; every count checked afterwards.
ViewRun countViews(MediaStore& media, const std::function<void()>& settle) {
    const int clients = 64;
    const int each = 100;
    std::vector<std::string> targets;
    std::vector<std::int64_t> before;
    for (int i = 0; i < clients; ++i) {
        // Picks titles 2, 5, 8 and so on up to 191, one per client, so no two clients count on the
        // same title. The library must hold at least 192 titles, as the lookup below is
        // dereferenced unchecked.
        targets.push_back(sampleVideo(i * 3 + 2).ID);
        // Sample titles start with views of their own, so the later check compares against this
        // value plus 100.
        before.push_back(media.get(targets.back())->Views);
    }
    // Holds the threads back until all 64 exist, which keeps the cost of creating them out of the
    // measured time.
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    for (int t = 0; t < clients; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < each; ++i) {
                (void)media.bumpViews(targets[static_cast<std::size_t>(t)]);
            }
        });
    }
    auto start = Clock::now();
    go = true;
    for (auto& th : pool) {
        th.join();
    }
    // Runs before the clock is read, so a store that puts off its writing pays for it within the
    // measured time.
    settle();
    ViewRun run;
    // 64 clients with 100 views each make 6,400 counts; in 2,000 ms that is 3,200 per second.
    run.perSecond = clients * each / (msSince(start) / 1000);
    run.allCounted = true;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        // The match must be exact. One title with a lost or extra view turns the result false for
        // good.
        run.allCounted = run.allCounted && media.get(targets[i])->Views == before[i] + each;
    }
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: {} DIR [TITLES]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int titles = argc > 2 ? std::stoi(argv[2]) : 100000;
    // Empties DIR without asking, so it must not name a folder with anything worth keeping.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    dbFile doc;
    for (int i = 0; i < titles; ++i) {
        Video v = sampleVideo(i);
        doc.Videos[v.ID] = v;
    }
    auto json = NewJSONDB(dir + "/store.json");
    (void)json->write([&](dbFile& d) {
        // A copy, not a move: the same document is imported into PostgreSQL below, so both stores
        // start from equal records.
        d = doc;
        return true;
    });
    MediaJSON jsonMedia(json);

    PostgresServer server(true);
    if (!server.ok()) {
        fmt::print(stderr, "postgres: {}\n", server.error());
        return 1;
    }
    auto pg = openPGDatabase(server.createDatabase("bench"), 64);
    if (!pg) {
        fmt::print(stderr, "{}\n", pg.error().message);
        return 1;
    }
    auto importStart = Clock::now();
    if (auto imported = pgImportDocument(**pg, doc); !imported) {
        fmt::print(stderr, "{}\n", imported.error().message);
        return 1;
    }
    // Read before VACUUM ANALYZE, so the printed import time leaves it out. That command refreshes
    // the planner's statistics for the freshly loaded rows before any query is timed.
    double importMs = msSince(importStart);
    (void)server.psql("bench", "VACUUM ANALYZE");
    auto pgMedia = newMediaPG(*pg);

    // The JSON store's timing includes a flush; PostgreSQL gets an empty settle step. Both runs
    // add the same views to the same titles, so the trending lists timed later still rank equal
    // data.
    ViewRun jsonViews = countViews(jsonMedia, [&] { (void)json->flush(); });
    ViewRun pgViews = countViews(*pgMedia, [] {});

    struct ListCase {
        const char* name;
        MediaQuery query;
    };
    // A deep part of the newest list, reached by counting titles or by starting at a place.
    const std::size_t middle = static_cast<std::size_t>(titles) / 2;
    std::optional<TitleCursor> place;
    // Fetches the one title just before the middle, so that the list by place starts where the
    // list by offset does: with 100,000 titles it reads offset 49,999 and both lists begin at
    // 50,000. If the read fails or is empty, place stays unset.
    if (auto at = jsonMedia.list(MediaQuery{.Limit = 1, .Offset = middle - 1});
        at && !at->empty()) {
        place = MediaQuery{}.cursorAt(at->front());
    }
    const ListCase lists[] = {
        {"newest, 200 from the middle by offset", {.Limit = 200, .Offset = middle}},
        {"newest, 200 from the middle by place", {.Limit = 200, .After = place}},
        {"newest, first 200", {.Limit = 200}},
        {"trending, first 200", {.Sort = "trending", .Limit = 200}},
        {"search \"title number 12345\"", {.Search = "title number 12345"}},
        {"search \"friends\", first 200", {.Search = "friends", .Limit = 200}},
        {"category \"music\", first 200", {.Category = "music", .Limit = 200}},
        {"newest, all", {}},
    };

    fmt::print("### Records: JSON document vs PostgreSQL ({} titles)\n\n", titles);
    fmt::print("| measure | JSON document | PostgreSQL |\n|---|---:|---:|\n");
    fmt::print("| view counts per second, 64 clients (all counted: {} / {}) | {:.0f} | {:.0f} |\n",
               jsonViews.allCounted ? "yes" : "NO", pgViews.allCounted ? "yes" : "NO",
               jsonViews.perSecond, pgViews.perSecond);
    for (const auto& c : lists) {
        // Index 0 is the JSON document and index 1 PostgreSQL, in step with stores and with the
        // columns of the table.
        Stats s[2];
        std::size_t n = 0;
        MediaStore* stores[] = {&jsonMedia, pgMedia.get()};
        for (int k = 0; k < 2; ++k) {
            std::vector<double> ms;
            for (int i = 0; i < 15; ++i) {
                auto t = Clock::now();
                // Each run overwrites n, so the number of titles printed is that of the last
                // PostgreSQL run.
                n = stores[k]->list(c.query)->size();
                ms.push_back(msSince(t));
            }
            s[k] = stats(ms);
        }
        fmt::print("| list {} ({} titles), median / p90 ms | {:.2f} / {:.2f} | {:.2f} / {:.2f} |\n",
                   c.name, n, s[0].median, s[0].p90, s[1].median, s[1].p90);
    }
    fmt::print("\nImport of the {} titles into PostgreSQL (`store import`): {:.1f} s.\n", titles,
               importMs / 1000);
    // Checked after the table is printed: the figures still appear, but the exit status tells a
    // script not to use them.
    if (!jsonViews.allCounted || !pgViews.allCounted) {
        fmt::print(stderr, "scale_bench: view counts were lost, so the rate measures nothing\n");
        return 1;
    }
    return 0;
}
