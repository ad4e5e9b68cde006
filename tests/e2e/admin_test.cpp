// The dashboard, moderation, analytics, the Web Vitals beacon, /healthz and /metrics, over HTTP
// against the real binary.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "http/headers.h"
#include "support/test_server.h"

namespace {

using json = nlohmann::json;
using Form = std::map<std::string, std::string>;

// The cookie is a whole header line, as signIn returns it; left empty, the request goes out
// anonymous.
HttpReply post(int port, const std::string& target, const Form& form,
               const std::string& cookie = "") {
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
    if (!cookie.empty())
        headers.push_back(cookie);
    return httpGet(port, target, headers, "POST", formBody(form));
}

HttpReply get(int port, const std::string& target, const std::string& cookie = "") {
    return httpGet(port, target,
                   cookie.empty() ? std::vector<std::string>{} : std::vector<std::string>{cookie});
}

// Works for stored members and for the operator alike, because ADMIN_PASS follows the same "pw-"
// plus name pattern as the passwords in the store. The cookie's attributes are cut at the first
// semicolon: "session=abc; Path=/" becomes "Cookie: session=abc".
std::string signIn(int port, const std::string& user) {
    HttpReply r = post(port, "/login", {{"username", user}, {"password", "pw-" + user}});
    EXPECT_EQ(r.status, 303) << user << "\n" << r.body;
    for (const std::string& c : r.headers.values("Set-Cookie")) {
        if (startsWith(c, "session="))
            return "Cookie: " + c.substr(0, c.find(';'));
    }
    // ADD_FAILURE records the failure but does not stop the run; the empty string returned next
    // makes later requests anonymous, so more checks may fail after this one.
    ADD_FAILURE() << "no session for " << user;
    return "";
}

// An empty status makes a public title, "private" a hidden one and "pending" one that waits for
// review.
json title(const std::string& id, const std::string& name, int views, const std::string& status,
           const std::string& owner = "") {
    return {{"id", id},
            {"title", name},
            {"description", "About " + name},
            {"category", "Film"},
            {"views", views},
            {"thumb", "/static/x.jpg"},
            {"src", "/media/" + id + ".mp4"},
            {"status", status},
            {"owner", owner},
            {"created", 1700000000}};
}

// Builds the store the server starts with: users keyed by name and titles keyed by id. There are
// three public titles, one private and two pending, and w2 spells its status "Pending" so that the
// tests cover letter case as well.
std::string storeJSON(const std::map<std::string, std::string>& users) {
    json doc = {{"users", json::object()}, {"videos", json::object()}};
    for (const auto& [name, role] : users) {
        doc["users"][name] = {
            {"username", name}, {"password", "pw-" + name}, {"name", ""}, {"role", role}};
    }
    for (const json& t :
         {title("p1", "Public One Title", 30, ""), title("p2", "Public Two Title", 20, ""),
          title("p3", "Public Three Title", 10, ""),
          title("h1", "Hidden Title Here", 5, "private", "alice"),
          title("w1", "Waiting Title One", 0, "pending", "alice"),
          title("w2", "Waiting Title Two", 0, "Pending", "alice")}) {
        doc["videos"][t["id"].get<std::string>()] = t;
    }
    return doc.dump(2);
}

// Gives the text from the first a up to the next b, or "<missing>" when a is absent. When b is
// absent, npos - i is still more than what is left, so substr returns the rest of the page.
std::string between(const std::string& s, const std::string& a, const std::string& b) {
    auto i = s.find(a);
    if (i == std::string::npos)
        return "<missing>";
    i += a.size();
    return s.substr(i, s.find(b, i) - i);
}

// The tests share one server and its store, so changes carry over and the order of definition
// matters. DashboardCountsAndReports has to run before ReviewAndDelete, which approves w1, rejects
// w2 and removes p3: counted afterwards, the titles not pending would be 18 + 2 - 1 = 19.
class OperatorAdmin : public ServerSuite<OperatorAdmin> {
public:
    static ServerSetup setup() {
        ServerSetup setup;
        // The super user chief comes from these variables and not from the store, which holds just
        // alice, a member with an empty role.
        setup.env = {{"OPERATOR", "1"},
                     {"ADMIN_USER", "chief"},
                     {"ADMIN_PASS", "pw-chief"},
                     {"METRICS_TOKEN", "s3cret-token"}};
        setup.files = {{"data/store.json", storeJSON({{"alice", ""}})}};
        return setup;
    }

protected:
    static void SetUpTestSuite() {
        // The base set-up comes first, since the sign-ins need a running server and its port.
        ServerSuite::SetUpTestSuite();
        chief_ = signIn(port(), "chief");
        alice_ = signIn(port(), "alice");
    }
    // Static because the suite's set-up is static. Each holds a complete Cookie header line, ready
    // to pass to get and post.
    static std::string chief_, alice_;
};
std::string OperatorAdmin::chief_, OperatorAdmin::alice_;

TEST_F(OperatorAdmin, Guards) {
    struct Case {
        const char* target;
        std::string cookie;
        int status;
        const char* location;
    } cases[] = {
        {"/admin", "", 303, "/login"},
        {"/admin", alice_, 403, ""},
        {"/admin/analytics", "", 303, "/login"},
        {"/admin/review", chief_, 303, "/admin"},  // GET changes nothing
        {"/admin/delete", chief_, 303, "/admin"},
    };
    for (const auto& c : cases) {
        HttpReply r = get(port(), c.target, c.cookie);
        EXPECT_EQ(r.status, c.status) << c.target;
        // An empty location marks a row without a redirect, where the header is not looked at.
        if (*c.location) {
            EXPECT_EQ(r.headers.get("Location"), c.location) << c.target;
        }
    }
    // Alice owns w1, yet owning a title does not let her approve it. The refusal also has to leave
    // w1 pending for the counts in the next test.
    EXPECT_EQ(post(port(), "/admin/review", {{"id", "w1"}, {"action", "approve"}}, alice_).status,
              403);
}

TEST_F(OperatorAdmin, DashboardCountsAndReports) {
    HttpReply r = get(port(), "/admin?ok=approved", chief_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_NE(r.body.find("<h1>Admin</h1>"), std::string::npos);
    // Not pending: this test's 4 and the 14 a public host seeds (3 samples, 11 trailers).
    EXPECT_EQ(between(r.body, "<dd data-stat=\"Videos\">", "</dd>"), "18");
    // Both w1 and w2 count, so the status is matched without regard to letter case.
    EXPECT_EQ(between(r.body, "<dd data-stat=\"Pending\">", "</dd>"), "2");
    // The notice is asked for through the ok parameter of the address, the same one the review
    // redirect sets; no title is approved in this test.
    EXPECT_NE(r.body.find("approved"), std::string::npos);
    EXPECT_NE(r.body.find("SEO audit"), std::string::npos);
    EXPECT_NE(r.body.find("Web Vitals"), std::string::npos);
    EXPECT_NE(r.body.find("Traffic, last 24 hours"), std::string::npos);
}

TEST_F(OperatorAdmin, ReviewAndDelete) {
    // The id is trimmed, so " w1 " finds w1, but the action must match exactly: "Approve" leads
    // back to the plain dashboard and h1 stays hidden. Approving needs no confirm field, while
    // rejecting does.
    struct Case {
        Form form;
        const char* location;
    } cases[] = {
        {{{"id", "nope"}, {"action", "approve"}}, "/admin?err=missing"},
        {{{"id", " w1 "}, {"action", "approve"}}, "/admin?ok=approved"},
        {{{"id", "w2"}, {"action", "reject"}, {"confirm", "1"}}, "/admin?ok=kept-private"},
        {{{"id", "h1"}, {"action", "Approve"}}, "/admin"},
    };
    for (const auto& c : cases) {
        HttpReply r = post(port(), "/admin/review", c.form, chief_);
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.headers.get("Location"), c.location);
    }
    // The approved title is public now; the rejected one is still hidden from others.
    EXPECT_EQ(get(port(), "/watch/w1").status, 200);
    // These requests carry no cookie, so they see what a visitor sees. The check is that the page
    // is withheld, whatever the status.
    EXPECT_NE(get(port(), "/watch/w2").status, 200);
    EXPECT_NE(get(port(), "/watch/h1").status, 200);
    HttpReply d = post(port(), "/admin/delete", {{"id", "p3"}, {"confirm", "1"}}, chief_);
    EXPECT_EQ(d.headers.get("Location"), "/admin?ok=Removed");
    // An id without a title has nothing to confirm, so it is answered at once, in the same way as
    // a real removal. Repeating a delete is therefore no error.
    EXPECT_EQ(post(port(), "/admin/delete", {{"id", "ghost"}}, chief_).headers.get("Location"),
              "/admin?ok=Removed");
    EXPECT_EQ(get(port(), "/watch/p3").status, 404);
}

// Removing a title and keeping one private ask first: a post without confirm=1 changes nothing
// and answers a page whose form sends the same fields again with confirm=1.
TEST_F(OperatorAdmin, DestructiveActionsAskFirst) {
    struct Case {
        const char* target;
        Form form;
        const char* question;
        const char* hidden;  // the field that names the action, when there is one
    } cases[] = {
        {"/admin/delete", {{"id", "p2"}}, "Remove \u201cPublic Two Title\u201d?", ""},
        {"/admin/review",
         {{"id", "w2"}, {"action", "reject"}},
         "Keep \u201cWaiting Title Two\u201d private?",
         "<input type=\"hidden\" name=\"action\" value=\"reject\">"},
        {"/admin/delete", {{"id", "p2"}, {"confirm", "yes"}}, "Remove \u201cPublic", ""},
    };
    // When the tests run in order, w2 was already made private above, and the question still
    // comes. The last row shows that confirm=yes does not count as a confirmation.
    for (const auto& c : cases) {
        // Fetches the dashboard anew on each call, so comparing the row before and after the post
        // shows whether the title changed.
        auto row = [&] {
            const std::string id = c.form.at("id");
            return between(get(port(), "/admin", chief_).body, "<tr data-id=\"" + id + "\">",
                           "</tr>");
        };
        const std::string before = row();
        // Without this stop, a title absent from the dashboard would give "<missing>" both times
        // and the comparison at the end would pass for nothing.
        ASSERT_NE(before, "<missing>");
        HttpReply r = post(port(), c.target, c.form, chief_);
        EXPECT_EQ(r.status, 200) << c.target;
        // Position 0 means the heading begins with the question, which lets the last row give just
        // its opening words.
        EXPECT_EQ(between(r.body, "<h1>", "</h1>").find(c.question), 0u) << r.body;
        EXPECT_NE(r.body.find(std::string("<form method=\"post\" action=\"") + c.target + "\">"),
                  std::string::npos)
            << r.body;
        EXPECT_NE(
            r.body.find("<input type=\"hidden\" name=\"id\" value=\"" + c.form.at("id") + "\">"),
            std::string::npos);
        EXPECT_NE(r.body.find("<input type=\"hidden\" name=\"confirm\" value=\"1\">"),
                  std::string::npos);
        // An empty hidden is found at position 0, so this check passes by itself for the delete
        // rows.
        EXPECT_NE(r.body.find(c.hidden), std::string::npos);
        EXPECT_EQ(row(), before) << c.target;
    }
    EXPECT_EQ(get(port(), "/watch/p2").status, 200);
}

// Members and the super user share one address; the role decides whether the site-wide reports are
// added to the page.
TEST_F(OperatorAdmin, AnalyticsForMembersAndSuper) {
    HttpReply member = get(port(), "/admin/analytics", alice_);
    ASSERT_EQ(member.status, 200);
    EXPECT_NE(member.body.find("Most watched"), std::string::npos);
    EXPECT_EQ(member.body.find("SEO audit"), std::string::npos);
    EXPECT_EQ(member.body.find("Web Vitals"), std::string::npos);
    HttpReply super = get(port(), "/admin/analytics", chief_);
    EXPECT_NE(super.body.find("SEO audit"), std::string::npos);
    EXPECT_NE(super.body.find("Web Vitals"), std::string::npos);
}

TEST_F(OperatorAdmin, VitalsBeacon) {
    // The extra headers are taken by value, so the content type can be appended without touching
    // the caller's list.
    auto beacon = [&](const std::string& body, std::vector<std::string> extra = {}) {
        extra.push_back("Content-Type: application/json");
        return httpGet(port(), "/api/vitals", extra, "POST", body);
    };
    EXPECT_EQ(httpGet(port(), "/api/vitals").status, 405);
    EXPECT_EQ(httpGet(port(), "/api/vitals").body, "method\n");
    EXPECT_EQ(beacon("not json").status, 400);
    // Unreadable JSON is an error to the sender, but a well-formed report named fid is answered
    // with 204 like any other.
    EXPECT_EQ(beacon(R"({"name":"fid","value":3})").status, 204);
    // Field names match in any letter case and the metric name is trimmed and lower-cased or
    // compared that way: this sample is the one read back as "1234 ms" at the end.
    EXPECT_EQ(beacon(R"({"NAME":" LCP ","Value":1234,"rating":"good","path":"/"})").status, 204);
    // A declared length over the limit is refused.
    std::string head =
        "POST /api/vitals HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: 5000\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(parseReply(rawExchange(port(), head + std::string(5000, ' '))).status, 413);
    // Without a declared length the body is held to the same bound while it is read.
    std::string big = R"({"name":"lcp","value":1,"path":")" + std::string(6000, 'a') + "\"}";
    std::string chunked =
        "POST /api/vitals HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
        "Content-Type: application/json\r\nConnection: close\r\n\r\n";
    char size[32];
    // Chunk sizes are written in hexadecimal. Here big has 32 + 6000 + 2 = 6034 bytes, so the line
    // reads "1792".
    std::snprintf(size, sizeof size, "%zx\r\n", big.size());
    // The whole body goes as one chunk, and the chunk of size 0 ends it. The request is thus well
    // formed, and its size is the reason for the 413.
    HttpReply r = parseReply(rawExchange(port(), chunked + size + big + "\r\n0\r\n\r\n"));
    EXPECT_EQ(r.status, 413);
    HttpReply page = get(port(), "/admin", chief_);
    EXPECT_EQ(between(page.body, "<dd class=\"p75\" data-stat=\"LCP.Disp\">", "</dd>"), "1234 ms");
}

