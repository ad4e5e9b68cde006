// The pages whose cost must not grow with the library, with TITLES titles in PostgreSQL and one
// server process: each page fetched one at a time (median and slowest of 15, after one
// warm-up), its size, and the server's RSS before the first page and after the last; then
// requests per server CPU-second of the first home page beside a deep "More" page.
//
//   scale_library_bench DIR [TITLES]     (DIR's contents are replaced; 1,000,000 titles unless
//                                         told)
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_tools.h"
#include "storage/storage_fixture.h"
#include "store/pg/pg_store.h"
#include "support/forms.h"
#include "support/scale_services.h"
#include "support/test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

double rssMiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

// Requests per server CPU-second of wrk on one target.
double perCPUSecond(int port, pid_t pid, const std::string& target, int seconds) {
    bench::Run run = bench::measure(port, {pid}, seconds, target, 16);
    if (run.errors > 0) {
        fmt::print(stderr, "{}: {} answers that were not 2xx\n", target, run.errors);
    }
    return run.cpu > 0 ? run.requests / run.cpu : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: {} DIR [TITLES]\n", argv[0]);
        return 2;
    }
    const std::string dir = std::filesystem::absolute(argv[1]).string();
    const int titles = argc > 2 ? std::stoi(argv[2]) : 1'000'000;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    auto& s3 = storage_test::S3TestServer::instance();
    if (!s3.skipReason().empty()) {
        fmt::print(stderr, "{}\n", s3.skipReason());
        return 1;
    }
    PostgresServer postgres(true);
    if (!postgres.ok()) {
        fmt::print(stderr, "postgres: {}\n", postgres.error());
        return 1;
    }
    std::string url = postgres.createDatabase("library");
    auto loadStarted = Clock::now();
    {
        auto pg = openPGDatabase(url);
        if (!pg) {
            fmt::print(stderr, "{}\n", pg.error().message);
            return 1;
        }
        dbFile doc;
        for (int i = 0; i < titles; ++i) {
            Video v = bench::sampleVideo(i, 7);
            doc.Videos.emplace_hint(doc.Videos.end(), v.ID, v);
        }
        if (auto imported = pgImportDocument(**pg, doc); !imported) {
            fmt::print(stderr, "{}\n", imported.error().message);
            return 1;
        }
        (void)postgres.psql("library", "VACUUM ANALYZE");
    }
    const double loadSeconds = std::chrono::duration<double>(Clock::now() - loadStarted).count();

    ServerSetup setup;
    setup.env = storage_test::bucketSettings(s3.endpoint(), "library-bench",
                                             {{"DATABASE_URL", url},
                                              {"OPERATOR", "1"},
                                              {"ADMIN_USER", "chief"},
                                              {"ADMIN_PASS", "pw-chief-bench"},
                                              {"SIGNING_KEY", "library-bench-key"}});
    TestServer server(setup);
    if (!server.start()) {
        fmt::print(stderr, "tarvix: {}\n", server.stderrText());
        return 1;
    }
    const int port = server.port();
    const std::string cookie = sessionCookie(port, "chief", "pw-chief-bench");
    if (cookie.empty()) {
        fmt::print(stderr, "tarvix: the super user could not sign in\n");
        return 1;
    }
    // The newest titles come first: the 500,000th of the newest-first list, as its "More" link
    // names the place of the title before it.
    const int deep = titles / 2;
    const int before = titles - deep;  // the title listed just before the deep page
    const std::string deepTarget =
        fmt::format("/?from={}&after={}:v{:07d}", deep, 1'700'000'000 + before, before);
    struct Page {
        std::string name;
        std::string target;
        bool signedIn = false;
    };
    const std::vector<Page> pages = {
        {"home, first 200", "/"},
        {fmt::format("home, \"More\" at {}", deep), deepTarget},
        {"/tv", "/tv"},
        {"/tv/watch/<id>", fmt::format("/tv/watch/v{:07d}", titles / 3)},
        {"/watch/<id>", fmt::format("/watch/v{:07d}", titles / 3)},
        {"/sitemap.xml", "/sitemap.xml"},
        {"search", "/?q=number+4242"},
        {"/admin (super user)", "/admin", true},
    };

    // The deep page starts where its place says, not at the top.
    const std::string deepFirst = fmt::format("Title number {}<", titles - 1 - deep);
    if (httpGet(port, deepTarget).body.find(deepFirst) == std::string::npos) {
        fmt::print(stderr, "{} does not list \"{}\" first\n", deepTarget, deepFirst);
        return 1;
    }
    const double rssStart = rssMiB(server.pid());
    fmt::print("### Pages of {} titles in PostgreSQL, one process\n\n", titles);
    fmt::print("| page | status | bytes | median | slowest |\n|---|---:|---:|---:|---:|\n");
    for (const auto& page : pages) {
        std::vector<std::string> headers;
        if (page.signedIn) {
            headers.push_back(cookie);
        }
        HttpReply reply = httpGet(port, page.target, headers);  // warm-up
        std::vector<double> ms;
        for (int i = 0; i < 15; ++i) {
            auto t0 = Clock::now();
            reply = httpGet(port, page.target, headers);
            ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        fmt::print("| {} | {} | {} | {:.1f} ms | {:.1f} ms |\n", page.name, reply.status,
                   reply.body.size(), ms[ms.size() / 2], ms.back());
    }
    const double rssEnd = rssMiB(server.pid());
    const double first = perCPUSecond(port, server.pid(), "/", 5);
    const double deepRate = perCPUSecond(port, server.pid(), deepTarget, 5);
    fmt::print(
        "\nServer RSS {:.1f} MiB before the first page, {:.1f} MiB after the last. Loading the "
        "titles took {:.0f} s.\n\nRequests per server CPU-second (wrk -t2 -c16, 5 s): first "
        "page {:.0f}, \"More\" at {} {:.0f} ({:.2f}x the first page).\n",
        rssStart, rssEnd, loadSeconds, first, deep, deepRate, first > 0 ? deepRate / first : 0);
    return 0;
}
