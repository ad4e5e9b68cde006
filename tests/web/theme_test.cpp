#include "web/theme.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "http/cookie.h"
#include "http/http_error.h"
#include "support/recording_writer.h"
#include "web/page.h"
#include "web_fixture.h"

namespace {

// umask can only be read by setting it, so the mask goes to 0 for a moment and is put back at
// once. Without the second call, files created later in the process would be unmasked.
mode_t currentUmask() {
    mode_t m = ::umask(0);
    ::umask(m);
    return m;
}

TEST(Themes, PickerOrderStartsWithTheDefault) {
    EXPECT_EQ(std::vector<std::string_view>(kThemes.begin(), kThemes.end()),
              (std::vector<std::string_view>{"void", "sky", "violet", "amber", "rose", "aqua"}));
    EXPECT_EQ(kThemes.front(), kDefaultTheme);
}

TEST(NormalizeTheme, NamesAliasesAndEverythingElse) {
    // Case and outer whitespace, newline included, are ignored, but inner blanks are not: "v oid"
    // is unknown. Unknown input gives "" and not the default, which lets a caller tell a bad name
    // from a real choice of void.
    struct Case {
        std::string in, want;
    } cases[] = {
        {"  AMBER ", "amber"}, {"nebula", "violet"},
        {"dawn", "sky"},       {"glacier", "sky"},
        {"Cinema", "amber"},   {"void", "void"},
        {"aqua", "aqua"},      {"rose\n", "rose"},
        {"green", ""},         {"", ""},
        {"sky blue", ""},      {"v oid", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalizeTheme(c.in), c.want) << "'" << c.in << "'";
    }
}

TEST(HostTheme, ReadsTheSiteLookFileAndFallsBackToVoid) {
    // The key matches as "theme" or "Theme", and the value goes through the same aliases and
    // trimming as other input. A number, a top-level array, broken JSON or an unknown name all end
    // at void.
    struct Case {
        std::optional<std::string> file;
        std::string want;
    } cases[] = {
        {std::nullopt, "void"},
        {R"({"theme":"sky"})", "sky"},
        {R"({"theme":"cinema"})", "amber"},
        {R"({"Theme":" Rose "})", "rose"},
        {R"({"theme":"green"})", "void"},
        {R"({"theme":7})", "void"},
        {R"(["sky"])", "void"},
        {"{not json", "void"},
        {"", "void"},
        {R"({"other":"x"})", "void"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // nullopt leaves the directory without a file, while "" writes an empty one; the two are
        // separate cases.
        if (c.file) {
            dir.write("site-look.json", *c.file);
        }
        EXPECT_EQ(hostTheme(dir.path()), c.want) << c.file.value_or("(no file)");
    }
}

TEST(SaveHostTheme, WritesIndentedJSONAndCreatesTheDirectory) {
    struct Case {
        std::string in, stored;
    } cases[] = {{"Nebula", "violet"}, {"aqua", "aqua"}, {"green", "void"}, {"", "void"}};
    for (const auto& c : cases) {
        TempDir dir;
        // This subdirectory does not exist yet, so the save has to create it before writing.
        std::string data = dir.path() + "/data";
        ASSERT_TRUE(saveHostTheme(c.in, data));
        std::ifstream in(data + "/site-look.json", std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // The normalized name is stored, not the input: "Nebula" is written as violet, "green" as
        // void. The text has no final newline.
        EXPECT_EQ(text, "{\n  \"theme\": \"" + c.stored + "\"\n}");
        EXPECT_EQ(hostTheme(data), c.stored);
        struct stat st {};
        ASSERT_EQ(::stat((data + "/site-look.json").c_str(), &st), 0);
        // The expected mode follows the umask of the test run: 022 leaves 0644, while 077 leaves
        // 0600.
        EXPECT_EQ(st.st_mode & 0777, 0644u & ~currentUmask());
    }
}

TEST(SaveHostTheme, ReportsAWriteFailure) {
    TempDir dir;
    // A plain file holding the directory's name makes the save fail even for root, whom permission
    // bits would not stop.
    dir.write("data", "a file where the directory should be");
    EXPECT_FALSE(saveHostTheme("sky", dir.path() + "/data"));
}

TEST(ThemeFrom, QueryThenShortQueryThenCookieThenSiteDefault) {
    TempDir dir;
    dir.write("site-look.json", R"({"theme":"amber"})");
    // A source counts only if its value is a known theme. With theme=green and t=sky the short
    // query wins over the cookie, and a cookie of green drops through to the file's amber. When
    // theme is repeated, the first value is used.
    struct Case {
        std::string target, cookie, want;
    } cases[] = {
        {"/?theme=rose&t=sky", "aqua", "rose"},
        {"/?theme=green&t=sky", "aqua", "sky"},
        {"/", "aqua", "aqua"},
        {"/", "green", "amber"},
        {"/?t=NEBULA", "", "violet"},
        {"/?theme=&t=", "", "amber"},
        {"/?theme=void&theme=sky", "", "void"},
    };
    for (const auto& c : cases) {
        Request r = makeRequest("GET", c.target);
        if (!c.cookie.empty()) {
            r.headers.set("Cookie", "theme=" + c.cookie);
        }
        EXPECT_EQ(themeFrom(r, dir.path()), c.want) << c.target << " cookie " << c.cookie;
    }
}

TEST(ThemeCookie, SecureAndSameSiteNoneOnlyBehindHTTPS) {
    // The protocol is compared without regard to case. SameSite=None goes together with Secure,
    // since browsers reject it otherwise; plain HTTP therefore gets Lax.
    struct Case {
        std::string proto, want;
    } cases[] = {
        {"", "theme=sky; Path=/; Max-Age=31536000; SameSite=Lax"},
        {"http", "theme=sky; Path=/; Max-Age=31536000; SameSite=Lax"},
        {"https", "theme=sky; Path=/; Max-Age=31536000; Secure; SameSite=None"},
        {"HTTPS", "theme=sky; Path=/; Max-Age=31536000; Secure; SameSite=None"},
    };
    for (const auto& c : cases) {
        Request r = makeRequest("GET", "/theme?t=sky");
        if (!c.proto.empty()) {
            r.headers.set("X-Forwarded-Proto", c.proto);
        }
        RecordingWriter w;
        setThemeCookie(w, r, "sky");
        EXPECT_EQ(w.header().get("Set-Cookie"), c.want) << c.proto;
        // Without HttpOnly, scripts in the page can read the cookie.
        EXPECT_EQ(w.header().get("Set-Cookie").find("HttpOnly"), std::string::npos);
    }
}

TEST(HandleTheme, SetsTheCookieAndReturnsToTheReferrer) {
    TempDir dir;
    dir.write("site-look.json", R"({"theme":"rose"})");
    // The chosen theme replaces one already in the referrer, a sid in the request replaces the old
    // one, and the query comes out sorted by key: b=2&a=1 turns into a=1&b=2. The fragment stays
    // last and a+b%26c keeps its encoding. An absent or unparsable referrer leads to "/", and an
    // unknown theme yields the site's rose.
    struct Case {
        std::string target, referer, cookie, location;
    } cases[] = {
        {"/theme?t=sky", "http://tv.example/watch/abc?theme=void&room=den", "theme=sky",
         "http://tv.example/watch/abc?room=den&theme=sky"},
        {"/theme?t=sky", "", "theme=sky", "/?theme=sky"},
        {"/theme?t=green", "", "theme=rose", "/?theme=rose"},
        {"/theme?t=Glacier&sid=tok123", "http://tv.example/tv?sid=old&b=2&a=1#top", "theme=sky",
         "http://tv.example/tv?a=1&b=2&sid=tok123&theme=sky#top"},
        {"/theme?t=amber", "http://tv.example/?q=a+b%26c", "theme=amber",
         "http://tv.example/?q=a+b%26c&theme=amber"},
        {"/theme?t=aqua", "http://bad host/x y", "theme=aqua", "/?theme=aqua"},
    };
    for (const auto& c : cases) {
        Request r = makeRequest("GET", c.target);
        if (!c.referer.empty()) {
            r.headers.set("Referer", c.referer);
        }
        RecordingWriter w;
        handleTheme(r, w, dir.path());
        EXPECT_EQ(w.status(), 303) << c.target;
        EXPECT_EQ(w.sentHeaders().get("Location"), c.location) << c.target << " " << c.referer;
        // The added semicolon ends the value, so a longer name that merely begins the same way
        // cannot match.
        EXPECT_TRUE(w.sentHeaders().get("Set-Cookie").starts_with(c.cookie + ";")) << c.target;
    }
}

TEST(HandleAdminLook, OnlyTheSuperUserSavesTheSiteDefault) {
    Visitor super{User{"owner", "", "Owner", "super"}, true, true};
    Visitor manager{User{"kim", "", "Kim", "admin"}, true, false};
    struct Case {
        const char* name;
        Visitor who;
        std::string method, body;
        int status;
        std::string location, stored, cookie;
    } cases[] = {
        {"anonymous", Visitor{}, "POST", "theme=sky", 303, "/login", "void", ""},
        {"not super", manager, "POST", "theme=sky", 403, "", "void", ""},
        {"GET", super, "GET", "", 303, "/admin", "void", ""},
        {"saved", super, "POST", "theme=Nebula", 303,
         "/admin?ok=Default+look+saved.+Visitors+start+on+violet.", "violet", "theme=violet;"},
        {"no theme", super, "POST", "theme=green", 303,
         "/admin?ok=Default+look+saved.+Visitors+start+on+void.", "void", "theme=void;"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Request r = makeRequest(c.method, "/admin/look", c.body);
        r.headers.set("Content-Type", "application/x-www-form-urlencoded");
        RecordingWriter w;
        answerStatus(r, w, handleAdminLook(r, w, c.who, dir.path() + "/data"));
        EXPECT_EQ(w.status(), c.status) << c.name;
        EXPECT_EQ(w.sentHeaders().get("Location"), c.location) << c.name;
        EXPECT_EQ(hostTheme(dir.path() + "/data"), c.stored) << c.name;
        EXPECT_TRUE(w.sentHeaders().get("Set-Cookie").starts_with(c.cookie)) << c.name;
        if (c.status == 403) {
            EXPECT_EQ(w.body(), "Super user only\n");
        }
    }
}

TEST(HandleAdminLook, AFailedSaveReportsAnError) {
    TempDir dir;
    dir.write("data", "not a directory");
    Request r = makeRequest("POST", "/admin/look", "theme=sky");
    r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    RecordingWriter w;
    answerStatus(r, w,
                 handleAdminLook(r, w, Visitor{User{"owner", "", "", "super"}, true, true},
                                 dir.path() + "/data"));
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.sentHeaders().get("Location"), "/admin?err=Could+not+save+look");
    EXPECT_EQ(w.sentHeaders().get("Set-Cookie"), "");
}

}  // namespace
