/*
 * Runs the site, media and member file handlers over a temporary folder tree and checks the whole
 * answer: status, headers and bytes. SetUp builds the tree and handler_, and serve() passes one
 * request straight to handler_, without a router, and returns what was written. A test may add
 * files or swap handler_ after SetUp, since the tree and handler are rebuilt for each test. The
 * bool parameter picks the file server that reads from disk or the one that keeps files in memory,
 * and the same expectations hold for both.
 */
#include "http/fileserver.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "http/http_date.h"
#include "http/router.h"
#include "support/eventually.h"
#include "support/missing_dependency.h"
#include "support/recording_writer.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

// A whole number of seconds, because HTTP dates carry nothing finer and the conditional requests
// below compare for equality.
constexpr int64_t kModTime = 1700000000;  // every fixture file's modification time

// A served folder "uploads" with, beside it, a "secret.txt" no request may reach. Each case runs
// on the plain file server and on the one that keeps small files in memory, whose every answer
// here comes from memory (the file is served once before the answer looked at).
class FileServerTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X's, so this has to be a writable array and
        // not a string literal. A new name per test keeps tests that run side by side apart.
        char tmpl[] = "/tmp/tarvix-fs-test-XXXXXX";
        root_ = ::mkdtemp(tmpl);
        dir_ = root_ / "uploads";
        fs::create_directories(dir_);
        put(root_ / "secret.txt", "TOP SECRET");
        // The alphabet repeats over 1000 bytes, so a range cut at the wrong offset shows in the
        // body: byte 0 is 'a', byte 500 is 'g' (500 % 26 = 6) and byte 990 is 'c'.
        for (int i = 0; i < 1000; ++i) {
            video_.push_back(static_cast<char>('a' + i % 26));
        }
        put(dir_ / "encoded/abc/720.mp4", video_);
        put(dir_ / "CLIP.MP4", "mp4 bytes");
        put(dir_ / "x/index.m3u8", "#EXTM3U\n");
        put(dir_ / "x/seg0.ts", "ts bytes");
        put(dir_ / "poster.JPEG", "jpeg bytes");
        put(dir_ / "a.webm", "webm bytes");
        put(dir_ / "style.css", "body{}");
        // No extension, so the type can come only from the content, which opens with the PNG
        // signature. "notes" does the same for plain text.
        put(dir_ / "picture", "\x89PNG\r\n\x1A\n rest"s);
        put(dir_ / "notes", "plain words");
        put(dir_ / "subs/abc/pt-BR.vtt", "WEBVTT\n\n00:01.000 --> 00:02.000\n<b>x</b>\n");
        put(dir_ / "site/index.html", "<h1>home</h1>");
        fs::create_directories(dir_ / "empty");
        // Two links lead out of the served folder, to a file and to a directory, and must not be
        // followed. alias.mp4 stays inside and is served like the file it points to. Relative
        // targets are resolved from the folder that holds the link.
        fs::create_symlink("../secret.txt", dir_ / "out");
        fs::create_symlink(root_, dir_ / "rootlink");
        fs::create_symlink("encoded/abc/720.mp4", dir_ / "alias.mp4");
        handler_ = stripPrefix(
            "/media/", kept() ? siteAssetServer(dir_.string()) : mediaFileServer(dir_.string()));
    }
    bool kept() const { return GetParam(); }
    // remove_all deletes a symbolic link itself and doesn't follow it, so "rootlink", which points
    // back at root_, causes no loop.
    void TearDown() override { fs::remove_all(root_); }

    // The stream is a temporary, so it is flushed and closed at the end of its statement. The time
    // has to be set after that, or the late write would move it on. A file written again therefore
    // keeps the same modification time.
    void put(const fs::path& p, const std::string& content) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << content;
        timespec times[2] = {{kModTime, 0}, {kModTime, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
    }

    // Returns the recorded answer to a single request. With the memory-keeping server the same
    // request, headers included, goes out twice and the first answer is dropped.
    RecordingWriter serve(std::string_view target, const std::vector<Headers::Entry>& headers = {},
                          std::string_view method = "GET") {
        Request r = makeRequest(method, target);
        for (const auto& [k, v] : headers) {
            r.headers.add(k, v);
        }
        if (kept()) {
            RecordingWriter first;
            handler_(r, first);
        }
        RecordingWriter w;
        handler_(r, w);
        return w;
    }

    fs::path root_;
    fs::path dir_;
    std::string video_;
    Handler handler_;
};

