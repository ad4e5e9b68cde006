/*
 * Requests the guide page through handleGuide and checks the HTML that comes back: head tags,
 * structured data, links, account attributes and the advice in each edition. The fixture prepares
 * an App with settings, templates and a store label, and its get() plays one request into a
 * RecordingWriter whose status, headers and body the tests read. Two tests go around handleGuide:
 * one fills a page with base(), changes it and renders it directly, and the other asks render()
 * for a template that does not exist.
 */
#include "web/guide.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "support/recording_writer.h"
#include "web/page.h"
#include "web_fixture.h"

namespace {

// GoogleTest builds a new fixture for each test, so changes to app_ in one test do not reach the
// next.
class GuidePage : public ::testing::Test {
protected:
    GuidePage() : cwd_(dir_.path()) {
        app_.useSettings(readSettings({{"APP_VERSION", "7.1.2"}}));
        app_.tpl = siteTemplates();
        // The angle brackets are deliberate: the page has to show them as &lt; and &gt;, which
        // proves that the label is escaped.
        app_.storeLabel = "Disk <data/uploads>";
    }

    // Without a second argument the visitor is anonymous. The host is fixed because the canonical
    // and preview image addresses are built from it.
    RecordingWriter get(const std::string& target, const Visitor& who = {}) {
        Request r = makeRequest("GET", target);
        r.host = "localhost:8080";
        RecordingWriter w;
        handleGuide(app_, r, w, who);
        return w;
    }

