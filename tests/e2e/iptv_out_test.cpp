// A member's IPTV addresses for other apps, over real HTTP against the real binary: the out
// playlist read with the project's own M3U reader and played with ffprobe and ffmpeg through
// the proxy from a local origin of a real MPEG-TS stream, the XMLTV guide checked with the
// XMLTV validator, the network-tuner lineup, the channel limit and renewal.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <thread>

#include "clip_origin.h"
#include "common/strings.h"
#include "epg/xmltv.h"
#include "iptv/m3u.h"
#include "iptv_pages/out_guide.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using json = nlohmann::json;

// Runs a command and gives its standard output and exit status.
std::pair<std::string, int> run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return {"", -1};
    }
    char buf[4096];
    size_t n;
    // The pipe is drained to its end before pclose waits for the command; a command with more
    // output than the pipe holds would otherwise block on writing. Only standard output arrives
    // here, so callers that want error text in their failure messages add 2>&1 themselves.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int status = ::pclose(p);
    // A command that was ended by a signal has no exit status and gives -1, the same as one that
    // could not be started, so callers need only compare with 0.
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// A 4-second MPEG-TS clip made by ffmpeg: a test picture and a tone.
std::string makeClip(const TempDir& dir) {
    const std::string path = dir.file("clip.ts");
    // With 10 pictures a second and -g 10 there is a keyframe about every second, so a player that
    // joins the stream midway can begin decoding soon.
    auto [out, rc] =
        run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i "
            "sine=frequency=440:sample_rate=22050 -t 4 -c:v mpeg2video -g 10 -b:v 200k -c:a mp2 "
            "-b:a 64k -f mpegts '" +
            path + "' 2>&1");
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed ffmpeg is
    // recorded here with its error text and the function goes on to read the file.
    EXPECT_EQ(rc, 0) << out;
    return readFile(path);
}

// XMLTV time of now + `minutes`.
std::string xmltvTime(int minutes) {
    // Negative minutes give a time in the past: the guide uses -30 and 30 for a programme that is
    // running now.
    return xmltvTimeText(std::chrono::system_clock::now() + std::chrono::minutes(minutes));
}

// Signs in with the password the seeded store gives each user, "pw-" plus the name, and returns a
// whole header line ready to pass to a request. Only the first Set-Cookie counts and its
// attributes are cut at the semicolon: "sid=abc; Path=/" becomes "Cookie: sid=abc". Without any
// cookie in the reply the result is empty.
std::string signIn(int port, const std::string& user) {
    HttpReply r = postForm(port, "/login", {{"username", user}, {"password", "pw-" + user}});
    for (const auto& c : r.headers.values("Set-Cookie")) {
        return "Cookie: " + c.substr(0, c.find(';'));
    }
    return "";
}

// Finds the value attribute of the tag that carries the marker. The value has to stand before the
// marker, and [^>]* keeps the match from running into a later tag. The marker goes into the
// pattern as it is, so it must hold no regex characters. Nothing found gives an empty string,
// which the tests assert against.
std::string attr(const std::string& html, const std::string& marker) {
    std::smatch m;
    std::regex value("value=\"([^\"]*)\"[^>]*" + marker);
    return std::regex_search(html, m, value) ? m[1].str() : "";
}

// The path and query of an address of the test server.
std::string targetOf(const std::string& url) {
    size_t at = url.find('/', url.find("://") + 3);
    return at == std::string::npos ? "/" : url.substr(at);
}

