// Continue watching, pairing a TV with a code, signed-in devices and the playback quality
// report, over loopback HTTP against the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "common/strings.h"
#include "http/headers.h"
#include "support/test_server.h"

namespace {

using json = nlohmann::json;
using Form = std::map<std::string, std::string>;

// The cookie is a whole header line, as sessionCookie builds it, so it joins the list as it
// stands. An empty one adds no header, which is how the tests make a signed-out request. The list
// is taken by value because it is extended here.
HttpReply post(int port, const std::string& target, const Form& form,
               const std::string& cookie = "", std::vector<std::string> extra = {}) {
    extra.push_back("Content-Type: application/x-www-form-urlencoded");
    if (!cookie.empty()) {
        extra.push_back(cookie);
    }
    return httpGet(port, target, extra, "POST", formBody(form));
}

HttpReply get(int port, const std::string& target, const std::string& cookie = "") {
    return httpGet(port, target,
                   cookie.empty() ? std::vector<std::string>{} : std::vector<std::string>{cookie});
}

// "Cookie: session=…" from an answer that set one, else "".
std::string sessionCookie(const HttpReply& r) {
    for (const std::string& c : r.headers.values("Set-Cookie")) {
        // An answer that clears the cookie sends "session=;" and must not pass for a session.
        if (startsWith(c, "session=") && !startsWith(c, "session=;")) {
            return "Cookie: " + c.substr(0, c.find(';'));
        }
    }
    return "";
}

// Signs in afresh on each call, relying on the "pw-" passwords of storeJSON. The checks are EXPECT
// because GoogleTest's ASSERT works only in functions returning void; after a failed sign-in the
// caller may go on with an empty cookie, that is, signed out.
std::string signIn(int port, const std::string& user) {
    HttpReply r = post(port, "/login", {{"username", user}, {"password", "pw-" + user}});
    EXPECT_EQ(r.status, 303) << user << "\n" << r.body;
    std::string cookie = sessionCookie(r);
    EXPECT_FALSE(cookie.empty()) << "no session for " << user;
    return cookie;
}

// Takes the first match in the text, so callers that need one element pass just its tag. A missing
// attribute and an empty one both give "". The name goes into the pattern unescaped and must hold
// no regex characters.
std::string attr(const std::string& html, const std::string& name) {
    std::smatch m;
    if (std::regex_search(html, m, std::regex(name + "=\"([^\"]*)\""))) {
        return m[1];
    }
    return "";
}

// The data-id of every element of the class, in page order.
std::vector<std::string> idsOf(const std::string& html, const std::string& cls) {
    std::vector<std::string> ids;
    // The class must be the whole attribute value and data-id must follow it directly; an element
    // with a second class or another attribute order is not counted.
    std::regex re("class=\"" + cls + "\" data-id=\"([^\"]*)\"");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it) {
        ids.push_back((*it)[1]);
    }
    return ids;
}

std::string titleID(int i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "t%03d", i);
    return buf;
}

// 110 public titles t000…t109, one private title of bob, accounts with "pw-<name>" passwords.
std::string storeJSON() {
    json doc = {{"users", json::object()}, {"videos", json::object()}};
    for (const char* name : {"alice", "bob", "carol", "dave", "erin"}) {
        // Alice alone has the admin role, which the quality page asks for.
        doc["users"][name] = {{"username", name},
                              {"password", std::string("pw-") + name},
                              {"name", ""},
                              {"role", std::string(name) == "alice" ? "admin" : ""}};
    }
    for (int i = 0; i < 110; ++i) {
        std::string id = titleID(i);
        doc["videos"][id] = {{"id", id},
                             {"title", "Title " + id},
                             {"src", "/media/" + id + ".mp4"},
                             {"created", 1700000000 + i}};
    }
    doc["videos"]["bobs"] = {{"id", "bobs"},          {"title", "Bob's own"},
                             {"src", "/media/b.mp4"}, {"status", "private"},
                             {"owner", "bob"},        {"created", 1700000000}};
    return doc.dump();
}

