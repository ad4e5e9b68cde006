// The router on its own: canonical paths, exact and subtree patterns, redirects, the guard, and
// the path helpers beside it.
#include "http/router.h"

#include <gtest/gtest.h>

#include "support/recording_writer.h"

namespace {

// The result starts with a slash, and a ".." at the root stays there. A trailing slash survives,
// as in /a/b/../ giving /a/, but a final ".." without one adds none, so /a/b/.. gives /a.
TEST(CleanPath, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"},
        {"/", "/"},
        {"a", "/a"},
        {"/a/b", "/a/b"},
        {"/a/b/", "/a/b/"},
        {"//a///b//", "/a/b/"},
        {"/a/./b", "/a/b"},
        {"/a/../b", "/b"},
        {"/../../etc/passwd", "/etc/passwd"},
        {"/a/b/..", "/a"},
        {"/a/b/../", "/a/"},
        {"/..", "/"},
        {"/./", "/"},
        {"/a/.../b", "/a/.../b"},  // only "." and ".." are special
    };
    for (const auto& [path, want] : cases) {
        EXPECT_EQ(cleanPath(path), want) << path;
    }
}

TEST(EscapePathForURL, KeepsSlashesAndSubDelimitersOnly) {
    EXPECT_EQ(escapePathForURL("/a-b_c.d~/!$&'()*+,;=:@"), "/a-b_c.d~/!$&'()*+,;=:@");
    EXPECT_EQ(escapePathForURL("/a b/ü?#%"), "/a%20b/%C3%BC%3F%23%25");
    // The length of 4 is given because the string would otherwise stop at the NUL. Raw CR and LF
    // must not survive, since they would end the header line that a redirect's path is written
    // into.
    EXPECT_EQ(escapePathForURL(std::string("/\r\n\0", 4)), "/%0D%0A%00");
}

// A router whose handlers answer with their own name.
class Routes : public ::testing::Test {
protected:
    void SetUp() override {
        // A trailing slash makes a subtree pattern, and its absence an exact one. /api is
        // registered in both forms and /static only as a subtree, so /static is redirected while
        // /api is answered. Each test gets a fresh router, so a guard set in one does not reach
        // the next.
        for (const char* pattern : {"/", "/static/", "/static/css/", "/watch", "/api/", "/api"}) {
            router_.handle(pattern, named(pattern));
        }
    }

    // The name is captured by value because the handler outlives this call. The answer shows both
    // the chosen pattern and the path the handler saw.
    static Handler named(std::string name) {
        return
            [name](const Request& r, ResponseWriter& w) { writeText(w, 200, name + " " + r.path); };
    }

    RecordingWriter serve(const std::string& method, const std::string& target) {
        RecordingWriter w;
        router_.serve(makeRequest(method, target), w);
        return w;
    }

    Router router_;
};

TEST_F(Routes, ExactBeatsSubtreeAndTheLongestSubtreeWins) {
    struct Case {
        const char* target;
        const char* answer;
    } cases[] = {
        {"/", "/ /"},
        {"/anything/else", "/ /anything/else"},
        {"/static/app.js", "/static/ /static/app.js"},
        {"/static/css/site.css", "/static/css/ /static/css/site.css"},
        {"/static/cssx", "/static/ /static/cssx"},
        {"/watch", "/watch /watch"},
        {"/watch/x", "/ /watch/x"},  // an exact pattern has no subtree
        {"/api", "/api /api"},       // exact wins over the subtree root's redirect
        {"/api/", "/api/ /api/"},
        {"/api/beacon", "/api/ /api/beacon"},
    };
    for (const auto& c : cases) {
        auto w = serve("GET", c.target);
        EXPECT_EQ(w.status(), 200) << c.target;
        EXPECT_EQ(w.body(), std::string(c.answer) + "\n") << c.target;
    }
    // Paths under one pattern give the same match, and paths under different patterns give
    // different ones, even where one subtree lies inside the other.
    EXPECT_EQ(router_.match("/static/css/a"), router_.match("/static/css/b"));
    EXPECT_NE(router_.match("/static/css/a"), router_.match("/static/a"));
}

