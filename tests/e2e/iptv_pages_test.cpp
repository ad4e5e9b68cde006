// IPTV import and pages over real HTTP against the real binary: playlists imported by address
// from a local origin and by file, stable ids on re-import, the form's refusals, the start page,
// search and group filter, the watch page with its zapping window, the guide page with a real
// XMLTV guide, backup sources, and the TV-only table.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "support/loopback_origin.h"
#include "support/test_server.h"

using nlohmann::json;

namespace {

// Delimiter shared by multipart(), which writes it around the parts, and importForm(), which names
// it in the Content-Type header. The two must agree, and no part's value may contain it.
const std::string kBoundary = "----tarvix-iptv-boundary";

// One field of the import form. A non-empty filename turns it into a file upload.
struct Part {
    std::string name;
    std::string value;
    std::string filename{};
};

// Each part is a delimiter line, its headers, a blank line and the value; the last delimiter
// carries a trailing "--" that ends the body. Names and values go in unescaped, so a quote or line
// break in a name would break the header.
std::string multipart(const std::vector<Part>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) {
            body += "; filename=\"" + p.filename + "\"\r\nContent-Type: audio/x-mpegurl";
        }
        body += "\r\n\r\n" + p.value + "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

// Logs in as the user that setup() puts in the store and gives a whole header line, ready for a
// request's header list. Only the first Set-Cookie counts, cut at the first ';' to drop its
// attributes: "a=b; Path=/" becomes "Cookie: a=b". Without any cookie the result is "".
std::string signIn(int port) {
    HttpReply r = postForm(port, "/login", {{"username", "mia"}, {"password", "pw-mia"}});
    for (const auto& c : r.headers.values("Set-Cookie")) {
        return "Cookie: " + c.substr(0, c.find(';'));
    }
    return "";
}

std::string flash(const std::string& html) {
    std::smatch m;
    std::regex re(R"re(<p class="flash error" role="alert">([^<]*)</p>)re");
    return std::regex_search(html, m, re) ? m[1].str() : "<none>";
}

// First capture group of each match, in page order with duplicates kept, so callers can check
// order as well as content. The pattern must have at least one group.
std::vector<std::string> all(const std::string& html, const std::string& pattern) {
    std::vector<std::string> out;
    // Needs a name of its own: the iterators keep a pointer to the regex for the whole loop.
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

// Turns three entities back into characters so that expected texts can be written plainly. Other
// entities stay as they are.
std::string unescapeHTML(std::string s) {
    for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&#39;", "'"}, {"&quot;", "\""}}) {
        // The search restarts from the front after each replacement. It ends because each
        // replacement is shorter than its entity, so the string keeps shrinking.
        for (size_t at; (at = s.find(from)) != std::string::npos;) {
            s.replace(at, std::string_view(from).size(), to);
        }
    }
    return s;
}

// XMLTV time of now + `minutes`.
std::string xmltvTime(int minutes) {
    // time_t counts seconds here, hence the factor 60. Negative minutes give a time in the past.
    std::time_t t =
        std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + minutes * 60;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    // The offset is written as a fixed +0000, which is right only because gmtime_r broke the time
    // down in UTC; local time would shift the guide by the machine's zone.
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S +0000", &tm);
    return buf;
}

// Two adjoining programmes on one channel: the first runs from 30 minutes ago to 30 minutes ahead,
// the second from there to 90 minutes ahead. "Morning & More" is therefore the current one for
// half an hour after this call. Its "&" is written as an entity so that tests can follow it
// through XML, HTML and JSON.
std::string guideXML() {
    return R"(<?xml version="1.0" encoding="UTF-8"?><tv>)"
           R"(<channel id="news.one"><display-name>News One</display-name></channel>)"
           R"(<programme channel="news.one" start=")" +
           xmltvTime(-30) + R"(" stop=")" + xmltvTime(30) +
           R"("><title>Morning &amp; More</title></programme>)"
           R"(<programme channel="news.one" start=")" +
           xmltvTime(30) + R"(" stop=")" + xmltvTime(90) +
           R"("><title>Weather Hour</title></programme></tv>)";
}