// The server starts from the store above and no positions file. The helpers are static and so is
// the port() they call, so state is not tied to one test object; tests that count or list
// positions keep to one account, such as dave for the limit.
class ViewerFeatures : public ServerSuite<ViewerFeatures> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.files = {{"data/store.json", storeJSON()}};
        return s;
    }

protected:
    // to_string writes six decimals, so 20.3 travels as "20.300000". A duration of 0 stands for an
    // unknown length.
    static HttpReply save(const std::string& cookie, const std::string& id, double position,
                          double duration) {
        return post(port(), "/api/progress",
                    {{"id", id},
                     {"position", std::to_string(position)},
                     {"duration", std::to_string(duration)}},
                    cookie);
    }
    // Gives a null value for an answer other than 200. A body that is not JSON becomes a discarded
    // value, not an exception, and is_null() is false for it. Calling value() on either throws and
    // so fails the test.
    static json readBack(const std::string& cookie, const std::string& id) {
        HttpReply r = get(port(), "/api/progress?id=" + id, cookie);
        if (r.status != 200) {
            return json();
        }
        return json::parse(r.body, nullptr, false);
    }
};

TEST_F(ViewerFeatures, PositionsAreSavedReadBackAndKeptApartPerAccount) {
    const std::string alice = signIn(port(), "alice");
    const std::string bob = signIn(port(), "bob");
    // Both accounts save the same title at different positions, so a store keyed by title alone
    // would show one of them the other's time.
    ASSERT_EQ(save(alice, "t001", 20.3, 600).status, 204);
    ASSERT_EQ(save(bob, "t001", 5, 600).status, 204);
    EXPECT_DOUBLE_EQ(readBack(alice, "t001").value("position", -1.0), 20.3);
    EXPECT_DOUBLE_EQ(readBack(bob, "t001").value("position", -1.0), 5);
    EXPECT_TRUE(readBack(bob, "t002").is_null());

    // Beside the store, never in it.
    EXPECT_NE(readFile(server().dir() + "/data/progress.json").find("\"t001\""), std::string::npos);
    EXPECT_EQ(readFile(server().dir() + "/data/store.json").find("position"), std::string::npos);

    // The watch pages offer the saved position; the other account gets no offer.
    for (const char* page : {"/watch/t001", "/tv/watch/t001"}) {
        EXPECT_NE(get(port(), page, alice).body.find("Resume from 0:20"), std::string::npos);
        EXPECT_NE(get(port(), page, alice).body.find("Start over"), std::string::npos);
        EXPECT_NE(get(port(), page, bob).body.find("Resume from 0:05"), std::string::npos) << page;
        // Erin must have no saved position here; the test that saves one for her stands further
        // down the file.
        EXPECT_EQ(get(port(), page, signIn(port(), "erin")).body.find("Resume from"),
                  std::string::npos)
            << page;
        EXPECT_EQ(get(port(), page).body.find("resume-offer"), std::string::npos) << page;
    }
}