const std::string kLastModified = formatHTTPDate(kModTime);

}  // namespace

// Extensions match in either case (CLIP.MP4, poster.JPEG), and files without one are judged by
// content. Text types also carry a charset.
TEST_P(FileServerTest, ContentTypes) {
    struct Case {
        const char* target;
        const char* type;
    } cases[] = {
        {"/media/encoded/abc/720.mp4", "video/mp4"},
        {"/media/CLIP.MP4", "video/mp4"},
        {"/media/x/index.m3u8", "application/vnd.apple.mpegurl"},
        {"/media/x/seg0.ts", "video/mp2t"},
        {"/media/poster.JPEG", "image/jpeg"},
        {"/media/a.webm", "video/webm"},
        {"/media/style.css", "text/css; charset=utf-8"},
        {"/media/picture", "image/png"},
        {"/media/notes", "text/plain; charset=utf-8"},
        {"/media/alias.mp4", "video/mp4"},
    };
    for (const auto& c : cases) {
        RecordingWriter w = serve(c.target);
        EXPECT_EQ(w.status(), 200) << c.target;
        EXPECT_EQ(w.sentHeaders().get("Content-Type"), c.type) << c.target;
        EXPECT_EQ(w.sentHeaders().get("Accept-Ranges"), "bytes") << c.target;
        EXPECT_EQ(w.sentHeaders().get("Last-Modified"), kLastModified) << c.target;
        // Compared with the bytes actually written, so a length taken from anywhere but the sent
        // content would show.
        EXPECT_EQ(w.sentHeaders().get("Content-Length"), std::to_string(w.body().size()));
    }
}

TEST_P(FileServerTest, SingleRange) {
    // Both ends of a range are included: 0-99 is 100 bytes.
    RecordingWriter w = serve("/media/encoded/abc/720.mp4", {{"Range", "bytes=0-99"}});
    EXPECT_EQ(w.status(), 206);
    EXPECT_EQ(w.body(), video_.substr(0, 100));
    EXPECT_EQ(w.sentHeaders().get("Content-Range"), "bytes 0-99/1000");
    EXPECT_EQ(w.sentHeaders().get("Content-Length"), "100");
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "video/mp4");

    // With no first position the number counts from the end: the last 10 of 1000 bytes start at
    // 990.
    RecordingWriter tail = serve("/media/encoded/abc/720.mp4", {{"Range", "bytes=-10"}});
    EXPECT_EQ(tail.status(), 206);
    EXPECT_EQ(tail.body(), video_.substr(990));
}

TEST_P(FileServerTest, SeveralRangesGiveMultipartByteranges) {
    RecordingWriter w = serve("/media/encoded/abc/720.mp4", {{"Range", "bytes=0-9, 500-504"}});
    ASSERT_EQ(w.status(), 206);
    std::string type = w.sentHeaders().get("Content-Type");
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    std::string b = type.substr(prefix.size());
    EXPECT_GE(b.size(), 30u);
    // The expected body is spelled out byte by byte. A line break belongs to the delimiter that
    // follows a part, so the first delimiter has none before it, and the closing one ends in "--".
    std::string want = "--" + b +
                       "\r\nContent-Range: bytes 0-9/1000\r\nContent-Type: video/mp4\r\n\r\n" +
                       video_.substr(0, 10) + "\r\n--" + b +
                       "\r\nContent-Range: bytes 500-504/1000\r\nContent-Type: video/mp4\r\n\r\n" +
                       video_.substr(500, 5) + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(w.body(), want);
    EXPECT_EQ(w.sentHeaders().get("Content-Length"), std::to_string(want.size()));
    // With several ranges each part names its own, so the answer as a whole has no Content-Range.
    EXPECT_FALSE(w.sentHeaders().has("Content-Range"));

    // Each answer draws a fresh boundary.
    RecordingWriter again = serve("/media/encoded/abc/720.mp4", {{"Range", "bytes=0-9, 500-504"}});
    // The boundary is part of the Content-Type, so comparing the whole header is enough to see it
    // change.
    EXPECT_NE(again.sentHeaders().get("Content-Type"), type);
}

