// The queue of background encodes in PostgreSQL: workers of many connections at once never take
// the same job, a job whose holder stopped renewing its lease is taken over, a worker that cannot
// renew its lease ends its encode, and with two real processes on one database and one bucket a
// job started on one finishes on the other after the first is killed outright.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/strings.h"
#include "http/client.h"
#include "library/encode_jobs.h"
#include "media/encoder.h"
#include "storage/disk_objects.h"
#include "storage/storage_fixture.h"
#include "store/pg/pg_encode_jobs.h"
#include "store/pg/pg_store.h"
#include "support/missing_dependency.h"
#include "support/shared_servers.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Polls until the condition holds, at most `seconds`: nothing timed is asserted.
std::shared_ptr<EncodeQueue> migratedQueue(const std::string& url) {
    auto db = openPGDatabase(url);
    EXPECT_TRUE(db) << db.error().message;
    return newEncodeQueuePG(url);
}

EncodeRecord waiting(const std::string& id) {
    EncodeRecord r;
    r.ID = id;
    r.Source = "s3:" + id + ".mp4";
    r.State = kEncodeWaiting;
    return r;
}

std::optional<EncodeRecord> jobOf(EncodeQueue& queue, const std::string& id) {
    auto got = queue.get(id);
    return got ? *got : std::nullopt;
}

}  // namespace

TEST(EncodeQueuePG, WorkersAtOnceNeverTakeTheSameJob) {
    const std::string url = freshDatabase();
    auto queue = migratedQueue(url);
    constexpr int kJobs = 60;
    for (int i = 0; i < kJobs; ++i) {
        ASSERT_TRUE(queue->put(waiting("j" + std::to_string(i))));
    }
    // Eight workers, each on a connection of its own, take jobs as fast as they can.
    std::mutex mu;
    std::map<std::string, int> taken;
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w) {
        workers.emplace_back([&, w] {
            auto mine = newEncodeQueuePG(url);
            const std::string holder = "worker-" + std::to_string(w);
            for (;;) {
                auto job = mine->claim(holder, 60s);
                ASSERT_TRUE(job) << job.error().message;
                if (!*job) {
                    return;
                }
                std::scoped_lock lock(mu);
                ++taken[(*job)->ID];
            }
        });
    }
    for (auto& t : workers) {
        t.join();
    }
    ASSERT_EQ(taken.size(), static_cast<size_t>(kJobs));
    for (const auto& [id, times] : taken) {
        EXPECT_EQ(times, 1) << id;
        EXPECT_EQ(jobOf(*queue, id)->Runs, 1) << id;
    }
}

TEST(EncodeQueuePG, AJobWhoseLeaseRunsOutIsTakenOver) {
    const std::string url = freshDatabase();
    auto queue = migratedQueue(url);
    ASSERT_TRUE(queue->put(waiting("a")));
    auto first = queue->claim("one", 1s);
    ASSERT_TRUE(first && *first);
    EXPECT_EQ((*first)->State, kEncodePreparing);
    // While "one" renews, nobody else gets it; once it stops, "two" does.
    EXPECT_EQ(*queue->renew("a", "one", 1s, 0.5, 10), EncodeLease::Held);
    EXPECT_FALSE(*queue->claim("two", 1s));
    std::optional<EncodeRecord> second;
    ASSERT_TRUE(within(20, [&] {
        auto got = queue->claim("two", 30s);
        second = got ? *got : std::nullopt;
        return second.has_value();
    }));
    EXPECT_EQ(second->ID, "a");
    EXPECT_EQ(second->Runs, 2);
    // The first holder hears it lost the job, and what it says of its end is not kept.
    EXPECT_EQ(*queue->renew("a", "one", 1s, 0.9, 1), EncodeLease::Lost);
    EncodeRecord ready;
    ready.State = kEncodeReady;
    ready.Playback = "s3:wrong.mp4";
    ASSERT_TRUE(queue->finish("a", "one", ready));
    EXPECT_EQ(jobOf(*queue, "a")->State, kEncodePreparing);
    EXPECT_EQ(jobOf(*queue, "a")->Holder, "two");
    // A cancel reaches the holder at its next renewal; the holder records the end.
    ASSERT_TRUE(queue->cancel("a"));
    EXPECT_EQ(*queue->renew("a", "two", 30s, 0.2, 5), EncodeLease::CancelAsked);
    EncodeRecord cancelled;
    cancelled.State = kEncodeFailed;
    cancelled.Error = "Cancelled";
    ASSERT_TRUE(queue->finish("a", "two", cancelled));
    EXPECT_EQ(jobOf(*queue, "a")->Error, "Cancelled");
    ASSERT_TRUE(queue->retry("a"));
    EXPECT_EQ(jobOf(*queue, "a")->State, kEncodeWaiting);
    EXPECT_FALSE(queue->retry("a"));
    EXPECT_FALSE(queue->cancel("nothing"));
}

