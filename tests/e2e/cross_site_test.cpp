// Forms posted from another site's page with a member's valid session cookie, over HTTP against
// the real binary: every state-changing form route refuses them and changes nothing, the same
// forms from the site's own pages still work, and the API routes that carry no cookie stay open.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "../admin/zip_util.h"
#include "admin/update.h"
#include "support/forms.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

// Each title is there for certain rows of formRoutes(): v1 is the private one its owner edits and
// asks to publish, w1 waits for the super user's review, and p1, with an empty status, is the one
// deleted. Renaming an id here means changing those rows too.
std::string storeJSON() {
    json doc = {{"users", json::object()}, {"videos", json::object()}};
    doc["users"]["alice"] = {{"username", "alice"}, {"password", "pw-alice"}, {"name", "Alice"}};
    auto title = [&](const std::string& id, const std::string& status) {
        doc["videos"][id] = {{"id", id},         {"title", "Title " + id},
                             {"owner", "alice"}, {"src", "/media/" + id + ".mp4"},
                             {"status", status}, {"created", 1700000000}};
    };
    title("v1", "private");
    title("w1", "pending");
    title("p1", "");
    return doc.dump(2);
}

// Every file under data/ with its content (the request-time temporary folder left out).
std::map<std::string, std::string> dataTree(const std::string& dir) {
    // Keys are paths relative to dir, such as "data/store.json", so two snapshots compare with a
    // plain ==. Folders are entered as "<dir>", which makes a newly created empty folder show up
    // as a difference as well.
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir + "/data")) {
        std::string rel = fs::relative(e.path(), dir).string();
        if (rel.starts_with("data/tmp")) {
            continue;
        }
        out[rel] = e.is_regular_file() ? readFile(e.path().string()) : "<dir>";
    }
    return out;
}

class CrossSite : public ServerSuite<CrossSite> {
public:
    // The super user chief comes from the environment and is not in store.json, while alice is a
    // stored member. The cookies made in SetUpTestSuite() depend on both sets of credentials.
    static ServerSetup setup() {
        ServerSetup setup;
        setup.env = {{"OPERATOR", "1"}, {"ADMIN_USER", "chief"}, {"ADMIN_PASS", "pw-chief"}};
        setup.files = {{"data/store.json", storeJSON()}, {"VERSION", "1.0.0\n"}};
        return setup;
    }

protected:
    // Leaving is a second session of alice. The /logout row ends that one, so the rows after it
    // can go on using Alice's.
    enum class Who { Nobody, Alice, Leaving, Chief };
    struct Route {
        const char* target;
        Who who;
        // Must be built by the helper that fits the flag below: formBody() for false,
        // multipartBody() for true. send() picks the Content-Type from the flag alone.
        std::string body;  // URL-encoded unless `multipart`
        bool multipart;
        // Not necessarily a success: /send-cinema expects 404 here, which still tells it apart
        // from the 403 of a refused form.
        int status;            // the answer to the site's own page
        // Compared with starts_with(), so "" accepts any Location or none, and "/my?" accepts
        // whatever query follows.
        const char* location;  // how its Location begins
    };

    static void SetUpTestSuite() {
        // The base class goes first because the sign-ins below need the port of a running server.
        // The cookies are taken once and shared by the tests of the suite.
        ServerSuite::SetUpTestSuite();
        alice_ = sessionCookie(port(), "alice", "pw-alice");
        leaving_ = sessionCookie(port(), "alice", "pw-alice");
        chief_ = sessionCookie(port(), "chief", "pw-chief");
    }

    // An empty string for Nobody makes send() leave the cookie header out altogether.
    static std::string cookieOf(Who who) {
        switch (who) {
            case Who::Alice:
                return alice_;
            case Who::Leaving:
                return leaving_;
            case Who::Chief:
                return chief_;
            case Who::Nobody:
                break;
        }
        return "";
    }

    // Takes headers by value, since it appends the content type and the cookie to what the caller
    // passed. The caller's lists are reused for the next route and must stay as they are.
    static HttpReply send(const Route& route, std::vector<std::string> headers) {
        headers.push_back(route.multipart ? multipartType()
                                          : "Content-Type: application/x-www-form-urlencoded");
        if (std::string cookie = cookieOf(route.who); !cookie.empty()) {
            headers.push_back(cookie);
        }
        return httpFrom("", port(), "POST", route.target, headers, route.body, 30000);
    }

    // Built at run time because the port is only known once the server is up. It has to equal the
    // origin the requests go to, port included.
    static std::string ownOrigin() { return "Origin: http://127.0.0.1:" + std::to_string(port()); }

