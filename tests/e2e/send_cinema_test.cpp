// Sending a title from a desktop copy to a Cinema host, over real HTTP between two running
// servers and the signature-checking S3 test server: the Cinema library interface's answers in
// their exact words, the desktop side's refusals, and a title that ends up private on the Cinema
// host and plays from the bucket.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "common/strings.h"
#include "storage/storage_fixture.h"
#include "support/missing_dependency.h"
#include "support/test_server.h"

namespace {

using nlohmann::json;
using Form = std::map<std::string, std::string>;

// Plain text stands in for media, as these tests compare bytes and never decode them. The two
// differ, so a film and a poster that changed places would be noticed.
constexpr const char* kMovie = "MP4-BYTES-of-the-encoded-title";
constexpr const char* kPoster = "JPEG-BYTES-of-the-poster";

// Empty when the S3 test server can be used, otherwise the reason why not. Tests check it before
// they save a bucket.
std::string s3Skip() { return storage_test::S3TestServer::instance().skipReason(); }
// The instance gives host and port without a scheme, which is added here. The presigned addresses
// are later compared with this same text.
std::string s3Endpoint() { return "http://" + storage_test::S3TestServer::instance().endpoint(); }

// The password follows from the name, which signIn relies on. With no display name given, the
// field is stored empty.
json member(const std::string& name, const std::string& display = "") {
    return {{"username", name}, {"password", "pw-" + name}, {"name", display}, {"role", ""}};
}

// A stored title whose texts are derived from its id, so a test can recognise it on the Cinema
// host, where it gets a new id. The shelf is left empty on purpose: the tests expect the host to
// fill it in.
json title(const std::string& id, const std::string& owner, const std::string& src,
           const std::string& thumb = "") {
    return {{"id", id},           {"title", "Title " + id}, {"description", "About " + id},
            {"channel", owner},   {"category", "Kids TV"},  {"duration", "1:05"},
            {"views", 0},         {"thumb", thumb},         {"src", src},
            {"shelf", ""},        {"created", 100},         {"owner", owner},
            {"status", "private"}};
}

// `cookie` is a whole header line as signIn returns it, not just a value. Left empty, the request
// goes out signed out.
HttpReply post(int port, const std::string& target, const Form& form,
               const std::string& cookie = "") {
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
    if (!cookie.empty()) {
        headers.push_back(cookie);
    }
    return httpGet(port, target, headers, "POST", formBody(form));
}

// Looks for the cookie named "session" among all that are set and cuts off its attributes. Without
// one the failure is recorded but the run goes on, and the empty result makes later requests
// signed out.
std::string signIn(int port, const std::string& user) {
    HttpReply r = post(port, "/login", {{"username", user}, {"password", "pw-" + user}});
    for (const std::string& c : r.headers.values("Set-Cookie")) {
        if (startsWith(c, "session=")) {
            return "Cookie: " + c.substr(0, c.find(';'));
        }
    }
    ADD_FAILURE() << "no session for " << user << ": " << r.status;
    return "";
}

std::string errorFlash(const std::string& html) {
    std::smatch m;
    static const std::regex re(R"re(<p class="flash error" role="alert">([^<]*)</p>)re");
    return std::regex_search(html, m, re) ? m[1].str() : "<none>";
}

std::string unescapeHTML(std::string s) {
    for (auto [from, to] : {std::pair{"&amp;", "&"}, {"&#39;", "'"}, {"&quot;", "\""}}) {
        // The search goes on behind the replaced character, so an ampersand just produced is not
        // read again as the start of the same entity: "&amp;amp;" becomes "&amp;" and stays so.
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + 1)) {
            s.replace(at, std::string_view(from).size(), to);
        }
    }
    return s;
}

// The Cinema host: a member "mia" (display name Mia Rose) and nothing else.
class CinemaSide : public ServerSuite<CinemaSide> {
public:
    // Public and static because SendCinema starts a separate host from the same setup. Titles
    // added in one suite are therefore not seen in the other.
    static ServerSetup setup() {
        ServerSetup s;
        s.args = {"--cinema"};
        s.env = {{"ADMIN_PASS", "pw-admin-cinema"}};
        json doc = {{"users", {{"mia", member("mia", "Mia Rose")}}}};
        s.files = {{"data/store.json", doc.dump()}};
        return s;
    }
    static json titles() {
        // Reads the store file rather than a page, so an added title must be on disk by the time
        // its request is answered. Parsing is told not to throw: broken or missing content gives a
        // value that is no object, and the result is an empty list.
        json doc = json::parse(readFile(server_->dir() + "/data/store.json"), nullptr, false);
        return doc.is_object() && doc.contains("videos") ? doc["videos"] : json::object();
    }
};

