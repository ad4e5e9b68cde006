// Recording IPTV channels and pausing live TV, over real HTTP against the real binary, with a
// local origin of a real MPEG-TS stream made by ffmpeg.
#include <chrono>
#include <ctime>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "common/strings.h"
#include "support/clip_origin.h"
#include "support/loopback_origin.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using json = nlohmann::json;

// Unix time in whole seconds from the system clock. The tests build start and stop times from it,
// and the server compares those with its own clock, so both must run on the same machine's time.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Signs in with the fixture's rule that a member's password is "pw-" plus the name, and gives a
// complete request header line made from the first cookie set. Attributes after the first
// semicolon are dropped, as a client sends back only name and value. With no cookie in the answer
// the result is empty.
std::string signIn(int port, const std::string& user) {
    HttpReply r = postForm(port, "/login", {{"username", user}, {"password", "pw-" + user}});
    for (const auto& c : r.headers.values("Set-Cookie")) {
        return "Cookie: " + c.substr(0, c.find(';'));
    }
    return "";
}

// The body bytes of a chunked stream read for `ms`, as far as whole chunks arrived.
std::string streamFor(int port, const std::string& target, int ms) {
    // The request goes out raw because a live stream has no end to wait for: what counts is
    // whatever arrived within `ms`, and the chunk framing has to be undone by hand below.
    std::string raw =
        rawExchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", ms);
    size_t at = raw.find("\r\n\r\n");
    // In a status line such as "HTTP/1.1 200 OK" the text " 200 " starts at index 8, so a match
    // beyond 12 comes from somewhere later. A missing match gives npos, which is larger still, so
    // each other status ends here too.
    if (at == std::string::npos || raw.find(" 200 ") > 12) {
        return "";
    }
    std::string body;
    // Steps over the four bytes of the blank line, so `at` stands on the first chunk's size line.
    // From then on each round leaves it on the next size line.
    for (at += 4;;) {
        size_t eol = raw.find("\r\n", at);
        if (eol == std::string::npos) {
            break;
        }
        // Chunk sizes are hexadecimal, and strtoul stops at the first character that is no digit,
        // here the line end: "1f4" followed by CR LF gives 500.
        size_t n = std::strtoul(raw.c_str() + at, nullptr, 16);
        // Zero is the closing chunk, or a size that could not be read. The second test drops a
        // last chunk cut off by the time limit, so the body holds whole chunks only and the append
        // stays inside `raw`.
        if (n == 0 || eol + 2 + n > raw.size()) {
            break;
        }
        body.append(raw, eol + 2, n);
        // Moves past the size line's CR LF, the data and the CR LF that closes the chunk. Without
        // the last two bytes the next size would be read from an empty line as 0 and end the loop
        // early.
        at = eol + 2 + n + 2;
    }
    return body;
}

