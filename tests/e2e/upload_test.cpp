// Adding titles over real HTTP against the real binary: uploads encoded by the real ffmpeg on a
// desktop copy, the pass-through result without ffmpeg, a client hanging up while its upload is
// encoded, every refusal of the form and of "My videos", the private → pending flow of an
// operator host, and the seeded catalogue of public and personal copies with a folder import.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "storage/storage_fixture.h"
#include "support/missing_dependency.h"
#include "support/test_server.h"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// One form field, written as {name, value} or {name, bytes, filename}. The content comes before
// the file name, which is easy to swap by mistake.
struct Part {
    std::string name;
    std::string value;
    std::string filename{};  // "" for a plain field
};

// Shared by the body that multipart() builds and the headers sent with it, both in upload() and in
// the raw request of the hang-up test. They must agree or the server finds no parts.
const std::string kBoundary = "----tarvix-test-boundary";

// Values are inserted as they are, so they may hold binary data, but not the boundary itself. A
// file name adds the attribute and content type that mark the part as a file.
std::string multipart(const std::vector<Part>& parts) {
    std::string body;
    for (const auto& p : parts) {
        body += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) {
            body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
        }
        body += "\r\n\r\n" + p.value + "\r\n";
    }
    return body + "--" + kBoundary + "--\r\n";
}

// Posts the parts as one form and returns the reply unfollowed, so tests can read the redirect. On
// a desktop copy the reply comes only after the encode, which is why the tests there look for the
// finished files at once.
HttpReply upload(int port, const std::string& cookie, const std::vector<Part>& parts,
                 const std::string& target = "/upload") {
    return httpFrom("", port, "POST", target,
                    {cookie, "Content-Type: multipart/form-data; boundary=" + kBoundary},
                    multipart(parts), 120000);
}

// Takes the first cookie set, whatever its name, and returns it as a complete header without its
// attributes. A failed sign-in that sets no cookie gives an empty string.
std::string signIn(int port, const std::string& user, const std::string& pass) {
    HttpReply r = postForm(port, "/login", {{"username", user}, {"password", pass}});
    for (const auto& c : r.headers.values("Set-Cookie")) {
        return "Cookie: " + c.substr(0, c.find(';'));
    }
    return "";
}

// A file that does not exist reads as empty, because the iterators of an unopened stream are at
// their end from the start. The loops that wait for `hung` rely on this.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads the store from disk rather than through the server. Parsing does not throw: a missing or
// broken file gives an empty object, so size() is then 0 and an unknown id yields null.
json videos(const TestServer& s) {
    json doc = json::parse(slurp(s.dir() + "/data/store.json"), nullptr, false);
    return doc.is_object() && doc.contains("videos") ? doc["videos"] : json::object();
}

std::string flash(const std::string& html, const std::string& kind) {
    std::smatch m;
    std::regex re("<p class=\"flash " + kind + "\" role=\"[a-z]+\">([^<]*)</p>");
    return std::regex_search(html, m, re) ? m[1].str() : "<none>";
}

// Writes clip.mp4 into `dir`, replacing an earlier one, and returns its bytes. The file stays
// there, and RealClientResumesAfterCuts passes its path to the client. The path goes unquoted into
// a shell command, so `dir` must hold no spaces.
std::string makeClip(const std::string& dir, int seconds) {
    const std::string out = dir + "/clip.mp4";
    const std::string cmd =
        "/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc2=size=640x360:rate=25:duration=" +
        std::to_string(seconds) + " -f lavfi -i sine=duration=" + std::to_string(seconds) +
        " -c:v libx264 -preset ultrafast -c:a aac -shortest " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return slurp(out);
}

// Three members and no titles. Mia is the first account and thereby the site manager on a copy
// that is not in operator mode, which the encode queue tests depend on; Noa is refused there.
// `videos` is spelled json::object() because empty braces would become null.
std::string storeWithMembers() {
    json doc = {{"users",
                 {{"mia", {{"username", "mia"}, {"password", "pw-mia"}, {"name", "Mia"}}},
                  {"noa", {{"username", "noa"}, {"password", "pw-noa"}, {"name", "Noa"}}},
                  {"zoe", {{"username", "zoe"}, {"password", "pw-zoe"}, {"name", "Zoe"}}}}},
                {"videos", json::object()}};
    return doc.dump();
}

// "/watch/" has 7 characters, so "/watch/abcdefghij" gives "abcdefghij". Any other redirect, or
// none, gives an empty string, which callers use to notice a refused upload.
std::string idFrom(const HttpReply& r) {
    std::string loc = r.headers.get("Location");
    return loc.rfind("/watch/", 0) == 0 ? loc.substr(7) : "";
}

}  // namespace