TEST_P(FileServerTest, UnsatisfiableAndIgnoredRanges) {
    RecordingWriter w = serve("/media/encoded/abc/720.mp4", {{"Range", "bytes=1000-"}});
    EXPECT_EQ(w.status(), 416);
    EXPECT_EQ(w.sentHeaders().get("Content-Range"), "bytes */1000");
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");

    // A range that can't be parsed, has another unit or runs backwards is treated as if the header
    // were absent: 200 and the whole file, not 416.
    for (const char* ignored : {"bytes=abc", "lines=1-2", "bytes=5-1"}) {
        RecordingWriter whole = serve("/media/encoded/abc/720.mp4", {{"Range", ignored}});
        EXPECT_EQ(whole.status(), 200) << ignored;
        EXPECT_EQ(whole.body(), video_) << ignored;
    }
}

// HEAD announces the length GET would send, for a range as well (100, not 1000), while the body
// stays empty.
TEST_P(FileServerTest, HeadSendsHeadersOnly) {
    RecordingWriter w = serve("/media/encoded/abc/720.mp4", {}, "HEAD");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeaders().get("Content-Length"), "1000");
    EXPECT_EQ(w.body(), "");

    RecordingWriter ranged = serve("/media/encoded/abc/720.mp4", {{"Range", "bytes=0-99"}}, "HEAD");
    EXPECT_EQ(ranged.status(), 206);
    EXPECT_EQ(ranged.sentHeaders().get("Content-Length"), "100");
    EXPECT_EQ(ranged.body(), "");
}

// Some cases show which header wins. An If-None-Match that doesn't match gives 200 although
// If-Modified-Since alone would give 304, and If-Match "*" passes although If-Unmodified-Since
// alone would give 412. A date equal to the file's counts as unmodified, and one that can't be
// parsed is ignored. An If-Range that doesn't match drops the range and sends the whole file.
TEST_P(FileServerTest, Conditionals) {
    const std::string earlier = formatHTTPDate(kModTime - 60);
    const std::string later = formatHTTPDate(kModTime + 60);
    struct Case {
        std::vector<Headers::Entry> headers;
        int status;
    } cases[] = {
        {{{"If-Modified-Since", kLastModified}}, 304},
        {{{"If-Modified-Since", later}}, 304},
        {{{"If-Modified-Since", earlier}}, 200},
        {{{"If-Modified-Since", "not a date"}}, 200},
        {{{"If-None-Match", "*"}}, 304},
        {{{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kLastModified}}, 200},
        {{{"If-Unmodified-Since", earlier}}, 412},
        {{{"If-Unmodified-Since", kLastModified}}, 200},
        {{{"If-Match", "\"v1\""}}, 412},
        {{{"If-Match", "*"}, {"If-Unmodified-Since", earlier}}, 200},
        {{{"Range", "bytes=0-9"}, {"If-Range", kLastModified}}, 206},
        {{{"Range", "bytes=0-9"}, {"If-Range", earlier}}, 200},
        {{{"Range", "bytes=0-9"}, {"If-Range", "\"v1\""}}, 200},
    };
    for (const auto& c : cases) {
        RecordingWriter w = serve("/media/encoded/abc/720.mp4", c.headers);
        // The label uses the first header, so a case needs at least one.
        std::string label = c.headers.front().first + ": " + c.headers.front().second;
        EXPECT_EQ(w.status(), c.status) << label;
        if (c.status == 304) {
            EXPECT_EQ(w.body(), "") << label;
            // A 304 has no content to describe, but it still repeats the date the client's copy is
            // checked against.
            EXPECT_FALSE(w.sentHeaders().has("Content-Type")) << label;
            EXPECT_EQ(w.sentHeaders().get("Last-Modified"), kLastModified) << label;
        }
        if (c.status == 200) {
            EXPECT_EQ(w.body(), video_) << label;
        }
    }
}