// One origin for the whole suite; tests set the answers they need.
class Origin {
public:
    // The map is consulted at each request, so a later set() on the same path changes what the
    // next download gets. The target must match a key exactly, and an unset path answers 404,
    // which some tests use as a guide that can't be had.
    Origin()
        : origin_([this](const std::string& target) {
              // Held until the answer is built, as `it` points into the map that set() may be
              // changing from the test's thread.
              std::scoped_lock lock(mu_);
              auto it = bodies_.find(target);
              if (it == bodies_.end()) {
                  return LoopbackOrigin::answer(404, "not here");
              }
              return LoopbackOrigin::answer(200, it->second);
          }) {}
    void set(const std::string& path, const std::string& body) {
        std::scoped_lock lock(mu_);
        bodies_[path] = body;
    }
    // A different host names the same origin in another way, which the refusal test uses to meet
    // the address guard.
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return origin_.url(path, host);
    }

private:
    // The lock and the map are declared before origin_, so they exist before it can call the
    // handler and are destroyed only after it is gone.
    std::mutex mu_;
    std::map<std::string, std::string> bodies_;
    LoopbackOrigin origin_;
};

// Server, store and origin live for the whole suite, so playlists imported by one test are still
// there in the next. Tests therefore use their own paths on the origin and look things up by the
// id that import() returned.
class IPTVPages : public ServerSuite<IPTVPages> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        // Lets the server download from the origin at 127.0.0.1. The name "localhost" is not
        // listed, and ImportRefusalsShowTheFormAgain relies on its being refused.
        s.env["TARVIX_ALLOW_PRIVATE_UPSTREAMS"] = "127.0.0.1";
        s.files = {{"data/store.json",
                    R"({"users": {"mia": {"username": "mia", "password": "pw-mia", "name": "Mia",
                        "role": ""}}})"}};
        return s;
    }

protected:
    // Hides the base class's function of the same name, so that one has to be called explicitly.
    static void SetUpTestSuite() {
        origin_ = new Origin();
        ServerSuite<IPTVPages>::SetUpTestSuite();
    }
    // Reverse of the set-up: the origin is deleted last, so it outlasts the server that downloads
    // from it.
    static void TearDownTestSuite() {
        ServerSuite<IPTVPages>::TearDownTestSuite();
        delete origin_;
    }

    // Sends the form and returns the raw reply without judging it, so that refusal tests can look
    // at the status and the message. `cookie` is a complete header line, as signIn() gives it.
    static HttpReply importForm(const std::vector<Part>& parts, const std::string& cookie) {
        return httpFrom("", port(), "POST", "/iptv/import",
                        {cookie, "Content-Type: multipart/form-data; boundary=" + kBoundary},
                        multipart(parts), 30000);
    }
    // Imports and gives the new playlist's id ("" when the form was shown again).
    static std::string import(const std::vector<Part>& parts) {
        // Signs in afresh for each import, so tests need not carry a cookie around.
        HttpReply r = importForm(parts, signIn(port()));
        const std::string loc = r.headers.get("Location");
        EXPECT_EQ(r.status, 303) << flash(r.body);
        // Cuts the six characters of "/iptv/": "/iptv/abcdef0123" gives "abcdef0123". The status
        // check above doesn't stop the test, so callers assert on the returned id before using it.
        return loc.starts_with("/iptv/") ? loc.substr(6) : "";
    }
    // Reads the file again on each call, so tests see what the server has written up to now. With
    // exceptions turned off, text that doesn't parse gives a discarded value instead of a throw.
    static json store() {
        std::ifstream in(server().dir() + "/data/store.json");
        return json::parse(in, nullptr, false);
    }
    // Keeps the order of the file. Tests count on index i being the playlist's i-th channel.
    static std::vector<json> channelsOf(const std::string& playlist) {
        std::vector<json> out;
        // The document needs a name, because the loop below holds a reference into it.
        const json doc = store();
        for (const auto& c : doc["iptv_channels"]) {
            if (c["playlist_id"] == playlist) {
                out.push_back(c);
            }
        }
        return out;
    }
    // Gives a null value when no playlist has the id.
    static json playlist(const std::string& id) {
        const json doc = store();
        for (const auto& p : doc["iptv_playlists"]) {
            if (p["id"] == id) {
                return p;
            }
        }
        return json();
    }

    static inline Origin* origin_ = nullptr;
};