namespace {

// A clip made by the real ffmpeg from the test pattern: `codec` and `pixFmt` for the video, in
// the container the name's extension asks for.
std::string makeSource(const std::string& dir, const std::string& name, const std::string& codec,
                       const std::string& pixFmt, int seconds = 1) {
    // Both inputs are endless, and -t before the output stops them after `seconds`. The preset is
    // passed to whichever codec is named, so that codec has to know "ultrafast", as libx264 and
    // libx265 do.
    const std::string out = dir + "/" + name;
    const std::string cmd =
        "/usr/bin/ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
        "sine -t " +
        std::to_string(seconds) + " -pix_fmt " + pixFmt + " -c:v " + codec +
        " -preset ultrafast -c:a aac " + out;
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return slurp(out);
}

// The job's answer from the status endpoint, once it is in `state` (or "<timeout>").
json waitForJob(int port, const std::string& cookie, const std::string& id,
                const std::string& state) {
    // Polls up to 1200 times with 50 ms between, a minute or a little more. Only the wanted state
    // ends the wait early: a job that fails while "ready" is awaited uses up the whole time, and
    // its last answer is then returned under "last" for the failure message.
    json last;
    for (int i = 0; i < 1200; ++i) {
        HttpReply r = httpGet(port, "/api/encodes?ids=" + id, {cookie});
        json all = json::parse(r.body, nullptr, false);
        if (all.is_object() && all.contains(id)) {
            last = all[id];
            if (last["state"] == state) {
                return last;
            }
        }
        std::this_thread::sleep_for(50ms);
    }
    return {{"state", "<timeout>"}, {"last", last}};
}

// "codec_name=...\npix_fmt=...\nprofile=...\nheight=..." of the file's video stream.
std::string videoStream(const std::string& file) {
    const std::string out = file + ".probe";
    const std::string cmd =
        "/usr/bin/ffprobe -v error -select_streams v:0 -show_entries "
        "stream=codec_name,profile,pix_fmt,height -of default=noprint_wrappers=1 '" +
        file + "' > '" + out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return slurp(out);
}

// The line breaks in these searches do real work: without them "profile=High" would also match
// "High 10", and "pix_fmt=yuv420p" would also match yuv420p10le, the very formats that have to be
// converted.
void expectWebSafe720(const std::string& file) {
    const std::string s = videoStream(file);
    EXPECT_NE(s.find("codec_name=h264\n"), std::string::npos) << s;
    EXPECT_NE(s.find("profile=High\n"), std::string::npos) << s;
    EXPECT_NE(s.find("pix_fmt=yuv420p\n"), std::string::npos) << s;
    std::smatch m;
    // ASSERT leaves only this function, here before stoi could throw on an empty match. The
    // calling test carries on.
    ASSERT_TRUE(std::regex_search(s, m, std::regex("height=([0-9]+)"))) << s;
    // Only an upper bound: sources from makeSource have 240 lines and need not be enlarged.
    EXPECT_LE(std::stoi(m[1]), 720);
}

// Undoes the escaping of '&' in an attribute, so "a=1&amp;b=2" becomes "a=1&b=2". It is needed
// before a signed link taken from a page can be requested, since its query joins several
// parameters.
std::string unescapeAmp(std::string s) {
    for (size_t at; (at = s.find("&amp;")) != std::string::npos;) {
        s.replace(at, 5, "&");
    }
    return s;
}

// Returns the attribute exactly as it stands in the markup, still escaped. The pattern expects
// `class` to come first in the tag and `data-src` somewhere after it.
std::string playerSource(const std::string& watchPage) {
    std::smatch m;
    std::regex re(R"re(<video class="player-video"[^>]* data-src="([^"]*)")re");
    return std::regex_search(watchPage, m, re) ? m[1].str() : "<none>";
}

// An ffmpeg that passes everything to the real one but the software encode, which `x264` stands
// for (a shell snippet).
std::string toolsWith(const std::string& x264) {
    // mkdtemp replaces the six X's in place, hence the writable buffer. The folder belongs to the
    // caller, who removes it when no server needs it any more.
    std::string tools = (fs::temp_directory_path() / "tarvix-tools-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tools.data()), nullptr);
    {
        // The script looks for libx264 anywhere in its arguments. If the snippet does not exit,
        // control falls through to the real ffmpeg, which lets a snippet act on the first call
        // only. The stream is a temporary, so the file is written and closed before anyone can run
        // it.
        std::ofstream(tools + "/ffmpeg")
            << "#!/bin/sh\ncase \"$*\" in *libx264*) " << x264 << ";; esac\n"
            << "exec /usr/bin/ffmpeg \"$@\"\n";
    }
    // A newly written file is not executable, and the server could not start it from PATH.
    fs::permissions(tools + "/ffmpeg", fs::perms::owner_all);
    return tools;
}

// `path` is put in front, so its ffmpeg is found before the real one while ffprobe still comes
// from /usr/bin. Fixing the encoder to x264 makes the server's encodes the ones that toolsWith()
// catches.
ServerSetup defaultMode(const std::string& path = "") {
    ServerSetup s;
    s.env = {{"FFMPEG_ENCODER", "x264"}};
    if (!path.empty()) {
        s.env["PATH"] = path + ":/usr/bin:/bin";
    }
    s.files = {{"data/store.json", storeWithMembers()}};
    return s;
}

}  // namespace

// A desktop copy with the real tools.
class DesktopUpload : public ServerSuite<DesktopUpload> {
public:
    // DESKTOP makes an upload wait for its encode, so the reply already refers to the finished
    // rendition. ServerSuite gets this setup through its template argument.
    static ServerSetup setup() {
        ServerSetup s;
        s.env = {{"DESKTOP", "1"}, {"FFMPEG_ENCODER", "x264"}};
        s.files = {{"data/store.json", storeWithMembers()}};
        return s;
    }
};

TEST_F(DesktopUpload, EncodesToPlayable720p) {
    const std::string cookie = signIn(port(), "mia", "pw-mia");
    ASSERT_FALSE(cookie.empty());
    const std::string clip = makeClip(server().dir(), 4);
    // The title is padded to show that it gets trimmed, and the file name has an extension in
    // capitals that differs from the MP4 inside.
    HttpReply r =
        upload(port(), cookie,
               {{"title", "  Beach day "}, {"category", "Shorts"}, {"file", clip, "Beach.MOV"}});
    ASSERT_EQ(r.status, 303) << r.body;
    const std::string id = idFrom(r);
    ASSERT_EQ(id.size(), 10u) << r.headers.get("Location");
    // The record already points to the rendition, because the reply was held back until the encode
    // was done. The duration comes from the clip: 4 seconds are written as 0:04.
    json v = videos(server())[id];
    EXPECT_EQ(v["title"], "Beach day");
    EXPECT_EQ(v["src"], "/media/encoded/" + id + "/720.mp4");
    EXPECT_EQ(v["thumb"], "/media/encoded/" + id + "/poster.jpg");
    EXPECT_EQ(v["duration"], "0:04");
    // The channel is the member's display name, while the owner is the user name that access
    // checks compare.
    EXPECT_EQ(v["channel"], "Mia");
    EXPECT_EQ(v["owner"], "mia");
    // The upload was kept under its key with the extension as written.
    EXPECT_TRUE(fs::exists(server().dir() + "/data/uploads/" + id + ".MOV"));
    // The rendition, its poster and the streaming playlist with its first segment are requested
    // without a cookie, unlike the watch page below.
    for (const char* path : {"/720.mp4", "/poster.jpg", "/hls/index.m3u8", "/hls/seg_000.ts"}) {
        EXPECT_EQ(server().get("/media/encoded/" + id + std::string(path)).status, 200) << path;
    }
    HttpReply page = server().get("/watch/" + id, {cookie});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("/media/encoded/" + id + "/720.mp4"), std::string::npos);
}

// The refusals of the form, each as a message on the page, and what each leaves behind.
TEST_F(DesktopUpload, RefusalsAndLinks) {
    EXPECT_EQ(upload(port(), "", {{"title", "x"}}).headers.get("Location"), "/login");
    const std::string cookie = signIn(port(), "noa", "pw-noa");
    // Counted here rather than taken as zero, so titles left by other tests do not matter.
    const size_t before = videos(server()).size();

    // Three spaces are no title, so trimming comes before the check. A refusal by the form is a
    // 200 with the page and its message, not a redirect.
    HttpReply blank =
        upload(port(), cookie, {{"title", "   "}, {"url", "https://a.example/v.mp4"}});
    EXPECT_EQ(blank.status, 200);
    EXPECT_EQ(flash(blank.body, "error"), "Title is required");
    HttpReply nothing = upload(port(), cookie, {{"title", "Empty"}});
    EXPECT_EQ(flash(nothing.body, "error"),
              "Add a YouTube or web video URL, or choose an MP4 file to upload.");
    EXPECT_EQ(videos(server()).size(), before);

    // A link is stored as it was given, and `duration` holds a label where no length is known. A
    // poster is derived only from a video id: v=dQw4w9WgXcQ leads to
    // /vi/dQw4w9WgXcQ/hqdefault.jpg, whereas a playlist address holds no such id.
    struct Case {
        std::string url;
        std::string duration;
        std::string thumb;
    } cases[] = {
        {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "YouTube",
         "https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg"},
        {"https://www.youtube.com/playlist?list=PLabc123", "Playlist", ""},
        {"https://cdn.example/v.mp4", "\u2014", ""},
    };
    for (const auto& c : cases) {
        HttpReply r = upload(port(), cookie, {{"title", "Link"}, {"url", c.url}});
        ASSERT_EQ(r.status, 303) << c.url;
        json v = videos(server())[idFrom(r)];
        EXPECT_EQ(v["src"], c.url);
        EXPECT_EQ(v["duration"], c.duration) << c.url;
        EXPECT_EQ(v.value("thumb", ""), c.thumb) << c.url;
        // A title that is public from the start carries no status at all. "private" and "pending"
        // appear only through the actions on "My videos".
        EXPECT_EQ(v.value("status", ""), "");
    }

    // Posters: a JPEG named in capitals is kept; a BMP or one over 6 MiB is dropped in silence.
    const std::string link = "https://cdn.example/p.mp4";
    // The poster's extension is lowered, COVER.JPEG becoming -thumb.jpeg, whereas an uploaded
    // video keeps its extension as written.
    HttpReply ok = upload(port(), cookie,
                          {{"title", "P"}, {"url", link}, {"thumb", "\xff\xd8jpeg", "COVER.JPEG"}});
    std::string id = idFrom(ok);
    EXPECT_EQ(videos(server())[id]["thumb"], "/media/" + id + "-thumb.jpeg");
    // (6 << 20) + 1 is 6,291,457 bytes, one over the limit. The title must still be created: a
    // poster that cannot be used does not cost the member the upload.
    for (const Part& poster : {Part{"thumb", "BM..", "cover.bmp"},
                               Part{"thumb", std::string((6 << 20) + 1, 'x'), "big.png"}}) {
        HttpReply r = upload(port(), cookie, {{"title", "P"}, {"url", link}, poster});
        ASSERT_EQ(r.status, 303);
        EXPECT_EQ(videos(server())[idFrom(r)].value("thumb", ""), "") << poster.filename;
    }
}

// Replacing a poster and asking for a title to be listed, with the answers of each refusal.
TEST_F(DesktopUpload, MyVideosActions) {
    const std::string mia = signIn(port(), "mia", "pw-mia");
    const std::string noa = signIn(port(), "noa", "pw-noa");
    std::string id =
        idFrom(upload(port(), mia, {{"title", "Mine"}, {"url", "https://x.example/a.mp4"}}));
    ASSERT_FALSE(id.empty());
    // Takes the file name before the data, the reverse of the order in Part.
    auto thumb = [&](const std::string& cookie, const std::string& name, const std::string& data) {
        return upload(port(), cookie, {{"id", id}, {"thumb", data, name}}, "/my/thumb");
    };
    // On this form the same faults that the upload form passes over are reported: a wrong type as
    // thumb-type, and 7 MiB, past the limit of 6, as thumb.
    EXPECT_EQ(thumb(mia, "a.bmp", "BM").headers.get("Location"), "/my?err=thumb-type");
    EXPECT_EQ(thumb(mia, "a.png", std::string(7 << 20, 'x')).headers.get("Location"),
              "/my?err=thumb");
    // A title of another member gives 403, and an id that does not exist gives 404 further down.
    EXPECT_EQ(thumb(noa, "a.png", "png").status, 403);
    // The bytes "png" are no image, so it is the extension that decides here. It is matched
    // without regard to case and stored in lower case.
    EXPECT_EQ(thumb(mia, "A.PNG", "png").headers.get("Location"), "/my?ok=thumb");
    EXPECT_EQ(videos(server())[id]["thumb"], "/media/" + id + "-thumb.png");
    HttpReply missing =
        upload(port(), mia, {{"id", "nope"}, {"thumb", "png", "a.png"}}, "/my/thumb");
    EXPECT_EQ(missing.status, 404);

    // Returns only the redirect, as its query tells the outcome. The calls below build on each
    // other, taking the title from public to private, to pending and back to private, so their
    // order matters.
    auto publish = [&](const std::string& cookie, const std::string& action) {
        return postForm(port(), "/my/publish", {{"id", id}, {"action", action}}, {cookie})
            .headers.get("Location");
    };
    EXPECT_EQ(publish(mia, "request-public"), "/my");  // already public
    // Here a stranger is sent back with err=1 instead of getting a 403 as with the poster, and the
    // title stays as it was.
    EXPECT_EQ(publish(noa, "make-private"), "/my?err=1");
    EXPECT_EQ(publish(mia, "make-private"), "/my?ok=hidden");
    EXPECT_EQ(videos(server())[id]["status"], "private");
    EXPECT_EQ(publish(mia, "request-public"), "/my?ok=requested");
    EXPECT_EQ(videos(server())[id]["status"], "pending");
    EXPECT_EQ(publish(mia, "make-private"), "/my?ok=hidden");

    // The messages are looked up from the codes in the query, so they can be checked without
    // causing the events, such as a poster that cannot be stored. Both kinds may show at once.
    HttpReply my = server().get("/my?ok=hidden&err=thumb-store", {mia});
    EXPECT_EQ(flash(my.body, "ok"), "That title is private again.");
    EXPECT_EQ(flash(my.body, "error"), "Could not store that poster.");
    EXPECT_NE(my.body.find("data-id=\"" + id + "\""), std::string::npos);
    EXPECT_EQ(htmlErrors(my.body, server().dir()), "");
    EXPECT_EQ(htmlErrors(server().get("/upload", {mia}).body, server().dir()), "");
}

// "My videos" lists each title as a card of the page markup, its title inside and its views
// marked, whatever its status.
TEST_F(DesktopUpload, MyVideosListsTitlesAsCards) {
    // Zoe is used by no other test of this class, which is what allows the exact list of two cards
    // below.
    const std::string zoe = signIn(port(), "zoe", "pw-zoe");
    std::vector<std::string> ids;
    for (const char* name : {"Card One", "Card Two"}) {
        ids.push_back(
            idFrom(upload(port(), zoe, {{"title", name}, {"url", "https://x.example/a.mp4"}})));
        ASSERT_FALSE(ids.back().empty());
    }
    // One title is made private so that the list is checked with both a hidden and a public one.
    ASSERT_EQ(postForm(port(), "/my/publish", {{"id", ids[1]}, {"action", "make-private"}}, {zoe})
                  .headers.get("Location"),
              "/my?ok=hidden");
    std::string body = server().get("/my", {zoe}).body;
    // Captures the id from data-id, the id from the link, and the title. The first two must agree,
    // or a card would open another title than the one it stands for.
    std::regex card(R"re(<a class="card" data-id="([^"]+)" href="/watch/([^"]+)">([^<]*)</a>)re");
    // Keyed by id, so the order of the cards on the page does not matter.
    std::map<std::string, std::string> cards;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), card);
         it != std::sregex_iterator(); ++it) {
        EXPECT_EQ((*it)[1], (*it)[2]);
        cards[(*it)[1]] = (*it)[3];
    }
    EXPECT_EQ(cards,
              (std::map<std::string, std::string>{{ids[0], "Card One"}, {ids[1], "Card Two"}}));
    std::regex views(R"re(<span class="views" data-views="0">)re");
    // The distance between the first match and the end is the number of matches: one mark for each
    // of the two titles, neither of them watched yet.
    EXPECT_EQ(std::distance(std::sregex_iterator(body.begin(), body.end(), views),
                            std::sregex_iterator()),
              2);
}

