// Signing in, up and out over the wire: every message of the forms, the human check's rate
// limit, roles of new accounts, the upgrade of plain-text passwords and the end of a session.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "accounts/bot.h"
#include "common/strings.h"
#include "support/test_server.h"

namespace {

// The server under test gets the same key, so the tests can sign sign-up forms themselves and
// check the ones the server makes.
constexpr const char* kKey = "e2e-signing-key";

// The headers come in by value: the content type is added to a copy and the caller's list stays as
// it was.
HttpReply post(int port, const std::string& target, const std::map<std::string, std::string>& form,
               std::vector<std::string> headers = {}) {
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return httpGet(port, target, headers, "POST", formBody(form));
}

// The text of the page's error flash, or nothing when it shows none.
std::optional<std::string> errorFlash(const std::string& html) {
    // Built once and kept, as compiling a pattern is slow. No match gives no value, which differs
    // from a message that is there but empty.
    static const std::regex re(R"re(<p class="flash error" role="alert">([^<]*)</p>)re");
    std::smatch m;
    if (!std::regex_search(html, m, re)) {
        return std::nullopt;
    }
    return m[1].str();
}

// Gives the first group of the first match, so a pattern must contain a group. No match gives "",
// which the tests also read as "not on the page".
std::string attr(const std::string& html, const std::string& pattern) {
    std::smatch m;
    return std::regex_search(html, m, std::regex(pattern)) ? m[1].str() : "";
}

// The session token the answer set, "" when it set none.
std::string sessionCookie(const HttpReply& reply) {
    for (const std::string& c : reply.headers.values("Set-Cookie")) {
        if (startsWith(c, "session=")) {
            // The name and equals sign take 8 characters. In "session=abcd; Path=/" the semicolon
            // is at 12, so 4 characters are taken. Without a semicolon the length is huge and
            // substr stops at the end of the text.
            return c.substr(8, c.find(';') - 8);
        }
    }
    return "";
}

// What one page shows about its visitor; user is empty when nobody is signed in.
struct Visit {
    std::string user;  // data-user of the page
    bool admin = false;
    std::string body;
};

// Who the server takes the visitor for, seen on a page that needs no account.
Visit visitWith(int port, const std::string& header, const std::string& target = "/guide") {
    HttpReply r =
        httpGet(port, target,
                header.empty() ? std::vector<std::string>{} : std::vector<std::string>{header});
    EXPECT_EQ(r.status, 200) << target;
    return Visit{attr(r.body, R"re(<body data-user="([^"]*)")re"),
                 r.body.find("data-admin=\"1\"") != std::string::npos, r.body};
}

// A sign-up form as the page would have made it some seconds ago, for 3 + 5. Each form is
// another one (a solved check works once): each is made a second before the one before it.
std::map<std::string, std::string> signupForm(const std::string& username) {
    static const auto firstCall = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    static std::atomic<int> made{0};
    // The first form is 10 seconds old, the next 11, then 12: old enough not to count as sent too
    // soon and far from the two-hour limit. Different times also give different signatures.
    std::string started = std::to_string(firstCall.count() - 10 - made++);
    // The signature covers both addends and the start time. A test that changes one of them
    // afterwards breaks it, while the answer and the hidden field can be changed freely.
    return {{"username", username},
            {"password", "pw-" + username},
            {"name", ""},
            {"website", ""},
            {"qa", "3"},
            {"qb", "5"},
            {"started", started},
            {"answer", "8"},
            {"ctok", botSign(kKey, {"3", "5", started})}};
}

class SignUp : public ServerSuite<SignUp> {
public:
    // A fixed key is what lets signupForm() make forms this server accepts.
    static ServerSetup setup() {
        ServerSetup setup;
        setup.env = {{"SIGNING_KEY", kKey}};
        return setup;
    }
};

TEST_F(SignUp, FormCarriesASignedChallenge) {
    // The target arrives encoded and means "/guide?for=tv". In the form it comes back with its
    // slash plain and just "?" and "=" escaped.
    HttpReply r = httpGet(port(), "/register?next=%2Fguide%3Ffor%3Dtv");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("data-form=\"register\""), std::string::npos);
    // The target rides in the form's own address, escaped for a query.
    EXPECT_NE(r.body.find("action=\"/register?next=/guide%3Ffor%3Dtv\""), std::string::npos)
        << r.body;
    std::string qa = attr(r.body, R"re(name="qa" value="(\d+)")re");
    std::string qb = attr(r.body, R"re(name="qb" value="(\d+)")re");
    std::string started = attr(r.body, R"re(name="started" value="(\d+)")re");
    std::string ctok = attr(r.body, R"re(name="ctok" value="([0-9a-f]{24})")re");
    ASSERT_FALSE(qa.empty() || qb.empty() || started.empty() || ctok.empty()) << r.body;
    // Signing the same three values with the known key must give the same token, so a change to
    // their order or to the key's use shows up here.
    EXPECT_EQ(ctok, botSign(kKey, {qa, qb, started}));
    EXPECT_NE(r.body.find("What is " + qa + " + " + qb + "?"), std::string::npos);
    // The hidden field "website" needs a label like the visible ones.
    for (const char* field : {"username", "password", "name", "answer", "website"}) {
        EXPECT_NE(r.body.find(std::string("<label for=\"") + field + "\""), std::string::npos)
            << field;
    }
}

TEST_F(SignUp, EveryRefusalIsShownOnTheFormInItsOwnWords) {
    struct Case {
        std::string name;
        std::map<std::string, std::string> change;
        std::string want;
    };
    // Start times are worked out from the clock at the moment of the test; 7300 seconds is just
    // over the two hours, which are 7200.
    auto secondsAgo = [](int s) {
        auto now = std::chrono::system_clock::now().time_since_epoch();
        return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count() - s);
    };
    // These cases also fix the order of the checks. A changed start time no longer fits the
    // signature, yet the answer is about the time, so that is looked at first. In the case with
    // the changed addend 4 + 5 is 9, a right answer, so only the signature can refuse it.
    const Case cases[] = {
        {"hidden field filled", {{"website", "http://spam.example"}}, std::string(kBotHoneypot)},
        {"sent after one second", {{"started", secondsAgo(1)}}, std::string(kBotTooSoon)},
        {"no start time", {{"started", ""}}, std::string(kBotTooSoon)},
        {"more than two hours old", {{"started", secondsAgo(7300)}}, std::string(kBotExpired)},
        {"addend changed on the client",
         {{"qa", "4"}, {"answer", "9"}},
         std::string(kBotBadSignature)},
        {"wrong sum", {{"answer", "9"}}, "Human check failed. 3 + 5 is not 9."},
        {"the owner's name in other letter case",
         {{"username", "ADMIN"}},
         "That username is reserved for the site owner."},
        {"blank user name", {{"username", "   "}}, "Username and password required"},
        {"no password", {{"password", ""}}, "Username and password required"},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto form = signupForm("case" + std::to_string(n));
        for (const auto& [k, v] : c.change) {
            form[k] = v;
        }
        // Each case from its own network, so that none of them meets the rate limit.
        HttpReply r =
            post(port(), "/register", form, {"X-Forwarded-For: 192.0.2." + std::to_string(++n)});
        // A refusal is the form again with status 200; a successful sign-up would redirect.
        EXPECT_EQ(r.status, 200) << c.name;
        EXPECT_EQ(errorFlash(r.body), c.want) << c.name;
        EXPECT_NE(r.body.find("data-form=\"register\""), std::string::npos) << c.name;
        std::string ctok = attr(r.body, R"re(name="ctok" value="([0-9a-f]{24})")re");
        EXPECT_FALSE(ctok.empty()) << c.name << ": the form comes back with a fresh challenge";
        EXPECT_EQ(sessionCookie(r), "") << c.name;
    }
}

TEST_F(SignUp, NinthAttemptFromOneNetworkIsRefused) {
    // Sends one form from the network given in via and returns the error shown. The user name
    // stays the same, since no attempt here gets as far as making an account.
    auto attempt = [&](const std::string& website, const std::string& answer,
                       const std::string& via) {
        auto form = signupForm("limited");
        form["website"] = website;
        form["answer"] = answer;
        return errorFlash(post(port(), "/register", form, {"X-Forwarded-For: " + via}).body);
    };
    // Filled-in hidden fields are refused before they are counted.
    for (int i = 0; i < 3; ++i) {
        // If these three were counted, the loop below would meet the limit at its sixth attempt
        // and not finish all eight.
        EXPECT_EQ(attempt("x", "8", "198.51.100.77"), kBotHoneypot);
    }
    // Two clients behind one proxy share the limit; failed sums count.
    for (int i = 0; i < 8; ++i) {
        // Only the second address in the header alternates. The attempts still add up, so the
        // first one, the client's side, is what is counted.
        std::string via = i % 2 ? "198.51.100.77, 10.0.0.1" : "198.51.100.77, 10.0.0.2";
        EXPECT_EQ(attempt("", "1", via), "Human check failed. 3 + 5 is not 1.") << i;
    }
    // The sum is right this time, so the limit is checked before the answer.
    EXPECT_EQ(attempt("", "8", "198.51.100.77"), kBotTooMany);
}

// The suite shares one server, so no other test in it may complete a sign-up on that server before
// this one, or alice would not be the first. The other tests there end in refusals.
TEST_F(SignUp, CreatesAccountsAndTheFirstOneManagesTheCopy) {
    struct Case {
        std::string username, name, target, location;
        bool admin;
        std::string shownName;
    };
    // In order: the first account signing up manages the copy (the demo account, made at start,
    // never does); later ones not.
    const Case cases[] = {
        {"alice", " Alice A. ", "/register", "/", true, "Alice A."},
        {"bob", "", "/register?next=%2Fguide%3Ffor%3Dtv", "/guide?for=tv", false, "bob"},
    };
    int n = 0;
    for (const Case& c : cases) {
        auto form = signupForm(c.username);
        form["name"] = c.name;
        HttpReply r =
            post(port(), c.target, form, {"X-Forwarded-For: 203.0.113." + std::to_string(++n)});
        ASSERT_EQ(r.status, 303) << c.username << ": " << errorFlash(r.body).value_or("");
        EXPECT_EQ(r.headers.get("Location"), c.location) << c.username;
        std::string token = sessionCookie(r);
        ASSERT_EQ(token.size(), 32u) << c.username;
        // Uses the new token on another page to prove that signing up also signs in, with the
        // right role.
        Visit v = visitWith(port(), "Cookie: session=" + token);
        EXPECT_EQ(v.user, c.username);
        EXPECT_EQ(v.admin, c.admin) << c.username;
        EXPECT_NE(v.body.find("<span class=\"account-name\">" + c.shownName + "</span>"),
                  std::string::npos)
            << c.username;
    }
    // A network not used before keeps the rate limit out of it; the name alone is the reason for
    // the refusal.
    HttpReply again =
        post(port(), "/register", signupForm("alice"), {"X-Forwarded-For: 203.0.113.9"});
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(errorFlash(again.body), "username taken");
}

TEST_F(SignUp, WithoutASettingTheKeyIsMadeOnceAndLoggedOnce) {
    // Needs a server of its own, as the one of the suite is started with a key.
    TestServer s;  // no SIGNING_KEY
    ASSERT_TRUE(s.start()) << s.stderrText();
    // Several forms are made so that a message written for each of them would appear more than
    // once.
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(s.get("/register").status, 200);
    }
    HttpReply r = s.get("/register");
    std::string qa = attr(r.body, R"re(name="qa" value="(\d+)")re");
    std::string qb = attr(r.body, R"re(name="qb" value="(\d+)")re");
    std::string started = attr(r.body, R"re(name="started" value="(\d+)")re");
    std::string ctok = attr(r.body, R"re(name="ctok" value="([0-9a-f]{24})")re");
    EXPECT_EQ(ctok.size(), 24u);
    // The token has the usual length but was not made with the tests' key, so the server must be
    // signing with another one.
    EXPECT_NE(ctok, botSign(kKey, {qa, qb, started}));
    std::string log = s.stderrText();
    size_t first = log.find("SIGNING_KEY is not set");
    EXPECT_NE(first, std::string::npos) << log;
    // Searching on from one past the first hit finds a second message if there is one.
    EXPECT_EQ(log.find("SIGNING_KEY is not set", first + 1), std::string::npos) << log;
}