// A worker whose lease renewals fail (the database is gone) ends its encode before its lease can
// run out: another process may take the job then, and two must not run it at once.
TEST(EncodeQueuePG, AWorkerThatCannotRenewEndsItsEncode) {
    if (findInPath("ffprobe").empty()) {
        MISSING_DEPENDENCY("ffprobe");
    }
    const std::string url = freshDatabase();
    auto queue = migratedQueue(url);
    TempDir dir;
    const std::string hung = dir.path() + "/hung";
    std::ofstream(dir.path() + "/ffmpeg")
        << "#!/bin/sh\necho $$ > " << hung << "\nexec sleep 120\n";
    fs::permissions(dir.path() + "/ffmpeg", fs::perms::owner_all);
    std::ofstream(dir.path() + "/source.mp4") << "bytes";
    auto encoder = std::make_shared<FFmpegEncoder>();
    encoder->Downloads = std::make_shared<HttpClient>();
    encoder->Bin = dir.path() + "/ffmpeg";
    encoder->Probe = findInPath("ffprobe");
    encoder->WorkDir = dir.path() + "/encoded";
    auto disk = std::make_shared<DiskObjects>(dir.path());
    EncodeJobs jobs(
        encoder, [disk](const std::string&) { return disk; }, queue, 3s);
    ASSERT_TRUE(jobs.add("h", dir.path() + "/source.mp4", ""));
    jobs.start(1);
    ASSERT_TRUE(within(30, [&] { return !readFile(hung).empty(); }));
    const int pid = std::stoi(readFile(hung));
    PostgresServer& pg = sharedPostgres();
    ASSERT_TRUE(pg.stop());
    EXPECT_TRUE(within(30, [&] { return ::kill(pid, 0) != 0; })) << "ffmpeg " << pid << " runs on";
    ASSERT_TRUE(pg.start());
    jobs.stop();
}