// Without ffmpeg the upload plays as sent, with the sample poster and no duration.
TEST(UploadWithoutFFmpeg, PassThrough) {
    ServerSetup s;
    // The PATH leads nowhere, so no ffmpeg can be found. The limit of 8000 bytes leaves room for
    // the first upload, 16 bytes and its form fields, and is well passed by the 20,000 bytes of
    // the second.
    s.env = {{"DESKTOP", "1"}, {"PATH", "/nonexistent"}, {"MAX_UPLOAD_BYTES", "8000"}};
    s.files = {{"data/store.json", storeWithMembers()}};
    TestServer server(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string cookie = signIn(server.port(), "mia", "pw-mia");
    // With no tools to examine it, a file that is no video is accepted. Its name has no extension,
    // and it is stored with .mp4.
    HttpReply r =
        upload(server.port(), cookie, {{"title", "Raw"}, {"file", "not really video", "raw"}});
    ASSERT_EQ(r.status, 303);
    const std::string id = idFrom(r);
    json v = videos(server)[id];
    EXPECT_EQ(v["src"], "/media/" + id + ".mp4");
    EXPECT_EQ(v["thumb"], "/static/samples/sintel-trailer.jpg");
    EXPECT_EQ(v["duration"], "\u2014");

    // A body past MAX_UPLOAD_BYTES is refused in words, and nothing of it is kept.
    HttpReply big = upload(server.port(), cookie,
                           {{"title", "Big"}, {"file", std::string(20000, 'x'), "big.mp4"}});
    EXPECT_EQ(big.status, 413);
    EXPECT_NE(big.body.find("too large"), std::string::npos) << big.body;
    size_t stored = 0;
    // Adds one for every file other than the first upload, so a part of the refused body left
    // under any name would be counted.
    for (const auto& e : fs::directory_iterator(server.dir() + "/data/uploads")) {
        stored += e.path().filename() != id + ".mp4";
    }
    EXPECT_EQ(stored, 0u);
}

// A client that hangs up while its upload is encoded leaves no ffmpeg running and no title.
TEST(UploadHangUp, EndsTheEncoder) {
    // This ffmpeg writes its process id and then becomes `sleep` through exec, which keeps that
    // id, so the number in the file is the process to watch. `pids` is a relative path and so
    // lands in the server's working directory. makeClip is unaffected because it calls the real
    // ffmpeg by its full path.
    std::string tools = (fs::temp_directory_path() / "tarvix-tools-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tools.data()), nullptr);
    { std::ofstream(tools + "/ffmpeg") << "#!/bin/sh\necho $$ >> pids\nexec sleep 120\n"; }
    fs::permissions(tools + "/ffmpeg", fs::perms::owner_all);
    ServerSetup s;
    s.env = {{"DESKTOP", "1"}, {"FFMPEG_ENCODER", "x264"}, {"PATH", tools + ":/usr/bin:/bin"}};
    s.files = {{"data/store.json", storeWithMembers()}};
    TestServer server(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string cookie = signIn(server.port(), "mia", "pw-mia");
    // Built before the client starts, because the request written by hand has to state the exact
    // Content-Length.
    const std::string body =
        multipart({{"title", "Gone"}, {"file", makeClip(server.dir(), 1), "g.mp4"}});
    std::thread client([&] {
        // Hangs up once the encoder has started (rawExchange gives up after its timeout).
        (void)rawExchange(server.port(),
                          "POST /upload HTTP/1.1\r\nHost: localhost\r\n" + cookie +
                              "\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
                              "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                              body,
                          3000);
    });
    const std::string pids = server.dir() + "/pids";
    // Waits up to 200 times 50 ms, 10 seconds, for the encoder to have started.
    for (int i = 0; i < 200 && !fs::exists(pids); ++i) {
        std::this_thread::sleep_for(50ms);
    }
    // Joined before the first ASSERT that follows: returning from the test while the thread is
    // still joinable would end the whole program.
    client.join();
    ASSERT_TRUE(fs::exists(pids)) << server.stderrText();
    const int pid = std::stoi(slurp(pids));
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {  // the server notices within its hang-up check
        // Signal 0 delivers nothing and only asks whether the process exists. An ended child that
        // its parent has not yet collected still counts as existing, so the server must reap it
        // too.
        gone = ::kill(pid, 0) != 0;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(gone) << "ffmpeg " << pid << " still runs";
    // Kept in a variable because items() only refers to the object. Looping over a temporary would
    // leave that reference dangling.
    const json all = videos(server);
    for (const auto& [id, v] : all.items()) {
        EXPECT_NE(v["title"], "Gone");
    }
    fs::remove_all(tools);
}

// Into a bucket: the file lands there as the body arrives, the title keeps its reference and
// plays from a link signed for the page, and a desktop copy encodes it from that link.
TEST(UploadToBucket, LandsInTheBucketAndPlaysFromItsURL) {
    auto& s3 = storage_test::S3TestServer::instance();
    if (!s3.skipReason().empty()) {
        MISSING_DEPENDENCY(s3.skipReason());
    }
    // Each mode has a bucket of its own, so files from one round cannot satisfy the checks of the
    // other.
    for (const bool desktop : {false, true}) {
        ServerSetup s;
        s.env = {{"S3_ENDPOINT", "http://" + s3.endpoint()},
                 {"S3_BUCKET", desktop ? "up-desktop" : "up-site"},
                 {"S3_ACCESS_KEY", storage_test::kAccessKey},
                 {"S3_SECRET_KEY", storage_test::kSecretKey},
                 {"FFMPEG_ENCODER", "x264"}};
        if (desktop) {
            s.env["DESKTOP"] = "1";
        }
        s.files = {{"data/store.json", storeWithMembers()}};
        TestServer server(s);
        ASSERT_TRUE(server.start()) << server.stderrText();
        const std::string cookie = signIn(server.port(), "mia", "pw-mia");
        const std::string clip = makeClip(server.dir(), 2);
        HttpReply r = upload(server.port(), cookie, {{"title", "Bucket"}, {"file", clip, "b.mp4"}});
        ASSERT_EQ(r.status, 303) << r.body << server.stderrText();
        const std::string id = idFrom(r);
        json v = videos(server)[id];
        // Holds in both modes: the upload goes to the bucket and leaves no copy on the server's
        // disk.
        EXPECT_FALSE(fs::exists(server.dir() + "/data/uploads/" + id + ".mp4"));
        // The desktop copy has already encoded by the time it replies, and its rendition is local.
        // The rest concerns the background encode, so this round ends here.
        if (desktop) {
            EXPECT_EQ(v["src"], "/media/encoded/" + id + "/720.mp4") << server.stderrText();
            continue;
        }
        // The record keeps the reference; the page signs it when it is built, so the title
        // never stops playing when a link expires.
        EXPECT_EQ(v["src"], "s3:" + id + ".mp4");
        // The address with its final slash. A source that starts with it is fetched from the
        // bucket itself and not through the server.
        const std::string prefix = "http://" + s3.endpoint() + "/";
        // The background encode reads the source from the bucket and puts the rendition there.
        ASSERT_EQ(waitForJob(server.port(), cookie, id, "ready")["state"], "ready")
            << server.stderrText();
        const std::string played = playerSource(server.get("/watch/" + id, {cookie}).body);
        ASSERT_EQ(played.rfind(prefix, 0), 0u) << played;
        EXPECT_NE(played.find("/encoded/" + id + "/720.mp4"), std::string::npos) << played;
        // Dropping 10 characters leaves the port, which fits an endpoint whose host and colon take
        // up that many, as the loopback address does. The prefix is cut one character short so
        // that the target keeps its leading slash.
        HttpReply rendition = httpGet(std::stoi(s3.endpoint().substr(10)),
                                      unescapeAmp(played.substr(prefix.size() - 1)));
        EXPECT_EQ(rendition.status, 200);
        // The rendition must exist in the bucket only, not on the server's disk as well.
        EXPECT_FALSE(fs::exists(server.dir() + "/data/encoded/" + id));
        const json jobs = json::parse(slurp(server.dir() + "/data/encodes.json"));
        // The job, like the title, stores the s3: reference and not the signed link, since a saved
        // link would expire.
        EXPECT_EQ(jobs["jobs"][id]["playback"], "s3:encoded/" + id + "/720.mp4");
    }
}

// The default mode with the real tools: uploads are kept as sent and encoded in the background.
class BackgroundUpload : public ServerSuite<BackgroundUpload> {
public:
    // No tools folder is passed, so the server uses the ffmpeg installed on the machine.
    static ServerSetup setup() { return defaultMode(); }
};

// An MKV with HEVC and a 10-bit MP4 each become an H.264 High 4:2:0 rendition of 720 lines or
// fewer, which the watch page plays once it is ready; the title's record keeps the file as sent.
TEST_F(BackgroundUpload, SourcesBecomeWebSafeRenditions) {
    const std::string cookie = signIn(port(), "mia", "pw-mia");
    EXPECT_NE(server().get("/upload", {cookie}).body.find("data-upload-mode=\"background\""),
              std::string::npos);
    // Each source breaks the target in its own way: the first by container and codec, the second
    // only by its 10 bits per sample, although its codec is already H.264.
    struct Case {
        std::string name;
        std::string codec;
        std::string pixFmt;
    } cases[] = {{"hevc.mkv", "libx265", "yuv420p"}, {"ten-bit.mp4", "libx264", "yuv420p10le"}};
    for (const auto& c : cases) {
        const std::string clip = makeSource(server().dir(), c.name, c.codec, c.pixFmt);
        HttpReply r = upload(port(), cookie, {{"title", c.name}, {"file", clip, c.name}});
        ASSERT_EQ(r.status, 303) << c.name << r.body;
        const std::string id = idFrom(r);
        ASSERT_FALSE(id.empty()) << r.headers.get("Location");
        // Everything from the last dot on, ".mkv" or ".mp4": the stored source keeps it, while the
        // rendition is an MP4 in either case.
        const std::string ext = c.name.substr(c.name.rfind('.'));
        EXPECT_EQ(videos(server())[id]["src"], "/media/" + id + ext);

        json job = waitForJob(port(), cookie, id, "ready");
        ASSERT_EQ(job["state"], "ready") << c.name << job.dump() << server().stderrText();
        expectWebSafe720(server().dir() + "/data/encoded/" + id + "/720.mp4");
        // The rendition is found through the job, not written into the title's record, so the
        // reference to the original survives the encode.
        EXPECT_EQ(videos(server())[id]["src"], "/media/" + id + ext);  // unchanged

        HttpReply page = server().get("/watch/" + id, {cookie});
        EXPECT_EQ(playerSource(page.body), "/media/encoded/" + id + "/720.mp4") << c.name;
        EXPECT_NE(page.body.find("poster=\"/media/encoded/" + id + "/poster.jpg\""),
                  std::string::npos);
        EXPECT_NE(page.body.find("0:01"), std::string::npos);            // the length, now known
        EXPECT_EQ(page.body.find("data-encode-id"), std::string::npos);  // nothing to follow
        EXPECT_EQ(server().get("/media/encoded/" + id + "/hls/index.m3u8").status, 200);
        // "My videos" goes on showing the state of a finished job, whereas the watch page drops
        // its marker once there is nothing left to follow.
        HttpReply my = server().get("/my", {cookie});
        EXPECT_NE(my.body.find("data-encode-id=\"" + id + "\" data-encode-state=\"ready\""),
                  std::string::npos);
        EXPECT_EQ(htmlErrors(my.body, server().dir()), "");
    }
    const json jobs = json::parse(slurp(server().dir() + "/data/encodes.json"));
    // The file lists every job of this server, so the count holds only while the two uploads above
    // are the only ones it has accepted.
    ASSERT_EQ(jobs["jobs"].size(), 2u);

    // A playlist of both queues each as its rendition.
    std::vector<std::string> ids;
    // The ids come in the key order of the JSON object, not in upload order. The playlist below is
    // built from this same list, so queue[i] still belongs to ids[i].
    for (const auto& [id, job] : jobs["jobs"].items()) {
        ids.push_back(id);
    }
    HttpReply page =
        server().get("/watch/" + ids[0] + "?playlist=" + ids[0] + "," + ids[1], {cookie});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        page.body, m,
        std::regex(R"re(<script id="queue" type="application/json">([^<]*)</script>)re")));
    const json queue = json::parse(m[1].str(), nullptr, false);
    // Parsing does not throw, and broken JSON gives a value that is not an array, so it is caught
    // here and printed.
    ASSERT_TRUE(queue.is_array() && queue.size() == 2) << m[1];
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(queue[i]["src"], "/media/encoded/" + ids[i] + "/720.mp4") << queue.dump();
    }
}

// Bytes that are no video are refused at once, and nothing of them is kept.
TEST_F(BackgroundUpload, UnreadableFileIsRefused) {
    const std::string cookie = signIn(port(), "noa", "pw-noa");
    const size_t before = videos(server()).size();
    // Each byte is computed from its index, so every run sends the same noise and a failure can be
    // repeated. Index 1, for example, gives 324027 after the shift, of which the low eight bits,
    // 187, are kept.
    std::string noise(20000, '\0');
    for (size_t i = 0; i < noise.size(); ++i) {
        noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    }
    // Sent under two video extensions, to show that the content is examined and not just the name.
    for (const char* name : {"noise.mp4", "noise.mkv"}) {
        HttpReply r = upload(port(), cookie, {{"title", "Noise"}, {"file", noise, name}});
        EXPECT_EQ(r.status, 415) << name;
        EXPECT_EQ(flash(r.body, "error"), "This file is not a video we can read") << name;
    }
    EXPECT_EQ(videos(server()).size(), before);
    for (const auto& e : fs::directory_iterator(server().dir() + "/data/uploads")) {
        // Looks for the first 64 bytes of the noise inside every stored file, so a remainder would
        // be found under any name and even if cut short. Proper uploads of other tests may stay.
        EXPECT_EQ(slurp(e.path().string()).find(noise.substr(0, 64)), std::string::npos)
            << e.path();
    }
}

// An encode that fails says so on the watch page and in My videos, and the title gets no
// borrowed poster: in the background, and on a desktop copy (which still plays the file as sent).
TEST(FailedEncode, SaysSoAndBorrowsNoPoster) {
    // Only the libx264 call fails. Examining the file still works, so the upload is accepted and
    // the failure comes later, in the encode.
    const std::string tools = toolsWith("echo 'encoder broke' >&2; exit 1");
    for (const bool desktop : {false, true}) {
        ServerSetup s = defaultMode(tools);
        if (desktop) {
            s.env["DESKTOP"] = "1";
        }
        TestServer server(s);
        ASSERT_TRUE(server.start()) << server.stderrText();
        const std::string cookie = signIn(server.port(), "mia", "pw-mia");
        const std::string clip = makeSource(server.dir(), "c.mp4", "libx264", "yuv420p");
        HttpReply r = upload(server.port(), cookie, {{"title", "Broken"}, {"file", clip, "c.mp4"}});
        ASSERT_EQ(r.status, 303) << r.body;
        const std::string id = idFrom(r);
        // A desktop copy records a failed job as well, although its reply came after the encode
        // had ended.
        json job = waitForJob(server.port(), cookie, id, "failed");
        EXPECT_EQ(job["state"], "failed") << desktop << job.dump();
        EXPECT_EQ(job["text"], "This file could not be prepared for playback");
        json v = videos(server)[id];
        // With no rendition to offer, the record refers to the file as sent, and the poster stays
        // unset instead of falling back to the sample picture.
        EXPECT_EQ(v["src"], "/media/" + id + ".mp4") << desktop;
        EXPECT_EQ(v.value("thumb", ""), "") << desktop;
        for (const std::string& path : {"/watch/" + id, std::string("/my")}) {
            HttpReply page = server.get(path, {cookie});
            EXPECT_NE(page.body.find("data-encode-state=\"failed\" "), std::string::npos) << path;
            EXPECT_NE(page.body.find("This file could not be prepared for playback"),
                      std::string::npos)
                << path;
            EXPECT_EQ(page.body.find("sintel-trailer.jpg"), std::string::npos) << path;
        }
        if (desktop) {
            continue;
        }
        // The site manager (here the first account) sees it in the queue and can try it again.
        HttpReply queue = server.get("/admin/encodes", {cookie});
        // Mia may open the queue because hers is the first account in the store. Noa, further
        // down, gets a 403.
        ASSERT_EQ(queue.status, 200);
        EXPECT_NE(queue.body.find("data-encode-id=\"" + id + "\" data-encode-state=\"failed\""),
                  std::string::npos);
        EXPECT_EQ(htmlErrors(queue.body, server.dir()), "");
        EXPECT_EQ(
            postForm(server.port(), "/admin/encodes", {{"id", id}, {"action", "retry"}}, {cookie})
                .headers.get("Location"),
            "/admin/encodes?ok=retry");
        // The wrapper rejects every software encode, so the second attempt has to end as the first
        // did.
        EXPECT_EQ(waitForJob(server.port(), cookie, id, "failed")["state"], "failed");
        EXPECT_EQ(server.get("/admin/encodes", {signIn(server.port(), "noa", "pw-noa")}).status,
                  403);
    }
    // Both rounds share this folder, so it may go only after the loop.
    fs::remove_all(tools);
}

// A server stopped while it encodes (in order, or killed outright) ends its ffmpeg, and the next
// start finishes the job; an orderly stop saves it as waiting.
TEST(BackgroundRestart, JobFinishesAfterARestart) {
    for (const bool orderly : {true, false}) {
        SCOPED_TRACE(orderly ? "SIGTERM" : "SIGKILL");
        // The first software encode hangs (until the stop ends it); later ones are real.
        std::string tools = toolsWith(
            "if [ ! -e \"$HOME/hung\" ]; then echo $$ > \"$HOME/hung\"; exec sleep 120; fi");
        // The test finds `hung` in the server's directory, so that is the HOME of its processes.
        // The file outlives the stop, which is why the encode after the restart skips the sleep
        // and runs for real. As exec keeps the process id, the number in it names the sleeping
        // encoder.
        TestServer server(defaultMode(tools));
        ASSERT_TRUE(server.start()) << server.stderrText();
        const std::string cookie = signIn(server.port(), "mia", "pw-mia");
        const std::string clip = makeSource(server.dir(), "r.mkv", "libx264", "yuv420p10le");
        HttpReply r =
            upload(server.port(), cookie, {{"title", "Restart"}, {"file", clip, "r.mkv"}});
        ASSERT_EQ(r.status, 303) << r.body;
        const std::string id = idFrom(r);
        EXPECT_EQ(waitForJob(server.port(), cookie, id, "preparing")["state"], "preparing");
        const std::string hung = server.dir() + "/hung";
        // Waits for content, not just for the file, because the shell creates it before echo
        // writes the id. The state "preparing" alone does not show that the script has got that
        // far. The limit is 400 times 25 ms, 10 seconds.
        for (int i = 0; i < 400 && slurp(hung).empty(); ++i) {
            std::this_thread::sleep_for(25ms);
        }
        ASSERT_FALSE(slurp(hung).empty());
        const int pid = std::stoi(slurp(hung));

        if (orderly) {
            server.stop();  // SIGTERM
            // Read before the next start, which would pick the job up again. A job saved as still
            // being prepared would claim an encoder that no longer exists.
            const json saved = json::parse(slurp(server.dir() + "/data/encodes.json"));
            EXPECT_EQ(saved["jobs"][id]["state"], "waiting") << saved.dump();
        } else {
            // A killed server gets no chance to save anything or to end its encoder itself, yet
            // the encoder must be gone within the same 2 seconds.
            server.kill();
        }
        bool gone = false;
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = ::kill(pid, 0) != 0;
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_TRUE(gone) << "ffmpeg " << pid << " outlived the server";

        // The same TestServer starts again on the same directory, so the store, the source and the
        // saved jobs are all there. The port is read anew and Mia signs in again.
        ASSERT_TRUE(server.start()) << server.stderrText();
        const std::string again = signIn(server.port(), "mia", "pw-mia");
        json job = waitForJob(server.port(), again, id, "ready");
        ASSERT_EQ(job["state"], "ready") << job.dump() << server.stderrText();
        expectWebSafe720(server.dir() + "/data/encoded/" + id + "/720.mp4");
        EXPECT_EQ(playerSource(server.get("/watch/" + id, {again}).body),
                  "/media/encoded/" + id + "/720.mp4");
        fs::remove_all(tools);
    }
}

// The upload page says what becomes of a file in each mode, and a member of a public host
// without a bucket of their own gets the reason and a link to Storage instead of the form.
TEST(UploadPage, SaysWhatHappensToAFile) {
    // `env` lists what is added to the default mode, and `mode` the value the form must then
    // carry. Encoding switched off and ffmpeg missing both come to "as-sent".
    struct Case {
        std::map<std::string, std::string> env;
        std::string mode;
    } cases[] = {
        {{}, "background"},
        {{{"ENCODE_UPLOADS", "0"}}, "as-sent"},
        {{{"PATH", "/nonexistent"}}, "as-sent"},
        {{{"DESKTOP", "1"}}, "wait"},
    };
    for (const auto& c : cases) {
        ServerSetup s = defaultMode();
        // Assigning by key replaces a default of the same name and keeps the others.
        for (const auto& [k, v] : c.env) {
            s.env[k] = v;
        }
        TestServer server(s);
        ASSERT_TRUE(server.start()) << server.stderrText();
        HttpReply page = server.get("/upload", {signIn(server.port(), "mia", "pw-mia")});
        // The whole opening tag is compared, including the order of its attributes, so any change
        // to the form's markup has to be repeated here.
        EXPECT_NE(page.body.find("<form id=\"upload-form\" class=\"upload-form\" method=\"post\" "
                                 "action=\"/upload\" enctype=\"multipart/form-data\" "
                                 "data-upload-mode=\"" +
                                 c.mode + "\">"),
                  std::string::npos)
            << c.mode;
        EXPECT_NE(page.body.find("<option value=\"Shorts\">"), std::string::npos) << c.mode;
    }

    ServerSetup s = defaultMode();
    // Replaces the environment of the default mode entirely. No ADMIN_USER is given, and the
    // sign-in below shows that the account is then called "admin".
    s.env = {{"OPERATOR", "1"}, {"ADMIN_PASS", "pw-admin"}};
    TestServer host(s);
    ASSERT_TRUE(host.start()) << host.stderrText();
    HttpReply member = host.get("/upload", {signIn(host.port(), "mia", "pw-mia")});
    EXPECT_EQ(member.status, 200);
    EXPECT_NE(member.body.find("data-upload-no-bucket"), std::string::npos);
    EXPECT_NE(member.body.find("href=\"/storage\""), std::string::npos);
    EXPECT_NE(member.body.find("This host does not store member files."), std::string::npos);
    EXPECT_EQ(member.body.find("id=\"upload-form\""), std::string::npos);
    EXPECT_EQ(htmlErrors(member.body, host.dir()), "");
    // The operator's own account is not bound by the rule for members: it gets the form and not
    // the notice.
    HttpReply super = host.get("/upload", {signIn(host.port(), "admin", "pw-admin")});
    EXPECT_NE(super.body.find("id=\"upload-form\""), std::string::npos);
    EXPECT_EQ(super.body.find("data-upload-no-bucket"), std::string::npos);
}

// Cancelling a running encode from the queue ends its ffmpeg and fails the job in those words;
// trying again starts it afresh.
TEST(EncodeQueue, CancelEndsARunningEncode) {
    // The first software encode hangs and leaves its process id in the server's directory. Later
    // ones go to the real ffmpeg, which is what allows the retry at the end to succeed.
    const std::string tools =
        toolsWith("if [ ! -e \"$HOME/hung\" ]; then echo $$ > \"$HOME/hung\"; exec sleep 120; fi");
    TestServer server(defaultMode(tools));
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string cookie = signIn(server.port(), "mia", "pw-mia");
    const std::string clip = makeSource(server.dir(), "q.mp4", "libx264", "yuv420p");
    const std::string id =
        idFrom(upload(server.port(), cookie, {{"title", "Queue"}, {"file", clip, "q.mp4"}}));
    ASSERT_FALSE(id.empty());
    const std::string hung = server.dir() + "/hung";
    // Cancelling has to hit an encode that is really running, so the test waits until the script
    // has written its id.
    for (int i = 0; i < 400 && slurp(hung).empty(); ++i) {
        std::this_thread::sleep_for(25ms);
    }
    ASSERT_FALSE(slurp(hung).empty());
    const int pid = std::stoi(slurp(hung));
    HttpReply queue = server.get("/admin/encodes", {cookie});
    EXPECT_NE(queue.body.find("value=\"cancel\""), std::string::npos);

    // Performs one action of the queue page on this job and returns the redirect, whose query says
    // whether it was accepted.
    auto act = [&](const char* action) {
        return postForm(server.port(), "/admin/encodes", {{"id", id}, {"action", action}}, {cookie})
            .headers.get("Location");
    };
    EXPECT_EQ(act("cancel"), "/admin/encodes?ok=cancel");
    // There is no separate state for a cancelled job: it counts as failed, and only the reason
    // tells the two apart.
    json job = waitForJob(server.port(), cookie, id, "failed");
    EXPECT_EQ(job["reason"], "Cancelled") << job.dump();
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(pid, 0) != 0;
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "ffmpeg " << pid << " still runs";
    EXPECT_EQ(act("cancel"), "/admin/encodes?err=cancel");  // nothing left to cancel

    // `hung` exists by now, so this attempt does not sleep and can reach "ready".
    EXPECT_EQ(act("retry"), "/admin/encodes?ok=retry");
    EXPECT_EQ(waitForJob(server.port(), cookie, id, "ready")["state"], "ready");
    fs::remove_all(tools);
}

namespace {

// Encodes three bytes at a time into four characters and pads the last group with '='. "a.mp4" has
// 5 bytes: "a.m" becomes YS5t and "p4" becomes cDQ=.
std::string b64(const std::string& s) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < s.size(); i += 3) {
        // The cast to unsigned char matters for bytes from 128 up, which may be negative as plain
        // char and would then spoil the higher bits.
        unsigned n = static_cast<unsigned char>(s[i]) << 16;
        n |= i + 1 < s.size() ? static_cast<unsigned char>(s[i + 1]) << 8 : 0;
        n |= i + 2 < s.size() ? static_cast<unsigned char>(s[i + 2]) : 0;
        out += abc[(n >> 18) & 63];
        out += abc[(n >> 12) & 63];
        out += i + 1 < s.size() ? abc[(n >> 6) & 63] : '=';
        out += i + 2 < s.size() ? abc[n & 63] : '=';
    }
    return out;
}