// A complete, valid form in which `extra` replaces fields one by one, so each case differs from a
// working request only in what it tests. A field can be blanked this way but not left out.
Form library(Form extra) {
    Form f = {{"username", "mia"},
              {"password", "pw-mia"},
              {"title", "Owl"},
              {"src", "https://bucket.example/owl.mp4"}};
    for (auto& [k, v] : extra) {
        f[k] = v;
    }
    return f;
}

// Programs read these answers, so status, text with its final newline, and content type are all
// compared exactly.
TEST_F(CinemaSide, LibraryInterfaceAnswersInItsOwnWords) {
    struct Case {
        const char* name;
        std::string method;
        Form form;
        int status;
        std::string body;
    };
    // Some rows also fix the order and strictness of the checks. With both a wrong src and an
    // empty title the src is reported, so it is checked first. A blank after the password makes it
    // wrong, so passwords are not trimmed, while a title of blanks alone counts as empty.
    const Case cases[] = {
        {"get", "GET", {}, 405, "POST only\n"},
        {"unknown user", "POST", library({{"username", "nobody"}}), 401, "sign-in failed\n"},
        {"wrong password", "POST", library({{"password", "nope"}}), 401, "sign-in failed\n"},
        {"password with a trailing blank", "POST", library({{"password", "pw-mia "}}), 401,
         "sign-in failed\n"},
        {"ftp src before an empty title", "POST",
         library({{"src", "ftp://bucket.example/owl.mp4"}, {"title", ""}}), 400,
         "src must be an http URL on your S3\n"},
        {"upper-case scheme", "POST", library({{"src", "HTTPS://bucket.example/a.mp4"}}), 400,
         "src must be an http URL on your S3\n"},
        {"blank title", "POST", library({{"title", "   "}}), 400, "title required\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r =
            c.method == "GET" ? server().get("/api/library") : post(port(), "/api/library", c.form);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
}

// The password is taken from the body only: one in the address signs nobody in.
TEST_F(CinemaSide, PasswordInTheAddressIsNotRead) {
    // The name and password are right, and only their place is wrong: the body is empty. A 401
    // therefore shows that the password in the address was ignored.
    HttpReply r =
        httpGet(port(), "/api/library?username=mia&password=pw-mia&title=T&src=http://a/b",
                {"Content-Type: application/x-www-form-urlencoded"}, "POST", "");
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "sign-in failed\n");
    // Other fields still come from the query when the body leaves them out.
    r = httpGet(port(), "/api/library?username=mia&title=From+query&src=http://a/b.mp4",
                {"Content-Type: application/x-www-form-urlencoded"}, "POST", "password=pw-mia");
    // Moving only the password into the body turns the refusal into success, with name, title and
    // src still taken from the address.
    EXPECT_EQ(r.status, 200) << r.body;
}

TEST_F(CinemaSide, SuccessAddsAPrivateTitleOfTheMember) {
    // Blanks are put around several fields to show which are trimmed: the user name and the
    // poster's address are, the description is kept as sent. The empty shelf is expected to become
    // "show".
    HttpReply r = post(port(), "/api/library",
                       library({{"username", "  mia "},
                                {"category", "Kids TV"},
                                {"shelf", ""},
                                {"description", " as sent "},
                                {"duration", "2:00"},
                                {"thumb", " https://bucket.example/owl.jpg "}}));
    ASSERT_EQ(r.status, 200) << r.body;
    std::smatch m;
    // The whole body must match: OK, ten hexadecimal digits and a newline. The digits are the new
    // title's id, used to find it in the store.
    ASSERT_TRUE(std::regex_match(r.body, m, std::regex("OK ([0-9a-f]{10})\n"))) << r.body;
    json v = titles()[m[1].str()];
    EXPECT_EQ(v["owner"], "mia");
    EXPECT_EQ(v["status"], "private");
    // The channel is the member's display name, not the user name that owns the title.
    EXPECT_EQ(v["channel"], "Mia Rose");
    EXPECT_EQ(v["shelf"], "show");
    EXPECT_EQ(v["description"], " as sent ");
    EXPECT_EQ(v["thumb"], "https://bucket.example/owl.jpg");
    EXPECT_EQ(v["src"], "https://bucket.example/owl.mp4");
    EXPECT_EQ(server().get("/watch/" + m[1].str()).status, 403);  // private to mia
}

// Repeated wrong passwords from one address are refused before any password is checked.
TEST_F(CinemaSide, GuessingIsThrottled) {
    HttpReply r;
    // The attempts come from another loopback address and under a name no member has, so they
    // should not use up the allowance of the other tests' sign-ins. Only the last answer is
    // checked, so the limit has to be reached by the twelfth try.
    for (int i = 0; i < 12; ++i) {
        r = httpFrom("127.0.0.9", port(), "POST", "/api/library",
                     {"Content-Type: application/x-www-form-urlencoded"},
                     formBody(library({{"username", "guessme"}, {"password", "x"}})));
    }
    EXPECT_EQ(r.status, 429);
    EXPECT_NE(r.body.find("Too many attempts"), std::string::npos) << r.body;
}

// The desktop copy: mia owns an encoded title, one whose file is gone and a YouTube link; noa
// owns one. The Cinema host is the suite above, named with two trailing slashes.
class SendCinema : public ::testing::Test {
protected:
    // The Cinema host has to be running first, because its port becomes part of the desktop copy's
    // settings. Both servers and mia's session are shared by all tests here, so a test must set up
    // the storage settings it needs.
    static void SetUpTestSuite() {
        cinema_ = new TestServer(CinemaSide::setup());
        ASSERT_TRUE(cinema_->start()) << cinema_->stderrText();
        ServerSetup s;
        s.env = {{"DESKTOP", "1"},
                 {"CINEMA_URL", "http://127.0.0.1:" + std::to_string(cinema_->port()) + "//"}};
        // Each title stands for one path through sending: "enc" has its files on disk, "gone"
        // names a file that is never written, "yt" is a link that needs no upload, and "noas"
        // belongs to someone else.
        json doc = {{"users", {{"mia", member("mia")}, {"noa", member("noa")}}},
                    {"videos",
                     {{"enc", title("enc", "mia", "/media/encoded/enc/720.mp4",
                                    "/media/encoded/enc/poster.jpg")},
                      {"gone", title("gone", "mia", "/media/encoded/gone/720.mp4")},
                      {"yt", title("yt", "mia", "https://www.youtube.com/watch?v=dQw4w9WgXcQ",
                                   "/media/encoded/enc/poster.jpg")},
                      {"noas", title("noas", "noa", "https://cdn.example/n.mp4")}}}};
        s.files = {{"data/store.json", doc.dump()},
                   {"data/encoded/enc/720.mp4", kMovie},
                   {"data/encoded/enc/poster.jpg", kPoster}};
        desktop_ = new TestServer(s);
        ASSERT_TRUE(desktop_->start()) << desktop_->stderrText();
        mia_ = signIn(desktop_->port(), "mia");
    }
    static void TearDownTestSuite() {
        // The desktop copy is stopped first, as it is the one that calls the other.
        delete desktop_;
        delete cinema_;
    }
    static void saveBucket(const std::string& bucket) {
        // Written while the desktop server runs, so the new settings must take effect without a
        // restart. Path style puts the bucket name into the path, which an endpoint given as a
        // bare IP address needs.
        json cfg = {{"provider", "minio"},
                    {"endpoint", s3Endpoint()},
                    {"region", "us-east-1"},
                    {"bucket", bucket},
                    {"access_key", storage_test::kAccessKey},
                    {"secret_key", storage_test::kSecretKey},
                    {"public_base", ""},
                    {"secure", false},
                    {"path_style", true},
                    {"kind", "s3"}};
        desktop_->writeFile("data/storage.json", cfg.dump(2));
    }
    // Two identities are involved: the cookie is mia's session on the desktop copy, while the
    // form's name and password are for the Cinema host. The blanks around the name must be
    // tolerated. `extra` replaces or adds fields, as with a wrong password or another host.
    static HttpReply send(const std::string& id, Form extra = {}) {
        Form f = {{"id", id}, {"username", " mia "}, {"password", "pw-mia"}};
        for (auto& [k, v] : extra) {
            f[k] = v;
        }
        return post(desktop_->port(), "/send-cinema", f, mia_);
    }
    static json cinemaTitles() {
        json doc = json::parse(readFile(cinema_->dir() + "/data/store.json"), nullptr, false);
        return doc.is_object() && doc.contains("videos") ? doc["videos"] : json::object();
    }
    static inline TestServer* cinema_ = nullptr;
    static inline TestServer* desktop_ = nullptr;
    static inline std::string mia_;
};

// The list offers the form on every title of the member and names the Cinema host.
TEST_F(SendCinema, MyListOffersTheForm) {
    HttpReply r = httpGet(desktop_->port(), "/my", {mia_});
    ASSERT_EQ(r.status, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.body, m, std::regex(R"re(<strong class="cinema-host">([^<]*)</strong>)re")));
    // The setting ends in two slashes and the page must show the host without them.
    EXPECT_EQ(m[1].str(), "http://127.0.0.1:" + std::to_string(cinema_->port()));
    for (const char* id : {"enc", "gone", "yt"}) {
        EXPECT_NE(r.body.find(std::string("data-send-cinema=\"") + id + "\""), std::string::npos)
            << id;
    }
    EXPECT_EQ(htmlErrors(r.body, desktop_->dir()), "");
}