namespace {

// An ffmpeg that passes everything to the real one, but whose software encodes hang in a
// process whose home folder holds a file "hang" (the pid of the hung one goes into "hung").
std::string hangingTools() {
    std::string tools = (fs::temp_directory_path() / "tarvix-tools-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tools.data()), nullptr);
    std::ofstream(tools + "/ffmpeg")
        << "#!/bin/sh\ncase \"$*\" in *libx264*) if [ -e \"$HOME/hang\" ]; then "
           "echo $$ > \"$HOME/hung\"; exec sleep 120; fi;; esac\n"
        << "exec " << findInPath("ffmpeg") << " \"$@\"\n";
    fs::permissions(tools + "/ffmpeg", fs::perms::owner_all);
    return tools;
}

std::string clip(const std::string& dir, const std::string& name) {
    const std::string out = dir + "/" + name;
    const std::string cmd = findInPath("ffmpeg") +
                            " -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                            "sine -t 1 -c:v libx264 -preset ultrafast -c:a aac " +
                            out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return readFile(out);
}

std::string signIn(const TestServer& server) {
    HttpReply in = postForm(server.port(), "/login", {{"username", "mia"}, {"password", "pw-mia"}});
    const std::string cookie = in.headers.get("Set-Cookie");
    EXPECT_NE(cookie.find("session="), std::string::npos) << in.body;
    return "Cookie: " + cookie.substr(0, cookie.find(';'));
}

// Uploads a clip through the process and returns the new title's id.
std::string uploadThrough(const TestServer& server, const std::string& title) {
    const std::string boundary = "----encode-queue-boundary";
    HttpReply r = httpFrom(
        "", server.port(), "POST", "/upload",
        {signIn(server), "Content-Type: multipart/form-data; boundary=" + boundary},
        multipartBody({{"title", "", title}, {"file", title + ".mp4", clip(server.dir(), "c.mp4")}},
                      boundary),
        60000);
    EXPECT_EQ(r.status, 303) << r.body << server.stderrText();
    const std::string loc = r.headers.get("Location");
    return startsWith(loc, "/watch/") ? loc.substr(7) : "";
}

bool heldBy(const EncodeRecord& job, const TestServer& server) {
    return job.Holder.find(":" + std::to_string(server.pid()) + ":") != std::string::npos;
}

}  // namespace

TEST(EncodeQueuePG, AJobStartedOnAKilledProcessFinishesOnTheOther) {
    auto& s3 = storage_test::S3TestServer::instance();
    if (!s3.skipReason().empty()) {
        MISSING_DEPENDENCY(s3.skipReason());
    }
    if (findInPath("ffmpeg").empty()) {
        MISSING_DEPENDENCY("ffmpeg");
    }
    const std::string url = freshDatabase();
    auto queue = migratedQueue(url);
    auto db = openPGDatabase(url);
    ASSERT_TRUE(db);
    ASSERT_TRUE(newUsersPG(*db)->create(User{"mia", "pw-mia", "Mia", ""}));
    const std::string tools = hangingTools();
    ServerSetup setup;
    setup.env = storage_test::bucketSettings(s3.endpoint(), "scale-encodes");
    setup.env["DATABASE_URL"] = url;
    setup.env["SIGNING_KEY"] = "scale-signing-key";
    setup.env["FFMPEG_ENCODER"] = "x264";
    setup.env["ENCODE_LEASE_SECONDS"] = "2";
    setup.env["PATH"] = tools + ":" + getEnv("PATH");
    TestServer a(setup);
    TestServer b(setup);
    a.writeFile("hang", "1");
    ASSERT_TRUE(a.start()) << a.stderrText();

    // A takes the job and its encode hangs; then B starts and A is killed outright.
    const std::string id = uploadThrough(a, "Handed");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(within(60, [&] { return !readFile(a.dir() + "/hung").empty(); })) << a.stderrText();
    auto started = jobOf(*queue, id);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->State, kEncodePreparing);
    EXPECT_TRUE(heldBy(*started, a)) << started->Holder;
    ASSERT_TRUE(b.start()) << b.stderrText();
    const int hung = std::stoi(readFile(a.dir() + "/hung"));
    a.kill();

    // B takes it over once A's lease runs out, reads the source from the bucket and puts the
    // rendition there.
    ASSERT_TRUE(within(120, [&] {
        auto job = jobOf(*queue, id);
        return job && job->State == kEncodeReady;
    })) << b.stderrText();
    auto done = jobOf(*queue, id);
    EXPECT_TRUE(heldBy(*done, b)) << done->Holder;
    EXPECT_EQ(done->Runs, 2);
    EXPECT_EQ(done->Playback, "s3:encoded/" + id + "/720.mp4");
    EXPECT_NE(::kill(hung, 0), 0) << "the killed process's ffmpeg " << hung << " lives on";
    HttpReply page = b.get("/watch/" + id, {signIn(b)});
    EXPECT_NE(page.body.find("/encoded/" + id + "/720.mp4"), std::string::npos) << page.body;

    // Both running, uploads through either: each job runs once, on one of them.
    fs::remove(a.dir() + "/hang");
    ASSERT_TRUE(a.start()) << a.stderrText();
    std::vector<std::string> ids;
    for (int i = 0; i < 4; ++i) {
        ids.push_back(uploadThrough(i % 2 ? a : b, "Both" + std::to_string(i)));
    }
    for (const std::string& each : ids) {
        ASSERT_TRUE(within(120, [&] {
            auto job = jobOf(*queue, each);
            return job && job->State == kEncodeReady;
        })) << each;
        auto job = jobOf(*queue, each);
        EXPECT_EQ(job->Runs, 1) << each;
        EXPECT_TRUE(heldBy(*job, a) || heldBy(*job, b)) << job->Holder;
    }
    fs::remove_all(tools);
}