// A store written by an older copy: one account whose password is still plain text.
class SignIn : public ServerSuite<SignIn> {
public:
    // The password has to be plain text here, as its upgrade at the first sign-in is what one of
    // the tests watches.
    static ServerSetup setup() {
        ServerSetup setup;
        setup.env = {{"SIGNING_KEY", kKey}};
        setup.files = {{"data/store.json", R"({
  "users": {
    "zed": {
      "username": "zed",
      "password": "open sesame",
      "name": "Zed",
      "role": ""
    }
  }
})"}};
        return setup;
    }

protected:
    // Reads the file as saved, since no page shows this value. The pattern expects one blank after
    // the colon, as in indented JSON; text without it would give "".
    static std::string storedPassword() {
        std::string store = readFile(server_->dir() + "/data/store.json");
        return attr(store, R"re("password": "([^"]*)")re");
    }
};

TEST_F(SignIn, WrongNamesAndPasswordsGetOneMessage) {
    struct Case {
        std::string username, password;
    };
    // Neither field is trimmed and letter case counts in the name. An unknown name gets the same
    // words as a wrong password, so the answer does not tell which accounts exist.
    const Case cases[] = {
        {"zed", "open sesame "}, {"zed", ""},
        {"Zed", "open sesame"},  {" zed", "open sesame"},
        {"zed ", "open sesame"}, {"nobody", "open sesame"},
    };
    for (const Case& c : cases) {
        HttpReply r = post(port(), "/login", {{"username", c.username}, {"password", c.password}});
        EXPECT_EQ(r.status, 200) << "[" << c.username << "] [" << c.password << "]";
        EXPECT_EQ(errorFlash(r.body), "Invalid username or password") << "[" << c.username << "]";
        EXPECT_NE(r.body.find("data-form=\"login\""), std::string::npos);
        EXPECT_EQ(sessionCookie(r), "");
    }
}

TEST_F(SignIn, PlainTextPasswordIsHashedAtFirstSignIn) {
    HttpReply first = post(port(), "/login", {{"username", "zed"}, {"password", "open sesame"}});
    ASSERT_EQ(first.status, 303) << errorFlash(first.body).value_or("");
    // The sign-in itself must have replaced the plain text in the store by the time its answer
    // arrives.
    std::string stored = storedPassword();
    EXPECT_TRUE(startsWith(stored, "$argon2id$")) << stored;
    EXPECT_EQ(stored.find("open sesame"), std::string::npos);

    // Signing in again proves that the hash fits the old password. Hashing once more would use a
    // new salt and change the stored text, which the next check would notice.
    HttpReply second = post(port(), "/login", {{"username", "zed"}, {"password", "open sesame"}});
    EXPECT_EQ(second.status, 303);
    EXPECT_EQ(storedPassword(), stored);  // already a hash: left alone
    EXPECT_EQ(
        errorFlash(post(port(), "/login", {{"username", "zed"}, {"password", "sesame"}}).body),
        "Invalid username or password");
}

TEST_F(SignIn, RedirectFollowsOnlyLocalNextTargets) {
    struct Case {
        std::string target, location;
    };
    // Only a path on this host is followed. A full address falls back to "/", and so does one
    // starting with two slashes, which a browser would read as another host.
    const Case cases[] = {
        {"/login", "/"},
        {"/login?next=%2Fwatch%2Fabc%3Ft%3D5", "/watch/abc?t=5"},
        {"/login?next=https%3A%2F%2Fevil.example%2F", "/"},
        {"/login?next=%2F%2Fevil.example", "/"},
    };
    for (const Case& c : cases) {
        HttpReply r = post(port(), c.target, {{"username", "zed"}, {"password", "open sesame"}});
        EXPECT_EQ(r.status, 303) << c.target;
        EXPECT_EQ(r.headers.get("Location"), c.location) << c.target;
        EXPECT_EQ(sessionCookie(r).size(), 32u) << c.target;
    }
    // A failed attempt shows the form again with the target still in its address.
    HttpReply failed = post(port(), "/login?next=%2Fwatch%2Fabc%3Ft%3D5&other=1",
                            {{"username", "zed"}, {"password", "wrong"}});
    EXPECT_EQ(failed.status, 200);
    // Of the query only next is kept; "other=1" is dropped. The link to the sign-up page carries
    // the target as well, so it is not lost by changing over.
    EXPECT_NE(failed.body.find("action=\"/login?next=/watch/abc%3Ft%3D5\""), std::string::npos)
        << failed.body;
    EXPECT_NE(failed.body.find("href=\"/register?next=/watch/abc%3Ft%3D5\""), std::string::npos);
}

TEST_F(SignIn, SignOutEndsTheSessionEverywhereItIsCarried) {
    HttpReply in = post(port(), "/login", {{"username", "zed"}, {"password", "open sesame"}});
    std::string token = sessionCookie(in);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(visitWith(port(), "Cookie: session=" + token).user, "zed");
    // The same token works in the address without any cookie, so signing out must cover that way
    // too.
    EXPECT_EQ(visitWith(port(), "", "/guide?sid=" + token).user, "zed");

    // Signing out gets the token by cookie alone; the other two ways of carrying it are tried
    // afterwards.
    HttpReply out = httpGet(port(), "/logout", {"Cookie: session=" + token});
    EXPECT_EQ(out.status, 303);
    EXPECT_EQ(out.headers.get("Location"), "/");
    std::string cleared = out.headers.get("Set-Cookie");
    // An empty value with an age of zero makes the browser drop the cookie.
    EXPECT_TRUE(startsWith(cleared, "session=;")) << cleared;
    EXPECT_NE(cleared.find("Max-Age=0"), std::string::npos) << cleared;

    // The old token is sent again by cookie, address and header. All three must fail, which shows
    // that the session ended on the server and not just in the browser.
    EXPECT_EQ(visitWith(port(), "Cookie: session=" + token).user, "");
    EXPECT_EQ(visitWith(port(), "", "/guide?sid=" + token).user, "");
    EXPECT_EQ(visitWith(port(), "X-Session: " + token).user, "");
}

TEST_F(SignIn, SignOutWithoutASessionStillRedirects) {
    // Signing out twice or with no session is no error; both methods end at the front page.
    for (const char* method : {"GET", "POST"}) {
        HttpReply r = httpGet(port(), "/logout", {}, method);
        EXPECT_EQ(r.status, 303) << method;
        EXPECT_EQ(r.headers.get("Location"), "/") << method;
    }
}

}  // namespace