TEST_F(ViewerFeatures, BeaconRefusals) {
    const std::string bob = signIn(port(), "bob");
    const std::string carol = signIn(port(), "carol");
    // A missing session gives 401 and an unusable number 400. An unknown title and another
    // account's private title both give 404, so the answer does not tell that the private one
    // exists. "inf" and "nan" are listed because common number parsers accept them.
    struct Case {
        const char* what;
        std::string cookie;
        Form form;
        int status;
    } cases[] = {
        {"signed out", "", {{"id", "t001"}, {"position", "3"}}, 401},
        {"unknown title", bob, {{"id", "nope"}, {"position", "3"}}, 404},
        {"someone else's private title", carol, {{"id", "bobs"}, {"position", "3"}}, 404},
        {"own private title", bob, {{"id", "bobs"}, {"position", "3"}}, 204},
        {"not a number", bob, {{"id", "t001"}, {"position", "soon"}}, 400},
        {"negative", bob, {{"id", "t001"}, {"position", "-4"}}, 400},
        {"infinite", bob, {{"id", "t001"}, {"position", "inf"}}, 400},
        {"bad duration", bob, {{"id", "t001"}, {"position", "3"}, {"duration", "nan"}}, 400},
        {"missing position", bob, {{"id", "t001"}}, 400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(post(port(), "/api/progress", c.form, c.cookie).status, c.status) << c.what;
    }
    EXPECT_EQ(httpGet(port(), "/api/progress", {bob}, "DELETE").status, 405);
    // A body past the beacon's small limit is refused before it is parsed.
    Form big = {{"id", "t001"}, {"position", "3"}, {"pad", std::string(5000, 'x')}};
    EXPECT_EQ(post(port(), "/api/progress", big, bob).status, 413);
}

TEST_F(ViewerFeatures, RowIsNewestFirstAtMostTwelveAndDropsFinishedTitles) {
    const std::string carol = signIn(port(), "carol");
    // Saved in this order: t010 first, t025 last.
    struct Saved {
        int title;
        double position;
        double duration;
    } saved[] = {
        {10, 60, 1000},
        {11, 60, 1000},
        {12, 960, 1000} /* past 95% */,
        {13, 940, 1000} /* 94%, a minute left: stays */,
        {14, 75, 100} /* 25 s left */,
        {15, 60, 0} /* length unknown */,
        {16, 60, 1000},
        {17, 60, 1000},
        {18, 60, 1000},
        {19, 60, 1000},
        {20, 60, 1000},
        {21, 60, 1000},
        {22, 60, 1000},
        {23, 60, 1000},
        {24, 60, 1000},
        {25, 60, 1000},
    };
    // The row is sorted by the order of saving, so a failed save ends the test at once instead of
    // showing up as a wrong order.
    for (const Saved& s : saved) {
        ASSERT_EQ(save(carol, titleID(s.title), s.position, s.duration).status, 204);
    }
    // Sixteen titles were saved. t012 drops out at 960 / 1000 = 96%, and t014 at 75% because just
    // 25 seconds are left, while t013 with 60 seconds left and t015 with no known length stay.
    // That leaves fourteen, and the limit of twelve cuts the two oldest, t010 and t011.
    const std::vector<std::string> want = {"t025", "t024", "t023", "t022", "t021", "t020",
                                           "t019", "t018", "t017", "t016", "t015", "t013"};
    for (const auto& [page, href] : {std::pair{"/", "/watch/"}, {"/tv", "/tv/watch/"}}) {
        HttpReply r = get(port(), page, carol);
        ASSERT_EQ(r.status, 200);
        EXPECT_NE(r.body.find("<section class=\"continue-row\" data-row=\"continue\""),
                  std::string::npos);
        EXPECT_EQ(idsOf(r.body, "resume"), want) << page;
        EXPECT_NE(r.body.find(std::string("href=\"") + href + "t025\">"), std::string::npos);
        EXPECT_NE(r.body.find("Resume from 1:00"), std::string::npos);
        // The page's list of titles is the same as without the row.
        EXPECT_EQ(idsOf(r.body, "card"), idsOf(get(port(), page).body, "card")) << page;
    }
    // A finished title gets no offer either.
    EXPECT_EQ(get(port(), "/watch/t012", carol).body.find("Resume from"), std::string::npos);
    // Signed out, and signed in without positions: no row.
    EXPECT_EQ(get(port(), "/").body.find("data-row=\"continue\""), std::string::npos);
    EXPECT_EQ(get(port(), "/tv", signIn(port(), "erin")).body.find("data-row=\"continue\""),
              std::string::npos);
}

TEST_F(ViewerFeatures, PositionsAreBoundedPerAccount) {
    const std::string dave = signIn(port(), "dave");
    // Five more than the limit of 100: saving t000 to t104 pushes out t000 to t004, so t005 is the
    // oldest left.
    for (int i = 0; i < 105; ++i) {
        ASSERT_EQ(save(dave, titleID(i), 40, 1000).status, 204) << i;
    }
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(readBack(dave, titleID(i)).is_null()) << "oldest kept: " << i;
    }
    EXPECT_DOUBLE_EQ(readBack(dave, titleID(5)).value("position", -1.0), 40);
    EXPECT_DOUBLE_EQ(readBack(dave, titleID(104)).value("position", -1.0), 40);
    json file = json::parse(readFile(server().dir() + "/data/progress.json"));
    EXPECT_EQ(file["accounts"]["dave"].size(), 100u);
}

