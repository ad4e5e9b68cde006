// Live channels over real HTTP: the pages' routes and access rules, adding channels of every
// kind, and restreams of a real RTMP source served by a second ffmpeg, which end with their source
// and never outlive the server, whether it is stopped in order or killed.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/child_process.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "support/eventually.h"
#include "support/rtmp_source.h"
#include "support/test_server.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using rtmp_test::ffmpegChildren;
using rtmp_test::RTMPSource;
using rtmp_test::segments;

// Two members and the site's manager.
std::string storeJSON() {
    // Each password is "pw-" followed by the user name, the rule signIn repeats, so adding an
    // account here is enough to sign in with it. Only boss carries a role.
    json users = json::object();
    for (const auto& [name, role] : std::vector<std::pair<std::string, std::string>>{
             {"mia", ""}, {"kim", ""}, {"boss", "admin"}}) {
        users[name] = {{"username", name}, {"password", "pw-" + name}, {"role", role}};
    }
    return json{{"users", users}}.dump();
}

// Posts the login form and turns the session cookie into a complete request header line.
// Attributes after the first semicolon are cut, so "session=abc; Path=/" becomes "Cookie:
// session=abc". Without such a cookie the test is marked failed but goes on with an empty header.
std::string signIn(int port, const std::string& user = "mia") {
    HttpReply r = postForm(port, "/login", {{"username", user}, {"password", "pw-" + user}});
    for (const std::string& c : r.headers.values("Set-Cookie")) {
        if (startsWith(c, "session=")) {
            return "Cookie: " + c.substr(0, c.find(';'));
        }
    }
    ADD_FAILURE() << "no session";
    return "";
}

// Each smatch holds iterators into html and no copy of the text, so the string passed in must
// outlive the result. Callers keep the reply in a local variable or take str() before it goes.
std::vector<std::smatch> matches(const std::string& html, const std::string& pattern) {
    std::vector<std::smatch> out;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it) {
        out.push_back(*it);
    }
    return out;
}

std::string flash(const std::string& html, const std::string& kind) {
    auto found = matches(html, "<p class=\"flash " + kind + "\" role=\"[a-z]+\">([^<]*)</p>");
    return found.empty() ? "<none>" : found[0][1].str();
}

// One entry of the list page, with kind and title taken as raw HTML text.
struct Channel {
    std::string id;
    std::string kind;
    std::string title;
};

// The channel links of the list page, in page order.
std::vector<Channel> listed(int port) {
    HttpReply r = httpGet(port, "/live");
    std::vector<Channel> out;
    // The lazy [\s\S]*? crosses line breaks, which a plain dot would not, and stops at the first
    // title after each link. Groups 1 and 3 are both the id, from data-id and from href.
    for (
        const auto& m : matches(
            r.body,
            R"re(<a class="stream" data-id="([0-9a-f]+)" data-kind="([a-z-]+)" href="/live/([0-9a-f]+)">[\s\S]*?<span class="stream-title">([^<]*)</span>)re")) {
        // A link whose data-id and target disagree would open another channel than the one the
        // test tracks.
        EXPECT_EQ(m[1].str(), m[3].str());
        out.push_back({m[1].str(), m[2].str(), m[4].str()});
    }
    return out;
}

// div#player's kind and source on the watch page.
std::pair<std::string, std::string> player(int port, const std::string& id) {
    HttpReply r = httpGet(port, "/live/" + id);
    EXPECT_EQ(r.status, 200) << id;
    auto m = matches(r.body, R"re(<div id="player" data-kind="([^"]*)" data-src="([^"]*)">)re");
    // When the player div is missing, the whole page goes into the failure message and the caller
    // receives two empty strings, so its own comparison fails too.
    if (m.empty()) {
        ADD_FAILURE() << r.body;
        return {};
    }
    return {m[0][1].str(), m[0][2].str()};
}