// A beacon announcing more than it may send is refused at once, before any of the body comes,
// and the connection, whose body was never read, is closed: the client below sends only the
// header and keeps its side open.
TEST_F(OperatorAdmin, BeaconsRefuseAnnouncedBodiesUnread) {
    for (const char* target : {"/api/vitals", "/api/playback"}) {
        SCOPED_TRACE(target);
        // Unlike the requests in VitalsBeacon, this header does not ask for "Connection: close",
        // so the close seen below is the server's own decision.
        std::string head = std::string("POST ") + target +
                           " HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                           "Content-Length: 5000\r\n\r\n";
        // Generous, and far below the 60 s the server waits for a body that does not come.
        bool closed = false;
        HttpReply r = parseReply(rawExchange(port(), head, 20000, &closed));
        EXPECT_EQ(r.status, 413);
        EXPECT_EQ(r.body, "too large\n");
        EXPECT_TRUE(closed);
    }
}

TEST_F(OperatorAdmin, MetricsAccess) {
    // Loopback clients read it; a forwarded client from a trusted proxy does not, unless it
    // brings the token.
    EXPECT_EQ(get(port(), "/metrics").status, 200);
    // The test connects from loopback, but the forwarded header makes the request count as one
    // from 203.0.113.9. It gets 404, as if the page did not exist, and a wrong token below gets
    // the same answer.
    EXPECT_EQ(httpGet(port(), "/metrics", {"X-Forwarded-For: 203.0.113.9"}).status, 404);
    EXPECT_EQ(httpGet(port(), "/metrics",
                      {"X-Forwarded-For: 203.0.113.9", "Authorization: Bearer s3cret-token"})
                  .status,
              200);
    EXPECT_EQ(
        httpGet(port(), "/metrics", {"X-Forwarded-For: 203.0.113.9", "Authorization: Bearer wrong"})
            .status,
        404);
    HttpReply m = get(port(), "/metrics");
    EXPECT_NE(m.body.find("# TYPE tarvix_http_requests_total counter"), std::string::npos);
    EXPECT_NE(m.body.find("tarvix_http_open_connections "), std::string::npos);
    EXPECT_EQ(get(port(), "/healthz").body, "ok\n");
}

}  // namespace
