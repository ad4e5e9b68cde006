// Slideshows over real HTTP: the form's edge cases (types judged by extension, the photo limit
// checked before anything is stored, seconds clamped, the first music file only), the pages'
// markup, and photos that land on the disk or in a bucket of the S3 test server.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "storage/storage_fixture.h"
#include "support/test_server.h"

namespace {

using nlohmann::json;

// Posts hand-built multipart forms to a running server and checks the redirect, the rendered page
// and the files left under its data folder. A list of Part values becomes a request body, signIn()
// supplies the cookie header that goes with it, and regular expressions pull the results out of
// the returned HTML. The Slides tests share one server and one session, so a test that counts
// stored files must compare with a count taken at its own start. The bucket test runs a separate
// server with S3 settings and follows the media addresses to the bucket itself.
struct Part {
    std::string name;
    std::string filename;  // "" for a plain field
    std::string content;
};

// The body and the Content-Type header must carry the same boundary. The header holds it bare,
// while each delimiter in the body puts two more dashes in front, and no part's content may
// contain such a delimiter.
constexpr const char* kBoundary = "----slides-boundary-7f3a";

// Builds the body in the order of the list, which the tests rely on for slide order. Names,
// filenames and content go in unescaped, so a quote or a line break in a name would break the
// part's header.
std::string multipart(const std::vector<Part>& parts) {
    std::string body;
    for (const Part& p : parts) {
        body += std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"" +
                p.name + "\"";
        // Every file is declared as application/octet-stream, whatever its name, so the declared
        // type gives the server nothing to tell a photo from a text file.
        if (!p.filename.empty()) {
            body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
        }
        // The empty line ends the part's headers. The line break after the content belongs to the
        // next delimiter, so "7" arrives as exactly one character.
        body += "\r\n\r\n" + p.content + "\r\n";
    }
    // The two trailing dashes mark the end of the form. An empty list yields this closing line
    // alone.
    return body + "--" + kBoundary + "--\r\n";
}

// Logs in through the real form and returns a complete header line for later requests. The
// password is derived as "pw-" plus the name, so mia needs "pw-mia" in the store that storeJSON()
// writes.
std::string signIn(int port, const std::string& user) {
    HttpReply r = httpGet(port, "/login", {"Content-Type: application/x-www-form-urlencoded"},
                          "POST", formBody({{"username", user}, {"password", "pw-" + user}}));
    for (const std::string& c : r.headers.values("Set-Cookie")) {
        if (startsWith(c, "session=")) {
            // Cuts the attributes off at the first semicolon, as a request sends back only the
            // name and value. Without a semicolon find() gives npos and the whole text is kept.
            return "Cookie: " + c.substr(0, c.find(';'));
        }
    }
    // ADD_FAILURE marks the test as failed but lets it run on, since the fatal assertions cannot
    // be used in a function that returns a value.
    ADD_FAILURE() << "no session for " << user;
    return "";
}

// Collects the first capture group of each match, in page order, so the pattern needs one group.
// No match gives an empty vector, and HTML escapes in the values are left as they are.
std::vector<std::string> all(const std::string& html, const std::string& pattern) {
    std::vector<std::string> out;
    // The iterator keeps a pointer to the regex, so it has to be a named object that outlives the
    // loop.
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

std::string errorFlash(const std::string& html) {
    auto found = all(html, R"re(<p class="flash error" role="alert">([^<]*)</p>)re");
    return found.empty() ? "<none>" : found[0];
}

std::string storeJSON() {
    // The JSON library turns a braced list into an object only when each element is a pair that
    // starts with a string. Breaking that pattern would silently produce an array.
    json doc = {{"users", {{"mia", {{"username", "mia"}, {"password", "pw-mia"}, {"role", ""}}}}}};
    return doc.dump();
}

// Passes itself to the base as the template argument, so the base can reach the static setup()
// without an object. The server and the session are static too and outlive the single tests.
class Slides : public ServerSuite<Slides> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.files = {{"data/store.json", storeJSON()}};
        return s;
    }

protected:
    static void SetUpTestSuite() {
        // The base must go first, because signing in needs a server that already listens on
        // port().
        ServerSuite::SetUpTestSuite();
        mia_ = signIn(port(), "mia");
    }
    // Posts the form as mia. A port of 0 stands for the suite's own server, which is also the one
    // that issued the cookie.
    static HttpReply make(const std::vector<Part>& parts, int to = 0) {
        return httpGet(
            to ? to : port(), "/slideshows/new",
            {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary), mia_}, "POST",
            multipart(parts));
    }
    // Files stored on the disk under data/uploads.
    static size_t uploads() {
        std::string dir = server_->dir() + "/data/uploads";
        // The folder may not exist before the first upload, and directory_iterator would throw on
        // a missing one.
        if (!std::filesystem::exists(dir)) {
            return 0;
        }
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) {
            ++n;
        }
        return n;
    }
    // Follows the redirect by hand and sends no cookie, so the tests that use it also show that a
    // slideshow opens without a session. The reply passed in must carry a Location.
    static HttpReply watch(const HttpReply& made) {
        return server().get(made.headers.get("Location"));
    }
    static inline std::string mia_;
};