// Adds a channel and returns its id: the one the list did not show before.
std::string addChannel(int port, const std::string& cookie, const std::string& title,
                       const std::string& playback, const std::string& description = "") {
    // The redirect after saving carries no id, so the new channel is found as the difference
    // between two readings of the list. This needs no unique title, but nothing else may add a
    // channel to the same server in between.
    std::set<std::string> before;
    for (const Channel& ch : listed(port)) {
        before.insert(ch.id);
    }
    HttpReply r = postForm(port, "/live/new",
                           {{"title", title}, {"playback", playback}, {"description", description}},
                           {cookie});
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.headers.get("Location"), "/live?new=1");
    for (const Channel& ch : listed(port)) {
        if (!before.count(ch.id)) {
            return ch.id;
        }
    }
    ADD_FAILURE() << "no new channel listed";
    return "";
}

// Whether the process is gone (or a zombie its new parent has not reaped).
bool gone(pid_t pid) {
    // The state is the third field of the stat file. Reading by whitespace works because the
    // command name, such as "(ffmpeg)", holds no space. If the process no longer exists the file
    // can't be opened, the first read fails and the result is true.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string pidText, comm, state;
    return !(stat >> pidText >> comm >> state) || state == "Z";
}

// The pattern starts with a newline so that only a sample at the start of a line counts, not a
// mention of the name inside another line. A missing metric gives -1, which keeps it apart from a
// real 0.
double restreamGauge(int port) {
    HttpReply r = httpGet(port, "/metrics");
    auto m = matches(r.body, R"re(\ntarvix_live_restreams ([0-9.]+))re");
    return m.empty() ? -1 : std::stod(m[0][1].str());
}

// Test sources listen on loopback, which members reach only where that address is allowed.
const std::pair<std::string, std::string> kAllowLoopback = {"TARVIX_ALLOW_PRIVATE_UPSTREAMS",
                                                            "127.0.0.1"};

// Fixture for the page tests, whose server has the three accounts and may use loopback sources.
// The tests don't assume an empty channel list: they compare with an earlier reading or look up
// their own ids.
class LivePages : public ServerSuite<LivePages> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.files = {{"data/store.json", storeJSON()}};
        s.env = {kAllowLoopback};
        return s;
    }
};

