/*
 * Checks cookie handling in both directions: Cookie request headers parsed into name and value
 * pairs, and Cookie structs rendered as Set-Cookie text. Tables pin exact results for valid and
 * invalid input, then a round trip feeds what setCookie wrote back through readCookies, so quoting
 * on one side must match unquoting on the other. The tests share no state, since each builds its
 * own headers, writer or request.
 */
#include "http/cookie.h"

#include <gtest/gtest.h>

#include "support/recording_writer.h"

namespace {

// Drops the attributes but keeps order and duplicates, so a whole parse result can be compared in
// one check.
std::vector<std::pair<std::string, std::string>> pairs(const std::vector<Cookie>& cookies) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const Cookie& c : cookies) {
        out.emplace_back(c.name, c.value);
    }
    return out;
}

}  // namespace

TEST(ReadCookies, SplitsTrimsAndSkipsInvalid) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        // One entry per Cookie header line, in the order they arrive. At least one is required,
        // because the failure label reads lines.front().
        std::vector<std::string> lines;
        Pairs want;
    } cases[] = {
        {{"a=1; b=2"}, {{"a", "1"}, {"b", "2"}}},
        {{"  a=1 ;; b=2;"}, {{"a", "1"}, {"b", "2"}}},
        {{"a=1", "b=2"}, {{"a", "1"}, {"b", "2"}}},
        {{"q=\"quoted value\""}, {{"q", "quoted value"}}},
        {{"empty=; flag"}, {{"empty", ""}, {"flag", ""}}},
        {{"a b=1; ok=1"}, {{"ok", "1"}}},         // space in the name
        {{"a@=1; ok=2"}, {{"ok", "2"}}},          // separator in the name
        {{"=1; ok=3"}, {{"ok", "3"}}},            // no name
        {{"bad=a\\b; ok=4"}, {{"ok", "4"}}},      // backslash in the value
        {{"bad=\"a\"b\"; ok=5"}, {{"ok", "5"}}},  // stray quote in the value
        {{"sid=abc=def"}, {{"sid", "abc=def"}}},  // "=" inside the value
        {{""}, {}},
    };
    // A bad pair costs only itself: "a b=1; ok=1" still yields ok. Empty pieces between semicolons
    // yield nothing, while a bare "flag" becomes a cookie with an empty value.
    for (const auto& c : cases) {
        Headers h;
        for (const auto& l : c.lines) {
            h.add("Cookie", l);
        }
        EXPECT_EQ(pairs(readCookies(h)), c.want) << c.lines.front();
    }
}

TEST(FormatSetCookie, Attributes) {
    Cookie full;
    full.name = "sid";
    full.value = "xyz";
    full.path = "/";
    // The leading dot must not reach the output, which reads Domain=example.com.
    full.domain = ".example.com";
    full.expiresUnix = 784111777;
    full.maxAge = 3600;
    full.httpOnly = true;
    full.secure = true;
    full.sameSite = SameSite::Lax;

    // Starts from the smallest cookie, n=v, and applies one change, so any difference in the
    // output comes from that field.
    auto with = [](auto change) {
        Cookie c;
        c.name = "n";
        c.value = "v";
        change(c);
        return c;
    };
    struct Case {
        Cookie cookie;
        std::string want;
    } cases[] = {
        {full,
         "sid=xyz; Path=/; Domain=example.com; Expires=Sun, 06 Nov 1994 08:49:37 GMT; "
         "Max-Age=3600; HttpOnly; Secure; SameSite=Lax"},
        {with([](Cookie&) {}), "n=v"},
        {with([](Cookie& c) { c.value = "a b"; }), "n=\"a b\""},
        {with([](Cookie& c) { c.value = "a,b"; }), "n=\"a,b\""},
        {with([](Cookie& c) { c.value = "a;b\"c\\d"; }), "n=abcd"},
        {with([](Cookie& c) { c.maxAge = -1; }), "n=v; Max-Age=0"},
        {with([](Cookie& c) { c.sameSite = SameSite::Strict; }), "n=v; SameSite=Strict"},
        {with([](Cookie& c) { c.sameSite = SameSite::None; }), "n=v; SameSite=None"},
        {with([](Cookie& c) { c.domain = "bad domain"; }), "n=v"},
        {with([](Cookie& c) { c.domain = "127.0.0.1"; }), "n=v; Domain=127.0.0.1"},
        {with([](Cookie& c) { c.path = "/a;b"; }), "n=v; Path=/ab"},
        {with([](Cookie& c) { c.name = "bad name"; }), ""},
        {with([](Cookie& c) { c.name = ""; }), ""},
    };
    // Forbidden value bytes are removed and the rest is kept, so a;b"c\d gives abcd; a space or
    // comma stays but forces quotes. A bad domain loses only its attribute, whereas a bad name
    // gives an empty string.
    for (const auto& c : cases) {
        EXPECT_EQ(formatSetCookie(c.cookie), c.want);
    }
}

TEST(Cookies, RoundTripThroughHeaders) {
    for (std::string value : {"plain", "with space", "a,b", "", "base64+/=="}) {
        Cookie c;
        c.name = "k";
        c.value = value;
        // The path attribute provides the "; Path" marker at which the header is cut below.
        c.path = "/";
        RecordingWriter w;
        setCookie(w, c);
        std::string set = w.header().get("Set-Cookie");
        // A browser sends back the "name=value" pair before the first attribute.
        Headers back;
        // A cookie placed in front puts k at index 1 and shows that the written pair still splits
        // correctly beside another.
        back.add("Cookie", "other=1; " + set.substr(0, set.find("; Path")));
        auto got = readCookies(back);
        ASSERT_EQ(got.size(), 2u) << set;
        EXPECT_EQ(got[1].name, "k");
        EXPECT_EQ(got[1].value, value);
    }
}

TEST(Cookies, InvalidCookieSetsNoHeader) {
    RecordingWriter w;
    Cookie c;
    c.name = "a;b";
    c.value = "v";
    setCookie(w, c);
    EXPECT_FALSE(w.header().has("Set-Cookie"));
}

TEST(Cookies, RequestLookup) {
    Request r = makeRequest("GET", "/");
    r.headers.add("Cookie", "theme=dark; sid=abc");
    r.headers.add("Cookie", "sid=second");
    // Both header lines carry sid, and the first one wins. A missing name gives nullopt, which
    // stays distinct from a cookie whose value is empty.
    EXPECT_EQ(r.cookie("sid"), "abc");
    EXPECT_EQ(r.cookie("theme"), "dark");
    EXPECT_EQ(r.cookie("missing"), std::nullopt);
}