// Streams an address with a plain socket until the server ends it or `stop` is set; keeps the
// status and the number of body bytes read.
class Reader {
public:
    // The request runs on its own thread so that a test can hold several streams open at once. The
    // thread is assigned in the body, when every member is initialised; thread_ is declared first,
    // so starting it from the initialiser list would let it touch the flags and the mutex before
    // they exist.
    Reader(int port, const std::string& target) {
        thread_ = std::thread([this, port, target] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            // A read gives up after 200 ms. That lets the loop look at stop_ even when the server
            // sends nothing; without it the join in the destructor could wait for ever on a silent
            // stream.
            timeval tv{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                // A failed connection counts as ended with the status still 0, so a test waiting
                // for ended() does not have to run out its time.
                ended_ = true;
                return;
            }
            std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            std::string head;
            char buf[16384];
            while (!stop_) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                // Zero means the server closed the stream in order. EAGAIN or EWOULDBLOCK is only
                // the receive timeout and leads to another round; any other error ends the stream
                // too.
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    break;
                }
                if (n < 0) {
                    continue;
                }
                std::scoped_lock lock(mu_);
                // Status 0 means that the reply head is not complete yet. The head may come in
                // several reads, so it is gathered until the blank line is seen; from then on only
                // sizes are added and the data is dropped.
                if (status_ == 0) {
                    head.append(buf, static_cast<size_t>(n));
                    if (head.find("\r\n\r\n") != std::string::npos) {
                        // The digits of the status begin at offset 9, after "HTTP/1.1 ".
                        status_ = std::atoi(head.c_str() + 9);
                        // The read that completes the head may already hold body bytes, and those
                        // count. With 200 bytes gathered and the blank line at offset 150, 200 -
                        // 150 - 4 = 46 are body. The count is of bytes on the wire, so any chunk
                        // framing is included.
                        bytes_ += head.size() - head.find("\r\n\r\n") - 4;
                    }
                } else {
                    bytes_ += static_cast<size_t>(n);
                }
            }
            ::close(fd);
            ended_ = true;
        });
    }
    ~Reader() {
        // The flag has to be set before the join, since a live stream may never end by itself. The
        // thread sees it after its current read, at most about 200 ms later on a silent
        // connection.
        stop_ = true;
        thread_.join();
    }
    int status() {
        std::scoped_lock lock(mu_);
        return status_;
    }
    size_t bytes() {
        std::scoped_lock lock(mu_);
        return bytes_;
    }
    bool ended() const { return ended_; }
    // Waits (bounded) until `ok` holds.
    template <class F>
    bool waitFor(F ok) {
        // 300 rounds of 50 ms make 15 seconds at most. The condition is asked once more after the
        // loop and that answer is returned, so it must be harmless to call repeatedly. It runs
        // without the lock held, which lets it call status() and bytes().
        for (int i = 0; i < 300 && !ok(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ok();
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    // Guards status_ and bytes_, which the reading thread writes and the test reads. The two flags
    // are atomic and need no lock.
    std::mutex mu_;
    int status_ = 0;
    size_t bytes_ = 0;
};

// ffprobe's codec types of an address ("audio,video"), retried a while when it fails: the
// server may still count the previous probe's stream against the token's channels.
std::string probe(const std::string& url) {
    // Up to 50 attempts are made with 100 ms between them, and a probe that succeeds returns at
    // once. The -rw_timeout value is in microseconds, so one network wait is cut off after 10
    // seconds.
    std::string last;
    for (int i = 0; i < 50; ++i) {
        auto [out, rc] =
            run("ffprobe -v error -rw_timeout 10000000 -analyzeduration 1500000 -show_entries "
                "stream=codec_type "
                "-of csv=p=0 '" +
                url + "' 2>/dev/null");
        // The set sorts the kinds and drops repeats, so the answer is "audio,video" whatever the
        // order of the streams in the clip and even if ffprobe lists one twice.
        std::set<std::string> kinds;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // Only the first CSV field is kept, which removes a trailing comma: "video," becomes
            // "video".
            line = line.substr(0, line.find(','));
            if (!line.empty()) {
                kinds.insert(line);
            }
        }
        if (rc == 0) {
            std::string all;
            for (const auto& k : kinds) {
                all += (all.empty() ? "" : ",") + k;
            }
            return all;
        }
        last = out;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The prefix makes sure that a failure never equals a list of codec types, so the caller's
    // comparison fails and prints what the last attempt gave.
    return "failed: " + last;
}

// Fixture with a local origin for the clip, the logo and the guide, and a store seeded with two
// users. Mia owns two playlists with five channels; Bob owns nothing and serves to show that one
// member's addresses stay apart from another's. The origin has to exist before setup() is called,
// because the seeded store contains its addresses.
class IPTVOut : public ServerSuite<IPTVOut> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.env["TARVIX_ALLOW_PRIVATE_UPSTREAMS"] = "127.0.0.1";
        // Two is what the tests count on: the tuner reports it as TunerCount, and a third channel
        // streamed at the same time gets 503.
        s.env["IPTV_OUT_MAX_CHANNELS"] = "2";
        const std::string live = origin_->url("/live/");
        json channels = json::array();
        // The id also forms the upstream path, so b2 is fetched from /live/b2.ts, where the origin
        // counts its requests. The tvg value is the channel's name inside the source guide; the
        // addresses given out use the id instead, as in "b2.tarvix".
        auto channel = [&](const std::string& id, const std::string& list, const std::string& name,
                           const std::string& tvg, const std::string& group) {
            channels.push_back({{"id", id},
                                {"playlist_id", list},
                                {"name", name},
                                {"group", group},
                                {"logo", origin_->url("/logo.png")},
                                {"url", live + id + ".ts"},
                                {"kind", "live"},
                                {"tvg_id", tvg}});
        };
        // The double quotes in this name are deliberate: they would break a quoted M3U attribute,
        // and the playlist test expects them to come out as single quotes.
        channel("a1", "lista", "News \"One\"", "news.one", "News");
        channel("a2", "lista", "Sport Two", "sport.two", "Sport");
        channel("a3", "lista", "Kids Three", "kids.three", "Kids");
        channel("b1", "listb", "Movies Four", "movies.four", "Movies");
        channel("b2", "listb", "Music Five", "music.five", "Music");
        json doc = {
            {"users",
             {{"mia", {{"username", "mia"}, {"password", "pw-mia"}, {"name", "Mia"}, {"role", ""}}},
              {"bob",
               {{"username", "bob"}, {"password", "pw-bob"}, {"name", "Bob"}, {"role", ""}}}}},
            {"iptv_playlists",
             {{{"id", "lista"},
               {"name", "List A"},
               {"source", "upload"},
               {"epg", origin_->url("/guide.xml")},
               {"kind", "live"},
               {"count", 3},
               {"owner", "mia"},
               {"created", 2}},
              {{"id", "listb"},
               {"name", "List B"},
               {"source", "upload"},
               {"epg", origin_->url("/guide.xml")},
               {"kind", "live"},
               {"count", 2},
               {"owner", "mia"},
               {"created", 1}}}},
            {"iptv_channels", channels},
        };
        s.files = {{"data/store.json", doc.dump()}};
        return s;
    }

protected:
    static void SetUpTestSuite() {
        clipDir_ = new TempDir();
        origin_ = new ClipOrigin(makeClip(*clipDir_));
        // The body starts with the eight-byte PNG signature and ends in readable text, which the
        // playlist test looks for to know that the bytes came through the proxy unchanged at the
        // end. It is not a picture that could be decoded.
        origin_->set("/logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "logo-bytes", "image/png");
        origin_->set("/guide.xml", guide(), "application/xml");
        // This comes last because the server's setup reads the origin's addresses, and the origin
        // should already have the guide when the server asks for it.
        ServerSuite<IPTVOut>::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        // The reverse of the setup: the server goes first, as it may still be reading from the
        // origin.
        ServerSuite<IPTVOut>::TearDownTestSuite();
        delete origin_;
        delete clipDir_;
    }

    // Two programmes in the window for each channel, one far outside it for news.one, and a
    // channel nobody chose.
    static std::string guide() {
        // The times are fixed when the document is built, once for the suite. The first programme
        // of each channel then stays current for another 30 minutes, far longer than the tests
        // should take.
        std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?><tv>)";
        for (const char* id :
             {"news.one", "sport.two", "kids.three", "movies.four", "music.five", "nobody.six"}) {
            doc += std::string("<channel id=\"") + id + "\"><display-name>" + id +
                   "</display-name></channel>";
        }
        for (const char* id :
             {"news.one", "sport.two", "kids.three", "movies.four", "music.five", "nobody.six"}) {
            doc += std::string("<programme channel=\"") + id + "\" start=\"" + xmltvTime(-30) +
                   "\" stop=\"" + xmltvTime(30) + "\"><title>" + id +
                   " now &amp; then</title><desc>About " + id + "</desc></programme>";
            doc += std::string("<programme channel=\"") + id + "\" start=\"" + xmltvTime(30) +
                   "\" stop=\"" + xmltvTime(90) + "\"><title>" + id + " next</title></programme>";
        }
        // 3 * 24 * 60 = 4320 minutes puts this programme three days ahead. The guide test compares
        // the exact set of programmes, so it fails if this one gets through.
        doc += "<programme channel=\"news.one\" start=\"" + xmltvTime(3 * 24 * 60) + "\" stop=\"" +
               xmltvTime(3 * 24 * 60 + 60) + "\"><title>Far ahead</title></programme></tv>";
        return doc;
    }

    static HttpReply post(const std::string& cookie, const std::map<std::string, std::string>& f) {
        return postForm(port(), "/iptv/apps", f, {cookie});
    }
    // The member's addresses as the Apps page shows them.
    static std::map<std::string, std::string> addresses(const std::string& cookie) {
        // An address missing from the page comes back as an empty string rather than as an error.
        // The page itself is kept under "page" for failure messages and for checks on its markup.
        HttpReply page = server().get("/iptv/apps", {cookie});
        EXPECT_EQ(page.status, 200);
        return {{"m3u", attr(page.body, "data-apps-m3u")},
                {"xml", attr(page.body, "data-apps-xmltv")},
                {"tuner", attr(page.body, "data-apps-tuner")},
                {"page", page.body}};
    }
    // Mia's choice: channel b2, then all of list A, then a1 again (already listed), then b1.
    static std::map<std::string, std::string> chooseForMia() {
        // The resulting order is b2, a1, a2, a3, b1. Adding a1 a second time must still answer 303
        // but neither move nor repeat it. Several tests call this for the same account and expect
        // the same five channels, so they lean on that rule.
        const std::string cookie = signIn(port(), "mia");
        for (const char* item : {"c:b2", "p:lista", "c:a1", "c:b1"}) {
            EXPECT_EQ(post(cookie, {{"action", "add"}, {"item", item}}).status, 303);
        }
        return addresses(cookie);
    }

    static inline TempDir* clipDir_ = nullptr;
    static inline ClipOrigin* origin_ = nullptr;
};

