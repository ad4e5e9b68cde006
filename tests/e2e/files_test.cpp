// The media file routes over the wire: types, ranges, directories, traversal.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/forms.h"
#include "support/test_server.h"

namespace {

// The letters a to z over and over, so the byte at offset i is 'a' + i % 26: offset 100 holds 'w'
// (100 % 26 = 22). A range served from the wrong offset gives different text, unless it is off by
// a multiple of 26.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = static_cast<char>('a' + i % 26);
    }
    return s;
}

// A page whose script would run if a browser rendered it. The same text is stored under several
// endings, so the tests can see what the server makes of the name alone.
const std::string kPage = "<html><script>alert(document.cookie)</script></html>";

class Files : public ServerSuite<Files> {
public:
    // The tests reach these files under other paths: /media/ serves data/uploads, /media/encoded/
    // serves data/encoded, /livehls/ serves data/live, and /import/ the folder named by
    // IMPORT_FOLDER. The upper-case endings check that types are found regardless of case. The
    // word "secret" in store.json is what the traversal test looks for in replies.
    static ServerSetup setup() {
        ServerSetup setup;
        setup.env = {{"IMPORT_FOLDER", "imports"}};
        setup.files = {
            {"data/encoded/abc/720.mp4", pattern(5000)},
            {"data/uploads/CLIP.MP4", pattern(300)},
            {"data/live/x/index.m3u8", "#EXTM3U\n"},
            {"data/live/x/seg1.ts", pattern(188)},
            {"data/store.json", "{\"secret\":true}"},
            {"data/uploads/poster.JPEG", pattern(10)},
            {"data/uploads/notes.txt", "plain words\n"},
            {"static/site/index.html", "<!doctype html><p>home</p>"},
            {"data/uploads/x.html", kPage},
            {"data/uploads/x.svg", kPage},
            {"data/encoded/abc/x.htm", kPage},
            {"data/live/x/x.xml", kPage},
            {"imports/x.js", kPage},
            {"imports/clip.mp4", pattern(200)},
        };
        return setup;
    }
    static void prepare(TestServer& server) {
        // A relative link resolves from the folder it lies in, so this one leads from data/uploads
        // to data/store.json. The folder must exist by now, or create_symlink() throws. The .mp4
        // ending makes the link look like ordinary media.
        std::filesystem::create_symlink("../store.json", server.dir() + "/data/uploads/escape.mp4");
    }

protected:
    static HttpReply get(const std::string& target, const std::vector<std::string>& h = {}) {
        return server_->get(target, h);
    }
};

TEST_F(Files, ContentTypesByEnding) {
    struct Case {
        const char* target;
        const char* type;
    } cases[] = {
        {"/media/encoded/abc/720.mp4", "video/mp4"},
        {"/media/CLIP.MP4", "video/mp4"},
        {"/livehls/x/index.m3u8", "application/vnd.apple.mpegurl"},
        {"/livehls/x/seg1.ts", "video/mp2t"},
        {"/media/poster.JPEG", "image/jpeg"},
        {"/media/notes.txt", "application/octet-stream"},  // a member's file: a download
    };
    for (const auto& c : cases) {
        HttpReply r = get(c.target);
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.headers.get("Content-Type"), c.type) << c.target;
        EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes") << c.target;
        // Only its presence matters here; ConditionalRequests sends the value back to the server.
        EXPECT_FALSE(r.headers.get("Last-Modified").empty()) << c.target;
    }
}

// Both ends of a byte range are included, so 0-99 is 100 bytes. A range without a start counts
// from the end: -10 of 5000 bytes is 4990 to 4999.
TEST_F(Files, SingleRangeGivesExactBytes) {
    HttpReply r = get("/media/encoded/abc/720.mp4", {"Range: bytes=0-99"});
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, pattern(5000).substr(0, 100));
    EXPECT_EQ(r.headers.get("Content-Range"), "bytes 0-99/5000");
    EXPECT_EQ(r.headers.get("Content-Length"), "100");

    HttpReply tail = get("/media/encoded/abc/720.mp4", {"Range: bytes=-10"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, pattern(5000).substr(4990));
}