TEST_F(SendCinema, GuardsBeforeAnyWork) {
    // Without a session the sender is led to the sign-in page, even though the title exists.
    EXPECT_EQ(post(desktop_->port(), "/send-cinema", {{"id", "enc"}}).headers.get("Location"),
              "/login");
    HttpReply r = httpGet(desktop_->port(), "/send-cinema", {mia_});
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.headers.get("Location"), "/my");
    // Another member's title, an unknown id and an empty one all get the same sentence, so the
    // answer does not tell whether an id exists.
    for (const char* id : {"noas", "missing", ""}) {
        SCOPED_TRACE(id);
        r = send(id);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(unescapeHTML(errorFlash(r.body)), "That title is not yours.");
    }
}

TEST_F(SendCinema, RefusalsShowOnTheList) {
    // The tests share one desktop server, and another may have saved a bucket already. Removing a
    // file that is not there is no error, so any order works. The title "enc" is a local file and
    // cannot be sent without a bucket.
    std::filesystem::remove(desktop_->dir() + "/data/storage.json");
    EXPECT_EQ(unescapeHTML(errorFlash(send("enc").body)),
              "Connect your S3 under Storage first. Cinema plays from your bucket — this PC is "
              "not the host.");
    // The check above works without the S3 server, so it comes before this point.
    if (!s3Skip().empty()) {
        MISSING_DEPENDENCY(s3Skip());
    }
    saveBucket("desk-media");
    // The bucket is connected by now, so the missing file is the only reason left to refuse.
    EXPECT_EQ(unescapeHTML(errorFlash(send("gone").body)), "Encoded file not found on this PC.");
    // A Cinema host that refuses the member: its status and words.
    HttpReply r = send("yt", {{"password", "wrong"}});
    // The link title needs neither bucket nor file, so the request gets as far as the Cinema host.
    // Its plain answer is shown behind its status, without the final newline.
    EXPECT_EQ(unescapeHTML(errorFlash(r.body)), "Cinema (401): sign-in failed");
    // Nothing listens on the typed host.
    r = send("yt", {{"cinema", "http://127.0.0.1:" + std::to_string(freePort()) + "/"}});
    // The typed host takes the place of the configured one. No answer came, so there is no status
    // in the message, and only its start is compared because the rest is the wording of a network
    // error.
    EXPECT_TRUE(startsWith(unescapeHTML(errorFlash(r.body)), "Cinema: ")) << r.body;
}