// Follows the route of a player app: take the playlist address from the page, parse the playlist,
// then open every entry without a session. Names, ids and numbers are compared as vectors, because
// the order of choosing is part of what is promised.
TEST_F(IPTVOut, PlaylistListsTheChosenChannelsInOrderAndEveryURLPlays) {
    auto mine = chooseForMia();
    ASSERT_TRUE(mine["m3u"].ends_with(".m3u")) << mine["page"];
    HttpReply m3u = server().get(targetOf(mine["m3u"]));
    ASSERT_EQ(m3u.status, 200);
    EXPECT_EQ(parseM3UEPGURL(m3u.body), mine["xml"]);

    auto channels = parseIPTVM3U(m3u.body);
    std::vector<std::string> names;
    for (const auto& c : channels) {
        names.push_back(c.Name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Music Five", "News 'One'", "Sport Two",
                                               "Kids Three", "Movies Four"}));
    std::vector<std::string> ids, numbers;
    std::istringstream lines(m3u.body);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("#EXTINF")) {
            ids.push_back(m3uAttr(line, "tvg-id"));
            numbers.push_back(m3uAttr(line, "tvg-chno"));
            // The logo path uses the bare channel id, taken here as the first two characters:
            // "b2.tarvix" gives "b2". That works only while every seeded id is two characters
            // long.
            EXPECT_EQ(m3uAttr(line, "tvg-logo"),
                      mine["tuner"] + "/logo/" + ids.back().substr(0, 2));
        }
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"b2.tarvix", "a1.tarvix", "a2.tarvix", "a3.tarvix",
                                             "b1.tarvix"}));
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(channels[0].Group, "Music");

    // Each address plays without a cookie, through the proxy.
    for (const auto& c : channels) {
        // The channels are probed one after another, since the token may only use two at once. A
        // stream the server has not let go of yet is covered by the retries in probe().
        EXPECT_EQ(probe(c.URL), "audio,video") << c.URL;
    }
    HttpReply logo = server().get(targetOf(mine["tuner"] + "/logo/a1"));
    EXPECT_EQ(logo.status, 200);
    EXPECT_EQ(logo.headers.get("Content-Type"), "image/png");
    EXPECT_TRUE(logo.body.ends_with("logo-bytes"));
    // A channel the member did not choose is not served under the token.
    std::string token = mine["tuner"].substr(mine["tuner"].rfind('/') + 1);
    // The token is the last path segment of the tuner address. It is a valid one here, so the 404
    // comes from the channel and not from the token.
    EXPECT_EQ(server().get("/iptv/stream?t=" + token + "&ch=nope").status, 404);
}

