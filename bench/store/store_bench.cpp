// Measures the document store on a 10,000-title library with every change flushed to disk:
// one save, one view count, listing, and 64 threads counting views at once; then the time of
// one call for the first 200 titles of the common listings and of a search.
//
//   store_bench DIR [TITLES]     (DIR must be on the disk under test; its contents are replaced)
#include <fmt/core.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/atomic_file.h"
#include "store/document_store.h"
#include "store/repositories.h"

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Stats {
    double median;
    double p90;
    double max;
};

// Sorts a copy, so the caller's samples keep their order. The vector must not be empty. Thirty
// samples give v[15], v[27] and v[29]; with only ten, p90 is v[9] and therefore equals the
// maximum.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return {v[v.size() / 2], v[v.size() * 9 / 10], v.back()};
}

// The process's resident memory, from /proc/self/status.
double residentMB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024;
        }
    }
    return 0;
}

// Bytes the allocator has handed out and not had back.
double heapInUseMB() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<double>(m.uordblks + m.hblkhd) / 1e6;
}

// The same index always gives the same record, so later steps find a stored title by recomputing
// its ID, and an index from titles upward gives one not yet in the library.
Video sampleVideo(int i) {
    static const char* kCategories[] = {"Film", "Music", "Nature", "Sport",
                                        "News", "Games", "Kids"};
    Video v;
    // The step of 7919 keeps the IDs distinct: i = 2 adds 15838 and gives 5a5a003dde. The
    // multiplication is done in unsigned long long so that a large library cannot overflow int.
    v.ID = fmt::format("{:010x}", 0x5a5a000000ull + static_cast<unsigned long long>(i) * 7919);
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
    v.Created = 1700000000 + i;
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: {} DIR [TITLES]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const int titles = argc > 2 ? std::stoi(argv[2]) : 10000;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/store.json";

    {
        auto db = NewJSONDB(path);
        db->write([&](dbFile& d) {
            for (int i = 0; i < titles; ++i) {
                Video v = sampleVideo(i);
                d.Videos[v.ID] = v;
            }
            return true;
        });
    }
    auto size = std::filesystem::file_size(path);

    auto loadStart = Clock::now();
    auto db = NewJSONDB(path);
    double loadMs = msSince(loadStart);
    MediaJSON media(db);
    const double heapMB = heapInUseMB();
    const double loadedMB = residentMB();

    std::vector<double> encode;
    for (int i = 0; i < 10; ++i) {
        auto t = Clock::now();
        auto bytes = db->read([](const dbFile& d) { return encodeDocument(d); });
        encode.push_back(msSince(t));
    }

    // Encoding into a reused buffer, as the store's writes do, and the bare file replacement.
    std::vector<double> reusedEncode;
    std::vector<double> ioOnly;
    {
        std::string buffer;
        for (int i = 0; i < 10; ++i) {
            auto t = Clock::now();
            db->read([&](const dbFile& d) { encodeDocumentInto(d, buffer); });
            reusedEncode.push_back(msSince(t));
            t = Clock::now();
            (void)writeFileAtomic(dir + "/io-only.json", buffer);
            ioOnly.push_back(msSince(t));
        }
    }

    std::vector<double> save;
    for (int i = 0; i < 30; ++i) {
        Video v = sampleVideo(titles + i);
        auto t = Clock::now();
        (void)media.save(v);
        save.push_back(msSince(t));
    }

    const std::string hot = sampleVideo(1).ID;
    std::vector<double> bump;
    for (int i = 0; i < 30; ++i) {
        auto t = Clock::now();
        (void)media.bumpViews(hot);
        bump.push_back(msSince(t));
    }

    struct ListCase {
        const char* name;
        MediaQuery query;
    };
    const ListCase lists[] = {
        {"List newest (public)", {}},
        {"List trending", {.Sort = "trending"}},
        {"List search \"title number 12\"", {.Search = "title number 12"}},
        {"List category", {.Category = "music"}},
    };
    // Runs the listing `rounds` times: the times, and the case named with how many it listed.
    auto timeList = [&](const ListCase& c, int rounds) {
        std::vector<double> ms;
        std::size_t n = 0;
        for (int i = 0; i < rounds; ++i) {
            auto t = Clock::now();
            n = media.list(c.query)->size();
            ms.push_back(msSince(t));
        }
        return std::pair(fmt::format("{} ({} titles)", c.name, n), stats(ms));
    };
    std::vector<std::pair<std::string, Stats>> listStats;
    for (const auto& c : lists) {
        listStats.push_back(timeList(c, 20));
    }

    // The first screen of each listing: what a page asks for, per call.
    const ListCase firstScreens[] = {
        {"First 200 newest", {.Limit = 200}},
        {"First 200 trending", {.Sort = "trending", .Limit = 200}},
        {"First 200 of a category", {.Category = "music", .Limit = 200}},
        {"First 200 of a search \"title number 12\"", {.Search = "title number 12", .Limit = 200}},
        {"First 200 of a search \"friends\"", {.Search = "friends", .Limit = 200}},
        {"Search \"number 4321 \" (all)", {.Search = "number 4321 "}},
    };
    std::vector<std::pair<std::string, double>> screenMicros;
    for (const auto& c : firstScreens) {
        auto [name, times] = timeList(c, 50);
        screenMicros.emplace_back(name, times.median * 1000);
    }

    // 64 threads counting views on many titles at once; a count returns at once and is written
    // by the background flush (forced at the end, before the check).
    const int threads = 64;
    const int perThread = 40;
    std::vector<std::string> targets;
    for (int i = 0; i < threads; ++i) {
        targets.push_back(sampleVideo(i * 3 + 2).ID);
    }
    std::vector<std::int64_t> before;
    for (const auto& id : targets) {
        before.push_back(media.get(id)->Views);
    }
    std::uint64_t writesBefore = db->writeCount();
    std::atomic<bool> go{false};
    std::vector<std::thread> pool;
    std::vector<double> perCall(static_cast<std::size_t>(threads * perThread));
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            while (!go.load()) {
                std::this_thread::yield();
            }
            for (int i = 0; i < perThread; ++i) {
                auto s = Clock::now();
                (void)media.bumpViews(targets[static_cast<std::size_t>(t)]);
                perCall[static_cast<std::size_t>(t * perThread + i)] = msSince(s);
            }
        });
    }
    auto start = Clock::now();
    go = true;
    for (auto& th : pool) {
        th.join();
    }
    (void)db->flush();
    double seconds = msSince(start) / 1000;
    std::uint64_t writes = db->writeCount() - writesBefore;

    // Every count must be on disk: read the file back with a fresh store.
    auto check = NewJSONDB(path);
    MediaJSON checkMedia(check);
    bool allOnDisk = true;
    for (std::size_t i = 0; i < targets.size(); ++i) {
        if (checkMedia.get(targets[i])->Views != before[i] + perThread) {
            allOnDisk = false;
        }
    }

    auto row = [](const std::string& name, const Stats& s) {
        fmt::print("| {} | {:.2f} | {:.2f} | {:.2f} |\n", name, s.median, s.p90, s.max);
    };
    fmt::print("Store of {} titles, {:.1f} MB on disk; load {:.1f} ms\n\n", titles,
               static_cast<double>(size) / 1e6, loadMs);
    fmt::print("Heap in use after the load {:.1f} MB; resident {:.0f} MB\n\n", heapMB, loadedMB);
    fmt::print("| operation | median ms | p90 ms | max ms |\n|---|---|---|---|\n");
    row("encode document, fresh buffer (no I/O)", stats(encode));
    row("encode document, reused buffer (no I/O)", stats(reusedEncode));
    row("I/O alone: temp + fsync + rename + dir fsync", stats(ioOnly));
    row("Save one title (on disk)", stats(save));
    row("BumpViews, one caller (written within 0.5 s)", stats(bump));
    for (const auto& [name, s] : listStats) {
        row(name, s);
    }
    row("BumpViews, 64 callers at once (per call)", stats(perCall));
    fmt::print("\n| listing at {} titles | median µs per call |\n|---|---|\n", titles);
    for (const auto& [name, us] : screenMicros) {
        fmt::print("| {} | {:.1f} |\n", name, us);
    }
    fmt::print(
        "\n64 concurrent view counts: {} calls in {:.2f} s = {:.0f} ops/s, {} file writes "
        "({:.1f} changes per write), every count on disk: {}\n",
        threads * perThread, seconds, threads * perThread / seconds, writes,
        static_cast<double>(threads * perThread) / static_cast<double>(writes),
        allOnDisk ? "yes" : "NO");
    std::filesystem::remove_all(dir);
    return allOnDisk ? 0 : 1;
}
