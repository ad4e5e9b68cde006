// The home page through nginx with one and with two server processes on one PostgreSQL
// database, one Redis server and one bucket: requests answered per CPU-second of the server
// processes (their user and system time added up), so that the figure says what a process
// costs whatever the number of cores the machine has.
//
//   scale_home_bench DIR [TITLES] [SECONDS]     (DIR's contents are replaced)
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_tools.h"
#include "storage/storage_fixture.h"
#include "store/pg/pg_store.h"
#include "support/nginx_front.h"
#include "support/scale_services.h"
#include "support/test_server.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        fmt::print(stderr, "usage: {} DIR [TITLES] [SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string dir = std::filesystem::absolute(argv[1]).string();
    // A count that isn't a number makes stoi throw, which ends the program here, before DIR is
    // emptied.
    const int titles = argc > 2 ? std::stoi(argv[2]) : 100000;
    const int seconds = argc > 3 ? std::stoi(argv[3]) : 10;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    auto& s3 = storage_test::S3TestServer::instance();
    if (!s3.skipReason().empty()) {
        fmt::print(stderr, "{}\n", s3.skipReason());
        return 1;
    }
    PostgresServer postgres(true);
    RedisServer redis;
    if (!postgres.ok() || !redis.ok()) {
        fmt::print(stderr, "postgres: {} redis: {}\n", postgres.error(), redis.error());
        return 1;
    }
    std::string url = postgres.createDatabase("home");
    {
        auto pg = openPGDatabase(url);
        if (!pg) {
            fmt::print(stderr, "{}\n", pg.error().message);
            return 1;
        }
        // The whole library is built in memory and imported in one call. The enclosing block then
        // drops the document and this program's database handle before any server starts.
        dbFile doc;
        for (int i = 0; i < titles; ++i) {
            Video v = bench::sampleVideo(i);
            doc.Videos[v.ID] = v;
        }
        if (auto imported = pgImportDocument(**pg, doc); !imported) {
            fmt::print(stderr, "{}\n", imported.error().message);
            return 1;
        }
        (void)postgres.psql("home", "VACUUM ANALYZE");
    }

    ServerSetup setup;
    // Both rounds and both processes use this one setup, so they share the database, Redis, the
    // bucket and the signing key, and the rows differ only in the number of processes.
    setup.env = storage_test::bucketSettings(
        s3.endpoint(), "home-bench",
        {{"DATABASE_URL", url}, {"REDIS_URL", redis.url()}, {"SIGNING_KEY", "home-bench-key"}});

    fmt::print("### Home page through nginx ({} titles in PostgreSQL, first 200 listed)\n\n",
               titles);
    fmt::print(
        "| processes | requests | requests/s (wall) | server CPU-s | requests per server "
        "CPU-second | errors |\n|---:|---:|---:|---:|---:|---:|\n");
    // Servers and nginx belong to one round. At its end nginx goes first, being declared last,
    // then the servers, so the single process of round one is gone before round two starts its
    // pair.
    for (int processes : {1, 2}) {
        std::vector<std::unique_ptr<TestServer>> servers;
        std::vector<int> ports;
        std::vector<pid_t> pids;
        for (int i = 0; i < processes; ++i) {
            auto s = std::make_unique<TestServer>(setup);
            if (!s->start()) {
                fmt::print(stderr, "tarvix: {}\n", s->stderrText());
                return 1;
            }
            ports.push_back(s->port());
            pids.push_back(s->pid());
            servers.push_back(std::move(s));
        }
        // The shipped load-balancer file, with these processes behind it.
        NginxFront nginx(ports);
        if (!nginx.ok()) {
            fmt::print(stderr, "nginx: {}\n", nginx.error());
            return 1;
        }
        const int port = nginx.port();
        bool up = false;
        // Waits for nginx and a server behind it to answer 200: up to 100 tries with 50 ms between
        // them, so about five seconds plus the time of the requests themselves.
        for (int i = 0; i < 100 && !up; ++i) {
            up = httpGet(port, "/").status == 200;
            if (!up) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        if (!up) {
            fmt::print(stderr, "nginx did not answer on {}\n", port);
            return 1;
        }
        (void)bench::measure(port, pids, 2);  // warm-up
        // measure takes the CPU time of all pids before and after wrk and reports the difference,
        // so start-up and the warm-up run don't count.
        bench::Run run = bench::measure(port, pids, seconds);
        // CPU time is summed over the processes: 30,000 requests for 6 CPU-seconds give 5,000,
        // whether one process used them or two shared them. When no CPU time was read the figure
        // is 0, which avoids a division by zero.
        fmt::print("| {} | {:.0f} | {:.0f} | {:.2f} | {:.0f} | {} |\n", processes, run.requests,
                   run.perSecond, run.cpu, run.cpu > 0 ? run.requests / run.cpu : 0.0, run.errors);
    }
    // The thread and connection counts in this text repeat what measure passes to wrk by default;
    // a change there must be made here too.
    fmt::print(
        "\nwrk -t2 -c32 for {} s against nginx (one worker); CPU time of the tarvix processes "
        "only, from /proc.\n",
        seconds);
    return 0;
}