// Sends one request per row, with mia's cookie only where signedIn is set. An empty location means
// that the header is not checked for that row.
TEST_F(LivePages, RoutesAndAccess) {
    const std::string mia = signIn(port());
    struct Case {
        std::string method;
        std::string target;
        bool signedIn;
        int status;
        std::string location;
    };
    // The id 0123456789 has the ten-character form of a real one, so its 404 comes from an unknown
    // channel and not from a malformed address.
    const std::vector<Case> cases = {
        {"GET", "/live", false, 200, ""},           {"GET", "/live/", false, 303, "/live"},
        {"GET", "/live/new", false, 303, "/login"}, {"POST", "/live/new", false, 303, "/login"},
        {"GET", "/live/new", true, 200, ""},        {"GET", "/live/0123456789", false, 404, ""},
        {"GET", "/live/new/x", false, 404, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> headers;
        if (c.signedIn) {
            headers.push_back(mia);
        }
        HttpReply r = httpGet(port(), c.target, headers, c.method);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
        if (!c.location.empty()) {
            EXPECT_EQ(r.headers.get("Location"), c.location) << c.target;
        }
        if (c.status == 404) {
            EXPECT_EQ(r.body, "404 page not found\n");
        }
    }
    // The form carries the fields the handler reads.
    HttpReply form = httpGet(port(), "/live/new", {mia});
    // These names must stay equal to the keys addChannel posts, since the helper fills in the
    // fields itself and never reads the form.
    for (const char* field : {"title", "description", "playback"}) {
        EXPECT_NE(form.body.find("name=\"" + std::string(field) + "\""), std::string::npos);
    }
    EXPECT_EQ(htmlErrors(form.body, server().dir()), "");
}

TEST_F(LivePages, SavedFlashOnlyForNewEqualToOne) {
    // Maps each address to the expected "ok" flash. The value must be exactly "1": "01" is equal
    // as a number and "true" in meaning, yet neither shows the message.
    const std::map<std::string, std::string> cases = {
        {"/live?new=1", "Channel saved. Start OBS and open the channel to watch."},
        {"/live?new=true", "<none>"},
        {"/live?new=01", "<none>"},
        {"/live", "<none>"},
    };
    for (const auto& [target, want] : cases) {
        EXPECT_EQ(flash(httpGet(port(), target).body, "ok"), want) << target;
    }
}

// Covers an empty title, a blank URL and both at once; values made only of spaces count as
// missing. A refusal answers 200 with an error flash, where a saved channel answers 303.
TEST_F(LivePages, TitleAndURLAreRequired) {
    const std::string mia = signIn(port());
    const size_t before = listed(port()).size();
    for (const auto& [title, url] : std::vector<std::pair<std::string, std::string>>{
             {"", "https://127.0.0.1/a.m3u8"}, {"Cam", "   "}, {"  ", ""}}) {
        HttpReply r = postForm(port(), "/live/new", {{"title", title}, {"playback", url}}, {mia});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(flash(r.body, "error"), "Title and playback URL are required.");
    }
    // Compared with the count taken at the start and not with zero, so the test holds whatever the
    // list already contained.
    EXPECT_EQ(listed(port()).size(), before);
}

// Each row gives what is typed, the kind expected and the data-src the watch page must carry. For
// YouTube and Twitch that is only the identifier: "/somechannel/videos" becomes "somechannel". The
// other kinds keep the URL, with surrounding spaces removed.
TEST_F(LivePages, ChannelsOfEveryKindPlayWhatTheClassificationGives) {
    const std::string mia = signIn(port());
    struct Case {
        std::string playback;
        std::string kind;
        std::string player;
    };
    // The last two rows pin down less obvious choices: the extension is matched whatever its case
    // (.MP4), and an address without an extension becomes "ts" through its type=mpegts parameter.
    const std::vector<Case> cases = {
        {"  https://127.0.0.1/live/master.m3u8  ", "hls", "https://127.0.0.1/live/master.m3u8"},
        {"https://www.youtube.com/watch?v=LiveId42", "youtube", "LiveId42"},
        {"https://www.youtube.com/playlist?list=PLq9", "youtube-pl", "PLq9"},
        {"https://www.twitch.tv/somechannel/videos", "twitch", "somechannel"},
        {"https://127.0.0.1/clip.MP4", "file", "https://127.0.0.1/clip.MP4"},
        {"http://127.0.0.1:9/stream?type=mpegts", "ts", "http://127.0.0.1:9/stream?type=mpegts"},
    };
    std::vector<std::string> ids;
    for (const Case& c : cases) {
        // The description has outer spaces and angle brackets on purpose. The stored record must
        // hold them unchanged, and the pages must still be valid HTML with them.
        std::string id = addChannel(port(), mia, "Channel " + c.kind, c.playback, " as <sent> ");
        // An assertion and not an expectation, because the ids are used later as parts of paths
        // and as keys into the store.
        ASSERT_EQ(id.size(), 10u);
        ids.push_back(id);
        EXPECT_EQ(player(port(), id), std::make_pair(c.kind, c.player)) << c.playback;
    }
    // The list shows each with its kind (newest first: those added within one second tie, and
    // the store orders ties by id).
    auto all = listed(port());
    for (size_t i = 0; i < cases.size(); ++i) {
        bool found = false;
        for (const Channel& ch : all) {
            if (ch.id == ids[i]) {
                found = true;
                EXPECT_EQ(ch.kind, cases[i].kind);
                EXPECT_EQ(ch.title, "Channel " + cases[i].kind);
            }
        }
        EXPECT_TRUE(found) << ids[i];
    }
    // The record keeps the trimmed source, the owner and the description as sent.
    server().stop();
    // The store is read from disk while the server is down, so the file can't change under the
    // reader and must already hold everything that was saved.
    json doc = json::parse(readFile(server().dir() + "/data/store.json"));
    const json& rec = doc["live"][ids[0]];
    EXPECT_EQ(rec["source"], "https://127.0.0.1/live/master.m3u8");
    EXPECT_EQ(rec["owner"], "mia");
    EXPECT_EQ(rec["description"], " as <sent> ");
    // The page checks below need a running server again. They also show that the channels survive
    // a restart, as ids[0] must still open.
    ASSERT_TRUE(server().start());

    HttpReply list = httpGet(port(), "/live");
    EXPECT_EQ(htmlErrors(list.body, server().dir()), "");
    HttpReply watch = httpGet(port(), "/live/" + ids[0]);
    EXPECT_EQ(htmlErrors(watch.body, server().dir()), "");
    EXPECT_EQ(matches(watch.body, "<h1>([^<]*)</h1>")[0][1].str(), "Channel hls");
}

TEST_F(LivePages, AnRTSPChannelPlaysItsRestream) {
    const std::string mia = signIn(port());
    // Nothing listens there: ffmpeg starts, fails to connect and ends, which changes nothing
    // about what was saved.
    std::string source = "rtsp://127.0.0.1:" + std::to_string(freePort()) + "/cam";
    std::string id = addChannel(port(), mia, "Door camera", source);
    EXPECT_EQ(player(port(), id),
              std::make_pair(std::string("rtsp"), "/livehls/" + id + "/index.m3u8"));
    // The channel's folder exists although no playlist can ever be written to it, and the player
    // address above points into it all the same.
    EXPECT_TRUE(fs::is_directory(server().dir() + "/data/live/" + id));
    // The count drops only once the server has noticed that ffmpeg ended, some time after the
    // reply to the form, hence the polling.
    EXPECT_TRUE(eventually([&] { return restreamGauge(port()) == 0; }));
}

// Here the Location header is compared for each row, so the first one also proves that /live
// answers directly and does not redirect.
TEST(LiveModes, TheTVOnlyTableKeepsTheLivePages) {
    ServerSetup setup;
    setup.env = {{"TV_ONLY", "1"}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::vector<std::tuple<std::string, int, std::string>> cases = {
        {"/live", 200, ""}, {"/live/", 303, "/live"}, {"/live/new", 303, "/login"}};
    for (const auto& [target, status, location] : cases) {
        HttpReply r = server.get(target);
        EXPECT_EQ(r.status, status) << target;
        EXPECT_EQ(r.headers.get("Location"), location) << target;
    }
}

TEST(LiveRestream, WithoutFFmpegTheSourceItselfIsSaved) {
    ServerSetup setup;
    setup.files = {{"data/store.json", storeJSON()}};
    // With PATH set to a folder that doesn't exist, no ffmpeg can be found even if the machine has
    // one. Loopback is allowed so that mia's sources are not refused before that point is reached.
    setup.env = {{"PATH", "/nonexistent-tarvix-path"}, kAllowLoopback};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string mia = signIn(server.port());
    for (const std::string source : {"rtsp://127.0.0.1:8554/cam", "rtmp://127.0.0.1/live/key"}) {
        std::string id = addChannel(server.port(), mia, "Cam", source);
        // Only the address is compared: it must be the original rtsp or rtmp URL and not a
        // /livehls/ path.
        EXPECT_EQ(player(server.port(), id).second, source);
        EXPECT_FALSE(fs::exists(server.dir() + "/data/live/" + id + "/index.m3u8"));
    }
    EXPECT_NE(server.stderrText().find(
                  "live restream: ffmpeg not found; install it to play RTMP/RTSP in the browser"),
              std::string::npos);
}

// Adds a channel for the source and waits until the server's ffmpeg writes its playlist.
struct Restream {
    std::string id;
    pid_t child = -1;
};

// Both conditions must hold in the same poll: the playlist exists and a child is running. The pid
// is read anew each time and the first child is taken, so the server should have no other
// restream. It signs in as mia, so the setup needs the stored accounts and permission for
// loopback.
Restream restreamOf(TestServer& server, const std::string& url) {
    const std::string mia = signIn(server.port());
    Restream out;
    out.id = addChannel(server.port(), mia, "OBS", url);
    EXPECT_TRUE(eventually([&] {
        auto kids = ffmpegChildren(server.pid());
        out.child = kids.empty() ? -1 : kids.front();
        return fs::exists(server.dir() + "/data/live/" + out.id + "/index.m3u8") && out.child > 0;
    })) << server.stderrText();
    return out;
}

TEST(LiveRestream, AnRTMPSourceIsRestreamedUntilItStops) {
    ServerSetup setup;
    setup.files = {{"data/store.json", storeJSON()}};
    setup.env = {kAllowLoopback};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    RTMPSource source;
    // Typed by name: ffmpeg is handed the address the guard judged.
    Restream live =
        restreamOf(server, "rtmp://localhost:" + std::to_string(source.port) + "/live/x");
    ASSERT_GT(live.child, 0);
    EXPECT_EQ(player(server.port(), live.id),
              std::make_pair(std::string("rtmp"), "/livehls/" + live.id + "/index.m3u8"));
    EXPECT_EQ(restreamGauge(server.port()), 1);

    // The playlist is served and grows: new segments keep coming.
    const std::string url = "/livehls/" + live.id + "/index.m3u8";
    std::set<std::string> seen;
    ASSERT_TRUE(eventually([&] {
        HttpReply r = server.get(url);
        auto names = segments(r.body);
        // The comma expression collects the names and then yields true, so seen is filled only
        // from a 200 reply that lists at least one segment.
        return r.status == 200 && !names.empty() && (seen.insert(names.begin(), names.end()), true);
    }));
    EXPECT_EQ(server.get(url).headers.get("Content-Type"), "application/vnd.apple.mpegurl");
    const size_t first = seen.size();
    // Names are gathered across polls because a live playlist may drop old segments while adding
    // new ones. If seen held 3 names before, 5 different ones must have appeared in total, however
    // short the list is at any moment.
    EXPECT_TRUE(eventually([&] {
        auto names = segments(server.get(url).body);
        seen.insert(names.begin(), names.end());
        return seen.size() >= first + 2;
    }));
    // The newest segment is requested because it is the last one that a sliding playlist would
    // drop.
    std::string segment = segments(server.get(url).body).back();
    HttpReply media = server.get("/livehls/" + live.id + "/" + segment);
    EXPECT_EQ(media.status, 200);
    EXPECT_EQ(media.headers.get("Content-Type"), "video/mp2t");
    EXPECT_FALSE(media.body.empty());

    // The source stops: the restream ends and its registry entry goes.
    source.process->terminate();
    // Waiting here makes sure the source has really ended before the checks on the restream begin.
    source.process->wait();
    EXPECT_TRUE(eventually([&] { return gone(live.child); }));
    EXPECT_TRUE(eventually([&] { return restreamGauge(server.port()) == 0; }));
    // The channel keeps pointing at its last playlist.
    EXPECT_EQ(player(server.port(), live.id).second, url);
}

TEST(LiveRestream, RestreamsEndWhenTheServerStopsOrIsKilled) {
    // Each pass has its own server and source, so the second doesn't depend on what the first left
    // behind.
    for (bool killed : {false, true}) {
        ServerSetup setup;
        setup.files = {{"data/store.json", storeJSON()}};
        setup.env = {kAllowLoopback};
        TestServer server(setup);
        ASSERT_TRUE(server.start()) << server.stderrText();
        RTMPSource source;
        Restream live = restreamOf(server, source.url);
        ASSERT_GT(live.child, 0);
        if (killed) {
            server.kill();  // SIGKILL: no stop hook runs
        } else {
            server.stop();  // SIGTERM
        }
        // The ffmpeg process is a child of the server and not of the test, so it can't be waited
        // for; gone() looks it up in /proc instead. After SIGKILL it may remain for a while as a
        // zombie, which counts as ended.
        EXPECT_TRUE(eventually([&] { return gone(live.child); }))
            << (killed ? "after SIGKILL" : "after SIGTERM");
    }
}

TEST(LiveRestream, StartUpEndsFFmpegLeftWritingIntoItsLiveFolder) {
    ServerSetup setup;
    setup.files = {{"data/store.json", storeJSON()}};
    TestServer server(setup);
    // Both folders must exist before the writers start, and the writers must run before the server
    // does, since it is the start-up that is being tested.
    fs::create_directories(server.dir() + "/data/live/old");
    fs::create_directories(server.dir() + "/keep");
    auto writer = [&](const std::string& playlist) {
        // The test picture has no end and -re paces it in real time, so a writer keeps running
        // until something stops it. The playlist path is relative to workDir, so the command line
        // alone doesn't tell which folder is written to.
        ChildCommand c;
        c.args = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                  "-re",    "-f",           "lavfi",     "-i",    "testsrc=size=64x48:rate=5",
                  "-f",     "hls",          playlist};
        c.workDir = server.dir();
        auto child = ChildProcess::start(c);
        EXPECT_TRUE(child.has_value());
        return child ? std::move(*child) : nullptr;
    };
    auto stray = writer("data/live/old/index.m3u8");
    // The control: the same command under the same server directory but outside data/live, which
    // must be left running.
    auto other = writer("keep/index.m3u8");
    ASSERT_TRUE(stray && other);
    ASSERT_TRUE(server.start()) << server.stderrText();
    // Asserted before wait(), which would otherwise block on a writer that was never ended.
    ASSERT_TRUE(eventually([&] { return stray->exited(); })) << server.stderrText();
    // A process ended by a signal is reported as 128 plus the signal number, as shells do: 128 + 9
    // = 137 for SIGKILL.
    EXPECT_EQ(stray->wait(), 128 + SIGKILL);
    EXPECT_FALSE(other->exited());
    EXPECT_NE(server.stderrText().find("live restream: ended stray ffmpeg"), std::string::npos);
}

// A member's restream source must not lead to this server or its network: refused before ffmpeg
// starts, with nothing saved. The site's manager may add such a source (a camera on the LAN).
TEST(LiveGuard, MembersCannotRestreamFromInsideButTheSiteManagerCan) {
    // No address is allowed in this setup, unlike in the other restream tests, so the default rule
    // for members applies.
    ServerSetup setup;
    setup.files = {{"data/store.json", storeJSON()}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string mia = signIn(server.port());
    const std::string port = std::to_string(freePort());
    // The same machine spelled in different ways: plain, by name, as an IPv4 address mapped into
    // IPv6, and as 127.1, the short form of 127.0.0.1. A check on the text alone would miss some
    // of them.
    for (const std::string& source : {
             "rtmp://127.0.0.1:" + port + "/live/x",
             "rtmp://localhost:" + port + "/live/x",
             "rtsp://[::ffff:127.0.0.1]:" + port + "/cam",
             "rtsp://127.1:" + port + "/cam",
             "rtmps://localhost:" + port + "/live/x",
         }) {
        HttpReply r =
            postForm(server.port(), "/live/new", {{"title", "Cam"}, {"playback", source}}, {mia});
        EXPECT_EQ(r.status, 200) << source;
        EXPECT_EQ(flash(r.body, "error"),
                  "That source is on this server or a private network, which members cannot "
                  "restream from.")
            << source;
    }
    EXPECT_TRUE(listed(server.port()).empty());
    EXPECT_TRUE(ffmpegChildren(server.pid()).empty());
    // fs::is_empty throws if the folder is missing, so data/live must exist even though no channel
    // was saved.
    EXPECT_TRUE(fs::is_empty(server.dir() + "/data/live"));

    const std::string boss = signIn(server.port(), "boss");
    // Uses the same loopback port the member was refused, so the account is what makes the
    // difference. Nothing has to listen there, as only the saved address is checked.
    std::string id =
        addChannel(server.port(), boss, "Door camera", "rtsp://127.0.0.1:" + port + "/cam");
    EXPECT_EQ(player(server.port(), id),
              std::make_pair(std::string("rtsp"), "/livehls/" + id + "/index.m3u8"));
}

// A loopback port that takes connections and never says anything: a restream of it keeps
// waiting for its source, so it keeps its place.
struct SilentSource {
    // Close-on-exec keeps the socket out of the ffmpeg processes that the tests start.
    UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int port = 0;

    SilentSource() {
        // The port stays 0 from the initialiser, so the kernel picks a free one at bind;
        // getsockname then reads it back.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
        // accept() is never called. The kernel completes connections and holds them in the
        // backlog, so a client connects and then waits for an answer.
        EXPECT_EQ(::listen(fd.get(), 128), 0);
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    std::string url(const std::string& stream) const {
        return "rtmp://127.0.0.1:" + std::to_string(port) + "/live/" + stream;
    }
};

TEST(LiveLimits, AMemberRunsThreeRestreamsAndTheServerItsMaximum) {
    ServerSetup setup;
    setup.files = {{"data/store.json", storeJSON()}};
    // The maximum of 6 is chosen to be filled exactly by kim's three restreams and the manager's
    // three.
    setup.env = {kAllowLoopback, {"MAX_RESTREAMS", "6"}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    SilentSource source;

    // One member asking for 40 at once gets three.
    const std::string kim = signIn(server.port(), "kim");
    // Sized before the threads start, so each one writes its own element without a lock and
    // nothing is moved meanwhile.
    std::vector<HttpReply> replies(40);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < replies.size(); ++i) {
        // i is captured by value, as the loop changes it while earlier threads may still be
        // running.
        threads.emplace_back([&, i] {
            replies[i] = postForm(server.port(), "/live/new",
                                  {{"title", "K" + std::to_string(i)},
                                   {"playback", source.url("k" + std::to_string(i))}},
                                  {kim});
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Which three requests win depends on timing, so only their number is checked. The other 37
    // must all be refused with the personal limit, which shows that the limit holds for requests
    // arriving together.
    int saved = 0;
    for (const HttpReply& r : replies) {
        if (r.status == 303) {
            ++saved;
        } else {
            EXPECT_EQ(r.status, 200);
            EXPECT_EQ(flash(r.body, "error"),
                      "You already run 3 restreams. Wait until one ends before adding another.");
        }
    }
    EXPECT_EQ(saved, 3);
    EXPECT_EQ(listed(server.port()).size(), 3u);

    // The site's manager is not held to three, but the server runs no more than its maximum.
    const std::string boss = signIn(server.port(), "boss");
    for (int i = 0; i < 3; ++i) {
        addChannel(server.port(), boss, "B" + std::to_string(i),
                   source.url("b" + std::to_string(i)));
    }
    const std::string full =
        "This server already runs as many restreams as it may (6). Try again when one ends.";
    // Two different cases get the same answer: boss already runs three but is told of the server's
    // limit and not of a personal one, and mia is refused although she runs none.
    for (const std::string& who : {boss, signIn(server.port(), "mia")}) {
        HttpReply r = postForm(server.port(), "/live/new",
                               {{"title", "More"}, {"playback", source.url("more")}}, {who});
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(flash(r.body, "error"), full);
    }
    // The two refused attempts must leave neither a process nor a saved channel, so both counts
    // stay at 3 + 3 = 6.
    EXPECT_EQ(restreamGauge(server.port()), 6);
    EXPECT_EQ(listed(server.port()).size(), 6u);
}

}  // namespace