// Without a cookie both the form and its submission lead to the login page. Signed in, the form
// must offer each field that the import tests post.
TEST_F(IPTVPages, ImportIsForMembers) {
    for (const char* method : {"GET", "POST"}) {
        HttpReply r = httpFrom("", port(), method, "/iptv/import");
        EXPECT_EQ(r.status, 303) << method;
        EXPECT_EQ(r.headers.get("Location"), "/login") << method;
    }
    HttpReply form = server().get("/iptv/import", {signIn(port())});
    ASSERT_EQ(form.status, 200);
    for (const char* field : {"rights_agree", "name", "url", "epg", "kind", "file"}) {
        EXPECT_NE(form.body.find("name=\"" + std::string(field) + "\""), std::string::npos)
            << field;
    }
    EXPECT_EQ(htmlErrors(form.body, server().dir()), "");
}

TEST_F(IPTVPages, ImportRefusalsShowTheFormAgain) {
    origin_->set("/error.html", "<html><body>Service unavailable</body></html>");
    origin_->set("/ok.m3u", "#EXTM3U\n#EXTINF:-1,One\nhttp://127.0.0.1:9/one.ts\n");
    const std::string cookie = signIn(port());
    // A port with nothing listening, so that the download fails at connecting.
    const int closed = freePort();
    struct Case {
        std::vector<Part> parts;
        std::string error;
    };
    // Each row breaks one thing. The first has a good address but no consent, so consent is asked
    // for even then. An uploaded file that is empty gets the address message, while a form with
    // neither file nor address gets "No channels found".
    const std::vector<Case> cases = {
        {{{"url", origin_->url("/ok.m3u")}},
         "Tick the box: you must have the right to use this playlist. Tarvix does not provide TV "
         "channels."},
        {{{"rights_agree", "1"}, {"url", "ftp://127.0.0.1/list.m3u"}},
         "Playlist URL must start with http:// or https://"},
        {{{"rights_agree", "1"}, {"file", "", "empty.m3u"}},
         "Playlist URL must start with http:// or https://"},
        {{{"rights_agree", "1"}}, "No channels found. Use an M3U/M3U8 with #EXTINF lines."},
        {{{"rights_agree", "1"}, {"url", origin_->url("/error.html")}},
         "No channels found. Use an M3U/M3U8 with #EXTINF lines."},
        {{{"rights_agree", "1"}, {"url", origin_->url("/ok.m3u")}, {"epg", "ftp://x/guide.xml"}},
         "EPG URL must start with http:// or https://"},
    };
    for (const auto& c : cases) {
        HttpReply r = importForm(c.parts, cookie);
        // 200 means the form came back; an accepted import answers 303, as import() expects.
        EXPECT_EQ(r.status, 200) << c.error;
        EXPECT_EQ(unescapeHTML(flash(r.body)), c.error);
    }
    // Downloads that fail: a closed port, and a name the address guard refuses.
    for (const std::string& url : {"http://127.0.0.1:" + std::to_string(closed) + "/x.m3u",
                                   origin_->url("/ok.m3u", "localhost")}) {
        HttpReply r = importForm({{"rights_agree", "1"}, {"url", url}}, cookie);
        EXPECT_EQ(r.status, 200) << url;
        // Only the start is compared, since the rest depends on why the download failed.
        EXPECT_TRUE(flash(r.body).starts_with("Could not download playlist: ")) << flash(r.body);
    }
}

