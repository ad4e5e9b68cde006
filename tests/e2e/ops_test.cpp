// /metrics read by a real Prometheus text parser, and /healthz turning 503 when the store's
// folder stops taking writes.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "storage/storage_fixture.h"
#include "support/missing_dependency.h"
#include "support/test_server.h"

namespace {

// The families the parser found, with the value of every sample: "name{labels}" -> value.
std::map<std::string, double> parseMetrics(const std::string& text, const std::string& dir) {
    // Both files go into the caller's folder under fixed names, so a second call with the same
    // folder overwrites the first call's files; the results live on only in the returned map.
    std::string in = dir + "/metrics.txt", out = dir + "/samples.txt";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(in) << text;
    // The script sits inside single quotes for the shell, so its Python may use double quotes
    // only. Labels are sorted before printing, which keeps a sample's key the same whatever order
    // the server writes them in.
    std::string cmd =
        "/usr/bin/python3 -c '\n"
        "import sys\n"
        "from prometheus_client.parser import text_string_to_metric_families\n"
        "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
        "    print(\"family\", f.name, f.type)\n"
        "    for s in f.samples:\n"
        "        print(s.name + str(sorted(s.labels.items())), s.value)\n"
        "' " +
        in + " > " + out;
    // Python exits non-zero when the parser raises on malformed text. The check does not end the
    // function, so the caller then gets whatever samples were printed before that.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << text;
    std::map<std::string, double> samples;
    std::ifstream f(out);
    std::string line;
    while (std::getline(f, line)) {
        // The value follows the last space, because the label list has spaces of its own:
        // "x_total[('code', '200'), ('route', 'page')] 3.0" splits just before "3.0".
        auto sp = line.rfind(' ');
        if (startsWith(line, "family ")) {
            // From "family tarvix_http_requests counter" the name is cut between position 7 and
            // the next space, and stored as "family tarvix_http_requests" so that it cannot
            // collide with a sample's key.
            samples["family " + line.substr(7, line.find(' ', 7) - 7)] = 1;
        } else {
            samples[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
        }
    }
    return samples;
}

// One admin and 40 titles. The descriptions alone are 40 * 100 = 4000 bytes, so the document stays
// above a 2048-byte file limit even after one title is deleted.
std::string storeWithTitles() {
    nlohmann::json doc = {{"users", nlohmann::json::object()},
                          {"videos", nlohmann::json::object()}};
    doc["users"]["boss"] = {
        {"username", "boss"}, {"password", "pw-boss"}, {"name", ""}, {"role", "admin"}};
    for (int i = 0; i < 40; ++i) {
        std::string id = "t" + std::to_string(i);
        doc["videos"][id] = {{"id", id},
                             {"title", "Title number " + id},
                             {"description", std::string(100, 'd')},
                             {"views", i}};
    }
    return doc.dump(2);
}

std::string signIn(int port) {
    HttpReply r = httpGet(port, "/login", {"Content-Type: application/x-www-form-urlencoded"},
                          "POST", formBody({{"username", "boss"}, {"password", "pw-boss"}}));
    // Only the cookie's name and value go back to the server; attributes from the first ';' on are
    // dropped.
    for (const std::string& c : r.headers.values("Set-Cookie")) {
        if (startsWith(c, "session="))
            return "Cookie: " + c.substr(0, c.find(';'));
    }
    // A failed sign-in is recorded here and the test goes on with an empty header line.
    ADD_FAILURE() << "no session\n" << r.body;
    return "";
}

TEST(Metrics, ParsedFamiliesAndMovingCounters) {
    ServerSetup setup;
    setup.files = {{"data/store.json", storeWithTitles()}};
    setup.fileSizeLimit = 2048;  // the store file is larger: every store write fails
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::string cookie = signIn(server.port());

    auto before = parseMetrics(server.get("/metrics").body, server.dir());
    for (const char* family : {"tarvix_http_requests", "tarvix_http_request_duration_seconds",
                               "tarvix_http_open_connections", "tarvix_websocket_members",
                               "tarvix_store_write_seconds", "tarvix_store_write_failures"}) {
        EXPECT_EQ(before.count(std::string("family ") + family), 1u) << family;
    }
    // Keys as parseMetrics builds them: the sample's name followed by Python's text for the sorted
    // label pairs, "[]" when there are none.
    const std::string pages = "tarvix_http_requests_total[('code', '200'), ('route', 'page')]";
    const std::string failures = "tarvix_store_write_failures_total[]";

    ASSERT_EQ(server.get("/").status, 200);
    // Deleting t3 makes the server write its store, which the size limit refuses.
    HttpReply del = httpGet(server.port(), "/admin/delete",
                            {"Content-Type: application/x-www-form-urlencoded", cookie}, "POST",
                            "id=t3&confirm=1");
    EXPECT_EQ(del.status, 503) << "a refused delete is not answered as done";
    EXPECT_TRUE(startsWith(del.body, "Could not save: ")) << del.body;
    auto after = parseMetrics(server.get("/metrics").body, server.dir());
    // Counters are compared with their earlier reading, and as lower bounds, since other requests
    // may count too. A sample absent from the map reads as 0.
    EXPECT_GE(after[pages], before[pages] + 1);
    EXPECT_GE(after[failures], before[failures] + 1);
    EXPECT_GE(after["tarvix_http_request_duration_seconds_count[('route', 'page')]"], 1);
}

TEST(Healthz, ReadOnlyStoreFolder) {
    // Tests run as root, which ignores file modes: a read-only bind mount in a mount namespace
    // of this test process (and the server it starts) makes the folder refuse writes.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        MISSING_DEPENDENCY("no mount namespace here");
    }
    ServerSetup setup;
    setup.files = {{"data/store.json", "{}"}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    EXPECT_EQ(server.get("/healthz").status, 200);
    std::string data = server.dir() + "/data";
    // Binding the folder onto itself makes it a mount point of its own. The read-only flag needs
    // the second, remounting call, as Linux ignores it on the first bind.
    ASSERT_EQ(::mount(data.c_str(), data.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ(::mount(nullptr, data.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
              0);
    HttpReply down = server.get("/healthz");
    EXPECT_EQ(down.status, 503);
    EXPECT_TRUE(startsWith(down.body, "store: ")) << down.body;
    // Removing the mount uncovers the writable folder again, and the same running server must
    // report healthy without a restart.
    ASSERT_EQ(::umount(data.c_str()), 0);
    EXPECT_EQ(server.get("/healthz").status, 200);
}

// A bucket server of this test's own (the shared one serves the whole binary and must not stop):
// tests/storage/s3-test-server.js, started here and stopped by its process id.
struct OwnBucketServer {
    // Stays -1 when no child runs; stop() relies on this.
    pid_t pid = -1;
    int port = 0;
    // The write end of the child's standard input, held open for as long as the child should run.
    int input = -1;
    OwnBucketServer() {
        int out[2];
        int in[2];
        // Port stays 0 on this early return, which the test takes as a server that did not start.
        if (::pipe(out) != 0 || ::pipe(in) != 0)
            return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(in[0], STDIN_FILENO);  // the server runs while its input stays open
            ::close(out[0]);
            ::close(in[1]);
            std::string script =
                std::string(TARVIX_SOURCE_DIR) + "/tests/storage/s3-test-server.js";
            execlp("node", "node", script.c_str(), storage_test::kAccessKey,
                   storage_test::kSecretKey, nullptr);
            // Reached only if exec failed. _exit skips the exit handlers and buffered output
            // copied from the test process.
            _exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        input = in[1];
        std::string line;
        char c;
        pollfd p{out[0], POLLIN, 0};
        // Reads the port line byte by byte, waiting up to 60 s for each. The parent has closed its
        // copy of the write end, so a child that dies early gives end of file instead of a long
        // wait.
        while (::poll(&p, 1, 60000) == 1 && ::read(out[0], &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        ::close(out[0]);
        // An empty line becomes 0, the same "not started" value as above.
        port = std::atoi(line.c_str());
    }
    // May be called twice, by the test and then by the destructor: each part resets its field once
    // done.
    void stop() {
        // The guard matters because kill with -1 would signal every process it may reach.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            // Waiting for the exit reaps the child and means its listening socket is gone when
            // stop() returns.
            int status = 0;
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
        if (input >= 0) {
            ::close(input);
            input = -1;
        }
    }
    ~OwnBucketServer() { stop(); }
};

TEST(Healthz, BucketServerStops) {
    OwnBucketServer bucket;
    if (bucket.port <= 0) {
        MISSING_DEPENDENCY("the S3 test server did not start (node packages missing?)");
    }
    ServerSetup setup;
    setup.files = {{"data/store.json", storeWithTitles()}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::string cookie = signIn(server.port());
    HttpReply saved =
        httpGet(server.port(), "/storage",
                {"Content-Type: application/x-www-form-urlencoded", cookie}, "POST",
                formBody({{"action", "save"},
                          {"provider", "minio"},
                          {"endpoint", "http://127.0.0.1:" + std::to_string(bucket.port)},
                          {"region", ""},
                          {"bucket", "health-media"},
                          {"access_key", storage_test::kAccessKey},
                          {"secret_key", storage_test::kSecretKey},
                          {"public_base", ""}}));
    ASSERT_EQ(saved.status, 303) << saved.body;
    // Healthy while the bucket answers, so the 503 below can be put down to the stop.
    EXPECT_EQ(server.get("/healthz").status, 200) << server.get("/healthz").body;
    bucket.stop();
    HttpReply down = server.get("/healthz");
    EXPECT_EQ(down.status, 503);
    // The prefix tells a bucket failure from the "store: " one of a folder that refuses writes.
    EXPECT_TRUE(startsWith(down.body, "objects: ")) << down.body;
}

}  // namespace