// One request of the resumable protocol from the member whose cookie it is.
HttpReply tus(int port, const std::string& cookie, const std::string& method,
              const std::string& target, std::vector<std::string> headers = {},
              const std::string& body = "") {
    // `headers` is a copy, so the caller's list stays as it is. The version header goes with every
    // request of the protocol.
    headers.push_back(cookie);
    headers.push_back("Tus-Resumable: 1.0.0");
    return httpFrom("", port, method, target, headers, body, 30000);
}

// Announces an upload of `length` bytes without sending any. Metadata entries are separated by
// commas, each a key, a space and the value in base64. The Location returned is the address for
// all later requests on this upload.
std::string createTus(int port, const std::string& cookie, long long length) {
    HttpReply r = tus(port, cookie, "POST", "/upload",
                      {"Upload-Length: " + std::to_string(length),
                       "Upload-Metadata: title " + b64("Resumed") + ",filename " + b64("a.mp4")});
    EXPECT_EQ(r.status, 201) << r.body;
    return r.headers.get("Location");
}

// `offset` is where the sender believes the upload stands. The server accepts the bytes only if
// that agrees with what it already holds.
HttpReply patchTus(int port, const std::string& cookie, const std::string& at, long long offset,
                   const std::string& bytes) {
    return tus(port, cookie, "PATCH", at,
               {"Content-Type: application/offset+octet-stream",
                "Upload-Offset: " + std::to_string(offset)},
               bytes);
}

}  // namespace

