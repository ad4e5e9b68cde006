/*
 * Checks how a session travels: newToken makes the token, setSessionCookie sends it, sessionToken
 * finds it in a later request and currentUser turns it into an account. Cookies carry it in the
 * other modes; Cinema mode sets none, and redirectHome puts the token into the address as sid
 * instead. The address to return to comes from the request, so the last two tests pin down which
 * targets count as local. The tests are tables of cases, with a ModeGuard wherever the mode
 * affects the result.
 */
#include "accounts/sessions.h"

#include <gtest/gtest.h>

#include <set>

#include "accounts_fixture.h"
#include "store/interfaces.h"

namespace {

TEST(NewToken, Is32LowerHexAndFresh) {
    // 32 hex digits hold 128 bits. insert returns false in second for a value already present, so
    // a repeat among the 200 tokens fails at once.
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto tok = newToken();
        ASSERT_TRUE(tok) << tok.error().message;
        ASSERT_EQ(tok->size(), 32u) << *tok;
        for (char c : *tok) {
            EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *tok;
        }
        EXPECT_TRUE(seen.insert(*tok).second) << "repeated " << *tok;
    }
}

TEST(SessionToken, FirstNonEmptySourceInOrder) {
    struct Case {
        std::string name;
        std::string cookie;  // Cookie header, "" for none
        std::string query;   // raw query
        std::string body;    // URL-encoded body, "" for a GET
        std::string header;  // X-Session, "" for none
        std::string want;
    };
    // Form decoding turns "+" into a space, so "sid=+q1+" is read as " q1 " and trimmed to "q1",
    // while "sid=+" trims to nothing and the next source is tried. The cookie is the exception:
    // its quotes are removed but the space inside them stays, giving " c1".
    const Case cases[] = {
        {"cookie beats every other source", "session=c1", "sid=q1", "sid=b1", "h1", "c1"},
        {"cookie is taken untrimmed", "session=\" c1\"", "sid=q1", "", "", " c1"},
        {"first session cookie", "session=c1; session=c2", "", "", "", "c1"},
        {"empty cookie falls through to the query", "session=", "sid=q1", "", "", "q1"},
        {"query beats body and header", "", "sid=+q1+", "sid=b1", "h1", "q1"},
        {"blank query falls through to the body", "", "sid=+", "sid=+b1+", "h1", "b1"},
        {"body beats header", "", "", "sid=b1", "h1", "b1"},
        {"header last, trimmed", "other=x", "x=1", "x=2", "  h1 ", "h1"},
        {"nothing", "", "", "", "", ""},
    };
    for (const Case& c : cases) {
        std::string target = "/page" + (c.query.empty() ? "" : "?" + c.query);
        // An empty body makes a GET without a form, so those rows test the remaining sources
        // alone.
        Request r = c.body.empty() ? makeRequest("GET", target) : makeFormRequest(target, c.body);
        if (!c.cookie.empty()) {
            r.headers.add("Cookie", c.cookie);
        }
        if (!c.header.empty()) {
            r.headers.add("X-Session", c.header);
        }
        EXPECT_EQ(sessionToken(r), c.want) << c.name;
    }
}