TEST_F(ViewerFeatures, NewPagesAreValidHTML) {
    const std::string erin = signIn(port(), "erin");
    // Without a saved position the continue row and the resume offer would be absent, and their
    // markup would go unchecked.
    ASSERT_EQ(save(erin, "t050", 30, 1000).status, 204);
    for (const char* target : {"/", "/tv", "/watch/t050", "/tv/watch/t050", "/tv/pair", "/pair",
                               "/account", "/admin/quality"}) {
        // The report is for an admin, so that one page is fetched as alice. The target is turned
        // into a string because == on two char pointers compares addresses.
        HttpReply r = get(port(), target,
                          std::string(target) == "/admin/quality" ? signIn(port(), "alice") : erin);
        ASSERT_EQ(r.status, 200) << target;
        EXPECT_EQ(htmlErrors(r.body, server().dir()), "") << target;
    }
}

// The TV's code screen: its code and the secret it waits with.
struct Screen {
    std::string code;
    // Sent back by the TV itself, as field "w", to collect the session.
    std::string wait;
};

// Asks without a cookie, as a TV that is not signed in would. Each value is "" if the page lacks
// its attribute.
Screen openCodeScreen(int port) {
    HttpReply r = get(port, "/tv/pair");
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<svg class=\"qr\""), std::string::npos);
    return {attr(r.body, "data-code"), attr(r.body, "data-pair-wait")};
}

// A hold of "0" asks for the present state at once. Left out, the server may keep the request open
// until the pairing is confirmed, so that form belongs on a thread of its own.
HttpReply waitFor(int port, const std::string& secret, const std::string& hold = "") {
    Form f = {{"w", secret}};
    if (!hold.empty()) {
        f["hold"] = hold;
    }
    return post(port, "/api/pair/wait", f);
}