// The resumable protocol's answers: its limits, a PATCH at the wrong place, past the end or on
// another member's upload, and the title a finished upload becomes.
TEST(ResumableUpload, OffsetsOwnersAndLimits) {
    ServerSetup s = defaultMode();
    // A round limit that the test clip stays under. It is also the number announced in
    // Tus-Max-Size.
    s.env["MAX_UPLOAD_BYTES"] = "5000000";
    TestServer server(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    int port = server.port();
    std::string mia = signIn(port, "mia", "pw-mia");
    std::string noa = signIn(port, "noa", "pw-noa");

    HttpReply options = httpFrom("", port, "OPTIONS", "/upload");
    EXPECT_EQ(options.status, 204);
    EXPECT_EQ(options.headers.get("Tus-Version"), "1.0.0");
    EXPECT_EQ(options.headers.get("Tus-Extension"), "creation,termination");
    EXPECT_EQ(options.headers.get("Tus-Max-Size"), "5000000");
    // One byte over the limit is refused from the announced length alone, before any content is
    // sent.
    EXPECT_EQ(tus(port, mia, "POST", "/upload", {"Upload-Length: 5000001"}).status, 413);
    // A request without a session gets a 403 here, while the ordinary form redirects to /login.
    EXPECT_EQ(tus(port, "Cookie: x=y", "POST", "/upload", {"Upload-Length: 10"}).status, 403);
    EXPECT_EQ(tus(port, mia, "POST", "/upload", {"Upload-Length: 10"}).status, 400);  // no title

    const std::string clip = makeSource(server.dir(), "tus.mp4", "libx264", "yuv420p");
    const std::string at = createTus(port, mia, static_cast<long long>(clip.size()));
    ASSERT_EQ(at.rfind("/upload/", 0), 0u) << at;
    // Rounded down for an odd size. The final PATCH sends everything from this point on, so no
    // byte is lost.
    const std::string half = clip.substr(0, clip.size() / 2);
    HttpReply first = patchTus(port, mia, at, 0, half);
    EXPECT_EQ(first.status, 204);
    EXPECT_EQ(first.headers.get("Upload-Offset"), std::to_string(half.size()));

    // A partial upload outlives a restart, and one left for more than a day is removed.
    const std::string stale(32, 'a');
    // Planted by hand: 3 of 10 bytes present and a creation time near the start of the epoch, so
    // it is far older than a day. Each partial upload consists of a data file and a .json file of
    // the same name.
    server.writeFile("data/tus/" + stale, "abc");
    server.writeFile("data/tus/" + stale + ".json",
                     json{{"owner", "mia"}, {"length", 10}, {"created", 1000}}.dump());
    server.stop();
    ASSERT_TRUE(server.start()) << server.stderrText();
    port = server.port();
    mia = signIn(port, "mia", "pw-mia");
    noa = signIn(port, "noa", "pw-noa");
    // The old upload still answers right after the restart. It is expected to be gone only after
    // the next upload has been created further down, so these steps cannot change places.
    EXPECT_EQ(tus(port, mia, "HEAD", "/upload/" + stale).status, 200);

    // Offset 0 was right before the first half arrived. Repeating it now is a conflict, so the
    // same bytes cannot be added twice.
    EXPECT_EQ(patchTus(port, mia, at, 0, half).status, 409);
    // The offset is right, but the bytes would run past the announced length, which is refused as
    // too large.
    EXPECT_EQ(patchTus(port, mia, at, static_cast<long long>(half.size()), clip + "x").status, 413);
    // Another member gets 404 and not 403, the same answer as for an upload that does not exist.
    EXPECT_EQ(tus(port, noa, "HEAD", at).status, 404);
    EXPECT_EQ(patchTus(port, noa, at, static_cast<long long>(half.size()), "x").status, 404);
    // Asked after the refusals above, so the unchanged offset also shows that none of them wrote
    // anything.
    HttpReply head = tus(port, mia, "HEAD", at);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers.get("Upload-Offset"), std::to_string(half.size()));
    EXPECT_EQ(head.headers.get("Upload-Length"), std::to_string(clip.size()));

    // The PATCH that delivers the last byte also creates the title, and Upload-Result names its
    // watch page. The status is 204 as for any other part, so that header is what marks the end.
    HttpReply last =
        patchTus(port, mia, at, static_cast<long long>(half.size()), clip.substr(half.size()));
    ASSERT_EQ(last.status, 204) << last.body;
    const std::string watch = last.headers.get("Upload-Result");
    ASSERT_EQ(watch.rfind("/watch/", 0), 0u) << watch;
    const std::string id = watch.substr(7);
    json v = videos(server)[id];
    EXPECT_EQ(v["title"], "Resumed");
    EXPECT_EQ(v["owner"], "mia");
    // Half of the file was sent before the restart and half after it, so this comparison shows
    // that they were joined without a gap or overlap.
    EXPECT_EQ(slurp(server.dir() + "/data/uploads/" + id + ".mp4"), clip);
    EXPECT_EQ(tus(port, mia, "HEAD", at).status, 404);  // the partial file is gone

    // Termination removes an unfinished upload.
    const std::string gone = createTus(port, mia, 10);
    EXPECT_EQ(tus(port, mia, "HEAD", "/upload/" + stale).status, 404);
    EXPECT_EQ(tus(port, mia, "DELETE", gone).status, 204);
    EXPECT_EQ(tus(port, mia, "HEAD", gone).status, 404);
    // By now one upload was finished, one had grown too old and one was deleted, and none may
    // leave its data or .json file behind.
    EXPECT_TRUE(fs::is_empty(server.dir() + "/data/tus"));
}