    // The state-changing forms of the site, each as a member or the super user would post it.
    static std::vector<Route> formRoutes() {
        // Starts like a JPEG but holds no picture, so it stands for a photo only by its first
        // bytes and its file name.
        const std::string jpeg = "\xff\xd8\xff\xe0 jpeg";
        // The path given lies beside data/ and not inside it, so the archive does not appear in
        // dataTree().
        const std::string release =
            makeZip({{"templates/extra.html", "forged"}, {"VERSION", "9.9.9"}},
                    server().dir() + "/release.zip");
        // Rows are posted from top to bottom, and the whole list runs three times in
        // TheSiteOwnFormsStillWork, so each expectation must also hold on a repeat. /admin/delete,
        // for example, is posted for p1 again after p1 is gone and still has to answer
        // "/admin?ok=Removed". The field values are valid ones: a forged post is then turned away
        // for where it comes from, not for a bad form.
        return {
            {"/login", Who::Nobody, formBody({{"username", "alice"}, {"password", "pw-alice"}}),
             false, 303, "/"},
            {"/register", Who::Nobody,
             formBody({{"username", "mallory"}, {"password", "pw-mallory-long"}}), false, 200, ""},
            {"/logout", Who::Leaving, "", false, 303, "/"},
            {"/upload", Who::Alice,
             multipartBody({{"title", "", "Forged"}, {"url", "", "https://a.example/v.mp4"}}), true,
             303, "/my?ok="},
            {"/my/publish", Who::Alice, formBody({{"id", "v1"}, {"action", "request-public"}}),
             false, 303, "/my?ok=requested"},
            {"/my/thumb", Who::Alice, multipartBody({{"id", "", "v1"}, {"thumb", "t.jpg", jpeg}}),
             true, 303, "/my?"},
            {"/storage", Who::Alice, formBody({{"provider", "local"}}), false, 303, "/storage?ok="},
            {"/send-cinema", Who::Alice, formBody({{"id", "v1"}}), false, 404, ""},
            {"/live/new", Who::Alice,
             formBody({{"title", "Forged live"}, {"playback", "https://a.example/live.m3u8"}}),
             false, 303, "/live?new=1"},
            {"/iptv/import", Who::Alice,
             multipartBody({{"name", "", "Forged"},
                            {"rights_agree", "", "1"},
                            {"file", "f.m3u", "#EXTM3U\n#EXTINF:-1,One\nhttp://a.example/1.ts\n"}}),
             true, 303, "/iptv/"},
            {"/slideshows/new", Who::Alice,
             multipartBody({{"title", "", "Forged"}, {"photos", "a.jpg", jpeg}}), true, 303,
             "/slideshow/"},
            {"/account", Who::Alice, formBody({{"action", "name"}, {"name", "Forged"}}), false, 303,
             "/account?ok=saved"},
            {"/pair", Who::Alice, formBody({{"code", "123456"}, {"name", "TV"}}), false, 200, ""},
            {"/api/progress", Who::Alice, formBody({{"id", "v1"}, {"position", "42"}}), false, 204,
             ""},
            {"/admin/delete", Who::Chief, formBody({{"id", "p1"}, {"confirm", "1"}}), false, 303,
             "/admin?ok=Removed"},
            {"/admin/review", Who::Chief, formBody({{"id", "w1"}, {"action", "approve"}}), false,
             303, "/admin?ok=approved"},
            {"/admin/look", Who::Chief, formBody({{"theme", "paper"}}), false, 303, "/admin?ok="},
            {"/admin/trailers", Who::Chief, "", false, 303, "/admin?ok="},
            // A release that would be installed (and the process ended) were it accepted; the
            // site's own page sends a digest that does not match (see below).
            {"/admin/update", Who::Chief,
             multipartBody({{"sha256", "", sha256Hex(release)}, {"zip", "r.zip", release}}), true,
             303, "/admin?err=SHA-256+does+not+match"},
        };
    }

    static inline std::string alice_, leaving_, chief_;
};