TEST_F(ViewerFeatures, PairingEndToEnd) {
    Screen tv = openCodeScreen(port());
    // An ASSERT, because substr(3) below throws on a code of fewer than three characters.
    ASSERT_EQ(tv.code.size(), 6u);
    for (char c : tv.code) {
        // The alphabet leaves out characters that are easily mistaken for each other, such as 0
        // and O, 1 and I, 5 and S, 8 and B.
        EXPECT_NE(std::string_view("34679ACEFGHJKMNPQRTWXY").find(c), std::string_view::npos);
    }
    // Loads the code screen a second time. The first screen's code must stay valid, as the steps
    // below go on using it.
    EXPECT_NE(get(port(), "/tv/pair").body.find("/pair?code="), std::string::npos);
    EXPECT_EQ(waitFor(port(), tv.wait, "0").body, "{\"state\":\"waiting\"}");

    // The TV waits on the server while the code is confirmed from a signed-in browser.
    HttpReply waited;
    // Writes to waited from another thread, so nothing may read it before join. No ASSERT stands
    // between here and join: an early return would destroy a running thread and end the process.
    // The confirmation may reach the server before or after this request; either order must give
    // the paired answer.
    std::thread tvThread([&] { waited = waitFor(port(), tv.wait); });
    const std::string bob = signIn(port(), "bob");
    // The code may be typed in lower case and with a dash: ACE347 is sent as "ace-347".
    std::string typed = toLower(tv.code.substr(0, 3)) + "-" + tv.code.substr(3);
    HttpReply confirmed = post(port(), "/pair", {{"code", typed}, {"name", "Den TV"}}, bob);
    tvThread.join();
    EXPECT_EQ(confirmed.status, 303);
    EXPECT_EQ(confirmed.headers.get("Location"), "/pair?ok=paired");
    ASSERT_EQ(waited.status, 200) << waited.body;
    json answer = json::parse(waited.body);
    EXPECT_EQ(answer["state"], "paired");
    EXPECT_EQ(answer["next"], "/tv");
    // The session comes with the answer to the TV's own wait request. It must differ from the
    // browser's, or signing out the TV would sign out the browser too.
    const std::string tvCookie = sessionCookie(waited);
    ASSERT_FALSE(tvCookie.empty());
    EXPECT_NE(tvCookie, bob);
    EXPECT_NE(get(port(), "/tv", tvCookie).body.find("data-user=\"bob\""), std::string::npos);

    // Handed over once; the code works once.
    EXPECT_EQ(waitFor(port(), tv.wait, "0").status, 410);
    HttpReply again = post(port(), "/pair", {{"code", tv.code}}, bob);
    EXPECT_NE(again.body.find("That code is not valid"), std::string::npos);

    // The account lists the TV by its name; signing it out ends the TV's session only.
    HttpReply account = get(port(), "/account", bob);
    ASSERT_EQ(account.status, 200);
    std::smatch m;
    // The pattern ties the 16-digit hex id to the name "Den TV", since bob has signed in from a
    // browser as well. The match points into account.body, which has to outlive the use of m[1]
    // below.
    ASSERT_TRUE(std::regex_search(
        account.body, m,
        std::regex("data-device=\"([0-9a-f]{16})\">\\s*<span class=\"device-text\"><span "
                   "class=\"device-name\">Den TV</span>")))
        << account.body;
    EXPECT_EQ(account.body.find(tvCookie.substr(tvCookie.find('=') + 1)), std::string::npos)
        << "a session token on the page";
    HttpReply out = post(port(), "/account", {{"action", "signout"}, {"device", m[1]}}, bob);
    EXPECT_EQ(out.headers.get("Location"), "/account?ok=signed-out");
    EXPECT_EQ(get(port(), "/account", tvCookie).status, 303);
    EXPECT_EQ(get(port(), "/account", bob).status, 200);
}

TEST_F(ViewerFeatures, PairingRefusals) {
    const std::string carol = signIn(port(), "carol");
    Screen tv = openCodeScreen(port());
    // Signed out: to the sign-in page, coming back with the code.
    HttpReply anon = get(port(), "/pair?code=" + tv.code);
    EXPECT_EQ(anon.status, 303);
    // The return address is percent-encoded whole, so its "?" and "=" stay inside the one next
    // parameter.
    EXPECT_EQ(anon.headers.get("Location"), "/login?next=%2Fpair%3Fcode%3D" + tv.code);
    // Another site's page cannot confirm a code with the visitor's session.
    EXPECT_EQ(
        post(port(), "/pair", {{"code", tv.code}}, carol, {"Origin: http://elsewhere.test"}).status,
        403);
    // Still waiting: the refused request did not use up the code.
    EXPECT_EQ(waitFor(port(), tv.wait, "0").body, "{\"state\":\"waiting\"}");
    EXPECT_EQ(waitFor(port(), "not-a-secret", "0").status, 410);
    EXPECT_EQ(httpGet(port(), "/api/pair/wait").status, 405);
}

TEST_F(ViewerFeatures, WrongGuessesAreLimitedPerNetwork) {
    const std::string carol = signIn(port(), "carol");
    Screen tv = openCodeScreen(port());
    // Sends from a chosen loopback address, which is what the tries are counted by. The body is
    // returned because the two refusals are told apart by their text.
    auto guess = [&](const std::string& from, const std::string& code) {
        return httpFrom(from, port(), "POST", "/pair",
                        {"Content-Type: application/x-www-form-urlencoded", carol},
                        formBody({{"code", code}}))
            .body;
    };
    // "777777" uses a character of the code alphabet, so it is a well-formed code that matches no
    // screen, barring chance.
    for (int i = 0; i < 8; ++i) {
        EXPECT_NE(guess("127.0.0.41", "777777").find("That code is not valid"), std::string::npos)
            << i;
    }
    // The ninth try is refused unread, even with the right code; other networks still pair.
    EXPECT_NE(guess("127.0.0.41", tv.code).find("Too many wrong codes"), std::string::npos);
    EXPECT_EQ(waitFor(port(), tv.wait, "0").body, "{\"state\":\"waiting\"}");
    // Same account and same code from another address: the limit follows the address, not the
    // account.
    HttpReply ok = httpFrom("127.0.0.42", port(), "POST", "/pair",
                            {"Content-Type: application/x-www-form-urlencoded", carol},
                            formBody({{"code", tv.code}}));
    EXPECT_EQ(ok.status, 303);
    EXPECT_EQ(json::parse(waitFor(port(), tv.wait, "0").body)["state"], "paired");
}

