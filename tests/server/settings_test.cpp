/*
 * Checks the path from raw text to typed settings: readEnvFile parses the file, withEnvFile merges
 * it under the environment, and readSettings converts, limits and defaults the values.
 * LiveSettings repeats that work when the file changes or a hangup signal arrives, and hands out
 * snapshots through current(). The live tests therefore look at two things: that a new read shows
 * the change, and that snapshots already taken or pinned do not.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;

// A scratch folder holding an env file.
class EnvFileDir {
public:
    EnvFileDir() {
        std::string pattern = (fs::temp_directory_path() / "tarvix-settings-XXXXXX").string();
        // mkdtemp writes the chosen name over the XXXXXX in place, so it needs a modifiable string
        // and not a literal.
        dir_ = ::mkdtemp(pattern.data());
    }
    ~EnvFileDir() {
        std::error_code ec;
        // The error_code form reports failure without throwing a filesystem error, which must not
        // escape a destructor.
        fs::remove_all(dir_, ec);
    }
    std::string path() const { return dir_ + "/.env"; }
    // Replaces the whole file. The temporary stream closes it before write() returns, so a reader
    // called next sees all the text, and binary mode keeps the bytes as given.
    void write(const std::string& text) const { std::ofstream(path(), std::ios::binary) << text; }

private:
    std::string dir_;
};

// Calls `seen` until it holds, for at most about ten seconds.
bool eventually(const std::function<bool()>& seen) {
    // 200 tries with 50 ms between them make the ten seconds.
    for (int i = 0; i < 200; ++i) {
        if (seen()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One more look, for a change that arrived during the last sleep.
    return seen();
}

TEST(ReadSettings, DefaultsWhenNothingIsSet) {
    const Settings s = readSettings({});
    EXPECT_FALSE(s.start.cinema);
    EXPECT_FALSE(s.start.operatorOn);
    EXPECT_FALSE(s.start.tvOnly);
    EXPECT_EQ(s.start.port, "");
    EXPECT_EQ(s.start.httpLoops, 0);
    EXPECT_EQ(s.start.encodeWorkers, 1);
    EXPECT_EQ(s.start.startupWait, std::chrono::seconds(60));
    EXPECT_EQ(s.start.adminUser, "admin");
    EXPECT_EQ(s.start.encoder, EncoderOptions{});
    EXPECT_FALSE(s.upstreams.allowAll);
    EXPECT_TRUE(s.upstreams.allowed.empty());
    EXPECT_EQ(s.trustedProxies, parseTrustedProxies(""));
    EXPECT_TRUE(s.encodeUploads);
    EXPECT_FALSE(s.plates);
    EXPECT_EQ(s.maxUploadBytes, 0);
    EXPECT_EQ(s.iptvOutMaxChannels, 2);
    EXPECT_EQ(s.maxRestreams, 16u);
    EXPECT_EQ(s.metricsToken, "");
    // The setting itself stays empty when unset; the built-in host is filled in by the
    // cinemaHost() function, not here.
    EXPECT_EQ(s.cinemaHost, "");
}

TEST(ReadSettings, ValuesAsWritten) {
    // Numbers above the limit are cut to it for these two: HTTP_LOOPS 200 becomes 64 and
    // ENCODE_WORKERS 40 becomes 16. Text values lose the blanks around them, except the password,
    // where a blank may be part of the secret.
    const Settings s = readSettings({{"PORT", "9000"},
                                     {"HTTP_LOOPS", "200"},
                                     {"ENCODE_WORKERS", "40"},
                                     {"ADMIN_USER", "  owner \t"},
                                     {"ADMIN_PASS", " s3cret "},
                                     {"METRICS_TOKEN", " tok "},
                                     {"CINEMA_URL", " https://tv.example.org// "},
                                     {"TARVIX_ALLOW_PRIVATE_UPSTREAMS", "127.0.0.1"},
                                     {"ENCODE_UPLOADS", " 0 "},
                                     {"PLATES", "1"},
                                     {"S3_ACCESS_KEY", ""},
                                     {"AWS_ACCESS_KEY_ID", "AK"},
                                     {"FFMPEG_ENCODER", "x264"}});
    EXPECT_EQ(s.start.port, "9000");
    EXPECT_EQ(s.start.httpLoops, 64);      // at most 64 event loops
    EXPECT_EQ(s.start.encodeWorkers, 16);  // at most 16 at a time
    EXPECT_EQ(s.start.adminUser, "owner");
    EXPECT_EQ(s.start.adminPass, " s3cret ");  // a password is taken as given
    EXPECT_EQ(s.metricsToken, "tok");
    EXPECT_EQ(s.cinemaHost, "https://tv.example.org");
    EXPECT_EQ(s.upstreams.allowed, std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")});
    EXPECT_FALSE(s.encodeUploads);
    EXPECT_TRUE(s.plates);
    // S3_ACCESS_KEY is set but empty, which counts as unset, so AWS_ACCESS_KEY_ID supplies the
    // value.
    EXPECT_EQ(s.start.s3.accessKey, "AK");
    EXPECT_EQ(s.start.encoder.choice, "x264");
    // Choosing an encoder leaves the other encoder options at their defaults.
    EXPECT_EQ(s.start.encoder.preset, "veryfast");
}

// A number that does not read gives the default and says so in the log; an unset one is quiet.
TEST(ReadSettings, BadNumbersGiveTheDefaultAndALogLine) {
    // Too large is not handled alike everywhere: IPTV_OUT_MAX_CHANNELS takes 1000, but 1001 gives
    // the default 2 instead of being cut to 1000. Zero is a real value for STARTUP_WAIT_SECONDS
    // and an error for MAX_RESTREAMS. The twenty-digit upload size does not fit in 64 bits and
    // falls back to 0, as does a number with a unit such as 3MB.
    struct Case {
        const char* name;
        const char* value;
        // Widens whichever field the row is about to long long, so that fields of different types
        // fit one table.
        std::function<long long(const Settings&)> field;
        long long want;
        bool logged;
    } cases[] = {
        {"MAX_RESTREAMS", "", [](const Settings& s) { return s.maxRestreams; }, 16, false},
        {"MAX_RESTREAMS", " 40 ", [](const Settings& s) { return s.maxRestreams; }, 40, false},
        {"MAX_RESTREAMS", "0", [](const Settings& s) { return s.maxRestreams; }, 16, true},
        {"MAX_RESTREAMS", "-3", [](const Settings& s) { return s.maxRestreams; }, 16, true},
        {"MAX_RESTREAMS", "many", [](const Settings& s) { return s.maxRestreams; }, 16, true},
        {"IPTV_OUT_MAX_CHANNELS", "1000", [](const Settings& s) { return s.iptvOutMaxChannels; },
         1000, false},
        {"IPTV_OUT_MAX_CHANNELS", "1001", [](const Settings& s) { return s.iptvOutMaxChannels; }, 2,
         true},
        {"MAX_UPLOAD_BYTES", "3000000", [](const Settings& s) { return s.maxUploadBytes; }, 3000000,
         false},
        {"MAX_UPLOAD_BYTES", "3MB", [](const Settings& s) { return s.maxUploadBytes; }, 0, true},
        {"MAX_UPLOAD_BYTES", "99999999999999999999",
         [](const Settings& s) { return s.maxUploadBytes; }, 0, true},
        {"ENCODE_WORKERS", "0", [](const Settings& s) { return s.start.encodeWorkers; }, 1, true},
        {"STARTUP_WAIT_SECONDS", "0", [](const Settings& s) { return s.start.startupWait.count(); },
         0, false},
        {"STARTUP_WAIT_SECONDS", "soon",
         [](const Settings& s) { return s.start.startupWait.count(); }, 60, true},
        {"HTTP_LOOPS", "-1", [](const Settings& s) { return s.start.httpLoops; }, 0, true},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStderr();
        const Settings s = readSettings({{c.name, c.value}});
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.field(s), c.want) << c.name << "=" << c.value;
        // Looks for the variable's name as well, so a log line about some other setting does not
        // count.
        const bool said = log.find("settings: " + std::string(c.name) + "=") != std::string::npos;
        EXPECT_EQ(said, c.logged) << c.name << "=" << c.value << ": " << log;
    }
}

TEST(ReadSettings, TheEnvironmentWinsOverTheFileUnlessEmpty) {
    EnvFileDir dir;
    dir.write(
        "# a comment\n"
        "METRICS_TOKEN=from-file\n"
        "ADMIN_USER='from-file'\n"
        "PLATES=1\n"
        "PLATES=0\n");  // a later line fills only an empty value
    // METRICS_TOKEN is kept from here, but the empty ADMIN_USER gives way to the file, whose
    // quotes are stripped.
    const EnvVars environment = {{"METRICS_TOKEN", "from-env"}, {"ADMIN_USER", ""}};
    const Settings s = readSettings(withEnvFile(environment, readEnvFile(dir.path())));
    EXPECT_EQ(s.metricsToken, "from-env");
    EXPECT_EQ(s.start.adminUser, "from-file");
    // PLATES=1 came first and was not empty, so the later PLATES=0 was ignored.
    EXPECT_TRUE(s.plates);
    // A file that is missing, or a folder, gives nothing.
    EXPECT_TRUE(readEnvFile(dir.path() + ".missing").empty());
    EXPECT_TRUE(readEnvFile(fs::temp_directory_path()).empty());
}

TEST(ReadSettings, AFileOfAnyBytesReads) {
    EnvFileDir dir;
    std::string bytes;
    for (int i = 0; i < 4096; ++i) {
        // 7919 is odd, so the products run through all 256 byte values every 256 steps, sixteen
        // times over in 4096. Zero bytes, line breaks and quotes thus all turn up.
        bytes.push_back(static_cast<char>((i * 7919) % 256));
        // Restarts a real setting line every 97 bytes, so that the junk also reaches the number
        // parser and not just the line splitter.
        if (i % 97 == 0) {
            bytes += "\nMAX_RESTREAMS=";
        }
    }
    dir.write(bytes);
    testing::internal::CaptureStderr();
    const Settings s = readSettings(withEnvFile({}, readEnvFile(dir.path())));
    testing::internal::GetCapturedStderr();
    // Whatever the junk reads as, the limit must not drop below 1, the least value the parser
    // accepts.
    EXPECT_GE(s.maxRestreams, 1u);
}

// A change to the file is seen without a restart, and start-only settings keep their first
// values.
TEST(LiveSettings, AChangedFileIsReadAgain) {
    EnvFileDir dir;
    dir.write("METRICS_TOKEN=one\nPORT=9001\nAPP_VERSION=1\n");
    testing::internal::CaptureStderr();
    // The environment passed here is kept for later reads too, which is why MAX_RESTREAMS stays 5
    // when the file says 7.
    LiveSettings live({{"MAX_RESTREAMS", "5"}}, dir.path(), {"tarvix"});
    auto first = live.current();
    EXPECT_EQ(first->metricsToken, "one");
    EXPECT_EQ(first->maxRestreams, 5u);

    // PORT is left out on purpose: losing a start-only value must not alter the running one. The
    // text also grows from 42 to 51 bytes, so the change shows even if the file time does not
    // move.
    dir.write("METRICS_TOKEN=second\nMAX_RESTREAMS=7\nAPP_VERSION=2\n");
    // Polled, because a changed file need not be noticed by the very next call.
    EXPECT_TRUE(eventually([&] { return live.current()->metricsToken == "second"; }));
    auto now = live.current();
    EXPECT_EQ(now->start.port, "9001");     // applies at the next start
    EXPECT_EQ(now->appVersion, "2");        // shown live on pages
    EXPECT_EQ(now->maxRestreams, 5u);       // the environment still wins
    EXPECT_EQ(first->metricsToken, "one");  // a snapshot taken before stays as it was
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("changed a setting that applies at the next start only"), std::string::npos)
        << log;

    // A removed file leaves the environment alone.
    fs::remove(dir.path());
    // Only the file supplied the token, so it becomes empty once the file is gone.
    EXPECT_TRUE(eventually([&] { return live.current()->metricsToken.empty(); }));
}

TEST(LiveSettings, HangupReadsTheFileAgain) {
    EnvFileDir dir;
    dir.write("METRICS_TOKEN=one\n");
    LiveSettings live({}, dir.path(), {"tarvix"});
    // Must come before the raise below, since the default action of SIGHUP ends the process.
    reloadOnHangup(live);
    // The same size and, on a coarse clock, the same time: only the signal shows the change.
    const auto stamp = fs::last_write_time(dir.path());
    dir.write("METRICS_TOKEN=two\n");
    // "one" and "two" have the same length, so with the old time put back neither size nor time
    // gives the change away.
    fs::last_write_time(dir.path(), stamp);
    // Shows that the edit is still unnoticed; otherwise the check after the signal would prove
    // nothing about the signal.
    ASSERT_EQ(live.current()->metricsToken, "one");
    testing::internal::CaptureStderr();
    ASSERT_EQ(std::raise(SIGHUP), 0);
    // Not polled: the first read after the signal must already give the new value.
    EXPECT_EQ(live.current()->metricsToken, "two");
    testing::internal::GetCapturedStderr();
}

// A request works on the snapshot it started with, whatever is read meanwhile.
TEST(LiveSettings, APinnedRequestKeepsItsSnapshot) {
    EnvFileDir dir;
    dir.write("METRICS_TOKEN=before\n");
    LiveSettings live({}, dir.path(), {"tarvix"});
    // These two fix the order between the threads: the request pins and reads first, then the file
    // changes, then the request reads again.
    std::promise<void> started, changed;
    auto request = std::async(std::launch::async, [&] {
        // Holds for the rest of the lambda. Without it the second read would return "after", as
        // the read on the main thread does.
        const SettingsPin pin(live);
        const std::string first = live.current()->metricsToken;
        started.set_value();
        changed.get_future().wait();
        return first + "," + live.current()->metricsToken;
    });
    started.get_future().wait();
    dir.write("METRICS_TOKEN=after\n");
    testing::internal::CaptureStderr();
    live.reloadSoon();
    // An ASSERT here would return early and hang the test: destroying `request` waits for its
    // thread, which is itself still waiting for `changed`.
    EXPECT_EQ(live.current()->metricsToken, "after");  // the next request
    testing::internal::GetCapturedStderr();
    // Must come before request.get(), because the request cannot finish until it is released.
    changed.set_value();
    EXPECT_EQ(request.get(), "before,before");
}

}  // namespace
