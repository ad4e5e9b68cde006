// The home, watch and TV pages over real HTTP against the real binary, on a library seeded into
// data/store.json: listing filters and orders, visibility, view counting, queues (library
// playlists and remote M3U lists from a local origin), the TV shelves and neighbours, and the
// markup contract with valid HTML on every page.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "support/loopback_origin.h"
#include "support/test_server.h"

namespace {

using nlohmann::json;

// The extra fields are merged last, so a caller can replace a default or add a key the defaults
// lack. {{"status", "private"}} adds a status, while {{"src", ...}} replaces the mp4 path built
// from the id. A record given no status is one the tests expect to be public.
json title(const std::string& id, const std::string& name, long long created, long long views,
           json extra = json::object()) {
    json v = {{"id", id},       {"title", name},     {"description", ""},
              {"channel", ""},  {"category", ""},    {"duration", "1:00"},
              {"views", views}, {"thumb", ""},       {"src", "/media/encoded/" + id + "/720.mp4"},
              {"shelf", ""},    {"created", created}};
    // update overwrites keys that already exist and inserts the others, so the merge has to come
    // after the defaults are set.
    v.update(extra);
    return v;
}

// mia and noa are members with plain-text passwords, as an older copy may have stored them.
std::string storeWith(const std::vector<json>& titles) {
    // A braced list becomes a JSON object only when each of its elements is a pair that starts
    // with a string. Every level here keeps that shape; a stray extra element would silently turn
    // an object into an array.
    json doc = {{"users",
                 {{"mia", {{"username", "mia"}, {"password", "pw-of-mia"}, {"role", ""}}},
                  {"noa", {{"username", "noa"}, {"password", "pw-of-noa"}, {"role", ""}}}}},
                {"videos", json::object()}};
    // Titles are keyed by their own id, so two titles with the same id would leave just the later
    // one in the store.
    for (const auto& t : titles) {
        doc["videos"][t["id"].get<std::string>()] = t;
    }
    return doc.dump();
}

// The created and views numbers give newest-first and trending different orders. The two hidden
// titles, pend and priv, have the highest values of both, so if either leaked into a listing it
// would appear at the top. Changing a number here can alter the expected orders in several tests.
std::vector<json> library() {
    return {
        title("owl", "Night Owl", 100, 40, {{"category", "Music"}, {"channel", "Forest Radio"}}),
        title("sea", "Deep Sea", 200, 90,
              {{"category", "Music Videos"}, {"description", "Whales sing at night."}}),
        title(
            "ant", "Ant Hill", 300, 10,
            {{"category", "music"}, {"description", "  "}, {"thumb", "/media/encoded/ant/p.jpg"}}),
        title("fox", "Fox Den", 400, 70, {{"shelf", "Series"}, {"category", "Nature"}}),
        title("bee", "Bee Line", 500, 20, {{"category", "Kids TV"}}),
        title("yt", "Tube Talk", 600, 5, {{"src", "https://www.youtube.com/watch?v=dQw4w9WgXcQ"}}),
        title("tw", "Stream Night", 50, 3, {{"src", "https://www.twitch.tv/somechannel/videos"}}),
        title("hls", "Live Cam", 40, 2, {{"src", "https://cams.example/Live/Index.M3U8"}}),
        title("ypl", "Tube List", 30, 1,
              {{"src", "https://www.youtube.com/playlist?list=PLabc123"}}),
        title("pend", "Pending Owl", 900, 999,
              {{"status", "Pending "}, {"owner", "Mia"}, {"description", "owl night"}}),
        title("priv", "Private Owl", 800, 998, {{"status", "private"}, {"owner", "noa"}}),
        title("tag", "Script </script><b>", 20, 0, {{"description", "x"}}),
    };
}

// Returns the first capture group of the first match, not the whole match, so the pattern needs a
// group. "<missing>" keeps an absent element apart from one that is present with an empty value,
// which gives "".
std::string match(const std::string& html, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(html, m, std::regex(pattern)) ? std::string(m[1]) : "<missing>";
}

// Collects the first group of each match in page order, with repeats kept; no match gives an empty
// vector.
std::vector<std::string> all(const std::string& html, const std::string& pattern) {
    std::vector<std::string> out;
    // The iterator keeps a pointer to the regex, so the regex must be a named object that outlives
    // the loop.
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

// Accepts links to both the ordinary and the TV watch page. The raw string needs its own delimiter
// because the pattern contains a closing parenthesis followed by a quote, which would end a plain
// raw string early.
std::vector<std::string> cardIDs(const std::string& html) {
    return all(html, R"re(<a class="card" data-id="([^"]*)" href="/(?:tv/)?watch/[^"]*">)re");
}

// The group stops at the first '<', so a heading with markup inside it would be reported as
// missing.
std::string h1(const std::string& html) { return match(html, R"(<h1[^>]*>([^<]*)</h1>)"); }

// Relies on the embedded JSON holding no bare '<': one inside a title would stop the group before
// the closing tag and give "<missing>". The pages have to escape that character for any queue
// check to succeed.
std::string queueOf(const std::string& html) {
    return match(html, R"re(<script id="queue" type="application/json">([^<]*)</script>)re");
}

// Reduces the queue to "id:role" strings, so one comparison covers content, order and role. An
// entry for owl as the main title reads "owl:feature".
std::vector<std::string> queueIDs(const std::string& html) {
    std::vector<std::string> ids;
    // The last argument turns parse exceptions off. The "<missing>" text from queueOf is not JSON,
    // so it yields a discarded value, which the array check turns into a readable mismatch.
    json q = json::parse(queueOf(html), nullptr, false);
    if (!q.is_array()) {
        return {"<bad queue>"};
    }
    for (const auto& item : q) {
        ids.push_back(item["id"].get<std::string>() + ":" + item["role"].get<std::string>());
    }
    return ids;
}

// Posts the login form as raw HTTP. The values are not percent-encoded, so names and passwords
// must avoid characters such as '&', '+' and '%'. An empty result means no cookie was set, and
// callers that need a session must check for it.
std::string signIn(int port, const std::string& user, const std::string& pass) {
    std::string body = "username=" + user + "&password=" + pass;
    HttpReply r = parseReply(
        rawExchange(port,
                    "POST /login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + body));
    // Uses the first cookie and drops its attributes: "a=b; Path=/" becomes "Cookie: a=b". Without
    // a ';' find gives npos and the whole value is kept.
    for (const auto& c : r.headers.values("Set-Cookie")) {
        return "Cookie: " + c.substr(0, c.find(';'));
    }
    return "";
}

// One server and one store serve all tests of this suite, so view counts carry over from test to
// test. The exact counts and the trending order hold when the tests run in the order written; a
// new test that loads a watch page can shift what a later one expects.
class Library : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The store is handed over in the setup, ahead
    // of start, so the server comes up with the library already there.
    static void SetUpTestSuite() {
        ServerSetup setup;
        setup.files = {{"data/store.json", storeWith(library())}};
        server_ = new TestServer(setup);
        ASSERT_TRUE(server_->start()) << server_->stderrText();
    }
    static void TearDownTestSuite() {
        // Deleting the server and clearing the pointer lets a repeated run of the suite build a
        // new one with the seeded view counts.
        delete server_;
        server_ = nullptr;
    }
    static HttpReply get(const std::string& target, const std::vector<std::string>& h = {}) {
        return server_->get(target, h);
    }
    static TestServer* server_;
};
TestServer* Library::server_ = nullptr;

// The table also fixes which heading wins when parameters are combined: trending comes before a
// category or a search, and a category comes before a search. So "/?cat=music&q=ant" is headed
// "music", although the search still narrows the cards to ant.
TEST_F(Library, HomeFiltersOrdersAndHeadings) {
    // Newest first; pending and private titles are never listed, whatever their letter case.
    const std::vector<std::string> kNewest = {"yt",  "bee", "fox", "ant", "sea",
                                              "owl", "tw",  "hls", "ypl", "tag"};
    // The ids are compared as a whole ordered list, so a wrong order, an extra card and a missing
    // card each fail the case.
    struct Case {
        std::string target;
        std::string heading;
        std::string active;
        std::vector<std::string> ids;
    } cases[] = {
        {"/", "Videos", "home", kNewest},
        // Search: title, channel and description, any case; pending and private left out.
        {"/?q=OWL", "Results for \u201cOWL\u201d", "home", {"owl"}},
        {"/?q=forest", "Results for \u201cforest\u201d", "home", {"owl"}},
        {"/?q=whales%20sing", "Results for \u201cwhales sing\u201d", "home", {"sea"}},
        {"/?q=radio%20whales", "Results for \u201cradio whales\u201d", "home", {}},
        // The joined text is "title channel description": a search may span two fields.
        {"/?q=owl%20forest", "Results for \u201cowl forest\u201d", "home", {"owl"}},
        // Whole category, any case: "Music Videos" is not "music".
        {"/?cat=music", "music", "home", {"ant", "owl"}},
        {"/?cat=music&q=ant", "music", "home", {"ant"}},
        {"/?sort=trending",
         "Trending",
         "trending",
         {"sea", "fox", "owl", "bee", "ant", "yt", "tw", "hls", "ypl", "tag"}},
        {"/?sort=trending&q=o", "Trending", "trending", {"fox", "owl"}},
        {"/?sort=recent", "Recently uploaded", "recent", kNewest},
        // Only the exact word "recent" changes the heading; every order but "trending" is newest.
        {"/?sort=Recent&cat=Nature", "Nature", "home", {"fox"}},
        {"/?sort=Trending", "Videos", "home", kNewest},
    };
    // The search for "o" also shows that categories are not searched: sea has an "o" just in its
    // category "Music Videos", and it is absent from the expected fox and owl. "radio whales"
    // finds nothing because the words sit in two different titles and the query is matched as one
    // phrase.
    for (const auto& c : cases) {
        HttpReply r = get(c.target);
        ASSERT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(h1(r.body), c.heading) << c.target;
        // The backslash before the last quote keeps a parenthesis and a quote from meeting, which
        // would end the raw string. To the regex an escaped quote is still just a quote.
        EXPECT_EQ(match(r.body, R"(<body[^>]* data-active="([^"]*)\")"), c.active) << c.target;
        EXPECT_EQ(cardIDs(r.body), c.ids) << c.target;
    }
    // The value is read from the page source without decoding entities, so this expects the
    // escaped form of the query itself.
    EXPECT_EQ(match(get("/?q=%3Cb%3E").body, R"(<input id="q"[^>]* value="([^"]*)\")"),
              "&lt;b&gt;");
}

// The body is compared to the last byte, newline included. "/watch/" without an id is an ordinary
// 404, while the TV form of the same path leads back to the shelves.
TEST_F(Library, UnknownPathsAreNotFound) {
    for (const char* target :
         {"/nope", "/my/anything", "/index.html", "/watch/nope", "/watch/", "/tv/watch/nope"}) {
        HttpReply r = get(target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "404 page not found\n") << target;
    }
    HttpReply bare = get("/tv/watch/");
    EXPECT_EQ(bare.status, 303);
    EXPECT_EQ(bare.headers.get("Location"), "/tv");
}

// pend is stored with status "Pending " and owner "Mia", yet it must count as pending and belong
// to the user mia. So the status has to be matched without regard to case or trailing blanks, and
// the owner without regard to case.
TEST_F(Library, HiddenTitlesAreForbiddenExceptToTheirOwner) {
    const std::string mia = signIn(server_->port(), "mia", "pw-of-mia");
    const std::string noa = signIn(server_->port(), "noa", "pw-of-noa");
    // An empty cookie would turn the signed-in cases into anonymous ones and give misleading
    // failures, so the test stops here if a login did not work.
    ASSERT_FALSE(mia.empty());
    ASSERT_FALSE(noa.empty());
    // Signing in alone is not enough: noa is refused pend and mia is refused priv, although each
    // can open their own title.
    struct Case {
        std::string target;
        std::string cookie;
        int status;
    } cases[] = {
        {"/watch/pend", "", 403},    {"/watch/pend", noa, 403},    {"/watch/pend", mia, 200},
        {"/tv/watch/pend", "", 403}, {"/tv/watch/pend", mia, 200}, {"/watch/priv", "", 403},
        {"/watch/priv", mia, 403},   {"/watch/priv", noa, 200},
    };
    for (const auto& c : cases) {
        std::vector<std::string> h;
        if (!c.cookie.empty()) {
            h.push_back(c.cookie);
        }
        HttpReply r = get(c.target, h);
        EXPECT_EQ(r.status, c.status) << c.target << " " << c.cookie;
        // Pending and private titles share one refusal text. The else branch is a starts-with test
        // for "/watch/", so "/tv/watch/pend" gets just the status check and the robots tag is read
        // on the ordinary page alone.
        if (c.status == 403) {
            EXPECT_EQ(r.body, "This upload is waiting for approval.\n") << c.target;
        } else if (c.target.rfind("/watch/", 0) == 0) {
            EXPECT_EQ(match(r.body, R"(<meta name="robots" content="([^"]*)\")"),
                      "noindex,nofollow")
                << c.target;
        }
    }
    // Seen by its owner, a hidden title has no neighbours on the TV player.
    HttpReply tv = get("/tv/watch/pend", {mia});
    EXPECT_EQ(tv.body.find(R"(rel="next")"), std::string::npos);
    // Hidden titles are never listed, not even to their owner.
    EXPECT_EQ(cardIDs(get("/?q=owl", {mia}).body), std::vector<std::string>{"owl"});
}

// bee is seeded with 20 views. Two ordinary loads show 21 and 22, so a page already includes its
// own load, and the TV load brings the count to 23. This needs bee to be unopened by any earlier
// test.
TEST_F(Library, EveryLoadCountsAView) {
    auto viewsOf = [](const std::string& html) {
        return match(html, R"(<span class="views" data-views="([0-9]+)\")");
    };
    EXPECT_EQ(viewsOf(get("/watch/bee").body), "21");
    EXPECT_EQ(viewsOf(get("/watch/bee").body), "22");
    get("/tv/watch/bee");
    // A listing shows the count without raising it. The query leaves bee as the only card, so the
    // first views element on the page is the one wanted.
    HttpReply home = get("/?q=bee%20line");
    EXPECT_EQ(viewsOf(home.body), "23");
    // A refused load counts nothing: the owner's next view is one more than the last.
    const std::string mia = signIn(server_->port(), "mia", "pw-of-mia");
    // The starting count is read from the page because an earlier test has already opened pend
    // several times. Comparing before and after makes the check independent of that number.
    const long long before = std::stoll(viewsOf(get("/watch/pend", {mia}).body));
    EXPECT_EQ(get("/watch/pend").status, 403);
    EXPECT_EQ(std::stoll(viewsOf(get("/watch/pend", {mia}).body)), before + 1);
}

// ant has a description of blanks only, so the page must fall back to a sentence made from the
// title. Its relative thumb becomes an absolute address built from the forwarded scheme and host,
// as does the canonical link.
TEST_F(Library, WatchPageFields) {
    HttpReply ant = get("/watch/ant", {"X-Forwarded-Proto: https", "X-Forwarded-Host: tv.example"});
    EXPECT_EQ(match(ant.body, R"(<meta name="description" content="([^"]*)\")"),
              "Ant Hill on Tarvix.TV");
    EXPECT_EQ(match(ant.body, R"(<meta property="og:image" content="([^"]*)\")"),
              "https://tv.example/media/encoded/ant/p.jpg");
    EXPECT_EQ(match(ant.body, R"(<link rel="canonical" href="([^"]*)\")"),
              "https://tv.example/watch/ant");
    EXPECT_EQ(match(ant.body, R"(<meta name="robots" content="([^"]*)\")"), "index,follow");
    EXPECT_EQ(match(get("/watch/sea").body, R"(<meta name="description" content="([^"]*)\")"),
              "Whales sing at night.");

    // On this page the YouTube playlist counts as "file" with no embed, because its kind and list
    // id travel in the queue entry instead. The hls source ends in ".M3U8", so the extension has
    // to be recognised in any case.
    struct Case {
        std::string id;
        std::string kind;
        std::string embed;
    } kinds[] = {
        {"owl", "file", ""},
        {"yt", "youtube", "dQw4w9WgXcQ"},
        {"tw", "twitch", "somechannel"},
        {"hls", "hls", ""},
        {"ypl", "file", ""},
    };
    for (const auto& c : kinds) {
        // The room arrives as " den " after decoding and must appear as "den", with the blanks
        // trimmed.
        std::string html = get("/watch/" + c.id + "?room=%20den%20").body;
        std::string player = R"(<div id="player" data-kind=")" + c.kind + R"(" data-embed=")" +
                             c.embed + R"(" data-room="den">)";
        EXPECT_NE(html.find(player), std::string::npos) << c.id;
    }
    json ypl = json::parse(queueOf(get("/watch/ypl").body));
    // Asserted rather than expected, since the next lines index the first entry.
    ASSERT_EQ(ypl.size(), 1u);
    EXPECT_EQ(ypl[0]["kind"], "youtube-pl");
    EXPECT_EQ(ypl[0]["embed"], "PLabc123");

    // Related: the five most viewed public titles other than this one.
    HttpReply sea = get("/watch/sea");
    // The leading <li> limits the match to cards in a list item, which separates the related
    // titles from other cards.
    std::vector<std::string> related =
        all(sea.body, R"re(<li><a class="card" data-id="([^"]*)" href="/watch/)re");
    // sea itself is left out, as are pend and priv despite their high counts. Earlier loads in
    // this test raise owl to 41, ant to 11, yt to 6 and tw to 4, which leaves the order as seeded
    // and yt just ahead of tw for the fifth place.
    EXPECT_EQ(related, (std::vector<std::string>{"fox", "owl", "bee", "ant", "yt"}));

    // A title that could end the queue's script element is escaped inside it.
    std::string tag = get("/watch/tag").body;
    // A raw string keeps the backslash sequences as text, so this looks for the six characters of
    // each escape in the page. A JSON parser turns them back into the original title.
    EXPECT_NE(queueOf(tag).find(R"(Script \u003c/script\u003e\u003cb\u003e)"), std::string::npos)
        << queueOf(tag);
}

// The watched title is always expected first, as the feature. A list that begins with it does not
// repeat it, but one that names it later does: "sea,owl" gives owl, sea, owl. Unknown, blank and
// hidden ids are dropped without disturbing the rest.
TEST_F(Library, QueueFromALibraryPlaylist) {
    struct Case {
        std::string target;
        std::vector<std::string> ids;
    } cases[] = {
        {"/watch/owl", {"owl:feature"}},
        {"/watch/owl?playlist=owl,sea", {"owl:feature", "sea:item"}},
        {"/watch/owl?playlist=nope,,sea,%20", {"owl:feature", "sea:item"}},
        {"/watch/owl?playlist=sea,owl", {"owl:feature", "sea:item", "owl:item"}},
        {"/watch/owl?playlist=pend,priv,bee", {"owl:feature", "bee:item"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(queueIDs(get(c.target).body), c.ids) << c.target;
    }
    // 45 copies of the same id give 41 entries: the feature and 40 items. Repeats are therefore
    // kept, and it is the cap on the list that shortens it.
    std::string many = "/watch/owl?playlist=";
    for (int i = 0; i < 45; ++i) {
        many += "sea,";
    }
    EXPECT_EQ(queueIDs(get(many).body).size(), 41u);
}

TEST_F(Library, TVShelvesAndNeighbours) {
    HttpReply tv = get("/tv");
    ASSERT_EQ(tv.status, 200);
    // Cuts the page from the shelf's marker to the next closing section tag, so cards of other
    // shelves are not picked up. If the marker is absent, substr throws and the test fails.
    auto shelf = [&](const std::string& name) {
        std::string::size_type at = tv.body.find(R"(data-shelf=")" + name + "\"");
        std::string::size_type end = tv.body.find("</section>", at);
        return cardIDs(tv.body.substr(at, end - at));
    };
    // "Series" shelf and a category with "tv" in it are shows; everything else movies.
    EXPECT_EQ(shelf("shows"), (std::vector<std::string>{"bee", "fox"}));
    EXPECT_EQ(shelf("movies"),
              (std::vector<std::string>{"yt", "ant", "sea", "owl", "tw", "hls", "ypl", "tag"}));

    // Neighbours form a ring over all public titles, newest first and across both shelves: fox is
    // a show, yet its next is the movie ant. The hidden titles are newer than yt but must not
    // appear between tag and yt.
    struct Case {
        std::string id;
        std::string prev;
        std::string next;
    } cases[] = {
        {"yt", "tag", "bee"},    // the newest: previous is the oldest
        {"tag", "ypl", "yt"},    // the oldest: next is the newest
        {"fox/", "bee", "ant"},  // a trailing slash is dropped
    };
    for (const auto& c : cases) {
        HttpReply r = get("/tv/watch/" + c.id + "?room=%20sofa%20");
        ASSERT_EQ(r.status, 200) << c.id;
        EXPECT_EQ(match(r.body, R"(<a rel="prev" href="/tv/watch/([^"]*)\")"), c.prev) << c.id;
        EXPECT_EQ(match(r.body, R"(<a rel="next" href="/tv/watch/([^"]*)\")"), c.next) << c.id;
        EXPECT_EQ(match(r.body, R"(<div id="player"[^>]* data-room="([^"]*)\")"), "sofa");
    }
    // Embeds carry their kind on the TV player; files play from the queue.
    EXPECT_NE(get("/tv/watch/ypl")
                  .body.find(R"(<div id="player" data-kind="youtube-pl" data-embed="PLabc123")"),
              std::string::npos);
    // An ordinary file has an empty kind here, whereas the ordinary watch page says "file" for the
    // same title.
    EXPECT_NE(get("/tv/watch/owl").body.find(R"(<div id="player" data-kind="" data-embed="")"),
              std::string::npos);
}

// Each page is fetched twice, signed out and as mia, since the signed-in markup can differ and has
// to be valid as well. "/?q=zzz" covers a listing with no results, and "/watch/tag" a title that
// itself contains markup.
TEST_F(Library, PagesFollowTheMarkupContractAndAreValidHTML) {
    const std::string mia = signIn(server_->port(), "mia", "pw-of-mia");
    for (const std::string target :
         {"/", "/?q=owl", "/?cat=music", "/?sort=trending", "/?q=zzz", "/bg", "/watch/owl",
          "/watch/yt", "/watch/tag", "/watch/owl?playlist=sea,bee", "/tv", "/tv/watch/fox",
          "/tv/watch/yt"}) {
        // The empty string stands for a signed-out visit; it also selects the expected data-user
        // value further down.
        for (const std::string& cookie : {std::string(), mia}) {
            std::vector<std::string> h;
            if (!cookie.empty()) {
                h.push_back(cookie);
            }
            HttpReply r = get(target, h);
            ASSERT_EQ(r.status, 200) << target;
            const std::string& html = r.body;
            EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
            EXPECT_TRUE(std::regex_search(
                html,
                std::regex(R"(<html lang="en" data-theme="[a-z]+" data-site-theme="[a-z]+">)")))
                << target;
            // The group needs at least one character, so an empty description is reported as
            // missing too. The canonical link is held to the same rule.
            EXPECT_NE(match(html, R"(<meta name="description" content="([^"]+)\")"), "<missing>");
            EXPECT_NE(match(html, R"(<link rel="canonical" href="([^"]+)\")"), "<missing>");
            EXPECT_NE(html.find(R"(<script type="application/ld+json">[)"), std::string::npos);
            EXPECT_NE(html.find(R"(<span class="version">)"), std::string::npos);
            EXPECT_NE(html.find(R"(<span class="store-label">)"), std::string::npos);
            EXPECT_EQ(match(html, R"(<body data-user="([^"]*)\")"), cookie.empty() ? "" : "mia");
            // Every card: a title inside, views marked up.
            size_t cards = cardIDs(html).size();
            // At least as many as the cards, not exactly as many, because a watch page also shows
            // the views of its own title.
            EXPECT_EQ(all(html, R"((<span class="views" data-views="[0-9]+">))").size() >= cards,
                      true)
                << target;
            // "watch/" matches both the ordinary and the TV watch paths. The comparisons below
            // work in both directions: the queue and the player must be present on those pages and
            // absent from all others.
            bool watchPage = target.find("watch/") != std::string::npos;
            EXPECT_EQ(
                html.find(R"(<script id="queue" type="application/json">)") != std::string::npos,
                watchPage)
                << target;
            EXPECT_EQ(
                std::regex_search(
                    html,
                    std::regex(
                        R"(<div id="player" data-kind="[a-z-]*" data-embed="[^"]*" data-room="[^"]*">)")),
                watchPage)
                << target;
            EXPECT_EQ(htmlErrors(html, server_->dir()), "") << target;
        }
    }
    HttpReply tv = get("/tv");
    EXPECT_NE(tv.body.find(R"(<section class="shelf" data-shelf="shows")"), std::string::npos);
    EXPECT_NE(tv.body.find(R"(<section class="shelf" data-shelf="movies")"), std::string::npos);
    // TV cards have to link to the TV player, so choosing one does not leave the TV pages.
    for (const auto& href : all(tv.body, R"(<a class="card" data-id="[^"]*" href="([^"]*)\")")) {
        EXPECT_EQ(href.rfind("/tv/watch/", 0), 0u) << href;
    }
}

// Remote M3U lists behind a title's source, served by a local origin that this server is allowed
// to reach (127.0.0.1 only: a redirect to 127.0.0.2 stays refused).
TEST(LibraryQueue, RemotePlaylists) {
    // The handler below captures this string by reference, so it must be declared before the
    // origin and outlive it.
    std::string sixty;
    for (int i = 0; i < 60; ++i) {
        sixty += "http://media.example/v" + std::to_string(i) + ".mp4\n";
    }
    // The origin is declared before the server and is therefore destroyed after it, so it is still
    // there for as long as the server may fetch from it.
    LoopbackOrigin origin([&](const std::string& target) {
        // The first entry has a name line and a relative path, the second has neither, which
        // covers both ways of naming an entry and both ways of resolving its address.
        if (target == "/list.m3u") {
            return LoopbackOrigin::answer(
                200, "#EXTM3U\n#EXTINF:-1,First Film\nclips/one.mp4\nhttps://v.example/two.mp4\n");
        }
        if (target == "/hop.m3u") {
            return LoopbackOrigin::answer(302, "", "Location: /list.m3u\r\n");
        }
        if (target == "/away.m3u") {
            return LoopbackOrigin::answer(302, "", "Location: http://127.0.0.2:1/list.m3u\r\n");
        }
        if (target == "/sixty.m3u") {
            return LoopbackOrigin::answer(200, sixty);
        }
        // The #EXT-X- tag marks this body as an HLS playlist, whose lines are media segments.
        // seg.ts must not turn into a queue entry.
        if (target == "/hls.m3u") {
            return LoopbackOrigin::answer(200, "#EXTM3U\n#EXT-X-VERSION:3\nseg.ts\n");
        }
        if (target == "/big.m3u") {
            // 600 KiB of comment lines, then an entry past the 512 KiB cut.
            std::string body(600 * 1024, '#');
            // Puts a newline at every hundredth byte, so the filler becomes many lines that each
            // start with '#' and are skipped as comments. The total of 614400 bytes is past the
            // 524288 byte cut before the late entry begins.
            for (size_t i = 100; i < body.size(); i += 100) {
                body[i] = '\n';
            }
            return LoopbackOrigin::answer(
                200, "https://v.example/early.mp4\n" + body + "\nhttps://v.example/late.mp4\n");
        }
        return LoopbackOrigin::answer(404, "no");
    });
    std::vector<json> titles;
    // "gone" has no branch in the handler, so its list is answered with the final 404.
    for (const char* name : {"list", "hop", "away", "sixty", "hls", "big", "gone"}) {
        titles.push_back(title(name, std::string("Remote ") + name, 1, 0,
                               {{"src", origin.url(std::string("/") + name + ".m3u")}}));
    }
    ServerSetup setup;
    // The origin listens on loopback; this setting is what permits the server to fetch from that
    // one address.
    setup.env = {{"TARVIX_ALLOW_PRIVATE_UPSTREAMS", "127.0.0.1"}};
    setup.files = {{"data/store.json", storeWith(titles)}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();

    auto queue = [&](const std::string& id) {
        return json::parse(queueOf(server.get("/watch/" + id).body), nullptr, false);
    };
    json list = queue("list");
    // The size is asserted because the next lines index both entries.
    ASSERT_EQ(list.size(), 2u) << list;
    EXPECT_EQ(list[0]["title"], "First Film");
    // A relative entry is resolved against the address of the list, not against the page that
    // shows it.
    EXPECT_EQ(list[0]["src"], origin.url("/clips/one.mp4"));
    EXPECT_EQ(list[0]["role"], "feature");
    EXPECT_EQ(list[1]["title"], "https://v.example/two.mp4");
    EXPECT_EQ(list[1]["role"], "item");
    // The whole JSON values are equal although the two titles differ, so entries from a remote
    // list carry neither the id nor the name of the title that points to it.
    EXPECT_EQ(queue("hop"), list);

    json sixtyQueue = queue("sixty");
    // The list offers 60 entries and the queue keeps 50.
    EXPECT_EQ(sixtyQueue.size(), 50u);
    json big = queue("big");
    ASSERT_EQ(big.size(), 1u) << big;
    EXPECT_EQ(big[0]["src"], "https://v.example/early.mp4");

    // Refused, an HLS body or a missing list: the title alone.
    for (const char* id : {"away", "hls", "gone"}) {
        json q = queue(id);
        ASSERT_EQ(q.size(), 1u) << id << q;
        EXPECT_EQ(q[0]["id"], id);
        EXPECT_EQ(q[0]["role"], "feature");
    }
    for (const auto& t : origin.targets()) {
        EXPECT_NE(t, "/nothing") << t;
    }
}

// An empty location means that no redirect header is expected. "/games" leads to "/", which in
// this mode redirects again to "/tv".
TEST(LibraryModes, TVOnlyTable) {
    ServerSetup setup;
    setup.env = {{"TV_ONLY", "1"}};
    setup.files = {{"data/store.json", storeWith(library())}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    struct Case {
        std::string target;
        int status;
        std::string location;
    } cases[] = {
        {"/", 303, "/tv"},
        {"/watch/owl", 303, "/tv"},
        {"/bg", 303, "/tv"},
        {"/?sort=trending", 303, "/tv"},
        {"/tv", 200, ""},
        {"/tv/", 200, ""},
        {"/tv/anything", 200, ""},
        {"/tv/watch/owl", 200, ""},
        {"/tv/watch/", 303, "/tv"},
        {"/games", 303, "/"},
        {"/games/krunker", 303, "/"},
    };
    for (const auto& c : cases) {
        HttpReply r = server.get(c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.headers.get("Location"), c.location) << c.target;
    }
}

// Runs the home page checks twice, with and without PLATES. In both runs a sort or a search still
// opens the ordinary listing, and "home=1" wins over "plates=1".
TEST(LibraryModes, CinemaHomesAndGames) {
    for (const bool platesEnv : {false, true}) {
        ServerSetup setup;
        setup.env = {{"CINEMA", "1"}, {"ADMIN_PASS", "e2e-admin-pass"}};
        if (platesEnv) {
            setup.env["PLATES"] = "1";
        }
        setup.files = {{"data/store.json", storeWith(library())}};
        TestServer server(setup);
        ASSERT_TRUE(server.start()) << server.stderrText();
        // Each call also checks the status and the HTML of the page, so the list of expectations
        // below validates every page it names.
        auto active = [&](const std::string& target) {
            HttpReply r = server.get(target);
            EXPECT_EQ(r.status, 200) << target;
            EXPECT_EQ(htmlErrors(r.body, server.dir()), "") << target;
            return match(r.body, R"(<body[^>]* data-active="([^"]*)\")");
        };
        EXPECT_EQ(active("/"), platesEnv ? "bgpick" : "tvhome");
        EXPECT_EQ(active("/?plates=1"), "bgpick");
        EXPECT_EQ(active("/?home=1&plates=1"), "tvhome");
        EXPECT_EQ(active("/?sort=recent"), "recent");
        EXPECT_EQ(active("/?q=owl"), "home");
        EXPECT_EQ(active("/bg"), "bgpick");
        // The remaining checks read the TV home from "/", which this setting replaces with the
        // plates page, so they run in the other pass only.
        if (platesEnv) {
            continue;
        }
        HttpReply home = server.get("/");
        EXPECT_EQ(h1(home.body), "Tarvix Cinema");
        EXPECT_EQ(match(home.body, R"(<title>([^<]*)</title>)"),
                  "Tarvix Cinema \u2014 TV player, IPTV &amp; watch together \u00b7 Tarvix Cinema");
        EXPECT_EQ(match(home.body, R"(<meta name="description" content="([^"]*)\")"),
                  "Play your videos, legal live TV, IPTV playlists, and games on any screen. "
                  "Watch together.");
        // Newest first; the sample titles a public host is seeded with are newer still.
        std::vector<std::string> ids = cardIDs(home.body);
        // Removes the sample titles so that the first card left is the newest one of this test's
        // own library, yt with created 600.
        std::erase_if(ids, [](const std::string& id) {
            return id.starts_with("yt-") || id == "sintel-trailer" || id == "elephants-dream" ||
                   id == "cycles-preview";
        });
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(ids.front(), "yt");
        EXPECT_EQ(h1(server.get("/bg").body), "Cinema plates");

        // Games: every category in order, one category in any case, the play page.
        HttpReply menu = server.get("/games");
        EXPECT_EQ(active("/games"), "gamesmenu");
        EXPECT_EQ(all(menu.body, R"(<section class="arcade-cat" data-cat="([^"]*)\")"),
                  (std::vector<std::string>{"Racing", "Action", "Shooter", "IO", "Adventure"}));
        // The 48 games are counted over all categories together.
        EXPECT_EQ(
            all(menu.body, R"re(<a class="game" data-id="([^"]*)" href="/games/[^"]*")re").size(),
            48u);
        // The category is trimmed and matched in any case, and the page shows it in its proper
        // spelling. An unknown category still opens the menu instead of failing.
        HttpReply shooter = server.get("/games?cat=%20shooter%20");
        EXPECT_EQ(all(shooter.body, R"(<section class="arcade-cat" data-cat="([^"]*)\")"),
                  std::vector<std::string>{"Shooter"});
        EXPECT_EQ(all(shooter.body, R"(<a class="game" data-id="([^"]*)\")").size(), 11u);
        EXPECT_EQ(active("/games?cat=nope"), "gamesmenu");
        HttpReply krunker = server.get("/games/krunker/");
        ASSERT_EQ(krunker.status, 200);
        EXPECT_EQ(h1(krunker.body), "Krunker");
        EXPECT_EQ(match(krunker.body,
                        R"(<iframe class="game-frame" id="game-frame" src="(https://[^"]+)\")")
                      .empty(),
                  false);
        EXPECT_EQ(htmlErrors(krunker.body, server.dir()), "");
        // Unlike categories, game ids are matched in exact case: "Krunker" goes back to the menu,
        // while "krunker" with a trailing slash opened the play page above.
        for (const char* target : {"/games/Krunker", "/games/"}) {
            HttpReply r = server.get(target);
            EXPECT_EQ(r.status, 303) << target;
            EXPECT_EQ(r.headers.get("Location"), "/games") << target;
        }
    }
}

}  // namespace