std::string beacon(const json& body) { return body.dump(); }

// No cookie is sent: playback reports are taken from signed-out viewers as well.
HttpReply postJSON(int port, const std::string& body) {
    return httpGet(port, "/api/playback", {"Content-Type: application/json"}, "POST", body);
}

TEST_F(ViewerFeatures, QualityReportSummarisesPerTitleWorstFirst) {
    // Start-up 100, 200, … 2000 ms: p50 is the 10th value, p75 the 15th.
    for (int i = 1; i <= 20; ++i) {
        ASSERT_EQ(postJSON(port(), beacon({{"kind", "title"},
                                           {"id", "qgood"},
                                           {"name", "Smooth title"},
                                           {"startup_ms", i * 100},
                                           {"stalls", 0},
                                           {"watched_ms", 60000},
                                           {"ended", "ended"}}))
                      .status,
                  204);
    }
    // For qch one play fails before it starts and one plays with stalls, giving two plays and one
    // error. The second carries no name, so the name shown must come from the first. The last two,
    // with an unknown kind and an empty id, still get 204, so the status does not tell whether a
    // report was kept.
    for (const json& b :
         {json{{"kind", "channel"},
               {"id", "qch"},
               {"name", "Broken <channel>"},
               {"startup_ms", nullptr},
               {"error", "hls:networkError:manifestLoadError"},
               {"ended", "error"}},
          json{{"kind", "channel"},
               {"id", "qch"},
               {"startup_ms", 800},
               {"stalls", 2},
               {"stall_ms", 3000},
               {"watched_ms", 27000},
               {"ended", "left"}},
          json{{"kind", "bogus"}, {"id", "x"}}, json{{"kind", "live"}, {"id", ""}}}) {
        EXPECT_EQ(postJSON(port(), beacon(b)).status, 204);
    }
    const std::string alice = signIn(port(), "alice");
    HttpReply page = get(port(), "/admin/quality", alice);
    ASSERT_EQ(page.status, 200);
    std::vector<std::string> rows;
    std::regex re("<tr class=\"quality-row\"[^>]*>");
    for (auto it = std::sregex_iterator(page.body.begin(), page.body.end(), re);
         it != std::sregex_iterator(); ++it) {
        rows.push_back(it->str());
    }
    ASSERT_GE(rows.size(), 2u) << page.body;
    // The broken channel first: half its plays failed.
    EXPECT_EQ(attr(rows[0], "data-id"), "qch");
    EXPECT_EQ(attr(rows[0], "data-plays"), "2");
    EXPECT_EQ(attr(rows[0], "data-errors"), "1");
    EXPECT_EQ(attr(rows[0], "data-error-rate"), "0.5");
    // 3,000 ms stalled out of 3,000 + 27,000 ms gives 0.1.
    EXPECT_EQ(attr(rows[0], "data-stall-ratio"), "0.1");
    EXPECT_NE(page.body.find("Broken &lt;channel&gt;"), std::string::npos);
    std::string good;
    // Other rows may stand around qgood, so it is looked up by id. If it is absent, good stays
    // empty and the checks below fail.
    for (const std::string& row : rows) {
        if (attr(row, "data-id") == "qgood") {
            good = row;
        }
    }
    EXPECT_EQ(attr(good, "data-p50"), "1000");
    EXPECT_EQ(attr(good, "data-p75"), "1500");
    EXPECT_EQ(attr(good, "data-error-rate"), "0");
    EXPECT_EQ(page.body.find("data-id=\"x\""), std::string::npos);

    // Site managers only.
    EXPECT_EQ(get(port(), "/admin/quality").status, 303);
    EXPECT_EQ(get(port(), "/admin/quality", signIn(port(), "bob")).status, 403);
}