// The path is decoded, cleaned and escaped again: /a%20b/../static/ü loses its first segment, and
// ü becomes %C3%BC. An added slash goes before the query, so /static?x=1 becomes /static/?x=1.
TEST_F(Routes, OtherFormsOfAPathAreRedirectedToItsCanonicalOne) {
    struct Case {
        const char* target;
        const char* location;
    } cases[] = {
        {"//static//app.js", "/static/app.js"},
        {"/static/../watch", "/watch"},
        {"/static/./app.js?v=2", "/static/app.js?v=2"},  // the query is kept
        {"/static/css", "/static/css/"},                 // a subtree root gets its slash
        {"/static?x=1", "/static/?x=1"},
        {"/a%20b/../static/ü", "/static/%C3%BC"},  // escaped for the Location header
    };
    for (const auto& c : cases) {
        auto w = serve("GET", c.target);
        EXPECT_EQ(w.status(), 301) << c.target;
        EXPECT_EQ(w.sentHeaders().get("Location"), c.location) << c.target;
    }
}

TEST_F(Routes, NoRouteIsNotFoundAndAnAsteriskIsABadRequest) {
    // An empty router is needed here, because the fixture's "/" pattern catches any path that
    // nothing else matches.
    Router empty;
    RecordingWriter w;
    empty.serve(makeRequest("GET", "/x"), w);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(empty.match("/x"), nullptr);
    EXPECT_EQ(empty.limitFor("/x").kind, BodyKind::None);

    Request star = makeRequest("OPTIONS", "/");
    star.path = "*";
    RecordingWriter bad;
    router_.serve(star, bad);
    EXPECT_EQ(bad.status(), 400);
    EXPECT_EQ(bad.sentHeaders().get("Connection"), "close");
}

TEST_F(Routes, TheGuardRunsBeforeEveryHandlerAndMayAnswerInstead) {
    std::vector<std::string> seen;
    // Returning true lets the handler run. Returning false means that the guard has written the
    // answer itself, as for /api/beacon, and the handler is skipped.
    router_.setGuard([&](const Request& r, ResponseWriter& w) {
        seen.push_back(r.path);
        if (r.path.starts_with("/api")) {
            writeText(w, 503, "not now");
            return false;
        }
        return true;
    });
    EXPECT_EQ(serve("GET", "/watch").body(), "/watch /watch\n");
    auto refused = serve("POST", "/api/beacon");
    EXPECT_EQ(refused.status(), 503);
    EXPECT_EQ(refused.body(), "not now\n");
    // Not for redirects and unknown paths: no route runs there.
    EXPECT_EQ(serve("GET", "/static/css").status(), 301);
    EXPECT_EQ(seen, (std::vector<std::string>{"/watch", "/api/beacon"}));
}

TEST(StripPrefix, PassesTheRestOnOrAnswersNotFound) {
    std::string got;
    Handler inner = [&](const Request& r, ResponseWriter& w) {
        // Both forms of the path lose the prefix. rawPath is empty when the plain path needs no
        // separate escaped form, so a/b.mp4 leaves nothing after the bar, while a%20b.mp4 appears
        // there as sent.
        got = r.path + "|" + r.rawPath;
        writeText(w, 200, "ok");
    };
    Handler h = stripPrefix("/media/", inner);
    struct Case {
        const char* target;
        int status;
        const char* seen;
    } cases[] = {
        {"/media/a/b.mp4", 200, "a/b.mp4|"},
        {"/media/a%20b.mp4", 200, "a b.mp4|a%20b.mp4"},
        {"/media", 404, ""},
        {"/other/a.mp4", 404, ""},
        // The decoded path carries the prefix but the path as sent does not.
        {"/%6Dedia/a.mp4", 404, ""},
    };
    for (const auto& c : cases) {
        // Cleared so that an empty string proves the inner handler was not called; a call leaves
        // at least the bar.
        got.clear();
        RecordingWriter w;
        h(makeRequest("GET", c.target), w);
        EXPECT_EQ(w.status(), c.status) << c.target;
        EXPECT_EQ(got, c.seen) << c.target;
    }
}

}  // namespace
