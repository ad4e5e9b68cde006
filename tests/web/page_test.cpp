/*
 * Checks how the fields that pages share are worked out: the request's origin, the search engine
 * defaults, the structured data, the guide edition and the common values filled by base(). The
 * parts build on each other, as the origin leads the canonical and image addresses and base()
 * delivers the defaults together with the visitor and theme. Most tests are tables of inputs and
 * wanted results. Those that depend on the mode set CINEMA through an EnvGuard for each case, so
 * the guard has to exist before the call.
 */
#include "web/page.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "support/recording_writer.h"
#include "web_fixture.h"

namespace {

// Sets the host both as a field and as a header, so code reading either one sees the same value.
// Extra headers are set last.
Request requestTo(std::string_view target, std::string host,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r = makeRequest("GET", target);
    r.host = host;
    r.headers.set("Host", host);
    for (const auto& [k, v] : headers) {
        r.headers.set(k, v);
    }
    return r;
}

TEST(RequestOrigin, FollowsProxyHeadersAndTheLocalHostRule) {
    struct Case {
        std::string host;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string want;
    } cases[] = {
        {"localhost:8080", {}, "http://localhost:8080"},
        {"localhost", {}, "http://localhost"},
        {"127.0.0.1:8096", {}, "http://127.0.0.1:8096"},
        {"192.168.1.20:8080", {}, "https://192.168.1.20:8080"},
        {"tv.example", {}, "https://tv.example"},
        {"localhost:8080", {{"X-Forwarded-Proto", "http, https"}}, "http://localhost:8080"},
        {"10.0.0.2", {{"X-Forwarded-Proto", " http "}}, "http://10.0.0.2"},
        {"localhost:8080", {{"X-Forwarded-Proto", "https"}}, "https://localhost:8080"},
        {"internal:8080", {{"X-Forwarded-Host", "a.example, b.example"}}, "https://a.example"},
        {"localhost:8080", {{"X-Forwarded-Host", " tv.example "}}, "http://tv.example"},
        {"internal", {{"X-Forwarded-Host", "tv.example//"}}, "https://tv.example"},
        {"internal", {{"X-Forwarded-Proto", ""}, {"X-Forwarded-Host", ""}}, "https://internal"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(requestOrigin(requestTo("/", c.host, c.headers)), c.want) << c.host;
    }
}

TEST(ApplyDefaultSEO, CanonicalIsTheOriginAndPathWithoutQuery) {
    // A target that starts with the query has no path, and "/" takes its place.
    struct Case {
        std::string target, want;
    } cases[] = {
        {"/watch/abc?t=5&theme=rose", "http://localhost:8080/watch/abc"},
        {"/", "http://localhost:8080/"},
        {"?q=x", "http://localhost:8080/"},
        {"/guide", "http://localhost:8080/guide"},
    };
    for (const auto& c : cases) {
        page p;
        applyDefaultSEO(p, requestTo(c.target, "localhost:8080"));
        EXPECT_EQ(p.Canonical, c.want) << c.target;
        EXPECT_EQ(p.OGImage, "http://localhost:8080/static/img/logo-full.png");
    }
}

TEST(ApplyDefaultSEO, RobotsDependOnTheActiveTab) {
    // The tab name is compared exactly, so "Admin" is indexed although "admin" is not. A value
    // already set wins in both directions, as the last two rows show.
    struct Case {
        std::string active, preset, want;
    } cases[] = {
        {"my", "", "noindex,nofollow"},
        {"admin", "", "noindex,nofollow"},
        {"login", "", "noindex,nofollow"},
        {"storage", "", "noindex,nofollow"},
        {"home", "", "index,follow"},
        {"guide", "", "index,follow"},
        {"", "", "index,follow"},
        {"Admin", "", "index,follow"},
        {"home", "noindex,nofollow", "noindex,nofollow"},
        {"admin", "index,follow", "index,follow"},
    };
    for (const auto& c : cases) {
        page p;
        p.Active = c.active;
        // Has to be set before the call, which fills Robots only when it is empty.
        p.Robots = c.preset;
        applyDefaultSEO(p, requestTo("/", "tv.example"));
        EXPECT_EQ(p.Robots, c.want) << c.active;
    }
}

TEST(ApplyDefaultSEO, DescriptionFollowsTheModeAndASecondCallKeepsWhatIsSet) {
    for (auto [cinema, start] : {std::pair{"1", "Tarvix Cinema is a TV player"},
                                 std::pair{"0", "Tarvix.TV is a self-hosted video player."}}) {
        EnvGuard env({{"CINEMA", cinema}});
        page p;
        // Blanks alone count as no description, so the default for the mode replaces them.
        p.Desc = "  \t";
        applyDefaultSEO(p, requestTo("/", "tv.example"));
        EXPECT_TRUE(p.Desc.starts_with(start)) << p.Desc;
        // Kept to compare with the text after the second call, when Desc holds other words.
        std::string jsonld = p.JSONLD.text;

        p.Desc = "Own words.";
        p.Canonical = "https://elsewhere.example/x";
        // The path differs from the first call, so a canonical address worked out again would show
        // up as a change.
        applyDefaultSEO(p, requestTo("/other", "tv.example"));
        EXPECT_EQ(p.Desc, "Own words.");
        EXPECT_EQ(p.Canonical, "https://elsewhere.example/x");
        EXPECT_EQ(p.JSONLD.text, jsonld) << "structured data keeps the default description";
    }
}

TEST(SiteJSONLD, ThreeObjectsWithSortedKeysAndScriptSafeText) {
    page p;
    p.Desc = "Films </script> & more";
    std::string got = siteJSONLD("https://tv.example", p);
    // The text is compared exactly, so key order counts. Keys are sorted by byte value and "@"
    // comes before the letters, which puts @context and @type first in each object.
    EXPECT_EQ(got,
              R"([{"@context":"https://schema.org","@type":"Organization",)"
              R"("description":"Self-hosted video player and Cinema TV app. You keep the files.",)"
              R"("logo":"https://tv.example/static/img/logo-full.png","name":"Tarvix.TV"},)"
              R"({"@context":"https://schema.org","@type":"WebSite","name":"Tarvix.TV",)"
              R"("potentialAction":{"@type":"SearchAction",)"
              R"("query-input":"required name=search_term_string",)"
              R"("target":"https://tv.example/?q={search_term_string}"},)"
              R"("publisher":{"@type":"Organization","name":"Tarvix.TV"},)"
              R"("url":"https://tv.example/"},)"
              R"({"@context":"https://schema.org","@type":"SoftwareApplication",)"
              R"("applicationCategory":"MultimediaApplication",)"
              R"("description":"Films \u003c/script\u003e \u0026 more",)"
              R"("image":"https://tv.example/static/img/logo-full.png","name":"Tarvix Cinema",)"
              R"("operatingSystem":"Windows, macOS, Linux, Smart TV, Web",)"
              R"("url":"https://tv.example/"}])");

    // A hostile Host header cannot break out of the script element either.
    std::string hostile = siteJSONLD("https://<x>&y", p);
    // None of the three characters may remain anywhere in the text, neither from the host nor from
    // the description.
    EXPECT_EQ(hostile.find_first_of("<>&"), std::string::npos);
    auto parsed = nlohmann::json::parse(hostile);
    ASSERT_EQ(parsed.size(), 3u);
    // After parsing, the host is back as it was given: the escapes change how the text is written,
    // not its value.
    EXPECT_EQ(parsed[0]["logo"], "https://<x>&y/static/img/logo-full.png");
}

TEST(GuideEdition, QueryValueOrTheModeDefault) {
    // The value is decoded, trimmed and lower-cased before it is matched, so "%20guest%20" gives
    // guest. A known value beats the mode: APP gives app even with CINEMA at 1. A missing or
    // unknown one takes the mode's default, tv for 1 and app for 0.
    struct Case {
        const char* cinema;
        std::string target, want;
    } cases[] = {
        {"0", "/guide?for=TV", "tv"},    {"0", "/guide?for=%20guest%20", "guest"},
        {"0", "/guide?for=app", "app"},  {"0", "/guide?for=kiosk", "app"},
        {"1", "/guide?for=kiosk", "tv"}, {"1", "/guide", "tv"},
        {"0", "/guide", "app"},          {"1", "/guide?for=APP", "app"},
    };
    for (const auto& c : cases) {
        EnvGuard env({{"CINEMA", c.cinema}});
        EXPECT_EQ(guideEdition(makeRequest("GET", c.target)), c.want) << c.target;
    }
}

TEST(Base, FillsTheCommonFieldsForAnAnonymousVisitor) {
    EnvGuard env({});
    TempDir dir;
    // The settings below name ".env" by a relative path, so the working directory has to be the
    // temporary one before they are created.
    CwdGuard cwd(dir.path());
    dir.write(".env", "APP_VERSION=9.9.9-test\n");
    App app;
    app.liveSettings =
        std::make_shared<LiveSettings>(EnvVars{}, ".env", std::vector<std::string>{});
    app.storeLabel = "Local disk";
    // The query asks for a theme and the tab is "my", so this one call also shows the theme
    // choice, the noindex rule and a canonical address without the query.
    page p = base(app, requestTo("/my?theme=rose", "localhost:8080"), Visitor{}, "My videos", "my");
    EXPECT_EQ(p.Title, "My videos");
    EXPECT_EQ(p.Active, "my");
    EXPECT_FALSE(p.User);
    EXPECT_FALSE(p.IsAdmin);
    EXPECT_FALSE(p.IsSuper);
    EXPECT_EQ(p.Categories,
              (std::vector<std::string>{"Animation", "Trailers", "Documentary", "Shorts", "Music",
                                        "Science", "Open Source"}));
    EXPECT_EQ(p.StoreLabel, "Local disk");
    EXPECT_EQ(p.Theme, "rose");
    // The theme in the query leaves the site's own theme alone.
    EXPECT_EQ(p.SiteTheme, "void");
    EXPECT_EQ(p.Version, "9.9.9-test");
    EXPECT_FALSE(p.Cinema);
    EXPECT_EQ(p.Robots, "noindex,nofollow");
    EXPECT_EQ(p.Canonical, "http://localhost:8080/my");
    EXPECT_FALSE(p.JSONLD.empty());

    // The file is rewritten and reloadSoon() called on the same App, so the next base() has to
    // report the new version without new settings being built.
    dir.write(".env", "APP_VERSION=10.0.0\n");
    app.liveSettings->reloadSoon();
    Visitor super{User{"owner", "", "Owner", "super"}, true, true};
    page q = base(app, requestTo("/", "localhost"), super, "Home", "home");
    EXPECT_EQ(q.Version, "10.0.0") << "a new version shows without a restart";
    // Stops here if the account is missing, because the next line dereferences it.
    ASSERT_TRUE(q.User);
    EXPECT_EQ(q.User->Username, "owner");
    EXPECT_TRUE(q.IsAdmin);
    EXPECT_TRUE(q.IsSuper);
}

}  // namespace