// The real resumable client, its connection cut twice on the way, ends with the file whole.
TEST(ResumableUpload, RealClientResumesAfterCuts) {
    TestServer server(defaultMode());
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string cookie = signIn(server.port(), "mia", "pw-mia");
    const std::string clip = makeClip(server.dir(), 6);  // about 1.4 MB
    // The clip has to be large enough for both cuts to fall well within the transfer.
    ASSERT_GT(clip.size(), 1000000u);
    // The byte positions of the two cuts, at a quarter and at two thirds. A clip of 1,200,000
    // bytes would give "300000,800000".
    const std::string marks =
        std::to_string(clip.size() / 4) + "," + std::to_string(clip.size() * 2 / 3);
    // substr(8) drops "Cookie: " and leaves the name and value. Errors go to the same file as the
    // result, so when the client breaks down its output is no longer JSON, and the checks below
    // print it.
    const std::string cmd = "node " + std::string(TARVIX_SOURCE_DIR) +
                            "/tests/e2e/tus-client.mjs " + std::to_string(server.port()) + " '" +
                            cookie.substr(8) + "' " + server.dir() + "/clip.mp4 Cut " + marks +
                            " > " + server.dir() + "/client.out 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << slurp(server.dir() + "/client.out");
    json out = json::parse(slurp(server.dir() + "/client.out"), nullptr, false);
    ASSERT_TRUE(out.is_object()) << slurp(server.dir() + "/client.out");
    // Makes sure that both cuts took place. Otherwise an uninterrupted transfer would pass as well
    // and show nothing about resuming.
    EXPECT_EQ(out["cuts"], 2);
    const std::string watch = out.value("result", "");
    ASSERT_EQ(watch.rfind("/watch/", 0), 0u) << out.dump();
    const std::string id = watch.substr(7);
    EXPECT_EQ(videos(server)[id]["title"], "Cut");
    EXPECT_EQ(slurp(server.dir() + "/data/uploads/" + id + ".mp4"), clip);
}