TEST_F(ViewerFeatures, QualityBeaconsAreBoundedInSizeAndCount) {
    EXPECT_EQ(httpGet(port(), "/api/playback").status, 405);
    EXPECT_EQ(postJSON(port(), "{not json").status, 400);
    std::string big = beacon({{"kind", "title"}, {"id", "t1"}, {"name", std::string(5000, 'n')}});
    EXPECT_EQ(postJSON(port(), big).status, 413);
    // A body without a declared length is held to the same bound while it is read.
    std::string chunked =
        "POST /api/playback HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    // Each chunk is 0x400 = 1,024 bytes, so six make 6,144. Blanks alone are not valid JSON, so
    // 413 here shows that the size is judged before parsing.
    for (int i = 0; i < 6; ++i) {
        chunked += "400\r\n" + std::string(1024, ' ') + "\r\n";
    }
    chunked += "0\r\n\r\n";
    EXPECT_EQ(parseReply(rawExchange(port(), chunked)).status, 413);

    // 4,001 reports on one connection: past 4,000 the ring keeps its newest 2,500.
    const std::string alice = signIn(port(), "alice");
    // Reads the total from the report page. It returns -1 when the figure is missing, as an ASSERT
    // cannot be used in a lambda that returns a value.
    auto plays = [&] {
        std::smatch m;
        std::string body = get(port(), "/admin/quality", alice).body;
        EXPECT_TRUE(std::regex_search(body, m, std::regex("<dd data-stat=\"Plays\">(\\d+)</dd>")));
        return m.empty() ? -1 : std::stoi(m[1]);
    };
    const int before = plays();
    // The sum below needs a small start. With before = 30, the 3,971st flood report is number
    // 4,001 and cuts the ring to 2,500; the 30 still to come make 2,530. Under 1,500, the kept
    // 2,500 are all floods and the final count stays below 4,000, so no second cut happens.
    ASSERT_LT(before, 1500);
    const std::string one = beacon({{"kind", "live"}, {"id", "flood"}, {"startup_ms", 10}});
    std::string requests;
    // All requests are written as one text for a single connection. Content-Length marks where
    // each body ends, and the last request alone asks to close, which lets the exchange finish.
    for (int i = 0; i < 4001; ++i) {
        requests += "POST /api/playback HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
        requests += i == 4000 ? "Connection: close\r\n" : "";
        requests += "Content-Length: " + std::to_string(one.size()) + "\r\n\r\n" + one;
    }
    std::string raw = rawExchange(port(), requests, 60000);
    size_t answered = 0;
    for (size_t at = raw.find("204 No Content"); at != std::string::npos;
         at = raw.find("204 No Content", at + 1)) {
        ++answered;
    }
    EXPECT_EQ(answered, 4001u);
    // The overflow came after 4,001 - before reports, all of them floods; the last `before`
    // reports were added after it.
    EXPECT_EQ(plays(), 2500 + before);
    std::smatch m;
    std::string body = get(port(), "/admin/quality", alice).body;
    ASSERT_TRUE(std::regex_search(body, m, std::regex("data-id=\"flood\" data-plays=\"(\\d+)\"")));
    // The flood row equals the total, so the older reports are the ones that were dropped.
    EXPECT_EQ(std::stoi(m[1]), 2500 + before);
}

// In Cinema mode no cookie is set: the TV receives its session as "sid" in the next address.
class CinemaPairing : public ServerSuite<CinemaPairing> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.env = {{"CINEMA", "1"}, {"ADMIN_PASS", "pw-admin"}};
        s.files = {{"data/store.json", storeJSON()}};
        return s;
    }
};