// A directory is answered through its index.html or not at all. Without one the answer is 404, in
// the same words as for a missing file.
TEST_P(FileServerTest, DirectoriesAreNeverListed) {
    RecordingWriter rootDir = serve("/media/");
    EXPECT_EQ(rootDir.status(), 404);
    EXPECT_EQ(rootDir.body(), "404 page not found\n");

    EXPECT_EQ(serve("/media/empty/").status(), 404);

    RecordingWriter index = serve("/media/site/");
    EXPECT_EQ(index.status(), 200);
    EXPECT_EQ(index.body(), "<h1>home</h1>");
    EXPECT_EQ(index.sentHeaders().get("Content-Type"), "text/html; charset=utf-8");
}

// A directory gains its trailing slash, a file loses it, and index.html gives way to its
// directory. The query survives. The handler works behind stripPrefix, yet the Location must have
// "/media/" in it. A directory without an index is redirected too, and then answered 404 at the
// new address.
TEST_P(FileServerTest, CanonicalRedirects) {
    struct Case {
        const char* target;
        const char* location;
    } cases[] = {
        {"/media/site?x=1", "/media/site/?x=1"},
        {"/media/empty", "/media/empty/"},
        {"/media/site/index.html", "/media/site/"},
        {"/media/notes/", "/media/notes"},
    };
    for (const auto& c : cases) {
        RecordingWriter w = serve(c.target);
        EXPECT_EQ(w.status(), 301) << c.target;
        EXPECT_EQ(w.sentHeaders().get("Location"), c.location) << c.target;
    }
}

TEST_P(FileServerTest, ErrorsArePlainText) {
    RecordingWriter w = serve("/media/missing.mp4");
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");
    // Accept-Ranges is there even on a 404, but Last-Modified is not, as there is no file to date.
    EXPECT_EQ(w.sentHeaders().get("Accept-Ranges"), "bytes");
    EXPECT_FALSE(w.sentHeaders().has("Last-Modified"));

    // "notes" is a file, so nothing can lie below it; the failed lookup is answered as not found,
    // not as a server error.
    EXPECT_EQ(serve("/media/notes/deeper").status(), 404);
}