TEST(CurrentUser, ResolvesTokenToExistingAccount) {
    ModeGuard mode(Mode::Plain);
    AccountsApp t;
    t.addUser("alice", "");
    t.addUser("bob", "");
    ASSERT_TRUE(t.app.sessions->put("tok-a", "alice"));
    ASSERT_TRUE(t.app.sessions->put("tok-b", "bob"));
    // The session store accepts a name without an account; it is currentUser that has to find the
    // account missing and return nothing.
    ASSERT_TRUE(t.app.sessions->put("tok-gone", "carol"));  // account no longer exists

    struct Case {
        std::string cookie, target;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"session=tok-a", "/", "alice"},
        {"session=tok-a", "/?sid=tok-b", "alice"},  // the cookie wins over a different sid
        {"", "/?sid=tok-b", "bob"},
        {"session=unknown", "/", std::nullopt},
        {"session=tok-gone", "/", std::nullopt},
        {"", "/", std::nullopt},
    };
    for (const Case& c : cases) {
        Request r = makeRequest("GET", c.target);
        if (!c.cookie.empty()) {
            r.headers.add("Cookie", c.cookie);
        }
        auto u = currentUser(t.app, r);
        // Fatal on purpose: once both sides agree on having a value, reading *c.want below is
        // valid.
        ASSERT_EQ(u.has_value(), c.want.has_value()) << c.cookie << " " << c.target;
        if (u) {
            EXPECT_EQ(u->Username, *c.want);
        }
    }
    // After sign-out the token is gone wherever it is sent.
    ASSERT_TRUE(t.app.sessions->remove("tok-b"));
    EXPECT_FALSE(currentUser(t.app, makeRequest("GET", "/?sid=tok-b")));
}