TEST_F(Files, SeveralRangesGiveMultipartByteranges) {
    HttpReply r = get("/media/encoded/abc/720.mp4", {"Range: bytes=0-9,100-109"});
    EXPECT_EQ(r.status, 206);
    std::string type = r.headers.get("Content-Type");
    // rfind() with position 0 can match only at the start, so this is a prefix test. It has to
    // pass before the boundary is cut out after the first '='.
    ASSERT_EQ(type.rfind("multipart/byteranges; boundary=", 0), 0u) << type;
    std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(std::to_string(r.body.size()), r.headers.get("Content-Length"));
    // Each part is located by its own Content-Range line rather than by position, so other headers
    // in the part do not matter.
    for (auto [range, offset] : {std::pair{"0-9", 0}, std::pair{"100-109", 100}}) {
        size_t part = r.body.find(std::string("Content-Range: bytes ") + range + "/5000\r\n");
        // Stops the test here, since the search below would make no sense from npos.
        ASSERT_NE(part, std::string::npos) << r.body;
        // The first blank line after the part's Content-Range ends its headers, and the 4 steps
        // over "\r\n\r\n" to the first data byte.
        size_t data = r.body.find("\r\n\r\n", part) + 4;
        EXPECT_EQ(r.body.substr(data, 10), pattern(5000).substr(offset, 10));
    }
    // The boundary with two more dashes behind it closes a multipart body; without it a client
    // cannot tell that the last part is complete.
    EXPECT_NE(r.body.find("--" + boundary + "--"), std::string::npos);
}

TEST_F(Files, UnsatisfiableRangeGives416) {
    HttpReply r = get("/media/encoded/abc/720.mp4", {"Range: bytes=6000-7000"});
    EXPECT_EQ(r.status, 416);
    EXPECT_EQ(r.headers.get("Content-Range"), "bytes */5000");
}

// The date the server gave is sent back unchanged, so the file counts as not modified. The date in
// 2001 lies before the file was written by this test run, so the precondition fails with 412.
TEST_F(Files, ConditionalRequests) {
    HttpReply first = get("/media/encoded/abc/720.mp4");
    std::string lastModified = first.headers.get("Last-Modified");
    EXPECT_EQ(get("/media/encoded/abc/720.mp4", {"If-Modified-Since: " + lastModified}).status,
              304);
    EXPECT_EQ(
        get("/media/encoded/abc/720.mp4", {"If-Unmodified-Since: Mon, 01 Jan 2001 00:00:00 GMT"})
            .status,
        412);
    // A stale If-Range turns the range request into a full answer.
    HttpReply stale = get("/media/encoded/abc/720.mp4",
                          {"Range: bytes=0-9", "If-Range: Mon, 01 Jan 2001 00:00:00 GMT"});
    EXPECT_EQ(stale.status, 200);
    // The whole 5000 bytes, not the 10 asked for: a client holding an older copy must not join new
    // bytes to old ones.
    EXPECT_EQ(stale.body.size(), 5000u);
}

// A folder without an index page answers 404. One with index.html serves it, but only under the
// path with the final slash; the redirect there has to keep the query string.
TEST_F(Files, DirectoriesAreNeverListed) {
    EXPECT_EQ(get("/media/").status, 404);
    EXPECT_EQ(get("/media/encoded/abc/").status, 404);
    HttpReply redirect = get("/static/site?x=1");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.headers.get("Location"), "/static/site/?x=1");
    HttpReply index = get("/static/site/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<!doctype html><p>home</p>");
}

TEST_F(Files, MissingFileAndTraversalAttempts) {
    HttpReply missing = get("/media/none.mp4");
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(missing.body, "404 page not found\n");
    EXPECT_EQ(missing.headers.get("Content-Type"), "text/plain; charset=utf-8");

    // A link out of the folder, an encoded backslash, an encoded NUL, and encoded slashes and
    // dots. Decoded and joined to data/uploads, "..%2f..%2fdata/store.json" would climb two
    // folders and come back down to the real data/store.json.
    for (const char* target : {"/media/escape.mp4", "/media/..%5cstore.json", "/media/%00.mp4",
                               "/media/..%2f..%2fdata/store.json", "/media/%2e%2e%2fstore.json"}) {
        HttpReply r = get(target);
        // Checked apart from the status, so that an error answer quoting the file's contents fails
        // as well.
        EXPECT_EQ(r.body.find("secret"), std::string::npos) << target;
        EXPECT_NE(r.status, 200) << target;
    }
}

