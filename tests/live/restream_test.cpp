#include "live/restream.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Whether the process is gone (or only a zombie waiting for its parent to reap it).
bool gone(pid_t pid) {
    // The first three fields are the pid, the name in brackets and the state. Reading them by
    // blanks works because the programs used here have none in their names. A file that cannot be
    // read means the process is gone.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, comm, state;
    if (!(stat >> pidText >> comm >> state)) {
        return true;
    }
    return state == "Z";
}

ChildCommand sleeper() {
    ChildCommand c;
    c.args = {"sleep", "60"};
    return c;
}

TEST(RestreamArgs, OnlyRTSPSourcesAskForTCPTransport) {
    struct Case {
        std::string source;
        bool tcp;
    };
    const std::vector<Case> cases = {
        {"rtsp://127.0.0.1:8554/cam", true},    {"rtsps://127.0.0.1/cam", true},
        {"RTSP://127.0.0.1/cam", true},         {"rtmp://127.0.0.1/live/x", false},
        {"rtmps://127.0.0.1/live/x", false},    {"http://127.0.0.1/a.m3u8", false},
        {"https://127.0.0.1/stream.ts", false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = restreamArgs(c.source, "data/live/abc/index.m3u8");
        std::vector<std::string> want = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y"};
        if (c.tcp) {
            // ffmpeg applies an option to the input that follows it, so the transport has to stand
            // before -i.
            want.insert(want.end(), {"-rtsp_transport", "tcp"});
        }
        want.insert(want.end(), {"-i", c.source, "-c:v", "copy", "-c:a", "aac", "-ac", "2", "-f",
                                 "hls", "-hls_time", "2", "-hls_list_size", "8", "-hls_flags",
                                 "delete_segments+append_list", "data/live/abc/index.m3u8"});
        EXPECT_EQ(args, want) << c.source;
    }
}

TEST(RestreamRegistry, TracksEachChildUntilItEnds) {
    RestreamRegistry registry;
    auto first = registry.start("a", sleeper());
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(registry.running("a"), *first);
    EXPECT_EQ(registry.running("b"), -1);

    // A second start for the same id ends the first child before the new one runs.
    auto second = registry.start("a", sleeper());
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
    // This is checked without polling: start has already waited for the old child when it returns.
    EXPECT_TRUE(gone(*first));
    EXPECT_EQ(registry.running("a"), *second);
    EXPECT_EQ(registry.size(), 1u);

    // A child that ends by itself takes its entry with it.
    ChildCommand quick;
    quick.args = {"true"};
    ASSERT_TRUE(registry.start("b", quick).has_value());
    // The child's end is noticed some time after start returns, so this one has to be polled.
    EXPECT_TRUE(eventually([&] { return registry.running("b") == -1; }));
    EXPECT_EQ(registry.size(), 1u);

    ChildCommand missing;
    missing.args = {"no-such-program-tarvix"};
    // A program that cannot be run is reported by start itself and leaves no entry behind.
    EXPECT_FALSE(registry.start("c", missing).has_value());
    EXPECT_EQ(registry.running("c"), -1);

    // Stopping ends every child, and nothing starts afterwards.
    registry.stop();
    EXPECT_TRUE(gone(*second));
    EXPECT_EQ(registry.size(), 0u);
    EXPECT_FALSE(registry.start("d", sleeper()).has_value());
    // A second stop finds nothing to end and has to return normally.
    registry.stop();
}

TEST(RestreamArgs, AJudgedRTMPSourceIsToldTheNameItWasTypedWith) {
    std::vector<std::string> args = restreamArgs("rtmp://127.0.0.1:1935/live/x", "p/index.m3u8",
                                                 "rtmp://cam.example:1935/live");
    auto input = std::find(args.begin(), args.end(), "-i");
    ASSERT_NE(input, args.end());
    EXPECT_EQ(std::vector<std::string>(input - 2, input + 2),
              (std::vector<std::string>{"-rtmp_tcurl", "rtmp://cam.example:1935/live", "-i",
                                        "rtmp://127.0.0.1:1935/live/x"}));
}

TEST(RestreamRegistry, AMemberRunsAFewAndTheServerABoundedNumber) {
    RestreamRegistry registry;
    auto quota = [](const std::string& owner) { return RestreamQuota{owner, 3, 5}; };
    std::vector<pid_t> alice;
    for (const char* id : {"a1", "a2", "a3"}) {
        auto pid = registry.start(id, sleeper(), quota("alice"));
        ASSERT_TRUE(pid) << pid.error().message;
        alice.push_back(*pid);
    }
    auto fourth = registry.start("a4", sleeper(), quota("alice"));
    ASSERT_FALSE(fourth);
    EXPECT_EQ(fourth.error().code, ErrorCode::Conflict);
    EXPECT_EQ(fourth.error().message,
              "You already run 3 restreams. Wait until one ends before adding another.");
    EXPECT_EQ(registry.running("a4"), -1);
    // Starting one of hers again replaces it and is not counted twice.
    auto again = registry.start("a2", sleeper(), quota("alice"));
    ASSERT_TRUE(again) << again.error().message;
    alice[1] = *again;

    ASSERT_TRUE(registry.start("b1", sleeper(), quota("bob")));
    ASSERT_TRUE(registry.start("b2", sleeper(), quota("bob")));
    auto full = registry.start("c1", sleeper(), quota("carol"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message,
              "This server already runs as many restreams as it may (5). Try again when one "
              "ends.");
    EXPECT_EQ(registry.size(), 5u);

    // A child that ends frees its place.
    ::kill(alice[0], SIGKILL);
    EXPECT_TRUE(eventually([&] { return registry.size() == 4u; }));
    EXPECT_TRUE(registry.start("a4", sleeper(), quota("alice")));
    registry.stop();
}

TEST(RestreamRegistry, ManyStartsAtOnceCannotPassTheQuotaTogether) {
    RestreamRegistry registry;
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 40; ++i) {
        threads.emplace_back([&, i] {
            if (registry.start("m" + std::to_string(i), sleeper(), {"mallory", 3, 16})) {
                ++started;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(started.load(), 3);
    EXPECT_EQ(registry.size(), 3u);
    registry.stop();
}

TEST(RestreamRegistry, ChildrenEndWhenTheServerStops) {
    RestreamRegistry registry;
    auto pid = registry.start("a", sleeper());
    ASSERT_TRUE(pid.has_value());
    // The registry is not stopped by hand here; its children end because it takes part in the stop
    // hooks.
    runStopHooks();
    EXPECT_TRUE(gone(*pid));
    EXPECT_EQ(registry.size(), 0u);
}

// A real ffmpeg writing a playlist, started from the given folder.
std::unique_ptr<ChildProcess> ffmpegWriting(const std::string& workDir,
                                            const std::string& playlist) {
    ChildCommand c;
    // The test source has no end and -re holds it to real time, so the process keeps running until
    // it is killed.
    c.args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
              "-re",    "-f",           "lavfi",     "-i",    "testsrc=size=64x48:rate=5",
              "-f",     "hls",          playlist};
    c.workDir = workDir;
    auto child = ChildProcess::start(c);
    EXPECT_TRUE(child.has_value()) << child.error().message;
    return child ? std::move(*child) : nullptr;
}

TEST(EndStrayRestreams, EndsOnlyFFmpegWritingUnderTheFolder) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("data/live/old"));
    std::filesystem::create_directories(dir.file("elsewhere"));
    // The command line holds a relative path, so the sweep has to resolve it against the working
    // directory of that process.
    auto strayRelative = ffmpegWriting(dir.path(), "data/live/old/index.m3u8");
    auto strayAbsolute = ffmpegWriting("/", dir.file("data/live/old/second.m3u8"));
    auto other = ffmpegWriting(dir.path(), "elsewhere/index.m3u8");
    ChildCommand notFFmpeg;
    // The path is passed as an argument the script does not use: the command line names the
    // folder, but the program is sh and must be left alone.
    notFFmpeg.args = {"sh", "-c", "sleep 60", "sh", dir.file("data/live/old/index.m3u8")};
    auto sleeping = ChildProcess::start(notFFmpeg);
    ASSERT_TRUE(strayRelative && strayAbsolute && other && sleeping);

    // Both strays are children of this very process, which does not protect them.
    ASSERT_EQ(endStrayRestreams(dir.file("data/live")), 2);
    // A child ended by a signal reports 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(strayRelative->wait(), 128 + SIGKILL);
    EXPECT_EQ(strayAbsolute->wait(), 128 + SIGKILL);
    EXPECT_FALSE(other->exited());
    EXPECT_FALSE((*sleeping)->exited());
    EXPECT_EQ(endStrayRestreams(dir.file("data/live")), 0);
}

TEST(EndStrayRestreams, SparesThoseOfAnotherRunningServer) {
    TempDir dir;
    std::filesystem::create_directories(dir.file("data/live/x"));
    int p[2];
    // The ffmpeg is a grandchild, so its pid has to come back through a pipe.
    ASSERT_EQ(::pipe(p), 0);
    // A second copy of this program, with its own ffmpeg writing into the same folder.
    pid_t keeper = ::fork();
    ASSERT_GE(keeper, 0);
    if (keeper == 0) {
        pid_t ff = ::fork();
        if (ff == 0) {
            // If the folder or the program is unavailable, the child leaves through _exit and does
            // not go on running the tests.
            if (::chdir(dir.path().c_str()) == 0) {
                ::execlp("ffmpeg", "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi",
                         "-i", "testsrc=size=64x48:rate=5", "-f", "hls", "data/live/x/index.m3u8",
                         static_cast<char*>(nullptr));
            }
            ::_exit(127);
        }
        (void)!::write(p[1], &ff, sizeof ff);
        ::waitpid(ff, nullptr, 0);
        ::_exit(0);
    }
    ::close(p[1]);
    pid_t ff = -1;
    ASSERT_EQ(::read(p[0], &ff, sizeof ff), static_cast<ssize_t>(sizeof ff));
    ::close(p[0]);
    // Until exec the process still bears the name of this program, and the sweep would spare it
    // for that reason alone. Waiting for the name makes the next check meaningful.
    EXPECT_TRUE(eventually([ff] {
        std::ifstream comm("/proc/" + std::to_string(ff) + "/comm");
        std::string name;
        return std::getline(comm, name) && name == "ffmpeg";
    }));

    EXPECT_EQ(endStrayRestreams(dir.file("data/live")), 0);
    // The keeper waits for this process, so killing it below also lets the keeper finish and be
    // reaped.
    EXPECT_FALSE(gone(ff));
    ::kill(ff, SIGKILL);
    ::waitpid(keeper, nullptr, 0);
}

}  // namespace