// Each route is posted with three header sets: both headers naming another site, Origin alone as
// from a browser without Sec-Fetch-Site, and a same-site page on a different host. With 19 rows
// that makes 57 posts, which must leave no trace on disk.
TEST_F(CrossSite, FormsFromOtherSitesAreRefusedAndChangeNothing) {
    // With an empty cookie send() would post without a session, and the 403 would no longer show
    // that a signed-in member is protected.
    ASSERT_FALSE(alice_.empty());
    ASSERT_FALSE(leaving_.empty());
    ASSERT_FALSE(chief_.empty());
    const std::vector<std::vector<std::string>> forged = {
        {"Sec-Fetch-Site: cross-site", "Origin: http://evil.example"},
        {"Origin: http://evil.example"},
        {"Sec-Fetch-Site: same-site", "Origin: http://sub.127.0.0.1"},
    };
    // Taken after the sign-ins of SetUpTestSuite(), so anything those wrote is on both sides of
    // the comparison.
    const auto before = dataTree(server().dir());
    for (const Route& route : formRoutes()) {
        for (const auto& headers : forged) {
            HttpReply r = send(route, headers);
            EXPECT_EQ(r.status, 403) << route.target << " with " << headers[0];
            EXPECT_EQ(r.body, "cross-site request refused\n") << route.target;
            // Matters most for /login, whose row carries alice's right password: a refused form
            // must not hand out a session either.
            EXPECT_FALSE(r.headers.has("Set-Cookie")) << route.target;
        }
    }
    // One comparison after the whole loop covers paths and contents together. A failure therefore
    // shows which file changed but not which route did it.
    EXPECT_EQ(dataTree(server().dir()), before);
    // Still signed in (the forged sign-out did nothing), and the server still runs.
    for (const std::string& cookie : {alice_, leaving_}) {
        EXPECT_EQ(httpGet(port(), "/account", {cookie}).status, 200);
    }
}

TEST_F(CrossSite, TheSiteOwnFormsStillWork) {
    // Requests from the site's own pages; programs that send neither header are covered by the
    // other suites, which post without them.
    const std::vector<std::vector<std::string>> own = {
        {"Sec-Fetch-Site: same-origin", ownOrigin()},
        {ownOrigin()},
        {"Sec-Fetch-Site: none"},
    };
    // The headers are the outer loop so that /logout comes once per round. The new sign-in at the
    // end of the round gives the next one a live session to end.
    for (const auto& headers : own) {
        // A copy, because the body of the /admin/update row is replaced below.
        for (Route route : formRoutes()) {
            // The string_view makes this a comparison of text; two const char* would be compared
            // by address.
            if (std::string_view(route.target) == "/admin/update") {
                // A digest that does not match: refused by the update itself, nothing installed.
                route.body =
                    multipartBody({{"sha256", "", sha256Hex("other")}, {"zip", "r.zip", "x"}});
            }
            HttpReply r = send(route, headers);
            EXPECT_EQ(r.status, route.status) << route.target << " with " << headers[0] << "\n"
                                              << r.body;
            EXPECT_TRUE(r.headers.get("Location").starts_with(route.location))
                << route.target << " went to " << r.headers.get("Location");
        }
        leaving_ = sessionCookie(port(), "alice", "pw-alice");  // signed out by /logout above
    }
    // What the forms did is there to see.
    json store = json::parse(readFile(server().dir() + "/data/store.json"));
    // Read from the file on disk, so this checks what was saved and not just what was answered.
    // The name comes from the /account row and the missing p1 from /admin/delete.
    EXPECT_EQ(store["users"]["alice"]["name"], "Forged");
    EXPECT_FALSE(store["videos"].contains("p1"));
}

// The requests look as foreign as the forged forms and even carry alice's cookie, yet must not be
// refused. What the routes need is in the request itself, such as the username and password sent
// to /api/library.
TEST_F(CrossSite, APIRoutesWithoutCookiesStayOpen) {
    struct Case {
        const char* target;
        std::string contentType;
        std::string body;
    } cases[] = {
        {"/api/library", "application/x-www-form-urlencoded",
         formBody({{"username", "alice"},
                   {"password", "pw-alice"},
                   {"title", "Sent from a Cinema host"},
                   {"src", "https://bucket.example/v.mp4"}})},
        {"/api/vitals", "application/json", R"({"name":"LCP","value":1200,"path":"/"})"},
        {"/api/playback", "application/json", R"({"video":"p1","startup_ms":100})"},
        {"/api/sync?room=cinema&peer=p", "application/json", R"({"t":1,"playing":true})"},
        {"/api/pair/wait", "application/x-www-form-urlencoded",
         formBody({{"w", "nothing"}, {"hold", "0"}})},
    };
    for (const auto& c : cases) {
        HttpReply r = httpFrom("", port(), "POST", c.target,
                               {"Sec-Fetch-Site: cross-site", "Origin: http://evil.example",
                                "Content-Type: " + c.contentType, alice_},
                               c.body);
        // The routes differ in their normal answers, so no exact status is asked for: only that
        // there is one, and that it is neither 403 nor the refusal text. The result thus does not
        // depend on whether p1, named by /api/playback, was already deleted by the test above.
        EXPECT_NE(r.status, 0) << c.target;
        EXPECT_NE(r.status, 403) << c.target << "\n" << r.body;
        EXPECT_NE(r.body, "cross-site request refused\n") << c.target;
        if (std::string_view(c.target) == "/api/library") {
            // Here the answer itself is checked too, to show that the title was accepted and not
            // merely let past the origin check.
            EXPECT_EQ(r.body.substr(0, 3), "OK ") << r.body;
        }
    }
}

}  // namespace