// Imports one address twice with changed content in between. The playlist is recognised by its
// address, and its channels by their URLs.
TEST_F(IPTVPages, ReimportByAddressKeepsIDs) {
    origin_->set("/re.m3u",
                 "#EXTM3U\n"
                 "#EXTINF:-1 group-title=\"News\",Stay\nhttp://127.0.0.1:9/stay.ts\n"
                 "#EXTINF:-1,Moves\nhttp://127.0.0.1:9/old.ts\n");
    const std::string id =
        import({{"rights_agree", "1"}, {"name", "Home list"}, {"url", origin_->url("/re.m3u")}});
    ASSERT_EQ(id.size(), 10u);
    json first = playlist(id);
    EXPECT_EQ(first["name"], "Home list");
    EXPECT_EQ(first["owner"], "mia");
    EXPECT_EQ(first["kind"], "live");
    EXPECT_EQ(first["count"], 2);
    // Copied before the second import, which rewrites the stored channels.
    auto before = channelsOf(id);
    ASSERT_EQ(before.size(), 2u);

    // Against the first version, "Stay" is unchanged, "Moves" has a new URL and "Twin" repeats the
    // URL of "Stay" under another name.
    origin_->set("/re.m3u",
                 "#EXTM3U\n"
                 "#EXTINF:-1 group-title=\"News\",Stay\nhttp://127.0.0.1:9/stay.ts\n"
                 "#EXTINF:-1,Moves\nhttp://127.0.0.1:9/new.ts\n"
                 "#EXTINF:-1,Twin\nhttp://127.0.0.1:9/stay.ts\n");
    // The same address with no name: the same playlist, its name kept.
    EXPECT_EQ(import({{"rights_agree", "1"}, {"url", origin_->url("/re.m3u")}, {"kind", "VOD"}}),
              id);
    json second = playlist(id);
    EXPECT_EQ(second["name"], "Home list");
    // An unchanged creation time shows that the entry was updated and not made anew under the same
    // id.
    EXPECT_EQ(second["created"], first["created"]);
    // The form sent "VOD"; the kind is stored in lower case.
    EXPECT_EQ(second["kind"], "vod");
    auto after = channelsOf(id);
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0]["id"], before[0]["id"]);  // same URL
    EXPECT_NE(after[1]["id"], before[1]["id"]);  // URL changed
    EXPECT_EQ(after[2]["id"], before[0]["id"]);  // two channels, one URL: one id
    EXPECT_EQ(after[0]["group"], "News");
    // A channel without a group-title is put in the group "All".
    EXPECT_EQ(after[1]["group"], "All");
}

TEST_F(IPTVPages, ImportByFile) {
    // Packs several oddities into one file: a UTF-8 byte order mark before #EXTM3U, CRLF line
    // ends, and a guide attribute holding two addresses separated by a comma.
    const std::string text = "\xEF\xBB\xBF#EXTM3U x-tvg-url=\"ftp://a/g.xml," +
                             origin_->url("/none.xml") +
                             "\"\r\n#EXTINF:-1 tvg-id=\"s.one\",Sport One\r\n"
                             "http://127.0.0.1:9/s1.m3u8\r\n";
    const std::string id = import({{"rights_agree", "1"}, {"file", text, "sports.m3u8"}});
    ASSERT_FALSE(id.empty());
    json p = playlist(id);
    // With no name in the form, the file name without its extension is used.
    EXPECT_EQ(p["name"], "sports");
    EXPECT_EQ(p["source"], "file:sports.m3u8");
    // The ftp address is passed over and the next one in the list taken. The origin answers it
    // with 404, which must not spoil the import.
    EXPECT_EQ(p["epg"], origin_->url("/none.xml"));
    auto channels = channelsOf(id);
    ASSERT_EQ(channels.size(), 1u);
    // The kind follows from the .m3u8 ending of the channel's URL.
    EXPECT_EQ(channels[0]["kind"], "hls");
    // The same file name again updates that playlist.
    EXPECT_EQ(import({{"rights_agree", "1"}, {"file", text, "sports.m3u8"}}), id);
    EXPECT_EQ(channelsOf(id)[0]["id"], channels[0]["id"]);
}