// Compares the pages of two members and then looks at what is written to disk. The token itself
// must not appear in the book, and the main store must not mention the feature at all.
TEST_F(IPTVOut, AddressesAreTheOwnersAlone) {
    auto mia = addresses(signIn(port(), "mia"));
    auto bob = addresses(signIn(port(), "bob"));
    ASSERT_FALSE(mia["m3u"].empty());
    ASSERT_FALSE(bob["m3u"].empty());
    EXPECT_NE(mia["m3u"], bob["m3u"]);
    EXPECT_EQ(bob["page"].find(mia["m3u"]), std::string::npos);
    EXPECT_EQ(htmlErrors(mia["page"], server().dir()), "");
    EXPECT_EQ(server().get("/iptv/apps").status, 303);  // to the sign-in page
    // The book keeps hashes only.
    std::string token = mia["tuner"].substr(mia["tuner"].rfind('/') + 1);
    EXPECT_EQ(readFile(server().dir() + "/data/iptv-out.json").find(token), std::string::npos);
    EXPECT_EQ(readFile(server().dir() + "/data/store.json").find("iptv-out"), std::string::npos);
    // Four near misses: a token nobody was given, one far too short, and Mia's real token with an
    // unknown extension and with one letter too many. The last two show that the whole path has to
    // match, not just its beginning.
    for (const std::string& bad : std::vector<std::string>{
             "/iptv/out/0123456789abcdef0123456789abcdef.m3u", "/iptv/out/x.m3u",
             "/iptv/out/" + token + ".exe", "/iptv/out/" + token + "/lineup.jsonx"}) {
        EXPECT_EQ(server().get(bad).status, 404) << bad;
    }
}