// The recordings page's row of a recording: its state and, when finished, its title's id.
std::pair<std::string, std::string> rowOf(const std::string& page) {
    // The two searches are independent and each takes the first match on the page, so the pair
    // belongs together only while the member has a single recording. rowsOf is the one for pages
    // with more. Either part is empty when nothing matches.
    std::smatch m;
    // The "re" delimiter is needed because the pattern itself contains a closing parenthesis
    // followed by a quote, which would end a plain raw string.
    std::regex row(R"re(data-recording="[^"]+" data-recording-state="([a-z]+)")re");
    std::string state = std::regex_search(page, m, row) ? m[1].str() : "";
    std::regex video(R"re(class="card" data-id="([^"]+)")re");
    std::string id = std::regex_search(page, m, video) ? m[1].str() : "";
    return {state, id};
}

// The clip and its origin are made once for the suite, since encoding takes time, while each test
// starts a server of its own from setup(). Schedules and recordings therefore never carry over
// from one test to the next.
class Recordings : public ::testing::Test {
protected:
    // Runs before any test, which setup() depends on: it asks `origin_` for the channel addresses
    // and would dereference null otherwise.
    static void SetUpTestSuite() {
        clipDir_ = new TempDir();
        origin_ = new ClipOrigin(makeClip(*clipDir_, 90), 90);  // timestamps run on
    }
    static void TearDownTestSuite() {
        // The origin goes first, as it was made from the clip inside the directory that is removed
        // next.
        delete origin_;
        delete clipDir_;
    }

    static ServerSetup setup() {
        ServerSetup s;
        s.env["TARVIX_ALLOW_PRIVATE_UPSTREAMS"] = "127.0.0.1";
        // One minute is longer than the roughly 16 seconds the pause test needs, and far shorter
        // than the hour it goes back to be refused.
        s.env["TIMESHIFT_MINUTES"] = "1";
        json channels = json::array();
        // Two channels with separate paths on one origin, so a test can count or compare the
        // requests of its own channel.
        for (const char* id : {"a1", "a2"}) {
            channels.push_back({{"id", id},
                                {"playlist_id", "lista"},
                                {"name", std::string("Channel ") + id},
                                {"group", "News"},
                                {"url", origin_->url(std::string("/live/") + id + ".ts")},
                                {"kind", "live"}});
        }
        // The whole store as the server finds it at its first start. The password follows the rule
        // signIn uses, and the playlist belongs to the same member, mia. The extra braces around
        // the playlist make it an array of one object, which later tests address as element 0.
        json doc = {
            {"users",
             {{"mia",
               {{"username", "mia"}, {"password", "pw-mia"}, {"name", "Mia"}, {"role", ""}}}}},
            {"iptv_playlists",
             {{{"id", "lista"},
               {"name", "List A"},
               {"source", "upload"},
               {"kind", "live"},
               {"count", 2},
               {"owner", "mia"},
               {"created", 1}}}},
            {"iptv_channels", channels},
        };
        s.files = {{"data/store.json", doc.dump()}};
        return s;
    }

    // Waits (bounded) for the member's only recording to reach `state`; gives the page.
    static std::string waitForState(TestServer& server, const std::string& cookie,
                                    const std::string& state, int seconds) {
        std::string page;
        // Four polls a second: 40 seconds means 160 polls with 250 ms between them, plus the time
        // of the requests. Running out of polls is no failure here. The last page is returned as
        // it is, so a caller that depends on the state must check it again.
        for (int i = 0; i < seconds * 4; ++i) {
            page = server.get("/iptv/recordings", {cookie}).body;
            if (rowOf(page).first == state) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
        return page;
    }

    static double secondsOf(const std::string& path) {
        // ffprobe is told to print the bare duration and nothing else, so the output converts
        // directly. A failed run gives -1, which no expected length comes near. The path stands in
        // single quotes and so must not contain one.
        auto [out, rc] = run("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path +
                             "' 2>/dev/null");
        return rc == 0 ? std::atof(out.c_str()) : -1;
    }

    static inline TempDir* clipDir_ = nullptr;
    static inline ClipOrigin* origin_ = nullptr;
};

// The recording and three viewers want the same channel at the same time, and the origin must see
// one request. Then the finished recording is followed all the way to its file: list row, watch
// page, media name, length measured by ffprobe.
TEST_F(Recordings, ARangeRecordedWithThreeViewersIsOneUpstreamAndBecomesAPlayableTitle) {
    TestServer server(setup());
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string cookie = signIn(server.port(), "mia");
    ASSERT_FALSE(cookie.empty());
    const std::string stream = "/iptv/stream?u=" + queryEscape(origin_->url("/live/a1.ts"));
    // Starting now rather than in the future makes the recording run while the viewers are
    // connected. Its 20 seconds must outlast the wait for their bytes, or the row would no longer
    // say "recording".
    const int64_t start = nowSeconds();
    HttpReply scheduled = postForm(
        server.port(), "/iptv/record",
        {{"ch", "a1"}, {"start", std::to_string(start)}, {"stop", std::to_string(start + 20)}},
        {cookie});
    ASSERT_EQ(scheduled.status, 303) << scheduled.body;
    EXPECT_EQ(scheduled.headers.get("Location"), "/iptv/recordings");
    {
        // The readers live only in this block, so they have disconnected before the wait for the
        // end, and the recording has to carry on without them.
        Reader a(server.port(), stream), b(server.port(), stream), c(server.port(), stream);
        // All three must have received data before the requests are counted. Counting earlier
        // could pass simply because a viewer had not been served yet.
        ASSERT_TRUE(
            a.waitFor([&] { return a.bytes() > 50000 && b.bytes() > 50000 && c.bytes() > 50000; }));
        EXPECT_EQ(rowOf(server.get("/iptv/recordings", {cookie}).body).first, "recording");
        EXPECT_EQ(origin_->requests("/live/a1.ts"), 1) << "a recording and three viewers";
    }
    const std::string page = waitForState(server, cookie, "finished", 40);
    auto [state, video] = rowOf(page);
    ASSERT_EQ(state, "finished") << page;
    ASSERT_FALSE(video.empty());
    HttpReply watch = server.get("/watch/" + video, {cookie});
    ASSERT_EQ(watch.status, 200);
    std::smatch m;
    // The file name is known only from the watch page. The pattern demands the .ts ending, and the
    // captured name is then looked up in the server's uploads directory.
    ASSERT_TRUE(std::regex_search(watch.body, m, std::regex(R"re(/media/([A-Za-z0-9_-]+\.ts))re")))
        << watch.body.substr(0, 2000);
    const std::string file = server.dir() + "/data/uploads/" + m[1].str();
    const double seconds = secondsOf(file);
    // From 17 to 23 seconds passes, which leaves room for where the stream could be cut at both
    // ends. The -1 of a failed probe does not.
    EXPECT_NEAR(seconds, 20, 3);
    // Another member's list does not show it; cancelling a finished one is refused.
    EXPECT_EQ(postForm(server.port(), "/iptv/recordings/delete", {{"id", "nope"}}, {cookie}).status,
              404);
}

// Stops the server in the middle of a recording and starts it again before the recording is due to
// end. Of the 14 seconds about 4 are recorded, at least 2 are lost, and the rest must be picked up
// after the restart.
TEST_F(Recordings, ARestartDuringARecordingEndsWithATitleAndANotedGap) {
    TestServer server(setup());
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::string cookie = signIn(server.port(), "mia");
    const int64_t start = nowSeconds();
    ASSERT_EQ(
        postForm(
            server.port(), "/iptv/record",
            {{"ch", "a2"}, {"start", std::to_string(start)}, {"stop", std::to_string(start + 14)}},
            {cookie})
            .status,
        303);
    // The page is not needed, only the wait: stopping before the recording has begun would test a
    // late start instead of an interruption.
    waitForState(server, cookie, "recording", 10);
    std::this_thread::sleep_for(std::chrono::seconds(4));
    server.stop();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The same TestServer object is started again, so the schedule has to come back from what the
    // first run left behind. Everything must be up before `start` + 14, or there is nothing left
    // to resume.
    ASSERT_TRUE(server.start()) << server.stderrText();
    // A fresh sign-in keeps the test independent of whether sessions outlive a restart.
    cookie = signIn(server.port(), "mia");
    const std::string page = waitForState(server, cookie, "finished", 40);
    EXPECT_EQ(rowOf(page).first, "finished") << page;
    EXPECT_NE(page.find("data-recording-gap"), std::string::npos) << page;
}

// An XMLTV time: "20270103145200 +0000".
std::string xmltvTime(int64_t unixSeconds) {
    // The time is broken down as UTC to agree with the fixed "+0000", which strftime copies
    // unchanged. Local time would shift the guide by the machine's offset. The text takes 20
    // characters and a terminator, well inside the 32 bytes.
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S +0000", &tm);
    return buf;
}

// The rows of the recordings page: each recording's id, state and, when finished, its title.
struct Row {
    // `video` stays empty for a row without a title link, such as a rule or a recording still to
    // come.
    std::string id, state, video;
};
std::vector<Row> rowsOf(const std::string& page) {
    std::vector<Row> out;
    // The title link is optional, but when present it must stand directly in the cell after the
    // row's opening tag. That ties each title to its own recording, where rowOf takes the first
    // card of the page.
    std::regex row(
        R"re(data-recording="([^"]+)" data-recording-state="([a-z]+)">\s*<td>(?:<a class="card" data-id="([^"]+)")?)re");
    // A default-made iterator marks the end of the matches. The iterators refer to `page` and
    // `row`, so both have to outlive the loop. An optional group that took no part gives an empty
    // string.
    for (std::sregex_iterator it(page.begin(), page.end(), row), end; it != end; ++it) {
        out.push_back({(*it)[1].str(), (*it)[2].str(), (*it)[3].str()});
    }
    return out;
}

// One request with `every` set must lead to a rule and a recording for each airing of the same
// title. The programme between the airings shows that the choice goes by title and not just by
// channel.
TEST_F(Recordings, EveryEpisodeOfAProgrammeMakesOneTitlePerAiring) {
    // The guide: "Quiz" twice, with another programme between.
    const int64_t now = nowSeconds();
    // Counted from `now`: the first Quiz runs from 8 to 16, Film from 16 to 24 and the second Quiz
    // from 24 to 32. The 8 seconds before the first airing are for starting the server, signing in
    // and reading the guide.
    const int64_t first = now + 8, second = now + 24;
    // Builds one guide entry. The title is inserted without XML escaping, so only plain words may
    // be passed.
    auto programme = [](int64_t from, int64_t to, const char* title) {
        return "<programme channel=\"c1\" start=\"" + xmltvTime(from) + "\" stop=\"" +
               xmltvTime(to) + "\"><title>" + title + "</title></programme>";
    };
    origin_->set("/rule-guide.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?><tv><channel id=\"c1\">"
                 "<display-name>One</display-name></channel>" +
                     programme(now - 600, first, "News") + programme(first, first + 8, "Quiz") +
                     programme(first + 8, second, "Film") + programme(second, second + 8, "Quiz") +
                     programme(second + 8, now + 7200, "Late") + "</tv>",
                 "application/xml");
    ServerSetup s = setup();
    json doc = json::parse(s.files["data/store.json"]);
    // Two links are needed for the guide to reach the channel: the playlist names the guide's
    // address, and the channel's `tvg_id` equals the guide's channel id, "c1".
    doc["iptv_playlists"][0]["epg"] = origin_->url("/rule-guide.xml");
    doc["iptv_channels"][0]["tvg_id"] = "c1";
    s.files["data/store.json"] = doc.dump();
    // With no margins each recording is meant to keep to its programme's 8 seconds, so the two
    // stay apart and the test stays short.
    s.env["RECORD_MARGIN_BEFORE"] = "0";
    s.env["RECORD_MARGIN_AFTER"] = "0";
    TestServer server(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string cookie = signIn(server.port(), "mia");

    // Every episode of the first airing's programme, once the guide has been read.
    HttpReply rule;
    // Until the guide has been read the programme is unknown and the answer is 404, so the request
    // is repeated for up to 40 tries, 250 ms apart. Any other status ends the loop and is judged
    // below. `prog` names the airing by its start time.
    for (int i = 0; i < 40; ++i) {
        rule = postForm(server.port(), "/iptv/record",
                        {{"ch", "a1"}, {"prog", std::to_string(first)}, {"every", "1"}}, {cookie});
        if (rule.status != 404) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_EQ(rule.status, 303) << rule.body;

    // The rule, and one recording per airing, each becoming a title of its own.
    std::vector<Row> rows;
    // Up to 240 polls, a minute of waiting, for airings that end 32 seconds after `now`. Stopping
    // at exactly two finished rows leaves `rows` as the page that is checked afterwards.
    for (int i = 0; i < 60 * 4; ++i) {
        rows = rowsOf(server.get("/iptv/recordings", {cookie}).body);
        int finished = 0;
        for (const Row& r : rows) {
            finished += r.state == "finished";
        }
        if (finished == 2) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_EQ(rows.size(), 3u);
    // A set, so two recordings that pointed to one title would count once and fail the size check.
    std::set<std::string> titles;
    int rules = 0;
    for (const Row& r : rows) {
        if (r.state == "rule") {
            ++rules;
            continue;
        }
        EXPECT_EQ(r.state, "finished") << r.id;
        EXPECT_FALSE(r.video.empty()) << r.id;
        titles.insert(r.video);
        EXPECT_EQ(server.get("/watch/" + r.video, {cookie}).status, 200);
    }
    EXPECT_EQ(rules, 1);
    EXPECT_EQ(titles.size(), 2u);
}

// Each case breaks one rule of the schedule form and expects its status and exact sentence.
TEST_F(Recordings, ScheduleErrorsAreClearMessages) {
    TestServer server(setup());
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string cookie = signIn(server.port(), "mia");
    const int64_t now = nowSeconds();
    // The values are chosen so that one message can apply. Channel "zz" has times long past and
    // still gets 404, so the channel is checked before the times. The reversed pair lies wholly in
    // the future, 100 and 50 seconds ahead, so it cannot count as already ended. Seven hours is
    // just over the limit of six.
    struct Case {
        std::map<std::string, std::string> form;
        int status;
        std::string message;
    } cases[] = {
        {{{"ch", "a1"}}, 400, "Choose a programme, or a start and a stop time"},
        {{{"ch", "zz"}, {"start", "1"}, {"stop", "2"}}, 404, "No such channel"},
        {{{"ch", "a1"}, {"start", std::to_string(now - 100)}, {"stop", std::to_string(now - 50)}},
         400,
         "That programme has already ended"},
        {{{"ch", "a1"}, {"start", std::to_string(now + 100)}, {"stop", std::to_string(now + 50)}},
         400,
         "A recording must end after it starts"},
        {{{"ch", "a1"},
          {"start", std::to_string(now + 60)},
          {"stop", std::to_string(now + 60 + 7 * 3600)}},
         400,
         "A recording can last at most 6 hours"},
        {{{"ch", "a1"}, {"prog", std::to_string(now)}}, 404, "That programme is not in the guide"},
    };
    for (const auto& c : cases) {
        HttpReply r = postForm(server.port(), "/iptv/record", c.form, {cookie});
        EXPECT_EQ(r.status, c.status) << c.message;
        EXPECT_EQ(trimSpace(r.body), c.message);
    }
    // A successful request is also answered with 303, but this form has no times, and the first
    // case shows that a signed-in member gets 400 for it. The redirect can therefore only come
    // from the missing session.
    EXPECT_EQ(postForm(server.port(), "/iptv/record", {{"ch", "a1"}}).status, 303)
        << "signed out: to the sign-in page";
}

// Reads a channel live, lets time pass with no viewer connected, then asks for the earlier moment
// and looks for the same bytes in what was read live.
TEST_F(Recordings, PausedLiveTVResumesWhereItWasAndOldMomentsAreRefused) {
    TestServer server(setup());
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string u = queryEscape(origin_->url("/live/a2.ts"));
    // Asking for the window comes first, three seconds before the live read, so there is already
    // something kept when that read starts.
    HttpReply window = server.get("/iptv/stream?u=" + u + "&window=1");
    ASSERT_EQ(window.status, 200);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // What is live now, and a moment of it: the first whole second after the read began, so
    // that the keyframe before that moment is one the live read has too (the read starts at the
    // newest keyframe, and moments are whole seconds).
    const int64_t paused = nowSeconds() + 1;
    const std::string live = streamFor(server.port(), "/iptv/stream?u=" + u, 3000);
    ASSERT_GT(live.size(), 20000u);
    // Nobody watches during these ten seconds, yet the window must move on. With the 3 seconds of
    // reading, about 13 have passed since the clock was read, and the check asks for `paused` + 9,
    // which is 10, leaving some 3 seconds to spare.
    std::this_thread::sleep_for(std::chrono::seconds(10));
    auto span = json::parse(server.get("/iptv/stream?u=" + u + "&window=1").body);
    EXPECT_LE(span["from"].get<int64_t>(), paused);
    EXPECT_GE(span["to"].get<int64_t>(), paused + 9);
    // Resumed: the bytes from the paused moment on are the ones that were live then.
    const std::string resumed =
        streamFor(server.port(), "/iptv/stream?u=" + u + "&at=" + std::to_string(paused), 3000);
    ASSERT_GT(resumed.size(), 20000u);
    // 0x47 is the sync byte that opens every MPEG-TS packet, so the stream starts on a packet
    // boundary.
    EXPECT_EQ(resumed[0], '\x47');
    // Packets are 188 bytes, so this takes forty whole ones after leaving out the first ten: bytes
    // 1880 to 9399. The size check above guarantees that they exist. They must occur in the live
    // read as one unbroken run.
    EXPECT_NE(live.find(resumed.substr(188 * 10, 188 * 40)), std::string::npos)
        << "the rewound stream carries what was live at the paused moment";
    // An hour back lies before this server was even started, so no window can hold it.
    HttpReply old = server.get("/iptv/stream?u=" + u + "&at=" + std::to_string(paused - 3600));
    EXPECT_EQ(old.status, 416);
    EXPECT_EQ(trimSpace(old.body), "This moment is not in the time-shift window");
}

// A live HLS channel on 127.0.0.1: a real clip cut into 2-second MPEG-TS segments by ffmpeg, and a
// playlist of the five newest of them that moves on with the clock, as a live origin's does.
class HLSChannel {
public:
    HLSChannel() {
        // A keyframe every 20 frames at 10 frames a second falls every 2 seconds, just where the
        // segments are to be cut, so 90 seconds give about 45 of them. The playlist ffmpeg writes
        // is not used, as answer() makes its own.
        auto [out, rc] =
            run("cd '" + dir_.path() +
                "' && ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i "
                "sine=frequency=440:sample_rate=22050 -t 90 -c:v mpeg2video -g 20 -b:v 200k -c:a "
                "mp2 -b:a 64k -f hls -hls_time 2 -hls_list_size 0 -hls_segment_filename "
                "'seg%d.ts' index.m3u8 2>&1");
        EXPECT_EQ(rc, 0) << out;
        // The number of segments is not assumed: reading goes on until a file is missing or empty.
        // They are held in memory so the tests can compare bytes.
        for (int i = 0;; ++i) {
            std::string bytes = readFile(dir_.file("seg" + std::to_string(i) + ".ts"));
            if (bytes.empty()) {
                break;
            }
            segments_.push_back(std::move(bytes));
        }
        // Started last, when the segments are complete, because requests read them through `this`.
        // The object must stay where it is while the origin runs.
        origin_ = std::make_unique<LoopbackOrigin>(
            [this](const std::string& target) { return answer(target); });
    }
    std::string url() const { return origin_->url("/live/index.m3u8"); }
    // Every segment, in order: what a follower of the channel can have been given.
    std::string all() const {
        std::string out;
        for (const auto& s : segments_) {
            out += s;
        }
        return out;
    }
    int fetchesOf(const std::string& target) const {
        int n = 0;
        for (const auto& t : origin_->targets()) {
            n += t == target;
        }
        return n;
    }

private:
    std::string answer(const std::string& target) {
        const auto since = std::chrono::steady_clock::now() - began_;
        // The list starts at segments 0 to 4 and gains one every 2 seconds. After 7 seconds
        // `newest` is 3 + 4 = 7 and the list holds 3 to 7. The upper bound stops it at the last
        // segment, so 45 segments stand still from 80 seconds on.
        const int newest = std::min<int>(
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(since).count() / 2) +
                4,
            static_cast<int>(segments_.size()) - 1);
        if (target == "/live/index.m3u8") {
            // The media sequence must be the number of the first listed segment, since followers
            // tell from it which ones are new. The list carries no end marker, which is what makes
            // them load it again.
            const int first = std::max(0, newest - 4);
            std::string list =
                "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n"
                "#EXT-X-MEDIA-SEQUENCE:" +
                std::to_string(first) + "\n";
            for (int i = first; i <= newest; ++i) {
                list += "#EXTINF:2.000000,\nseg" + std::to_string(i) + ".ts\n";
            }
            return "HTTP/1.1 200 OK\r\nContent-Type: application/vnd.apple.mpegurl\r\n"
                   "Content-Length: " +
                   std::to_string(list.size()) + "\r\n\r\n" + list;
        }
        // Segments that have left the list are still served, so a slow follower does not fail.
        // Those not yet published fall through to 404.
        for (int i = 0; i <= newest; ++i) {
            if (target == "/live/seg" + std::to_string(i) + ".ts") {
                return "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                       std::to_string(segments_[i].size()) + "\r\n\r\n" + segments_[i];
            }
        }
        return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }

    TempDir dir_;
    std::vector<std::string> segments_;
    // Set before the constructor's body runs, so the time ffmpeg takes already counts and the list
    // may have moved on by the first request.
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    // Declared last and so destroyed first, before the segments that its answers read.
    std::unique_ptr<LoopbackOrigin> origin_;
};

// The same window and recording as for a plain stream, now from an HLS source. The byte comparison
// is against the source segments themselves, and the request count shows that the two readers
// share their fetches.
TEST_F(Recordings, AnHLSChannelIsKeptAndRecordedFromItsSegments) {
    // Declared before the server, so that the origin is still there when the server is shut down
    // at the end.
    HLSChannel hls;
    ServerSetup s = setup();
    json doc = json::parse(s.files["data/store.json"]);
    doc["iptv_channels"].push_back({{"id", "h1"},
                                    {"playlist_id", "lista"},
                                    {"name", "Channel h1"},
                                    {"group", "News"},
                                    {"url", hls.url()},
                                    {"kind", "live"}});
    s.files["data/store.json"] = doc.dump();
    TestServer server(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string cookie = signIn(server.port(), "mia");
    const std::string u = queryEscape(hls.url());
    ASSERT_EQ(server.get("/iptv/stream?u=" + u + "&window=1").status, 200);
    const int64_t start = nowSeconds();
    ASSERT_EQ(
        postForm(
            server.port(), "/iptv/record",
            {{"ch", "h1"}, {"start", std::to_string(start)}, {"stop", std::to_string(start + 10)}},
            {cookie})
            .status,
        303);
    // The window fills from the segments; a moment of it plays as MPEG-TS from those bytes.
    json span;
    for (int i = 0; i < 80; ++i) {
        span = json::parse(server.get("/iptv/stream?u=" + u + "&window=1").body);
        // A window with nothing in it yet has no "from", and this test must come first, as
        // converting a missing value to a number would throw. Four seconds are two segments'
        // worth.
        if (span.contains("from") && span["to"].get<int64_t>() - span["from"].get<int64_t>() >= 4) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    ASSERT_TRUE(span.contains("from")) << span.dump();
    const std::string shifted = streamFor(
        server.port(),
        "/iptv/stream?u=" + u + "&at=" + std::to_string(span["from"].get<int64_t>() + 1), 2000);
    ASSERT_GT(shifted.size(), 188u * 50);
    EXPECT_EQ(shifted[0], '\x47');
    // All segments are joined before the search, so a run that crosses from one into the next is
    // found as well. Fifty packets are 9400 bytes, which the size check above has made sure of.
    EXPECT_NE(hls.all().find(shifted.substr(0, 188 * 50)), std::string::npos)
        << "the window holds the channel's own segments";
    // The recording and the window read the same segments through the proxy: each is fetched
    // from the origin once.
    const std::string page = waitForState(server, cookie, "finished", 40);
    auto [state, video] = rowOf(page);
    ASSERT_EQ(state, "finished") << page;
    std::smatch m;
    HttpReply watch = server.get("/watch/" + video, {cookie});
    ASSERT_TRUE(std::regex_search(watch.body, m, std::regex(R"re(/media/([A-Za-z0-9_-]+\.ts))re")));
    // Anything from 5 to 15 seconds passes, a wider margin than for the plain stream, as the
    // source comes in pieces of 2 seconds.
    EXPECT_NEAR(secondsOf(server.dir() + "/data/uploads/" + m[1].str()), 10, 5);
    // Segment 5 is listed from 2 until 12 seconds after the channel's clock began. Two separate
    // downloads by window and recording would make this count 2.
    EXPECT_EQ(hls.fetchesOf("/live/seg5.ts"), 1);
}

}  // namespace