TEST_F(IPTVPages, ListSearchGroupsAndStartPage) {
    std::string m3u = "#EXTM3U\n";
    // "News" and "news" differ only in case, and "News Desk" has the word in its name but no
    // group, so the queries below can tell name matches from group matches.
    const std::vector<std::pair<std::string, std::string>> chans = {
        {"Alpha", "News"}, {"Beta", "Sport"}, {"News Desk", ""}, {"Gamma", "news"}};
    for (size_t i = 0; i < chans.size(); ++i) {
        // For i = 0 this writes #EXTINF:-1 group-title="News",Alpha and then the URL ending in
        // /c0.ts. An empty group leaves the attribute out altogether.
        m3u += "#EXTINF:-1" +
               (chans[i].second.empty() ? "" : " group-title=\"" + chans[i].second + "\"") + "," +
               chans[i].first + "\nhttp://127.0.0.1:9/c" + std::to_string(i) + ".ts\n";
    }
    origin_->set("/groups.m3u", m3u);
    const std::string id =
        import({{"rights_agree", "1"}, {"name", "Grouped"}, {"url", origin_->url("/groups.m3u")}});
    ASSERT_FALSE(id.empty());
    // Expects an empty logo span, which holds because none of these channels has a logo.
    const std::string names =
        R"re(<a class="channel" data-id="[^"]+"[^>]*>\s*<span class="channel-logo"></span>\s*<span class="channel-text"><span class="channel-name">([^<]*)<)re";
    struct Case {
        std::string query;
        std::vector<std::string> names;
    };
    // With q=news, Alpha and Gamma come in through their group and News Desk through its name. The
    // g filter takes whole groups regardless of case, and q and g together must both hold.
    const std::vector<Case> cases = {
        {"", {"Alpha", "Beta", "News Desk", "Gamma"}},
        {"?q=news", {"Alpha", "News Desk", "Gamma"}},  // the group matches too
        {"?g=NEWS", {"Alpha", "Gamma"}},
        {"?q=gam&g=news", {"Gamma"}},
        {"?q=zzz", {}},
    };
    for (const auto& c : cases) {
        HttpReply r = server().get("/iptv/" + id + c.query);
        ASSERT_EQ(r.status, 200) << c.query;
        EXPECT_EQ(all(r.body, names), c.names) << c.query;
    }
    HttpReply list = server().get("/iptv/" + id);
    // The filter ignores case, yet the list of groups keeps "News" and "news" apart. "All" comes
    // from the channel without a group.
    EXPECT_EQ(all(list.body, R"re(<a class="group" data-group="([^"]*)")re"),
              (std::vector<std::string>{"All", "News", "Sport", "news"}));
    EXPECT_NE(list.body.find(R"(<main id="main" class="iptv iptv-list" data-kind="live">)"),
              std::string::npos);
    EXPECT_EQ(htmlErrors(list.body, server().dir()), "");

    HttpReply start = server().get("/iptv");
    ASSERT_EQ(start.status, 200);
    std::smatch live;
    // [\s\S] is used because '.' doesn't match line breaks, and the lazy *? stops at the first
    // closing tag. The link is then looked for inside the live section only.
    ASSERT_TRUE(std::regex_search(start.body, live,
                                  std::regex(R"(<section class="iptv-live"[\s\S]*?</section>)")));
    EXPECT_NE(live.str().find("<a class=\"playlist\" data-id=\"" + id + "\" href=\"/iptv/" + id),
              std::string::npos);
    EXPECT_EQ(htmlErrors(start.body, server().dir()), "");

    for (const char* target : {"/iptv/", "/iptv/guide", "/iptv/guide/"}) {
        HttpReply r = server().get(target);
        EXPECT_TRUE(r.status == 303 || r.status == 301 || r.status == 404) << target;
    }
    EXPECT_EQ(server().get("/iptv/").headers.get("Location"), "/iptv");
    EXPECT_EQ(server().get("/iptv/nope").status, 404);
    EXPECT_EQ(server().get("/iptv/ch/nope").status, 404);
    EXPECT_EQ(server().get("/iptv/guide/nope").status, 404);
}

TEST_F(IPTVPages, WatchPageWindowAndGuide) {
    std::string m3u = "#EXTM3U url-tvg=\"" + origin_->url("/guide.xml") + "\"\n";
    // Only channel 5 has the guide's id, so it alone can show programmes. The '&' in each URL
    // tests the escaping of the player's address further down.
    for (int i = 0; i < 200; ++i) {
        m3u += "#EXTINF:-1" + std::string(i == 5 ? " tvg-id=\"news.one\"" : "") + ",Ch " +
               std::to_string(i) + "\nhttp://127.0.0.1:9/ch" + std::to_string(i) + ".ts?a=1&b=2\n";
    }
    origin_->set("/big.m3u", m3u);
    origin_->set("/guide.xml", guideXML());
    const std::string id =
        import({{"rights_agree", "1"}, {"name", "Big"}, {"url", origin_->url("/big.m3u")}});
    ASSERT_FALSE(id.empty());
    auto channels = channelsOf(id);
    ASSERT_EQ(channels.size(), 200u);
    // The import started the guide's download; a page asked meanwhile shows no programme (one
    // download per guide at a time), so wait for the endpoint to have it.
    const std::string news = "/iptv/epg.json?ch=" + channels[5]["id"].get<std::string>();
    bool loaded = false;
    // Up to 600 tries with 50 ms between them, so a guide that never arrives fails the test after
    // about 30 seconds.
    for (int i = 0; i < 600 && !loaded; ++i) {
        loaded = json::parse(server().get(news).body, nullptr, false)["now"].is_object();
        if (!loaded) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ASSERT_TRUE(loaded);
    const std::string zap = R"re(<a class="channel" data-id="([^"]+)" href="/iptv/ch/)re";
    struct Case {
        int pos, first;
    };
    // The window holds 80 channels and starts 40 before the current one, kept within the list: 5 -
    // 40 is raised to 0, 100 - 40 is 60, and 190 - 40 = 150 is lowered to 200 - 80 = 120.
    for (Case c : {Case{5, 0}, Case{100, 60}, Case{190, 120}}) {
        HttpReply r = server().get("/iptv/ch/" + channels[c.pos]["id"].get<std::string>());
        ASSERT_EQ(r.status, 200);
        auto ids = all(r.body, zap);
        ASSERT_EQ(ids.size(), 80u) << c.pos;
        EXPECT_EQ(ids.front(), channels[c.first]["id"]) << c.pos;
        EXPECT_EQ(ids.back(), channels[c.first + 79]["id"]) << c.pos;
    }
    HttpReply watch = server().get("/iptv/ch/" + channels[5]["id"].get<std::string>());
    std::smatch src;
    ASSERT_TRUE(std::regex_search(
        watch.body, src, std::regex(R"re(<div id="player" data-kind="ts" data-src="([^"]*)")re")));
    // Slashes may stay as they are inside a query value.
    std::string escaped = queryEscape("http://127.0.0.1:9/ch5.ts?a=1&b=2");
    for (size_t at; (at = escaped.find("%2F")) != std::string::npos;) {
        escaped.replace(at, 3, "/");
    }
    EXPECT_EQ(unescapeHTML(src[1]), "/iptv/stream?u=" + escaped);
    EXPECT_NE(
        watch.body.find(
            R"re(<div class="epg-now" data-title="Morning &amp; More" data-next="Weather Hour")re"),
        std::string::npos);
    EXPECT_NE(watch.body.find(R"(<div class="epg-next" data-title="Weather Hour">)"),
              std::string::npos);
    EXPECT_EQ(htmlErrors(watch.body, server().dir()), "");

    HttpReply guide = server().get("/iptv/guide/" + id);
    ASSERT_EQ(guide.status, 200);
    // The page has rows for only 80 of the 200 channels, while the endpoint asked below returns
    // them all.
    EXPECT_EQ(all(guide.body, R"re(<tr class="guide-row" data-id="([^"]+)">)re").size(), 80u);
    // The two bytes are a middle dot in UTF-8.
    EXPECT_NE(guide.body.find("<title>Big \xC2\xB7 Guide"), std::string::npos);
    EXPECT_NE(guide.body.find(R"re(<span class="epg-now" data-title="Morning &amp; More")re"),
              std::string::npos);
    EXPECT_EQ(htmlErrors(guide.body, server().dir()), "");
    // The grid on the guide page draws every channel from one answer of the endpoint.
    EXPECT_NE(guide.body.find("data-guide-grid=\"" + id + "\""), std::string::npos);
    HttpReply grid = server().get("/iptv/epg.json?list=" + id);
    ASSERT_EQ(grid.status, 200);
    EXPECT_EQ(grid.headers.get("Content-Type"), "application/json");
    // The title decoded below does contain '&', so the answer has to carry it as a JSON escape.
    EXPECT_EQ(grid.body.find('&'), std::string::npos);
    json doc = json::parse(grid.body, nullptr, false);
    ASSERT_EQ(doc["channels"].size(), 200u);
    EXPECT_EQ(doc["channels"][5]["id"], channels[5]["id"]);
    ASSERT_EQ(doc["channels"][5]["progs"].size(), 2u);
    EXPECT_EQ(doc["channels"][5]["progs"][0]["title"], "Morning & More");
    EXPECT_EQ(doc["channels"][5]["progs"][1]["title"], "Weather Hour");
    // A channel without a guide id still has its entry, with an empty list, so positions match
    // those of the playlist.
    EXPECT_TRUE(doc["channels"][6]["progs"].empty());
    EXPECT_EQ(server().get("/iptv/epg.json?list=nope").status, 404);
    // The list page never waits for a guide, and now has it cached.
    HttpReply list = server().get("/iptv/" + id + "?q=Ch+5");
    EXPECT_NE(list.body.find(
                  R"re(<span class="epg-now" data-title="Morning &amp; More" data-progress=")re"),
              std::string::npos);
}

TEST_F(IPTVPages, BackupSourcesShareTvgIDOrName) {
    // The first and third channels share a tvg id apart from case, so each could wrongly be
    // offered as the other's backup. The second has no id and can be matched by name only.
    origin_->set("/a.m3u",
                 "#EXTM3U\n"
                 "#EXTINF:-1 tvg-id=\"Same.One\",First\nhttp://127.0.0.1:9/a1.ts\n"
                 "#EXTINF:-1,Caf\xC3\xA9 T\xC3\xA9l\xC3\xA9\nhttp://127.0.0.1:9/a2.m3u8\n"
                 "#EXTINF:-1 tvg-id=\"same.one\",Sibling in the same list\n"
                 "http://127.0.0.1:9/a3.ts\n");
    // One rival for each rule: an id in other case; a name differing in case, spacing and a
    // quality tag; the same name under an unrelated id; and the right id on an address that isn't
    // a plain stream.
    origin_->set(
        "/b.m3u",
        "#EXTM3U\n"
        "#EXTINF:-1 tvg-id=\"same.ONE\",Other name\nhttp://127.0.0.1:9/b1.ts\n"
        "#EXTINF:-1,CAF\xC3\x89  T\xC3\x89L\xC3\x89 (720p)\nhttp://127.0.0.1:9/b2.mp4\n"
        "#EXTINF:-1 tvg-id=\"x\",Caf\xC3\xA9 T\xC3\xA9l\xC3\xA9\nhttp://127.0.0.1:9/b3.ts\n"
        "#EXTINF:-1 tvg-id=\"same.one\",Tube\nhttps://youtu.be/aqz-KE-bpKQ\n");
    const std::string a = import({{"rights_agree", "1"}, {"url", origin_->url("/a.m3u")}});
    const std::string b = import({{"rights_agree", "1"}, {"url", origin_->url("/b.m3u")}});
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    auto ca = channelsOf(a);
    auto cb = channelsOf(b);
    // Ids in the order of the answer. Along the way it checks that each source leads through the
    // proxy and not straight to the upstream.
    auto alts = [&](const json& c) {
        HttpReply r = server().get("/iptv/alt?ch=" + c["id"].get<std::string>());
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
        std::vector<std::string> ids;
        json doc = json::parse(r.body, nullptr, false);
        for (const auto& alt : doc["alternatives"]) {
            ids.push_back(alt["id"]);
            EXPECT_TRUE(alt["src"].get<std::string>().starts_with("/iptv/stream?u=http%3A%2F%2F"));
        }
        return ids;
    };
    // Same tvg id in another playlist (ignoring case), not the sibling in the same one, not a
    // source the proxy cannot play.
    EXPECT_EQ(alts(ca[0]), (std::vector<std::string>{cb[0]["id"]}));
    HttpReply one = server().get("/iptv/alt?ch=" + ca[0]["id"].get<std::string>());
    json doc = json::parse(one.body, nullptr, false);
    EXPECT_EQ(doc["channel"], ca[0]["id"]);
    EXPECT_EQ(doc["alternatives"][0]["playlist_id"], b);
    EXPECT_EQ(doc["alternatives"][0]["src"],
              "/iptv/stream?u=" + queryEscape("http://127.0.0.1:9/b1.ts"));
    // No tvg id: the same normalised name.
    EXPECT_EQ(alts(ca[1]), (std::vector<std::string>{cb[1]["id"], cb[2]["id"]}));
    // Seen from the other list, both holders of the id are offered, since neither is in the asking
    // channel's playlist.
    EXPECT_EQ(alts(cb[0]), (std::vector<std::string>{ca[0]["id"], ca[2]["id"]}));
    EXPECT_EQ(server().get("/iptv/alt?ch=nope").status, 404);
    EXPECT_EQ(server().get("/iptv/alt").status, 404);
}

// The start page, a playlist's channels and a channel's page each link the programme guide.
TEST_F(IPTVPages, PagesLinkTheProgrammeGuide) {
    origin_->set("/linked.m3u", "#EXTM3U\n#EXTINF:-1,Linked\nhttp://127.0.0.1:9/l.ts\n");
    const std::string id = import({{"rights_agree", "1"}, {"url", origin_->url("/linked.m3u")}});
    ASSERT_FALSE(id.empty());
    // Includes the playlist's id, so links of playlists left by other tests on the start page
    // don't satisfy the check.
    const std::string link = "data-guide-link href=\"/iptv/guide/" + id + "\">Programme guide</a>";
    const std::string channel = channelsOf(id)[0]["id"];
    // The first element is spelled as std::string because all elements of the braced list must
    // have one type.
    for (const std::string& target : {std::string("/iptv"), "/iptv/" + id, "/iptv/ch/" + channel}) {
        HttpReply r = server().get(target);
        ASSERT_EQ(r.status, 200) << target;
        EXPECT_NE(r.body.find(link), std::string::npos) << target;
    }
}

// Runs a server of its own, as the setting applies to the whole process. The redirects are the
// telling part: a 404 would also come from a route that isn't there.
TEST(IPTVTVOnly, PagesAreInTheTVTable) {
    ServerSetup s;
    s.env["TV_ONLY"] = "1";
    TestServer server(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    EXPECT_EQ(server.get("/iptv").status, 200);
    EXPECT_EQ(server.get("/iptv/").headers.get("Location"), "/iptv");
    EXPECT_EQ(server.get("/iptv/import").headers.get("Location"), "/login");
    EXPECT_EQ(server.get("/iptv/nope").status, 404);
    EXPECT_EQ(server.get("/iptv/alt?ch=nope").status, 404);
}

// The store is filled before the start, so the page has a playlist to show without an import. The
// channel belongs to it through playlist_id.
TEST(IPTVCinema, StartPageIsTheTVMenu) {
    ServerSetup s;
    s.env = {{"CINEMA", "1"}, {"ADMIN_PASS", "pw"}};
    s.files = {{"data/store.json",
                R"({"iptv_playlists": [{"id": "abcdef0123", "name": "Home", "source": "file:h.m3u",
                    "kind": "live", "count": 1, "owner": "mia", "created": 5}],
                    "iptv_channels": [{"id": "c1", "playlist_id": "abcdef0123", "name": "One",
                    "group": "All", "logo": "", "url": "http://127.0.0.1:9/1.ts", "kind": "ts"}]})"}};
    TestServer server(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    HttpReply r = server.get("/iptv");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(R"(data-active="iptvmenu")"), std::string::npos);
    EXPECT_NE(r.body.find(R"(<main id="main" class="iptv iptv-tv">)"), std::string::npos);
    // A playlist's tile comes with its programme guide.
    EXPECT_NE(r.body.find(R"(data-guide-link href="/iptv/guide/abcdef0123">Programme guide)"),
              std::string::npos);
    EXPECT_EQ(htmlErrors(r.body, server.dir()), "");
}

}  // namespace