TEST_F(Slides, GuardsAndPages) {
    HttpReply r = server().get("/slideshows/new");
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.headers.get("Location"), "/login");
    EXPECT_EQ(server().get("/slideshow/nope").status, 404);
    EXPECT_EQ(server().get("/slideshow/nope").body, "404 page not found\n");
    for (const char* page : {"/slideshows", "/slideshows/new"}) {
        SCOPED_TRACE(page);
        HttpReply p = server().get(page, {mia_});
        EXPECT_EQ(p.status, 200);
        EXPECT_EQ(htmlErrors(p.body, server_->dir()), "");
    }
    // A signed-in post with a body that is not multipart: the failure is in reading the form,
    // which has its own message, apart from the one for a form without photos.
    r = httpGet(port(), "/slideshows/new", {"Content-Type: text/plain", mia_}, "POST", "x");
    EXPECT_EQ(errorFlash(r.body), "Could not read photos.");
}

TEST_F(Slides, PhotosAreJudgedByExtensionAndKeptInOrder) {
    // Five files come under "photos" and three survive: c.bmp and README are skipped without
    // failing the form. B.PNG checks that case is ignored, and holiday.photo.jpeg that the text
    // after the last dot decides.
    HttpReply r = make({{"title", "", "  Beach day  "},
                        {"seconds", "", "7"},
                        {"photos", "a.jpg", "JPG-A"},
                        {"photos", "B.PNG", "PNG-B"},
                        {"photos", "c.bmp", "BMP-C"},
                        {"photos", "README", "text"},
                        {"photos", "holiday.photo.jpeg", "JPEG-D"},
                        {"music", "song.MP3", "MP3-1"},
                        {"music", "other.mp3", "MP3-2"}});
    ASSERT_EQ(r.status, 303) << errorFlash(r.body);
    ASSERT_TRUE(startsWith(r.headers.get("Location"), "/slideshow/"));
    // "/slideshow/" is 11 characters long, so what remains is the id.
    std::string id = r.headers.get("Location").substr(11);
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{10}"))) << id;

    HttpReply page = watch(r);
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(htmlErrors(page.body, server_->dir()), "");
    EXPECT_EQ(all(page.body, "<h1>([^<]*)</h1>"), std::vector<std::string>{"Beach day"});
    auto slides = all(page.body, R"re(<img class="slide" src="([^"]*)")re");
    // This must stop the test on a mismatch, since the loop below uses the slide's index in two
    // lists of three.
    ASSERT_EQ(slides.size(), 3u);
    std::vector<std::string> want = {"JPG-A", "PNG-B", "JPEG-D"};
    std::vector<std::string> exts = {".jpg", ".png", ".jpeg"};
    for (size_t i = 0; i < slides.size(); ++i) {
        // The pattern ends in one backslash, which escapes the dot that opens the extension:
        // ".png" becomes "\.png". B.PNG is expected under a lower-case extension.
        EXPECT_TRUE(std::regex_match(slides[i], std::regex("/media/slide-[0-9a-f]{8}\\" + exts[i])))
            << slides[i];
        EXPECT_EQ(server().get(slides[i]).body, want[i]);
    }
    auto music = all(page.body, R"re(data-music="([^"]*)")re");
    ASSERT_EQ(music.size(), 1u);
    EXPECT_TRUE(std::regex_match(music[0], std::regex("/media/slide-audio-[0-9a-f]{8}\\.mp3")));
    EXPECT_EQ(server().get(music[0]).body, "MP3-1");
    EXPECT_EQ(all(page.body, R"re(data-seconds="([^"]*)")re"), std::vector<std::string>{"7"});

    // The list is read without a cookie, and the show just made must come first even if other
    // tests have added theirs.
    HttpReply list = server().get("/slideshows");
    EXPECT_EQ(all(list.body, R"re(<a class="show" data-id="([^"]*)" href="/slideshow/)re")[0], id);
}

TEST_F(Slides, SecondsAreClampedAndBlankTitlesNamed) {
    // Numbers from 2 to 30 are kept and 45 drops to 30. Values below 2 are not raised to 2 but
    // replaced by the default 4, as is text. The twenty-digit number does not fit an integer and
    // also gives 4, not 30.
    const std::pair<const char*, const char*> cases[] = {
        {"", "4"},   {"0", "4"},   {"1", "4"},
        {"2", "2"},  {"30", "30"}, {"45", "30"},
        {"-3", "4"}, {"abc", "4"}, {"99999999999999999999", "4"},
    };
    for (auto [given, want] : cases) {
        SCOPED_TRACE(given);
        HttpReply r =
            make({{"title", "", " \t "}, {"seconds", "", given}, {"photos", "p.gif", "GIF"}});
        ASSERT_EQ(r.status, 303) << errorFlash(r.body);
        HttpReply page = watch(r);
        EXPECT_EQ(all(page.body, R"re(data-seconds="([^"]*)")re"), std::vector<std::string>{want});
        EXPECT_EQ(all(page.body, "<h1>([^<]*)</h1>"), std::vector<std::string>{"Slideshow"});
        // One empty string means the attribute is present with no value. A missing attribute would
        // give an empty vector and fail here.
        EXPECT_EQ(all(page.body, R"re(data-music="([^"]*)")re"), std::vector<std::string>{""});
    }
}

// A refused form shows its message once: in the page's flash, not again beside the form.
TEST_F(Slides, RefusalShowsItsMessageOnce) {
    auto count = [](const std::string& body, const std::string& text) {
        size_t n = 0;
        for (size_t at = body.find(text); at != std::string::npos; at = body.find(text, at + 1)) {
            ++n;
        }
        return n;
    };
    struct Case {
        HttpReply reply;
        std::string message;
    } cases[] = {
        {httpGet(port(), "/slideshows/new", {"Content-Type: text/plain", mia_}, "POST", "x"),
         "Could not read photos."},
        {make({{"music", "song.mp3", "MP3"}}), "Add at least one JPG, PNG, WebP or GIF."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // The first count looks for the text anywhere in the page, so a copy beside the form would
        // make it 2. The second makes sure there is a single flash element.
        EXPECT_EQ(count(c.reply.body, c.message), 1u);
        EXPECT_EQ(count(c.reply.body, "class=\"flash error\""), 1u);
    }
}

TEST_F(Slides, RefusalsStoreNothing) {
    // Earlier tests of the suite may have stored files, so only the difference from this count
    // means anything.
    size_t before = uploads();
    std::vector<Part> tooMany;
    // 81 is one above the limit of 80, the smallest number that must be refused.
    for (int i = 0; i < 81; ++i) {
        tooMany.push_back({"photos", "p" + std::to_string(i) + ".jpg", "JPG"});
    }
    EXPECT_EQ(errorFlash(make(tooMany).body), "Too many photos: at most 80 in one slideshow.");
    // Parts of any type count towards the limit.
    tooMany.back().filename = "notes.txt";
    EXPECT_EQ(errorFlash(make(tooMany).body), "Too many photos: at most 80 in one slideshow.");
    EXPECT_EQ(errorFlash(make({{"music", "song.mp3", "MP3"}}).body),
              "Add at least one JPG, PNG, WebP or GIF.");
    // The only photo is skipped for its type, which leaves a form with music alone. The music must
    // not reach the disk either.
    EXPECT_EQ(errorFlash(make({{"photos", "x.bmp", "BMP"}, {"music", "song.mp3", "MP3"}}).body),
              "Add at least one JPG, PNG, WebP or GIF.");
    EXPECT_EQ(uploads(), before);
    // Nothing is left in the temporary folder either.
    EXPECT_TRUE(std::filesystem::is_empty(server_->dir() + "/data/tmp"));

    // Drops the last two parts, notes.txt among them, and the next line brings the count to
    // exactly 80, which is still accepted. With no music, that adds 80 files.
    tooMany.resize(79);
    tooMany.push_back({"photos", "last.webp", "WEBP"});
    HttpReply r = make(tooMany);
    ASSERT_EQ(r.status, 303) << errorFlash(r.body);
    EXPECT_EQ(all(watch(r).body, R"re(<img class="slide" src="([^"]*)")re").size(), 80u);
    EXPECT_EQ(uploads(), before + 80);
    EXPECT_TRUE(std::filesystem::is_empty(server_->dir() + "/data/tmp"));
}

// The site's store is a bucket: slides and music are stored there and the page carries their
// presigned addresses, which play without credentials.
TEST(SlidesInABucket, PhotosAndMusicGoToTheBucket) {
    auto& s3 = storage_test::S3TestServer::instance();
    if (!s3.skipReason().empty()) {
        GTEST_SKIP() << s3.skipReason();
    }
    ServerSetup setup;
    setup.files = {{"data/store.json", storeJSON()}};
    setup.env = {{"S3_PROVIDER", "minio"},
                 {"S3_ENDPOINT", "http://" + s3.endpoint()},
                 {"S3_BUCKET", "slides-media"},
                 {"S3_ACCESS_KEY", storage_test::kAccessKey},
                 {"S3_SECRET_KEY", storage_test::kSecretKey},
                 {"S3_PATH_STYLE", "true"}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::string mia = signIn(server.port(), "mia");
    HttpReply r = httpGet(
        server.port(), "/slideshows/new",
        {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary), mia}, "POST",
        multipart({{"photos", "one.jpg", "JPG-ONE"},
                   {"photos", "two.png", "PNG-TWO"},
                   {"music", "tune.ogg", "OGG-TUNE"}}));
    ASSERT_EQ(r.status, 303) << errorFlash(r.body);
    HttpReply page = server.get(r.headers.get("Location"));
    std::vector<std::string> urls = all(page.body, R"re(<img class="slide" src="([^"]*)")re");
    // The music goes last to match the order of the expected contents. at() throws if the
    // attribute is missing, which fails the test instead of reading past the end.
    urls.push_back(all(page.body, R"re(data-music="([^"]*)")re").at(0));
    const std::vector<std::string> want = {"JPG-ONE", "PNG-TWO", "OGG-TUNE"};
    ASSERT_EQ(urls.size(), want.size());
    const std::string base = "http://" + s3.endpoint();
    // Takes the digits after the last colon of the endpoint, so "localhost:9000" would give 9000.
    int s3Port = std::stoi(s3.endpoint().substr(s3.endpoint().rfind(':') + 1));
    for (size_t i = 0; i < urls.size(); ++i) {
        // Inside an attribute the ampersands of the query are written as &amp; and must be turned
        // back, or the signature parameters would arrive under wrong names.
        std::string url = std::regex_replace(urls[i], std::regex("&amp;"), "&");
        ASSERT_TRUE(startsWith(url, base + "/slides-media/slide-")) << url;
        // Removing the base leaves the path with its signed query. No credentials are sent along,
        // so the query alone has to open the file.
        EXPECT_EQ(httpGet(s3Port, url.substr(base.size())).body, want[i]);
    }
    // A missing folder and an empty one both pass. The existence check comes first because
    // is_empty() throws on a missing path.
    EXPECT_FALSE(std::filesystem::exists(server.dir() + "/data/uploads/") &&
                 !std::filesystem::is_empty(server.dir() + "/data/uploads/"));
}

}  // namespace
