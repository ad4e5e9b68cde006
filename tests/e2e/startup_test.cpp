// Start-up over the real binary: banner, ports, settings file, exit status.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/unique_fd.h"
#include "support/missing_dependency.h"
#include "support/test_server.h"

namespace {

// Starts the real server binary under different environments, program names and settings files,
// and checks what it prints, which port it serves and how it exits. A ServerSetup describes the
// folder and the environment, TestServer runs the process, and the tests then read its output, its
// HTTP replies or its exit status. The helpers at the top serve the default-port test, which
// cannot choose its ports: it moves into a private network where it can, and otherwise probes
// whether the ports are free.
bool portFree(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// This thread (and the processes it starts) in a network namespace of its own with only the
// loopback interface, where every port is free; back in the previous one when it goes.
class OwnNetwork {
public:
    // The current namespace is opened before unshare(), as the destructor needs this handle to
    // return. The path goes through thread-self because a namespace belongs to a thread, and
    // O_CLOEXEC keeps the handle out of the servers started later.
    OwnNetwork() : previous_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        // unshare() fails without the needed privileges. The thread then stays in its old network
        // and ok() is false, which sends the test to the port probe.
        if (!previous_.valid() || ::unshare(CLONE_NEWNET) != 0) {
            return;
        }
        // Kept apart from up_, so that the destructor switches back even when the loopback
        // interface could not be brought up.
        entered_ = true;
        UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq lo{};
        std::strcpy(lo.ifr_name, "lo");
        // The loopback interface of a new namespace starts down, and nothing could connect to
        // localhost. The current flags are read first and written back with IFF_UP added, so the
        // others keep their values.
        up_ = fd.valid() && ::ioctl(fd.get(), SIOCGIFFLAGS, &lo) == 0 &&
              (lo.ifr_flags |= IFF_UP, ::ioctl(fd.get(), SIOCSIFFLAGS, &lo) == 0);
    }
    // setns() moves only the calling thread, so the object has to be destroyed on the thread that
    // created it.
    ~OwnNetwork() {
        if (entered_) {
            ::setns(previous_.get(), CLONE_NEWNET);
        }
    }
    // A copy would switch the namespace back a second time when it is destroyed.
    OwnNetwork(const OwnNetwork&) = delete;
    OwnNetwork& operator=(const OwnNetwork&) = delete;
    bool ok() const { return entered_ && up_; }

private:
    UniqueFd previous_;
    bool entered_ = false;
    bool up_ = false;
};

TEST(Startup, BannerNamesVersionAndPort) {
    // Cinema mode comes either from CINEMA=1 or from the program's name, and both cases set
    // ADMIN_PASS because that mode refuses to start without it. The spaces around " 2.0.0 " must
    // be gone in the banner.
    struct Case {
        std::map<std::string, std::string> env;
        std::string programName;
        std::string prefix;
    } cases[] = {
        {{}, "tarvix", "Tarvix.TV v1.4.97  http://localhost:"},
        {{{"CINEMA", "1"}, {"ADMIN_PASS", "pw"}},
         "tarvix",
         "Tarvix Cinema v1.4.97  http://localhost:"},
        {{{"ADMIN_PASS", "pw"}}, "tarvix-Cinema", "Tarvix Cinema v1.4.97  http://localhost:"},
        {{{"APP_VERSION", " 2.0.0 "}}, "tarvix", "Tarvix.TV v2.0.0  http://localhost:"},
    };
    for (const auto& c : cases) {
        ServerSetup setup;
        setup.env = c.env;
        setup.programName = c.programName;
        TestServer s(setup);
        ASSERT_TRUE(s.start()) << s.stderrText();
        // Compares the whole of stdout, so any further line printed there at start-up would fail
        // this test.
        EXPECT_EQ(s.stdoutText(), c.prefix + std::to_string(s.port()) + "\n");
    }
}

TEST(Startup, DefaultPortsAre8080And8096) {
    // The machine's own services may hold these ports: the test takes a network of its own.
    OwnNetwork network;
    for (auto [cinema, port] : {std::pair{"", 8080}, std::pair{"1", 8096}}) {
        // The probe matters only without a private network, where another service on the machine
        // could hold the port.
        if (!network.ok() && !portFree(port)) {
            MISSING_DEPENDENCY("port " << port << " is in use and no network namespace here");
        }
        ServerSetup setup;
        // An empty PORT counts as not set, so the default applies: 8080 normally and 8096 with
        // CINEMA=1. ADMIN_PASS is needed for the second case.
        setup.env = {{"PORT", ""}, {"CINEMA", cinema}, {"ADMIN_PASS", "pw"}};
        TestServer s(setup);
        ASSERT_TRUE(s.start()) << s.stderrText();
        EXPECT_EQ(s.port(), port);
        std::string out = s.stdoutText();
        EXPECT_NE(out.find("  http://localhost:" + std::to_string(port) + "\n"), std::string::npos)
            << out;
        // Any HTTP answer proves that the server really listens on the port named in the banner.
        EXPECT_EQ(httpGet(port, "/static/").status, 404);
    }
}

TEST(Startup, SettingsFileAndVersionFile) {
    ServerSetup setup;
    // The empty value in the environment must not hide the PORT given in the settings file.
    setup.env = {{"PORT", ""}};
    int port = freePort();
    // The comment line is skipped and the quotes around the port are removed. The empty
    // APP_VERSION gives way to the VERSION file, whose "  9.9.9 \n" is trimmed and shown as
    // v9.9.9.
    setup.files = {{".env", "# settings\nPORT = '" + std::to_string(port) + "'\nAPP_VERSION=\n"},
                   {"VERSION", "  9.9.9 \n"}};
    TestServer s(setup);
    ASSERT_TRUE(s.start()) << s.stderrText();
    EXPECT_EQ(s.port(), port);
    EXPECT_EQ(s.stdoutText(), "Tarvix.TV v9.9.9  http://localhost:" + std::to_string(port) + "\n");
}

// A setting changed in .env applies from the next request on, without a restart.
TEST(Startup, SettingsFileChangeAppliesWithoutRestart) {
    ServerSetup setup;
    setup.files = {{".env", "APP_VERSION=5.5.5\n"}};
    TestServer s(setup);
    ASSERT_TRUE(s.start()) << s.stderrText();
    // Sends a new request on each call, so it reports the version the server shows at that moment.
    auto shows = [&](const std::string& version) {
        return s.get("/guide").body.find("<span class=\"version\">" + version + "</span>") !=
               std::string::npos;
    };
    EXPECT_TRUE(shows("5.5.5"));
    s.writeFile(".env", "# changed\nAPP_VERSION=6.6.66\n");
    bool seen = false;
    // Polls up to 100 times with pauses of 100 ms, so the change has about ten seconds to appear,
    // and stops as soon as it does.
    for (int i = 0; i < 100 && !seen; ++i) {
        seen = shows("6.6.66");
        if (!seen) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(seen) << s.stderrText();
    const std::string log = s.stderrText();
    EXPECT_NE(log.find("settings: read .env again"), std::string::npos) << log;
    // The version must count as a setting that can change while running, so the log may not say
    // that it has to wait for a restart.
    EXPECT_EQ(log.find("applies at the next start only"), std::string::npos) << log;
}

TEST(Startup, FatalErrorsExitWithStatusOne) {
    // Each case breaks one precondition of the start. "abc" is not a number and 70000 lies above
    // 65535, the highest port, yet both give the same message.
    struct Case {
        std::string name;
        bool templates;
        std::map<std::string, std::string> env;
        std::string logged;
    } cases[] = {
        {"no templates", false, {}, "pattern matches no files"},
        {"bad port", true, {{"PORT", "abc"}}, "invalid port"},
        {"port out of range", true, {{"PORT", "70000"}}, "invalid port"},
        {"operator host without a super user password",
         true,
         {{"OPERATOR", "1"}},
         "ADMIN_PASS is not set: operator mode needs it"},
        {"Cinema mode without a super user password",
         true,
         {{"CINEMA", "1"}},
         "ADMIN_PASS is not set: Cinema mode needs it"},
    };
    for (const auto& c : cases) {
        ServerSetup setup;
        setup.copyTemplates = c.templates;
        setup.env = c.env;
        TestServer s(setup);
        EXPECT_FALSE(s.start()) << c.name;
        // start() returning false is not enough: the process must also end by itself within five
        // seconds, with status 1.
        EXPECT_EQ(s.waitExit(5000), 1) << c.name;
        std::string err = s.stderrText();
        EXPECT_NE(err.find(c.logged), std::string::npos) << c.name << ": " << err;
        // Every log line carries the local date and time.
        EXPECT_TRUE(std::regex_search(err, std::regex(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
            << err;
    }
}

TEST(Startup, PortInUseExitsWithStatusOne) {
    // Has to stay alive until the end of the test, since it holds the port that the second server
    // is told to use.
    TestServer first;
    ASSERT_TRUE(first.start());
    ServerSetup setup;
    setup.env = {{"PORT", std::to_string(first.port())}};
    TestServer second(setup);
    // The result is not used here, as the exit status and the log below decide the test.
    second.start();
    EXPECT_EQ(second.waitExit(5000), 1);
    EXPECT_NE(second.stderrText().find("address already in use"), std::string::npos)
        << second.stderrText();
}

TEST(Startup, TVOnlyModeLogsAndRedirectsToTV) {
    ServerSetup setup;
    setup.env = {{"TV_ONLY", "1"}};
    TestServer s(setup);
    ASSERT_TRUE(s.start());
    EXPECT_NE(s.stderrText().find("mode: Cinema TV only (Web TV)"), std::string::npos);
    // A watch address is redirected like the front page, so the mode takes effect before the title
    // "x" is looked up.
    for (const char* target : {"/", "/watch/x"}) {
        HttpReply r = s.get(target);
        EXPECT_EQ(r.status, 303) << target;
        EXPECT_EQ(r.headers.get("Location"), "/tv") << target;
    }
}

TEST(Startup, StaticDirectoryIsCreatedEmpty) {
    TestServer s;
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(std::filesystem::is_directory(s.dir() + "/static"));
    // The folder exists but is not listed: asking for it gives 404.
    EXPECT_EQ(s.get("/static/").status, 404);
}

// The start log says what the library really holds, and names the GPU encoder only when a test
// frame went through it (most ffmpeg builds list h264_nvenc on machines without a GPU).
TEST(Startup, LogSaysWhatTheLibraryHoldsAndWhichEncoderRuns) {
    // The import case shows that a file counts as a title by being there, even when its content is
    // no video, and that one title is written in the singular.
    struct Case {
        std::map<std::string, std::string> env;
        std::map<std::string, std::string> files;
        std::string logged;
    } cases[] = {
        {{}, {}, "library: empty, no titles yet"},
        {{{"OPERATOR", "1"}, {"ADMIN_PASS", "pw"}}, {}, "library: 14 titles, 14 of them bundled"},
        {{{"IMPORT_FOLDER", "imports"}},
         {{"imports/clip.mp4", "not really a video"}},
         "library: 1 title, 0 of them bundled"},
    };
    for (const auto& c : cases) {
        ServerSetup setup;
        setup.env = c.env;
        setup.files = c.files;
        TestServer s(setup);
        ASSERT_TRUE(s.start()) << s.stderrText();
        const std::string err = s.stderrText();
        EXPECT_NE(err.find(c.logged), std::string::npos) << err;
        EXPECT_EQ(err.find("bundled examples only"), std::string::npos) << err;
        const auto encoder = err.find("encoder: ");
        ASSERT_NE(encoder, std::string::npos) << err;
        // Cuts out the encoder's line alone, so that the text searched for below cannot come from
        // another line of the log.
        const std::string line = err.substr(encoder, err.find('\n', encoder) - encoder);
        // Only "GPU," or "GPU." is taken as a claim that the GPU encoder runs. Otherwise the test
        // asks no more than that an encoder line exists, so it also passes on machines without a
        // GPU.
        if (line.find("GPU,") != std::string::npos || line.find("GPU.") != std::string::npos) {
            EXPECT_NE(line.find("a test frame encoded"), std::string::npos) << line;
        }
    }
}

}  // namespace