    // Order matters here. Members are built from top to bottom and cwd_ takes its path from dir_,
    // so dir_ must be declared first; destruction runs the other way, ending cwd_ before dir_.
    EnvGuard env_;
    TempDir dir_;
    CwdGuard cwd_;
    App app_;
};

TEST_F(GuidePage, EachEditionFollowsTheMarkupContract) {
    // The edition is matched without regard to case, so "App" gives app. An unknown value such as
    // "kiosk" falls back to app under this fixture's settings.
    struct Case {
        std::string query, edition;
    } cases[] = {{"?for=tv&theme=rose", "tv"},
                 {"?for=App&theme=rose", "app"},
                 {"?for=guest&theme=rose", "guest"},
                 {"?for=kiosk&theme=rose", "app"}};
    for (const auto& c : cases) {
        RecordingWriter w = get("/guide" + c.query);
        const std::string& html = w.body();
        SCOPED_TRACE(c.query);
        EXPECT_EQ(w.status(), 200);
        EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/html; charset=utf-8");

        // The theme in the query changes only data-theme; data-site-theme keeps the site's own
        // value.
        EXPECT_NE(html.find("<html lang=\"en\" data-theme=\"rose\" data-site-theme=\"void\">"),
                  std::string::npos);
        EXPECT_TRUE(between(html, "<title>", "</title>").starts_with("Tarvix Cinema guide"));
        std::string desc = between(html, "<meta name=\"description\" content=\"", "\"");
        EXPECT_TRUE(desc.starts_with("How to set up Tarvix")) << desc;
        // The query is dropped, so all the editions share one canonical address.
        EXPECT_EQ(between(html, "<link rel=\"canonical\" href=\"", "\""),
                  "http://localhost:8080/guide");
        EXPECT_EQ(between(html, "<meta name=\"robots\" content=\"", "\""), "index,follow");
        EXPECT_EQ(between(html, "<meta property=\"og:image\" content=\"", "\""),
                  "http://localhost:8080/static/img/logo-full.png");

        // Parsing is a check in itself: text that is not valid JSON throws, and the test fails.
        auto ld = nlohmann::json::parse(
            between(html, "<script type=\"application/ld+json\">", "</script>"));
        ASSERT_EQ(ld.size(), 3u);
        // The page's own description, checked above, goes into the meta tag only.
        EXPECT_EQ(ld[2]["description"], defaultSEODesc()) << "structured data keeps the default";

        EXPECT_NE(html.find("<body data-user=\"\" data-active=\"guide\">"), std::string::npos);
        EXPECT_EQ(between(html, "<h1>", "</h1>"), "Tarvix Cinema guide");
        EXPECT_NE(
            html.find("<main id=\"main\" class=\"guide\" data-guide-for=\"" + c.edition + "\">"),
            std::string::npos);
        EXPECT_NE(html.find("href=\"/guide?for=" + c.edition + "\" aria-current=\"page\""),
                  std::string::npos);
        EXPECT_NE(html.find("href=\"/guide\" aria-current=\"page\">Guide</a>"), std::string::npos);
        EXPECT_NE(html.find("<span class=\"version\">7.1.2</span>"), std::string::npos);
        EXPECT_NE(html.find("<span class=\"store-label\">Disk &lt;data/uploads&gt;</span>"),
                  std::string::npos);
        EXPECT_NE(html.find("href=\"/theme?t=rose\" aria-current=\"true\""), std::string::npos);
        EXPECT_NE(html.find("href=\"/login\""), std::string::npos);
        // The closing quote of the class is left out of the search so that every flash variant,
        // such as "flash error", would match.
        EXPECT_EQ(html.find("class=\"flash"), std::string::npos);
        for (const char* section :
             {"id=\"library\"", "id=\"iptv\"", "id=\"together\"", "id=\"storage\""}) {
            EXPECT_NE(html.find(section), std::string::npos) << section;
        }
        // Trailing newlines are cut before the end is checked. If the body held nothing else, npos
        // + 1 would wrap to 0, leaving an empty string that fails the check.
        EXPECT_TRUE(html.substr(0, html.find_last_not_of('\n') + 1).ends_with("</html>"));
    }
}

TEST_F(GuidePage, EditionsDifferInTheirAdvice) {
    std::string tv = get("/guide?for=tv").body();
    std::string app = get("/guide?for=app").body();
    std::string guest = get("/guide?for=guest").body();
    // Each edition is searched for its own advice, and two of them also for advice that belongs
    // elsewhere. Without those absence checks, a page printing all editions at once would pass.
    EXPECT_NE(tv.find("Send to Cinema"), std::string::npos);
    EXPECT_NE(app.find("IMPORT_FOLDER"), std::string::npos);
    EXPECT_EQ(tv.find("IMPORT_FOLDER"), std::string::npos);
    EXPECT_NE(guest.find("/register"), std::string::npos);
    EXPECT_EQ(app.find("create an account"), std::string::npos);
}

TEST_F(GuidePage, TheBodyNamesTheAccountAndItsRoles) {
    // The attributes follow the two flags of the Visitor, admin and then super. Each body string
    // is the whole tag, so it also proves that data-admin is absent where it is not listed. The
    // quote in the last user name has to arrive as &quot;.
    struct Case {
        Visitor who;
        std::string body;
        bool signOut;
    } cases[] = {
        {Visitor{}, "<body data-user=\"\" data-active=\"guide\">", false},
        {Visitor{User{"kim", "", "Kim", ""}, false, false},
         "<body data-user=\"kim\" data-active=\"guide\">", true},
        {Visitor{User{"kim", "", "Kim", "admin"}, true, false},
         "<body data-user=\"kim\" data-admin=\"1\" data-active=\"guide\">", true},
        {Visitor{User{"o\"wner", "", "", "super"}, true, true},
         "<body data-user=\"o&quot;wner\" data-admin=\"1\" data-super=\"1\" "
         "data-active=\"guide\">",
         true},
    };
    for (const auto& c : cases) {
        std::string html = get("/guide", c.who).body();
        EXPECT_NE(html.find(c.body), std::string::npos) << c.body;
        // Comparing two bools covers both directions: the link must be there when expected and
        // missing when not.
        EXPECT_EQ(html.find("href=\"/logout\"") != std::string::npos, c.signOut) << c.body;
        EXPECT_EQ(html.find("href=\"/admin\"") != std::string::npos, c.who.isAdmin) << c.body;
    }
}

TEST_F(GuidePage, HeadingFlashesAndAnEmptyPreviewImage) {
    Request r = makeRequest("GET", "/guide");
    // base() fills the common fields first, so the changes below have to follow it or they would
    // be overwritten.
    page p = base(app_, r, Visitor{}, "Guide", "guide");
    p.Heading = "Set <up>";
    p.Error = "Bad <thing>";
    p.OK = "Saved & done";
    // An empty image must drop the og:image tag altogether rather than leave one with empty
    // content.
    p.OGImage.clear();
    // Set by hand because handleGuide, which works out the edition from the query, is not called
    // here.
    p.GuideFor = "tv";
    auto html = renderPage(*app_.tpl, "guide.html", p);
    // Stops the test on failure, since the lines below dereference the result.
    ASSERT_TRUE(html) << html.error().message;
    EXPECT_EQ(between(*html, "<h1>", "</h1>"), "Set &lt;up&gt;");
    EXPECT_NE(html->find("<p class=\"flash error\" role=\"alert\">Bad &lt;thing&gt;</p>"),
              std::string::npos);
    EXPECT_NE(html->find("<p class=\"flash ok\" role=\"status\">Saved &amp; done</p>"),
              std::string::npos);
    EXPECT_EQ(html->find("og:image"), std::string::npos);
}

TEST_F(GuidePage, AFailedRenderAnswersAPlainError) {
    RecordingWriter w;
    // The failure must be turned into an answer: status 500 with a plain text type, not the HTML
    // type of a normal page.
    render(w, app_, "missing.html", page{});
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
}

}  // namespace