TEST_F(IPTVOut, ThreeAppsOnOneChannelUseOneUpstreamConnection) {
    auto mine = chooseForMia();
    auto channels = parseIPTVM3U(server().get(targetOf(mine["m3u"])).body);
    ASSERT_FALSE(channels.empty());
    const std::string url = channels[0].URL;  // b2
    // Taken as a baseline because other tests play b2 as well; only the difference counts.
    const int before = origin_->requests("/live/b2.ts");
    std::vector<std::thread> apps;
    std::atomic<int> played{0};
    for (int i = 0; i < 3; ++i) {
        apps.emplace_back([&] {
            // Each app reads three seconds of the stream. The three start together so that they
            // overlap; sharing one upstream connection can only be seen while more than one app is
            // on the channel.
            auto [out, rc] = run("ffmpeg -v error -rw_timeout 10000000 -i '" + url +
                                 "' -t 3 -c copy -f mpegts -y /dev/null 2>&1");
            EXPECT_EQ(rc, 0) << out;
            played += rc == 0;
        });
    }
    for (auto& t : apps) {
        t.join();
    }
    EXPECT_EQ(played, 3);
    EXPECT_EQ(origin_->requests("/live/b2.ts") - before, 1);
}

// Checks the guide in three ways: against the XMLTV DTD, against the exact programmes expected,
// and against its compressed form.
TEST_F(IPTVOut, GuideValidatesAndHoldsExactlyTheChosenProgrammes) {
    auto mine = chooseForMia();
    HttpReply xml = httpFrom("", port(), "GET", targetOf(mine["xml"]), {}, "", 30000);
    ASSERT_EQ(xml.status, 200);
    TempDir dir;
    { std::ofstream(dir.file("guide.xml"), std::ios::binary) << xml.body; }
    // The stream that wrote the file was a temporary, flushed and closed at the end of its
    // statement, so the validator finds the whole document.
    auto [report, rc] = run("tv_validate_file --dtd-file /usr/share/xmltv/xmltv.dtd '" +
                            dir.file("guide.xml") + "' 2>&1");
    EXPECT_EQ(rc, 0) << report << xml.body;

    std::set<std::pair<std::string, std::string>> got;
    // The pattern expects channel to be the last attribute and the title to follow directly. A
    // change in how the server writes programmes would leave the set empty and fail the
    // comparison.
    std::regex prog(R"re(<programme [^>]*channel="([^"]+)"><title>([^<]*)</title>)re");
    for (auto it = std::sregex_iterator(xml.body.begin(), xml.body.end(), prog);
         it != std::sregex_iterator(); ++it) {
        got.insert({(*it)[1], (*it)[2]});
    }
    std::set<std::pair<std::string, std::string>> want;
    // Five channels with two programmes each make ten pairs, under the ids given out and not those
    // of the source guide. The &amp; stays escaped because the text is matched raw, without an XML
    // parser.
    for (auto [id, tvg] :
         std::vector<std::pair<std::string, std::string>>{{"b2.tarvix", "music.five"},
                                                          {"a1.tarvix", "news.one"},
                                                          {"a2.tarvix", "sport.two"},
                                                          {"a3.tarvix", "kids.three"},
                                                          {"b1.tarvix", "movies.four"}}) {
        want.insert({id, tvg + " now &amp; then"});
        want.insert({id, tvg + " next"});
    }
    EXPECT_EQ(got, want);
    std::regex chan(R"re(<channel id="([^"]+)")re");
    std::vector<std::string> ids;
    for (auto it = std::sregex_iterator(xml.body.begin(), xml.body.end(), chan);
         it != std::sregex_iterator(); ++it) {
        ids.push_back((*it)[1]);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"b2.tarvix", "a1.tarvix", "a2.tarvix", "a3.tarvix",
                                             "b1.tarvix"}));

    HttpReply gz = httpFrom("", port(), "GET", targetOf(mine["xml"]) + ".gz", {}, "", 30000);
    ASSERT_EQ(gz.status, 200);
    EXPECT_EQ(gz.headers.get("Content-Type"), "application/gzip");
    std::string plain;
    Gunzip unzip;
    // The pieces are joined as they are unpacked, and returning true asks for more. The result
    // must equal the plain answer byte for byte.
    EXPECT_TRUE(unzip.feed(gz.body, [&](std::string_view piece) {
        plain.append(piece);
        return true;
    }));
    EXPECT_EQ(plain, xml.body);
}

// Acts like a tuner client: it reads the discovery document, follows the lineup address found
// there and plays each entry.
TEST_F(IPTVOut, LineupIsReadByAClientAndEachURLPlays) {
    auto mine = chooseForMia();
    HttpReply discover = server().get(targetOf(mine["tuner"] + "/discover.json"));
    ASSERT_EQ(discover.status, 200);
    // With these arguments parse() gives a discarded value instead of throwing, so bad JSON fails
    // the next assertion and prints the body.
    json device = json::parse(discover.body, nullptr, false);
    ASSERT_TRUE(device.is_object()) << discover.body;
    EXPECT_EQ(device["TunerCount"], 2);
    EXPECT_EQ(device["BaseURL"], mine["tuner"]);
    EXPECT_EQ(device["DeviceID"].get<std::string>().size(), 8u);
    json status = json::parse(server().get(targetOf(mine["tuner"] + "/lineup_status.json")).body,
                              nullptr, false);
    EXPECT_EQ(status["ScanInProgress"], 0);

    HttpReply lineup = server().get(targetOf(device["LineupURL"].get<std::string>()));
    ASSERT_EQ(lineup.status, 200);
    json list = json::parse(lineup.body, nullptr, false);
    ASSERT_TRUE(list.is_array()) << lineup.body;
    ASSERT_EQ(list.size(), 5u);
    std::vector<std::string> numbers;
    for (const auto& entry : list) {
        // The conversion to a string throws if the number is sent as a JSON number, so this also
        // checks the type.
        numbers.push_back(entry["GuideNumber"]);
        ASSERT_TRUE(entry["GuideName"].is_string());
        EXPECT_EQ(probe(entry["URL"].get<std::string>()), "audio,video") << entry.dump();
    }
    EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    EXPECT_EQ(list[0]["GuideName"], "Music Five");
}

// Two readers fill the limit of two channels, after which a third channel, a repeated one and a
// renewal are tried in turn. The readers must stay alive until the renewal, or the limit would not
// be reached and there would be no running stream to end.
TEST_F(IPTVOut, LimitOfChannelsAndRenewalEndsTheOldAddresses) {
    const std::string cookie = signIn(port(), "mia");
    auto mine = chooseForMia();
    auto channels = parseIPTVM3U(server().get(targetOf(mine["m3u"])).body);
    ASSERT_GE(channels.size(), 3u);
    Reader first(port(), targetOf(channels[0].URL));
    Reader second(port(), targetOf(channels[1].URL));
    // More than 10,000 bytes show that the stream is really running and holds its place before the
    // third channel is requested.
    ASSERT_TRUE(first.waitFor([&] { return first.bytes() > 10000; }))
        << first.status() << " " << first.bytes();
    ASSERT_TRUE(second.waitFor([&] { return second.bytes() > 10000; }));
    // A third channel at once is refused; the same channel again is not another one.
    EXPECT_EQ(server().get(targetOf(channels[2].URL)).status, 503);
    Reader again(port(), targetOf(channels[0].URL));
    ASSERT_TRUE(again.waitFor([&] { return again.bytes() > 10000; }));
    EXPECT_EQ(again.status(), 200);

    ASSERT_EQ(post(cookie, {{"action", "renew"}}).status, 303);
    // The running streams end at once and every old address is refused.
    EXPECT_TRUE(first.waitFor([&] { return first.ended(); }));
    EXPECT_TRUE(second.waitFor([&] { return second.ended(); }));
    EXPECT_TRUE(again.waitFor([&] { return again.ended(); }));
    // The list covers each kind of address under the old token. The third channel's was refused
    // with 503 before the renewal and must now give 404, as the token itself is gone.
    for (const std::string& old : std::vector<std::string>{
             mine["m3u"], mine["xml"], mine["tuner"] + "/lineup.json", channels[2].URL}) {
        EXPECT_EQ(server().get(targetOf(old)).status, 404) << old;
    }
    auto renewed = addresses(cookie);
    EXPECT_NE(renewed["m3u"], mine["m3u"]);
    auto fresh = parseIPTVM3U(server().get(targetOf(renewed["m3u"])).body);
    ASSERT_EQ(fresh.size(), channels.size());  // the choice stays
    // This is the channel that was over the limit before; under the new token it plays.
    EXPECT_EQ(probe(fresh[2].URL), "audio,video");
}

}  // namespace

namespace {

// Reads the peak resident memory of a process, in KiB. The number starts after the six characters
// of "VmHWM:"; atol skips the blanks and stops before the unit, so "VmHWM:  204800 kB" gives
// 204800. If the file or the line is missing the result is -1.
long hwmKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("VmHWM:")) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// A guide of about 39 MiB (the largest read is 40 MiB) whose programmes the cache keeps nearly
// whole: 6,800 channels in four playlists, 14 programmes each in the window, long descriptions.
class IPTVOutBigGuide : public ServerSuite<IPTVOutBigGuide> {
public:
    static constexpr int kLists = 4;
    static constexpr int kPerList = 1700;

    static ServerSetup setup() {
        ServerSetup s;
        s.env["TARVIX_ALLOW_PRIVATE_UPSTREAMS"] = "127.0.0.1";
        json playlists = json::array();
        json channels = json::array();
        for (int l = 0; l < kLists; ++l) {
            const std::string list = "big" + std::to_string(l);
            playlists.push_back({{"id", list},
                                 {"name", "Big " + std::to_string(l)},
                                 {"source", "upload"},
                                 {"epg", origin_->url("/big.xml")},
                                 {"kind", "live"},
                                 {"count", kPerList},
                                 {"owner", "mia"},
                                 {"created", l}});
            for (int i = 0; i < kPerList; ++i) {
                // Numbers run on across the playlists: entry 5 of list 2 is 2 * 1700 + 5, or
                // c3405. Its tvg_id "c3405.big" has to match the name the guide builds, or its
                // programmes would belong to no channel.
                const std::string id = "c" + std::to_string(l * kPerList + i);
                channels.push_back({{"id", id},
                                    {"playlist_id", list},
                                    {"name", "Channel " + id},
                                    {"group", "All"},
                                    {"url", origin_->url("/live/" + id + ".ts")},
                                    {"kind", "live"},
                                    {"tvg_id", id + ".big"}});
            }
        }
        json doc = {
            {"users",
             {{"mia",
               {{"username", "mia"}, {"password", "pw-mia"}, {"name", "Mia"}, {"role", ""}}}}},
            {"iptv_playlists", playlists},
            {"iptv_channels", channels}};
        s.files = {{"data/store.json", doc.dump()}};
        return s;
    }

protected:
    static void SetUpTestSuite() {
        origin_ = new ClipOrigin("");
        std::string doc = R"(<?xml version="1.0" encoding="UTF-8"?><tv>)";
        const std::string desc(275, 'd');
        std::vector<std::string> times;
        // Fourteen programmes need fifteen boundaries, from 120 minutes ago to 300 minutes ahead.
        // They are formatted once and shared by all 6,800 channels instead of being worked out for
        // each of the 95,200 programmes.
        for (int k = 0; k <= 14; ++k) {
            times.push_back(xmltvTime(-120 + 30 * k));
        }
        for (int c = 0; c < kLists * kPerList; ++c) {
            const std::string id = "c" + std::to_string(c) + ".big";
            for (int k = 0; k < 14; ++k) {
                doc += "<programme channel=\"" + id + "\" start=\"" + times[k] + "\" stop=\"" +
                       times[k + 1] + "\"><title>Programme " + std::to_string(k) + " of " + id +
                       "</title><desc>" + desc + "</desc></programme>\n";
            }
        }
        doc += "</tv>\n";
        // The size has to be noted before the document is moved into the origin.
        guideBytes_ = doc.size();
        origin_->set("/big.xml", std::move(doc), "application/xml");
        ServerSuite<IPTVOutBigGuide>::SetUpTestSuite();
    }
    static void TearDownTestSuite() {
        ServerSuite<IPTVOutBigGuide>::TearDownTestSuite();
        delete origin_;
    }

    static inline ClipOrigin* origin_ = nullptr;
    static inline size_t guideBytes_ = 0;
};

// Measures how much the server's memory peak rises while it writes out a large guide, to show that
// the document is not built whole in memory first.
TEST_F(IPTVOutBigGuide, StreamsOutWithFlatMemory) {
    // Guards the fixture itself: a smaller guide would make the memory comparison weak, and one
    // above 40 MiB would pass the largest read.
    ASSERT_GT(guideBytes_, size_t{36} << 20);
    ASSERT_LT(guideBytes_, size_t{40} << 20);
    const std::string cookie = signIn(port(), "mia");
    for (int l = 0; l < kLists; ++l) {
        ASSERT_EQ(postForm(port(), "/iptv/apps",
                           {{"action", "add"}, {"item", "p:big" + std::to_string(l)}}, {cookie})
                      .status,
                  303);
    }
    HttpReply page = server().get("/iptv/apps", {cookie});
    const std::string xmlURL = attr(page.body, "data-apps-xmltv");
    ASSERT_FALSE(xmlURL.empty());
    // The guide is downloaded and parsed into the cache first (the start queued it).
    bool cached = false;
    // Polls for up to two minutes of pauses, plus the time of the requests. Channel c0 has a
    // programme running throughout the window, so "now" stops being null once the guide is in the
    // cache.
    for (int i = 0; i < 1200 && !cached; ++i) {
        HttpReply now = httpFrom("", port(), "GET", "/iptv/epg.json?ch=c0", {}, "", 120000);
        cached = now.body.find("\"now\":null") == std::string::npos;
        if (!cached) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(cached);
    // The peak is reset to the present, so that the download's and the parse's do not hide
    // the writing's.
    { std::ofstream(("/proc/" + std::to_string(server().pid()) + "/clear_refs").c_str()) << "5"; }
    // The peak only grows until it is reset, so both readings must come after the reset, one on
    // each side of the download, with no other request between them.
    const long before = hwmKiB(server().pid());

    HttpReply xml = httpFrom("", port(), "GET", targetOf(xmlURL), {}, "", 120000);
    ASSERT_EQ(xml.status, 200);
    const long after = hwmKiB(server().pid());
    // Shows that nearly all programmes were written; a short document would pass the memory check
    // without proving anything.
    EXPECT_GT(xml.body.size(), size_t{30} << 20);
    EXPECT_TRUE(xml.body.ends_with("</tv>\n"));
#if !defined(__SANITIZE_ADDRESS__)
    // Writing it out raised the peak by far less than the document's size. (AddressSanitizer
    // keeps freed memory in quarantine, so there the peak says nothing of this.)
    EXPECT_LT((after - before) * 1024, static_cast<long>(xml.body.size() / 8))
        << "peak before " << before << " KiB, after " << after << " KiB, document "
        << xml.body.size() << " bytes";
#else
    (void)before;
    (void)after;
#endif
}

}  // namespace