TEST_P(FileServerTest, UnreadableFileIsForbidden) {
    put(dir_ / "locked.mp4", "x");
    fs::permissions(dir_ / "locked.mp4", fs::perms::none);
    // The mode stops an ordinary user, so the answer can be checked in this process.
    if (::geteuid() != 0) {
        RecordingWriter w = serve("/media/locked.mp4");
        EXPECT_EQ(w.status(), 403);
        EXPECT_EQ(w.body(), "403 Forbidden\n");
        return;
    }
    // Root reads every file whatever its mode: a child that has become "nobody" serves it.
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) {
        MISSING_DEPENDENCY("no user \"nobody\" to serve as");
    }
    // mkdtemp creates the folder for its owner alone. The execute bits let "nobody" pass through
    // it to the served folder without being able to list it.
    fs::permissions(root_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    int out[2];
    // A failed expectation in the child would not reach this process, so the child sends its
    // status and body through a pipe and the parent does the checking.
    ASSERT_EQ(::pipe(out), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(out[0]);
        // Groups go first: once setuid has given up root, the process may no longer change them.
        // Exit code 2 means this step failed, 3 that the answer could not be written whole.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
            ::setuid(nobody->pw_uid) != 0) {
            ::_exit(2);
        }
        RecordingWriter w = serve("/media/locked.mp4");
        // The child leaves through _exit, so it doesn't run the exit handlers or flush the output
        // buffers it copied from the parent.
        std::string answer = std::to_string(w.status()) + " " + w.body();
        ::_exit(::write(out[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size())
                    ? 0
                    : 3);
    }
    ::close(out[1]);
    // The parent has closed its own writing end by now; if it were still open, the read loop below
    // would never see the end of the pipe.
    std::string answer;
    char buf[256];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) {
        answer.append(buf, static_cast<size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    // Waiting comes after the pipe is drained, so the child can't be stuck on a full pipe while
    // the parent waits for it.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child ended with " << status;
    // The first 403 is the status, the second opens the body.
    EXPECT_EQ(answer, "403 403 Forbidden\n");
}

// The paths climb out with plain dots, encoded dots, an encoded slash and an encoded backslash;
// %00 would end the name early in a C call, and the last two go through links. The answer is 404
// and not 403, so it doesn't tell that something is there.
TEST_P(FileServerTest, NothingOutsideTheDirectoryIsReachable) {
    const char* targets[] = {
        "/media/../secret.txt",
        "/media/%2e%2e/secret.txt",
        "/media/..%2fsecret.txt",
        "/media/a/../../secret.txt",
        "/media/..%5csecret.txt",
        "/media/secret.txt%00.mp4",
        "/media/out",
        "/media/rootlink/secret.txt",
    };
    for (const char* t : targets) {
        RecordingWriter w = serve(t);
        EXPECT_EQ(w.status(), 404) << t;
        EXPECT_EQ(w.body().find("SECRET"), std::string::npos) << t;
    }
}

TEST(MediaFileServer, CreatesAMissingDirectory) {
    char tmpl[] = "/tmp/tarvix-fs-mk-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    fs::path dir = root / "static" / "nested";
    Handler h = mediaFileServer(dir.string());
    // Checked before a request is made: building the handler creates the folder, parents included.
    EXPECT_TRUE(fs::is_directory(dir));
    // No stripPrefix here, so the target is already the path inside the folder, without a leading
    // slash.
    Request r = makeRequest("GET", "anything.css");
    RecordingWriter w;
    h(r, w);
    EXPECT_EQ(w.status(), 404);
    fs::remove_all(root);
}

// A member's upload that a browser would run as a page of this site goes out as a download;
// audio, video, HLS, the raster images and WebVTT subtitles keep their types. Every answer forbids
// sniffing.
TEST_P(FileServerTest, MemberFilesThatCouldRunAsPagesAreDownloads) {
    const std::string page = "<html><script>alert(document.cookie)</script></html>";
    for (const char* name : {"x.html", "x.htm", "x.svg", "x.xml", "x.js", "x.XHTML", "sniffed"}) {
        put(dir_ / name, page);
    }
    put(dir_ / "song.mp3", "ID3 bytes");
    put(dir_ / "anim.gif", "GIF89a bytes");
    put(dir_ / "still.webp", "RIFF bytes");
    // Replaces the handler SetUp chose, for both parameter values; with the memory parameter
    // serve() still sends each request twice.
    handler_ = stripPrefix("/media/", memberFileServer(dir_.string()));
    // Types outside the kept groups become this one, harmless-looking ones such as text/css and
    // text/plain included. The type is decided after sniffing: "sniffed" has no extension, and
    // neither has "picture", which stays image/png.
    constexpr const char* kDownload = "application/octet-stream";
    struct Case {
        const char* target;
        const char* type;
    } cases[] = {
        {"/media/x.html", kDownload},
        {"/media/x.htm", kDownload},
        {"/media/x.svg", kDownload},
        {"/media/x.xml", kDownload},
        {"/media/x.js", kDownload},
        {"/media/x.XHTML", kDownload},
        {"/media/sniffed", kDownload},
        {"/media/style.css", kDownload},
        {"/media/notes", kDownload},
        {"/media/site/", kDownload},  // a directory's index page
        {"/media/encoded/abc/720.mp4", "video/mp4"},
        {"/media/a.webm", "video/webm"},
        {"/media/x/index.m3u8", "application/vnd.apple.mpegurl"},
        {"/media/x/seg0.ts", "video/mp2t"},
        {"/media/song.mp3", "audio/mpeg"},
        {"/media/poster.JPEG", "image/jpeg"},
        {"/media/picture", "image/png"},
        {"/media/anim.gif", "image/gif"},
        {"/media/still.webp", "image/webp"},
        {"/media/subs/abc/pt-BR.vtt", "text/vtt; charset=utf-8"},
    };
    for (const auto& c : cases) {
        RecordingWriter w = serve(c.target);
        const Headers& h = w.sentHeaders();
        EXPECT_EQ(w.status(), 200) << c.target;
        EXPECT_EQ(h.get("Content-Type"), c.type) << c.target;
        EXPECT_EQ(h.get("X-Content-Type-Options"), "nosniff") << c.target;
        // A string_view compares the characters; comparing the two pointers would rest on how the
        // literals are stored.
        bool download = std::string_view(c.type) == kDownload;
        EXPECT_EQ(h.get("Content-Disposition"), download ? "attachment" : "") << c.target;
        EXPECT_EQ(h.get("Content-Security-Policy"), download ? "sandbox" : "") << c.target;
    }

    // Ranges of a download still work, and its parts carry the download type too.
    RecordingWriter one = serve("/media/x.html", {{"Range", "bytes=0-5"}});
    EXPECT_EQ(one.status(), 206);
    EXPECT_EQ(one.body(), page.substr(0, 6));
    EXPECT_EQ(one.sentHeaders().get("Content-Disposition"), "attachment");
    // The ranges pick "<h" and "<s". The page itself doesn't contain "text/html", so finding those
    // words would mean a part header gave the real type away.
    RecordingWriter two = serve("/media/x.html", {{"Range", "bytes=0-1, 6-7"}});
    EXPECT_EQ(two.status(), 206);
    EXPECT_NE(two.body().find("Content-Type: application/octet-stream\r\n"), std::string::npos);
    EXPECT_EQ(two.body().find("text/html"), std::string::npos);
}

// The site's own files keep their types; they too forbid sniffing.
TEST_P(FileServerTest, SiteFilesKeepTheirTypes) {
    RecordingWriter w = serve("/media/site/");
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.sentHeaders().get("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(w.sentHeaders().has("Content-Disposition"));
}

// A kept file that changes, goes, or turns into a link out of the folder is served as it now is
// within a second or so.
TEST_P(FileServerTest, ChangedFilesAreServedAsTheyNowAre) {
    // These requests bring the three files into memory where the server keeps them, so the changes
    // below meet an old copy.
    EXPECT_EQ(serve("/media/style.css").body(), "body{}");
    EXPECT_EQ(serve("/media/notes").body(), "plain words");
    EXPECT_EQ(serve("/media/a.webm").body(), "webm bytes");
    // put() sets the same modification time again, so that time alone can't reveal the change; the
    // size does differ, 15 bytes against 6.
    put(dir_ / "style.css", "body{color:red}");
    fs::remove(dir_ / "notes");
    // The name has to be free first, since create_symlink fails on one that exists.
    fs::remove(dir_ / "a.webm");
    fs::create_symlink("../secret.txt", dir_ / "a.webm");
    // Asks again until the new content arrives; ten seconds leaves a slow machine ample room
    // beyond the expected second.
    EXPECT_TRUE(eventually([&] { return serve("/media/style.css").body() == "body{color:red}"; },
                           std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return serve("/media/notes").status() == 404; },
                           std::chrono::seconds(10)));
    EXPECT_TRUE(eventually([&] { return serve("/media/a.webm").status() == 404; },
                           std::chrono::seconds(10)));
    EXPECT_EQ(serve("/media/a.webm").body().find("SECRET"), std::string::npos);
}

// Runs each TEST_P above twice and names the runs by where the files come from, in place of a bare
// index.
INSTANTIATE_TEST_SUITE_P(Served, FileServerTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param) {
                             return param.param ? "KeptInMemory" : "FromDisk";
                         });