TEST(SessionCookie, AttributesFollowTheConnection) {
    struct Case {
        std::string name;
        Mode mode;
        std::string forwardedProto;  // "" for none
        std::string token;
        std::string want;  // the Set-Cookie value; "" when none is sent
    };
    // Max-Age 2592000 is 30 days (30 * 86400 seconds). An empty token clears the cookie with
    // Max-Age=0, keeping the same Path so that the browser replaces the cookie it holds.
    // SameSite=None goes with Secure, since browsers reject it otherwise, so it appears only when
    // the forwarded protocol is https, in any letter case.
    const Case cases[] = {
        {"plain HTTP", Mode::Plain, "", "tok",
         "session=tok; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"},
        {"forwarded HTTPS in capitals", Mode::Operator, "HTTPS", "tok",
         "session=tok; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=None"},
        {"forwarded https", Mode::Desktop, "https", "tok",
         "session=tok; Path=/; Max-Age=2592000; HttpOnly; Secure; SameSite=None"},
        {"forwarded http", Mode::Plain, "http", "tok",
         "session=tok; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"},
        {"clearing over HTTP", Mode::Plain, "", "",
         "session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
        {"clearing over HTTPS", Mode::Plain, "Https", "",
         "session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=None"},
        {"Cinema mode sets none", Mode::Cinema, "", "tok", ""},
        {"Cinema mode clears none", Mode::Cinema, "https", "", ""},
    };
    for (const Case& c : cases) {
        ModeGuard mode(c.mode);
        Request r = makeRequest("POST", "/login");
        if (!c.forwardedProto.empty()) {
            r.headers.set("X-Forwarded-Proto", c.forwardedProto);
        }
        RecordingWriter w;
        setSessionCookie(w, r, c.token);
        auto sent = w.header().values("Set-Cookie");
        if (c.want.empty()) {
            EXPECT_TRUE(sent.empty()) << c.name;
        } else {
            // The whole list is compared, so a second Set-Cookie header would fail as well.
            EXPECT_EQ(sent, std::vector<std::string>{c.want}) << c.name;
        }
    }
}

TEST(RedirectHome, FollowsOnlyLocalPathsAndPutsSidOnlyInCinemaMode) {
    const std::string tok = "0123456789abcdef0123456789abcdef";
    struct Case {
        std::string name;
        Mode mode;
        std::string target;  // request target, may carry next=
        std::string body;    // form body, may carry next=
        std::string token;
        std::string want;  // Location
    };
    // The replaced-sid row decodes to "/w?z=1&sid=old&a=x+y&a=2". The old sid is dropped, the new
    // one added and the keys sorted, giving a, a, sid, z; the two values of a keep their order. A
    // new sid goes before any "#" part, since browsers do not send what follows it. Targets that
    // are refused become "/", which in Cinema mode still gets the sid.
    const Case cases[] = {
        {"no next", Mode::Plain, "/login", "", tok, "/"},
        {"local path, no sid outside Cinema", Mode::Plain, "/login", "next=%2Fwatch%2Fabc%3Ft%3D5",
         tok, "/watch/abc?t=5"},
        {"operator mode carries no sid either", Mode::Operator, "/login?next=/watch/abc", "", tok,
         "/watch/abc"},
        {"Cinema: sid and t in sorted order", Mode::Cinema, "/login", "next=%2Fwatch%2Fabc%3Ft%3D5",
         tok, "/watch/abc?sid=" + tok + "&t=5"},
        {"Cinema: an old sid is replaced, keys sorted", Mode::Cinema, "/login",
         "next="
         "%2Fw%3Fz%3D1%26sid%3Dold%26a%3Dx%2By%26a%3D2",
         tok, "/w?a=x+y&a=2&sid=" + tok + "&z=1"},
        {"Cinema: fragment kept", Mode::Cinema, "/login", "next=%2Fw%23top", tok,
         "/w?sid=" + tok + "#top"},
        {"Cinema: no token, no sid", Mode::Cinema, "/login?next=/w?t=5", "", "", "/w?t=5"},
        {"outside address", Mode::Plain, "/login", "next=https%3A%2F%2Fevil.example%2Fx", tok, "/"},
        {"outside address in Cinema mode lands home with sid", Mode::Cinema, "/login",
         "next=https%3A%2F%2Fevil.example%2Fx", tok, "/?sid=" + tok},
        {"two slashes", Mode::Plain, "/login?next=//evil.example/x", "", tok, "/"},
        {"slash backslash", Mode::Plain, "/login", "next=%2F%5Cevil.example", tok, "/"},
        {"backslash after a dot segment", Mode::Plain, "/login", "next=%2F.%2F%5Cevil.example", tok,
         "/"},
        {"backslash after a parent segment", Mode::Plain, "/login",
         "next=%2Fa%2F..%2F%5Cevil.example", tok, "/"},
        {"tab that browsers drop", Mode::Plain, "/login", "next=%2F%09%2Fevil.example", tok, "/"},
        {"line break", Mode::Plain, "/login", "next=%2Fa%0D%0ASet-Cookie%3A+x", tok, "/"},
        {"relative path", Mode::Plain, "/login?next=watch/abc", "", tok, "/"},
        {"backslash inside a path is harmless", Mode::Plain, "/login?next=/a%5Cb", "", tok,
         "/a\\b"},
        {"form next beats query next", Mode::Plain, "/login?next=/from-query", "next=%2Ffrom-form",
         tok, "/from-form"},
        {"blank form next falls back to the query", Mode::Plain, "/login?next=+/q+", "next=+", tok,
         "/q"},
    };
    for (const Case& c : cases) {
        ModeGuard mode(c.mode);
        // The rows with an empty body have no form, so next can come only from the query. In the
        // last row the form's "+" decodes to a blank, and the query's "+/q+" is used, trimmed to
        // "/q".
        Request r =
            c.body.empty() ? makeRequest("POST", c.target) : makeFormRequest(c.target, c.body);
        RecordingWriter w;
        redirectHome(w, r, c.token);
        EXPECT_EQ(w.status(), 303) << c.name;
        EXPECT_EQ(w.sentHeaders().get("Location"), c.want) << c.name;
    }
}

TEST(IsLocalRedirect, Table) {
    struct Case {
        std::string target;
        bool want;
    };
    // Browsers read a backslash as a slash and resolve dot segments, so "/./\x" could end up as
    // "//x", another host. "//" inside the query is only data and passes. Control characters are
    // refused, tab and DEL (0x7f) among them, as browsers drop tabs and "/", tab, "/" would become
    // "//".
    const Case cases[] = {
        {"/", true},         {"/watch/abc?t=5", true}, {"/a/../b", true}, {"/?next=//x", true},
        {"", false},         {"watch", false},         {"//x", false},    {"/\\x", false},
        {"/./\\x", false},   {"/.//x", true},  // the redirect collapses it to "/x"
        {"http://x", false}, {"/a\tb", false},         {"/a\x7f", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(isLocalRedirect(c.target), c.want) << c.target;
    }
}

}  // namespace