// What members supplied never runs as a page of the site, under any of their routes; their media
// keeps its type; the site's own files keep theirs.
TEST_F(Files, MemberFilesThatCouldRunAsPagesAreDownloads) {
    struct Case {
        const char* target;
        const char* type;  // "" for a download
    } cases[] = {
        {"/media/x.html", ""},
        {"/media/x.svg", ""},
        {"/media/notes.txt", ""},
        {"/media/encoded/abc/x.htm", ""},
        {"/livehls/x/x.xml", ""},
        {"/import/x.js", ""},
        {"/media/CLIP.MP4", "video/mp4"},
        {"/media/poster.JPEG", "image/jpeg"},
        {"/media/encoded/abc/720.mp4", "video/mp4"},
        {"/livehls/x/index.m3u8", "application/vnd.apple.mpegurl"},
        {"/import/clip.mp4", "video/mp4"},
    };
    for (const auto& c : cases) {
        HttpReply r = get(c.target);
        // An empty type in the table stands for a download, which changes three expectations at
        // once: the generic content type, the attachment disposition and the sandbox policy.
        // nosniff is expected in both cases, as it keeps a browser from guessing a type of its
        // own.
        const bool download = *c.type == '\0';
        EXPECT_EQ(r.status, 200) << c.target;
        EXPECT_EQ(r.headers.get("Content-Type"), download ? "application/octet-stream" : c.type)
            << c.target;
        EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << c.target;
        // For media the expected value is "", so a disposition of any kind fails the test.
        EXPECT_EQ(r.headers.get("Content-Disposition"), download ? "attachment" : "") << c.target;
        EXPECT_EQ(r.headers.get("Content-Security-Policy"), download ? "sandbox" : "") << c.target;
    }
    // The counterpart to /media/x.html: the same ending, but from the site's own folder, so it
    // must stay a page.
    HttpReply site = get("/static/site/");
    EXPECT_EQ(site.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_FALSE(site.headers.has("Content-Disposition"));
}

// A member uploading a page as a title's file: the stored file is served as a download. Without
// ffprobe on the host such a file is kept unchecked (with it, the upload is refused outright).
class MemberUploads : public ServerSuite<MemberUploads> {
public:
    // The PATH names a folder that does not exist, so programs looked up by name are not found,
    // whatever the host has installed. The store starts with one member and no titles.
    static ServerSetup setup() {
        ServerSetup setup;
        setup.env = {{"PATH", "/nonexistent"}};
        setup.files = {{"data/store.json",
                        R"({"users":{"mia":{"username":"mia","password":"pw-mia"}},"videos":{}})"}};
        return setup;
    }
};

TEST_F(MemberUploads, UploadedPagesAreServedAsDownloads) {
    const std::string cookie = sessionCookie(port(), "mia", "pw-mia");
    ASSERT_FALSE(cookie.empty());
    // The five endings differ, which lets the search below tell this round's file from those of
    // earlier rounds.
    for (const char* name : {"x.html", "x.htm", "x.svg", "x.xml", "x.js"}) {
        HttpReply up = httpFrom(
            "", port(), "POST", "/upload", {cookie, multipartType()},
            multipartBody({{"title", "", std::string("Page ") + name}, {"file", name, kPage}}),
            60000);
        ASSERT_EQ(up.status, 303) << name << "\n" << up.body;
        // Drops the leading "x": "x.html" becomes ".html", the form in which extension() returns
        // it, dot included.
        std::string ext = std::string(name).substr(1);
        std::string stored;
        // The test does not assume that the file keeps the name it was sent with, so it looks for
        // the ending. The comparison is exact: ".htm" does not match a stored ".html".
        for (const auto& e :
             std::filesystem::directory_iterator(server().dir() + "/data/uploads")) {
            if (e.path().extension() == ext) {
                stored = e.path().filename().string();
            }
        }
        // An empty name means nothing with this ending was stored. Without the stop, the request
        // below would ask for the folder /media/ instead.
        ASSERT_FALSE(stored.empty()) << name;
        HttpReply r = server().get("/media/" + stored);
        EXPECT_EQ(r.status, 200) << name;
        // The bytes come back unchanged; it is the headers that keep the page from running, not
        // any rewriting of the file.
        EXPECT_EQ(r.body, kPage) << name;
        EXPECT_EQ(r.headers.get("Content-Type"), "application/octet-stream") << name;
        EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment") << name;
        EXPECT_EQ(r.headers.get("Content-Security-Policy"), "sandbox") << name;
        EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff") << name;
    }
}

}  // namespace