TEST_F(CinemaPairing, TheTVGetsItsSessionInTheAddress) {
    Screen tv = openCodeScreen(port());
    HttpReply in = post(port(), "/login", {{"username", "bob"}, {"password", "pw-bob"}});
    std::string location = in.headers.get("Location");
    // If "sid=" were missing, find would give npos and npos + 4 wraps to 3, so the length check is
    // needed to catch a wrong slice.
    std::string sid = location.substr(location.find("sid=") + 4);
    ASSERT_EQ(sid.size(), 32u) << location;
    // The session travels in the query here and comes back in the redirect, since there is no
    // cookie to carry it.
    HttpReply confirmed = post(port(), "/pair?sid=" + sid, {{"code", tv.code}});
    EXPECT_EQ(confirmed.status, 303);
    EXPECT_EQ(confirmed.headers.get("Location"), "/pair?ok=paired&sid=" + sid);
    HttpReply waited = waitFor(port(), tv.wait, "0");
    EXPECT_TRUE(waited.headers.values("Set-Cookie").empty());
    json answer = json::parse(waited.body);
    std::string next = answer["next"];
    ASSERT_TRUE(startsWith(next, "/tv?sid=")) << next;
    EXPECT_NE(get(port(), next).body.find("data-user=\"bob\""), std::string::npos);
    // Positions carry "sid" the same way.
    EXPECT_EQ(
        post(port(), "/api/progress", {{"id", "t003"}, {"position", "12"}, {"sid", sid}}).status,
        204);
    EXPECT_NE(get(port(), "/tv?sid=" + sid).body.find("class=\"resume\" data-id=\"t003\""),
              std::string::npos);
}

// The TV-only table serves the TV-facing routes and nothing of the account pages.
class TVOnlyViewer : public ServerSuite<TVOnlyViewer> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.env = {{"TV_ONLY", "1"}};
        s.files = {{"data/store.json", storeJSON()}};
        return s;
    }
};

TEST_F(TVOnlyViewer, RoutesOfTheTVTable) {
    EXPECT_EQ(get(port(), "/tv/pair").status, 200);
    // 401, not the redirect below, shows that the route exists here and just lacks a session.
    EXPECT_EQ(post(port(), "/api/progress", {{"id", "t001"}, {"position", "1"}}).status, 401);
    EXPECT_EQ(postJSON(port(), beacon({{"kind", "title"}, {"id", "t001"}})).status, 204);
    EXPECT_EQ(waitFor(port(), "nothing", "0").status, 410);
    for (const char* target : {"/pair", "/account", "/admin/quality"}) {
        HttpReply r = get(port(), target);
        EXPECT_EQ(r.status, 303) << target;
        EXPECT_EQ(r.headers.get("Location"), "/tv") << target;
    }
}

// A damaged positions file is kept aside for repair, and the server starts with none.
class DamagedProgress : public ServerSuite<DamagedProgress> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.files = {{"data/store.json", storeJSON()}, {"data/progress.json", "{\"accounts\": [tor"}};
        return s;
    }
};

TEST_F(DamagedProgress, IsMovedAsideNotOverwritten) {
    const std::string bob = signIn(port(), "bob");
    // This save makes the server write a new progress.json, the moment at which the damaged text
    // would be lost had it not been moved.
    EXPECT_EQ(post(port(), "/api/progress", {{"id", "t001"}, {"position", "30"}}, bob).status, 204);
    bool kept = false;
    // The end of the file name is left open; the content must match the damaged text byte for
    // byte.
    for (const auto& entry : std::filesystem::directory_iterator(server().dir() + "/data")) {
        if (startsWith(entry.path().filename().string(), "progress.json.damaged-")) {
            kept = readFile(entry.path().string()) == "{\"accounts\": [tor";
        }
    }
    EXPECT_TRUE(kept);
    EXPECT_NE(readFile(server().dir() + "/data/progress.json").find("\"t001\""), std::string::npos);
}

}  // namespace