TEST_F(SendCinema, LinkTitleIsSentUnchangedWithoutTheBucket) {
    // Takes away the storage settings to prove that a link goes through without them.
    std::filesystem::remove(desktop_->dir() + "/data/storage.json");
    HttpReply r = send("yt");
    ASSERT_EQ(r.status, 303) << errorFlash(r.body);
    EXPECT_EQ(r.headers.get("Location"), "/my?ok=cinema");
    bool found = false;
    // Kept in a variable because items() only refers to the list: looping over a temporary would
    // leave it pointing at a destroyed object.
    const json titles = cinemaTitles();
    for (const auto& [id, v] : titles.items()) {
        // The Cinema host gives the title an id of its own, so it is found by its address instead.
        if (v["src"] == "https://www.youtube.com/watch?v=dQw4w9WgXcQ") {
            found = true;
            EXPECT_EQ(v["thumb"], "/media/encoded/enc/poster.jpg");  // sent as stored
            EXPECT_EQ(v["title"], "Title yt");
            EXPECT_EQ(v["shelf"], "show");
        }
    }
    EXPECT_TRUE(found) << titles.dump(1);
}

TEST_F(SendCinema, EncodedTitlePlaysOnTheCinemaHostFromTheBucket) {
    if (!s3Skip().empty()) {
        MISSING_DEPENDENCY(s3Skip());
    }
    // Saved again here, since an earlier test may have removed the settings or this one may run
    // alone.
    saveBucket("desk-media");
    HttpReply r = send("enc");
    ASSERT_EQ(r.status, 303) << errorFlash(r.body);
    EXPECT_EQ(r.headers.get("Location"), "/my?ok=cinema");

    json sent;
    std::string sentID;
    const json titles = cinemaTitles();
    for (const auto& [id, v] : titles.items()) {
        if (v["title"] == "Title enc") {
            sent = v;
            sentID = id;
        }
    }
    // Still null when no title of that name arrived, which ends the test before its fields are
    // read.
    ASSERT_FALSE(sent.is_null());
    EXPECT_EQ(sent["owner"], "mia");
    EXPECT_EQ(sent["status"], "private");
    EXPECT_EQ(sent["description"], "About enc");
    EXPECT_EQ(sent["duration"], "1:05");

    // Both files are in the bucket behind presigned addresses that play without credentials.
    const std::string base = s3Endpoint() + "/";
    for (auto [field, want] : {std::pair{"src", kMovie}, {"thumb", kPoster}}) {
        SCOPED_TRACE(field);
        std::string url = sent[field].get<std::string>();
        ASSERT_TRUE(startsWith(url, base)) << url;
        // The object's name is the title's id with a suffix for its kind: enc.mp4 for the film and
        // enc-thumb.jpg for the poster, right behind the bucket name. `field` is a C string, so it
        // is made a std::string to compare text and not pointers.
        EXPECT_NE(url.find(std::string("/desk-media/enc") +
                           (std::string(field) == "src" ? ".mp4" : "-thumb.jpg")),
                  std::string::npos)
            << url;
        // The port is what follows the host in the endpoint. The request path starts one character
        // before the end of `base`, to keep its slash: with a four-digit port `base` has 22
        // characters and the path begins at index 21. No credentials are sent, so the signature in
        // the address must be enough.
        HttpReply media =
            httpGet(std::stoi(storage_test::S3TestServer::instance().endpoint().substr(
                        std::string("127.0.0.1:").size())),
                    url.substr(base.size() - 1));
        EXPECT_EQ(media.status, 200);
        EXPECT_EQ(media.body, want);
    }

    // On the Cinema host the title is mia's alone: hidden from visitors, shown to her.
    EXPECT_EQ(cinema_->get("/watch/" + sentID).status, 403);
    // Signing in directly, because here the session is taken from the `sid` in the redirect's
    // address and not from a cookie. It is then passed on in the watch page's address.
    HttpReply in = post(cinema_->port(), "/login", {{"username", "mia"}, {"password", "pw-mia"}});
    std::string location = in.headers.get("Location");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(location, m, std::regex("sid=([0-9a-f]+)"))) << location;
    HttpReply watch = cinema_->get("/watch/" + sentID + "?sid=" + m[1].str());
    EXPECT_EQ(watch.status, 200);
    // A presigned address joins its parameters with ampersands, which the page carries as
    // entities, so the page is unescaped before the search.
    EXPECT_NE(unescapeHTML(watch.body).find(sent["src"].get<std::string>()), std::string::npos);
}

}  // namespace
