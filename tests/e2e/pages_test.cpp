// Pages over real HTTP: the markup contract, HTML validity, origins and
// canonical addresses, themes, robots.txt and the sitemap.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <regex>

#include "support/test_server.h"

namespace {

// These tests send requests through the static server_, so changes one test makes on the server
// can be seen by later ones. The member mia from setup() is the account used for the signed-in
// pages.
class Pages : public ServerSuite<Pages> {
public:
    static ServerSetup setup() {
        ServerSetup setup;
        // A member with a plain-text password, as an older copy may have stored it.
        setup.files = {{"data/store.json", R"({"users": {"mia": {"username": "mia",
            "password": "pw-of-mia", "name": "Mia", "role": ""}}})"}};
        return setup;
    }

protected:
    static HttpReply get(const std::string& target, const std::vector<std::string>& h = {}) {
        return server_->get(target, h);
    }
};

// Returns the first capture group of the first match, so a pattern needs at least one group.
// "<missing>" keeps an absent attribute apart from one that is present but empty.
std::string attr(const std::string& html, const std::string& pattern) {
    std::smatch m;
    if (std::regex_search(html, m, std::regex(pattern))) {
        return m[1];
    }
    return "<missing>";
}

TEST_F(Pages, FollowTheMarkupContractAndAreValidHTML) {
    for (const char* target : {"/guide", "/guide?for=tv", "/guide?for=guest"}) {
        HttpReply r = get(target);
        ASSERT_EQ(r.status, 200) << target;
        EXPECT_EQ(r.headers.get("Content-Type"), "text/html; charset=utf-8");
        const std::string& h = r.body;
        EXPECT_TRUE(std::regex_search(
            h, std::regex(R"(<html lang="en" data-theme="void" data-site-theme="void">)")))
            << target;
        // The backslash before the last quote keeps the raw string open: a bare parenthesis and
        // quote would end the literal there. To the regex it is still just a quote.
        EXPECT_NE(attr(h, R"(<meta name="description" content="([^"]+)\")"), "<missing>");
        EXPECT_NE(attr(h, R"(<link rel="canonical" href="([^"]+)\")"), "<missing>");
        EXPECT_NE(attr(h, R"(<meta name="robots" content="([^"]+)\")"), "<missing>");
        EXPECT_NE(h.find(R"(<script type="application/ld+json">)"), std::string::npos);
        // A signed-out page carries data-user with an empty value, whereas data-admin must not
        // appear at all.
        EXPECT_TRUE(std::regex_search(h, std::regex(R"(<body[^>]* data-user="")"))) << target;
        EXPECT_EQ(h.find("data-admin="), std::string::npos);
        // The exact version text is expected here, so this line has to change together with the
        // version the server shows.
        EXPECT_NE(h.find(R"(<span class="version">1.4.97</span>)"), std::string::npos);
        EXPECT_NE(h.find(R"(<span class="store-label">)"), std::string::npos);
        EXPECT_EQ(htmlErrors(h, server_->dir()), "") << target;
    }
    // The audience is matched without regard to case, so "TV" gives "tv"; an unknown one such as
    // "kiosk" falls back to "app".
    EXPECT_EQ(attr(get("/guide?for=TV").body, R"(<main[^>]* data-guide-for="([^"]*)\")"), "tv");
    EXPECT_EQ(attr(get("/guide?for=kiosk").body, R"(<main[^>]* data-guide-for="([^"]*)\")"), "app");
}

TEST_F(Pages, SignedInPagesNameTheMemberAndStayValid) {
    // The request is written by hand, so Content-Length must match the body: "username=mia" is 12
    // bytes, "&" is 1 and "password=pw-of-mia" is 18, which makes 31.
    HttpReply login = parseReply(
        rawExchange(server_->port(),
                    "POST /login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 31\r\n\r\n"
                    "username=mia&password=pw-of-mia"));
    ASSERT_EQ(login.status, 303) << login.body;
    std::string cookie;
    for (const auto& c : login.headers.values("Set-Cookie")) {
        // Keeps just the name=value part, without attributes such as Path. If several cookies are
        // set, the last one wins.
        cookie = c.substr(0, c.find(';'));
    }
    ASSERT_FALSE(cookie.empty());
    // Counts the pages really examined. Without the final check, a loop that skipped every target
    // would pass; at least two of the three must answer 200.
    int checked = 0;
    for (const char* target : {"/guide", "/login", "/storage"}) {
        HttpReply r = get(target, {"Cookie: " + cookie});
        if (r.status != 200) {
            continue;  // pages that send a member elsewhere are checked where they land
        }
        ++checked;
        EXPECT_TRUE(std::regex_search(r.body, std::regex(R"(<body[^>]* data-user="mia")")))
            << target;
        EXPECT_EQ(htmlErrors(r.body, server_->dir()), "") << target;
    }
    EXPECT_GE(checked, 2);
}

TEST_F(Pages, OriginAndCanonicalFollowTheRequest) {
    // The cases show how the origin is chosen: plain localhost gives http, another host without
    // forwarding headers gives https, and a forwarded header overrides both. From a
    // comma-separated list the first entry counts, so "http, https" yields http and "tv.example,
    // other.example" yields tv.example.
    struct Case {
        std::vector<std::string> headers;
        std::string canonical;
    } cases[] = {
        {{"Host: localhost:8080"}, "http://localhost:8080/guide"},
        {{"Host: 192.168.1.20:8080"}, "https://192.168.1.20:8080/guide"},
        {{"Host: localhost:8080", "X-Forwarded-Proto: http, https"}, "http://localhost:8080/guide"},
        {{"Host: localhost", "X-Forwarded-Host: tv.example, other.example",
          "X-Forwarded-Proto: https"},
         "https://tv.example/guide"},
    };
    for (const auto& c : cases) {
        // The harness's own Host header comes first; ours replaces it.
        std::string req = "GET /guide?x=1 HTTP/1.1\r\nConnection: close\r\n";
        for (const auto& h : c.headers) {
            req += h + "\r\n";
        }
        // The added line break is the blank line that ends the headers; without it the server
        // would keep waiting for more.
        HttpReply r = parseReply(rawExchange(server_->port(), req + "\r\n"));
        // The request asks for /guide?x=1 but the expected address has no query, so this also
        // checks that unknown parameters are dropped.
        EXPECT_EQ(attr(r.body, R"(<link rel="canonical" href="([^"]+)\")"), c.canonical);
    }
}

TEST_F(Pages, VersionFileChangeShowsWithoutRestart) {
    // The space and newline around the number must be trimmed, since the page is searched for the
    // bare 7.7.7 between its tags.
    server_->writeFile("VERSION", " 7.7.7\n");
    EXPECT_NE(get("/guide").body.find(R"(<span class="version">7.7.7</span>)"), std::string::npos);
    // Clears the test version again, because the server and its folder outlive this test.
    server_->writeFile("VERSION", "");
}

TEST_F(Pages, ThemePickerRedirectsBackAndSetsTheCookie) {
    // The two t parameters differ: in /theme it names the new theme, while t=5 belongs to the
    // referring page and must survive the redirect. The theme already in that address gives way to
    // sky.
    HttpReply back = get("/theme?t=sky", {"Referer: http://127.0.0.1/watch/abc?theme=void&t=5"});
    EXPECT_EQ(back.status, 303);
    std::string location = back.headers.get("Location");
    EXPECT_NE(location.find("/watch/abc?"), std::string::npos) << location;
    EXPECT_NE(location.find("theme=sky"), std::string::npos) << location;
    EXPECT_NE(location.find("t=5"), std::string::npos) << location;
    std::string cookie = back.headers.get("Set-Cookie");
    EXPECT_NE(cookie.find("theme=sky"), std::string::npos) << cookie;
    EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;

    // Over https the cookie is expected with SameSite=None, which browsers accept only together
    // with Secure. Over plain http it must be Lax and not Secure, or the browser would not keep
    // it.
    HttpReply secure = get("/theme?t=rose", {"X-Forwarded-Proto: https"});
    std::string secureCookie = secure.headers.get("Set-Cookie");
    EXPECT_NE(secureCookie.find("Secure"), std::string::npos) << secureCookie;
    EXPECT_NE(secureCookie.find("SameSite=None"), std::string::npos) << secureCookie;

    // The cookie alone must be enough to select the theme, with no theme in the address.
    HttpReply themed = get("/guide", {"Cookie: theme=aqua"});
    EXPECT_NE(themed.body.find(R"(data-theme="aqua")"), std::string::npos);
}

TEST_F(Pages, RobotsAndSitemap) {
    // The sitemap address must be built from the forwarded host and scheme, not from the local
    // address the request was sent to.
    HttpReply robots =
        get("/robots.txt", {"X-Forwarded-Host: tv.example", "X-Forwarded-Proto: https"});
    EXPECT_EQ(robots.status, 200);
    EXPECT_NE(robots.body.find("Sitemap: https://tv.example/sitemap.xml"), std::string::npos)
        << robots.body;
    HttpReply sitemap = get("/sitemap.xml");
    EXPECT_EQ(sitemap.status, 200);
    size_t entries = 0;
    // Moving on by one character after each hit is enough to find the next tag, as "<url>" cannot
    // overlap itself.
    for (size_t at = sitemap.body.find("<url>"); at != std::string::npos;
         at = sitemap.body.find("<url>", at + 1)) {
        ++entries;
    }
    // An exact count, so adding or removing a listed page means updating it. The store in setup()
    // holds a member but no videos.
    EXPECT_EQ(entries, 15u);
    // The space in the category name must be encoded as a plus sign.
    EXPECT_NE(sitemap.body.find("/?cat=Open+Source"), std::string::npos);
}

}  // namespace
