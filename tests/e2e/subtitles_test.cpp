// Subtitle files added by hand on "My videos", over real HTTP against the real binary: stored as
// WebVTT beside the title, served as text/vtt, offered by both watch pages, replaced and removed
// by the owner only, and every refusal with its message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "support/forms.h"
#include "support/test_server.h"

using nlohmann::json;

namespace {

// Posts subtitle files as multipart forms, then compares three views of the result: the index in
// data/subtitles.json, the served WebVTT and the pages that name the track. The first suite adds
// files by hand to the stored title clip1, which belongs to mia; the second builds a video with
// ffmpeg and uploads it. The tests of the first suite share one server with no reset between them,
// so each must leave clip1 without tracks.
std::string storeWithMembers() {
    json doc = {{"users",
                 {{"mia", {{"username", "mia"}, {"password", "pw-mia"}, {"name", "Mia"}}},
                  {"noa", {{"username", "noa"}, {"password", "pw-noa"}, {"name", "Noa"}}}}},
                {"videos",
                 {{"clip1",
                   {{"id", "clip1"},
                    {"title", "Clip"},
                    {"src", "/static/samples/sintel-trailer.mp4"},
                    {"owner", "mia"}}}}}};
    return doc.dump();
}

// Reads the index from the disk and not through the server. Parsing is told not to throw, so a
// missing file, broken JSON and a title without an entry all give an empty array, and a size of 0
// also holds before anything was saved. It knows only clip1.
json tracks(const TestServer& s) {
    std::ifstream in(s.dir() + "/data/subtitles.json");
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    json doc = json::parse(text, nullptr, false);
    return doc.is_object() && doc.contains("clip1") ? doc["clip1"] : json::array();
}

std::string flash(const std::string& html, const std::string& kind) {
    std::smatch m;
    std::regex re("<p class=\"flash " + kind + "\" role=\"[a-z]+\">([^<]*)</p>");
    return std::regex_search(html, m, re) ? m[1].str() : "<none>";
}

// Holds what a converter has to deal with: a byte order mark, CRLF line ends, numbered cues,
// commas in the times, text beyond ASCII, a tag and a bare '&'.
const std::string kSRT =
    "\xEF\xBB\xBF"
    "1\r\n00:00:01,000 --> 00:00:03,000\r\nOl\xC3\xA1, a\xC3\xA7\xC3\xA3o \xE2\x80\x94 "
    "\xE6\x97\xA5\xE6\x9C\xAC\r\n\r\n2\r\n00:00:04,000 --> 00:00:05,000\r\n<b>Zwei</b> & drei\r\n";
// What kSRT must become, byte for byte: no byte order mark or cue numbers, LF line ends, points in
// the times, and '&' written as "&amp;" while the <b> tag stays.
const std::string kVTT =
    "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\nOl\xC3\xA1, a\xC3\xA7\xC3\xA3o \xE2\x80\x94 "
    "\xE6\x97\xA5\xE6\x9C\xAC\n\n00:00:04.000 --> 00:00:05.000\n<b>Zwei</b> &amp; drei\n";

}  // namespace

class HandAddedSubtitles : public ServerSuite<HandAddedSubtitles> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.files = {{"data/store.json", storeWithMembers()}};
        return s;
    }

    // The cookie is a complete header line. Refusals passes an empty one to ask without a session.
    HttpReply send(const std::string& cookie, const std::vector<FormPart>& parts) {
        return httpFrom("", port(), "POST", "/my/subtitles", {cookie, multipartType()},
                        multipartBody(parts), 30000);
    }
    // The second value of a part is its file name, empty for plain fields. The name matters for
    // the file, since its ending decides whether the type is accepted. The label is the same in
    // every call.
    HttpReply add(const std::string& cookie, const std::string& lang, const std::string& name,
                  const std::string& content, const std::string& id = "clip1") {
        return send(cookie, {{"id", "", id},
                             {"action", "", "add"},
                             {"lang", "", lang},
                             {"label", "", "Portugu\xC3\xAAs"},
                             {"subs", name, content}});
    }
};

// A .srt with text beyond ASCII comes back as the same cues in WebVTT, from the member file
// server with its own type; both watch pages name it as a track; a new file replaces it and
// Remove takes it away.
TEST_F(HandAddedSubtitles, RoundTripReplaceAndRemove) {
    const std::string mia = sessionCookie(port(), "mia", "pw-mia");
    ASSERT_FALSE(mia.empty());
    // Lowercase tag and uppercase ending on purpose: the file must be accepted, and the tag stored
    // and served as "pt-BR".
    HttpReply added = add(mia, "pt-br", "Legendas.SRT", kSRT);
    ASSERT_EQ(added.status, 303) << added.body;
    EXPECT_EQ(added.headers.get("Location"), "/my?ok=subs");
    const std::string url = "/media/subs/clip1/pt-BR.vtt";
    // Compares the whole array, so a second track or an extra key would fail; the order of the
    // keys inside an object does not matter.
    EXPECT_EQ(tracks(server()),
              json::parse(R"([{"lang":"pt-BR","label":"Português","ref":")" + url + "\"}]"));

    // Asked for without a cookie, so the file must be served to a visitor who is not signed in.
    HttpReply vtt = server().get(url);
    EXPECT_EQ(vtt.status, 200);
    EXPECT_EQ(vtt.headers.get("Content-Type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(vtt.headers.get("X-Content-Type-Options"), "nosniff");
    // No such header may be sent, as the file is meant for the player and not for a download.
    EXPECT_EQ(vtt.headers.get("Content-Disposition"), "");
    EXPECT_EQ(vtt.body, kVTT);

    const std::string track =
        "<track kind=\"subtitles\" srclang=\"pt-BR\" label=\"Portugu\xC3\xAAs\" src=\"" + url +
        "\" data-caption>";
    for (const char* page : {"/watch/clip1", "/tv/watch/clip1"}) {
        HttpReply html = server().get(page, {mia});
        EXPECT_EQ(html.status, 200) << page;
        EXPECT_NE(html.body.find(track), std::string::npos) << page;
        EXPECT_EQ(htmlErrors(html.body, server().dir()), "") << page;
    }
    HttpReply my = server().get("/my?ok=subs", {mia});
    EXPECT_EQ(flash(my.body, "ok"), "Subtitles saved.");
    EXPECT_NE(my.body.find("data-subtitles-of=\"clip1\""), std::string::npos);
    EXPECT_NE(my.body.find("data-track=\"pt-BR\""), std::string::npos);
    EXPECT_EQ(htmlErrors(my.body, server().dir()), "");

    // The first file came in as "pt-br" and this one as "pt-BR". Both are one language, so the
    // track is replaced and the count below stays 1.
    ASSERT_EQ(add(mia, "pt-BR", "new.vtt", "WEBVTT\n\n00:02.000 --> 00:03.000\nNovo\n").status,
              303);
    // An uploaded WebVTT file is rewritten too: the short time 00:02.000 comes back with its hours
    // as 00:00:02.000.
    EXPECT_EQ(server().get(url).body, "WEBVTT\n\n00:00:02.000 --> 00:00:03.000\nNovo\n");
    EXPECT_EQ(tracks(server()).size(), 1u);

    HttpReply removed =
        send(mia, {{"id", "", "clip1"}, {"action", "", "remove"}, {"lang", "", "pt-BR"}});
    EXPECT_EQ(removed.headers.get("Location"), "/my?ok=subs-removed");
    EXPECT_EQ(tracks(server()).size(), 0u);
    // The file has to go along with its entry in the index, so the old address answers 404.
    EXPECT_EQ(server().get(url).status, 404);
    EXPECT_EQ(server().get("/watch/clip1", {mia}).body.find("<track"), std::string::npos);
}

// Each refusal leaves no track behind and says why on "My videos".
TEST_F(HandAddedSubtitles, Refusals) {
    const std::string mia = sessionCookie(port(), "mia", "pw-mia");
    const std::string noa = sessionCookie(port(), "noa", "pw-noa");
    std::string binary = "\x89PNG\r\n\x1a\n";
    // The length is given because the text holds zero bytes; without it the string would end at
    // the first one and add nothing.
    binary += std::string("\0\0\0\rIHDR\0\0\x01\0", 13);
    // The replies are part of the table, so all the uploads are sent, in order, while it is being
    // built, before the loop checks the first one. The file over the limit is the valid kSRT
    // followed by 2 << 20 = 2097152 spaces, so only its size can be the reason for the refusal.
    struct Case {
        const char* name;
        HttpReply reply;
        const char* location;
        const char* message;
    } cases[] = {
        {"a picture named .srt", add(mia, "en", "movie.srt", binary), "/my?err=subs",
         "This file is not a subtitle file we can read"},
        {"text without cues", add(mia, "en", "notes.srt", "just words\n"), "/my?err=subs",
         "This file is not a subtitle file we can read"},
        {"another type", add(mia, "en", "movie.txt", kSRT), "/my?err=subs-type",
         "Choose an SRT, WebVTT, or ASS subtitle file (up to 2 MB)."},
        {"over 2 MiB", add(mia, "en", "big.srt", kSRT + std::string(2 << 20, ' ')),
         "/my?err=subs-type", "Choose an SRT, WebVTT, or ASS subtitle file (up to 2 MB)."},
        {"no language tag", add(mia, "English", "a.srt", kSRT), "/my?err=subs-lang",
         "Give the language as a tag such as en or pt-BR."},
        {"a path for a language", add(mia, "../x", "a.srt", kSRT), "/my?err=subs-lang",
         "Give the language as a tag such as en or pt-BR."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.reply.status, 303);
        EXPECT_EQ(c.reply.headers.get("Location"), c.location);
        // Drops the four characters of "/my?", so "/my?err=subs" gives "err=subs". The page takes
        // its message from this query.
        std::string query = std::string(c.location).substr(4);
        EXPECT_EQ(flash(server().get("/my?" + query, {mia}).body, "error"), c.message);
    }
    // These three are refused by account or title, not by content: the file is valid, so each
    // answer comes from the check it names.
    EXPECT_EQ(add(noa, "en", "a.srt", kSRT).status, 403);  // not the owner
    EXPECT_EQ(add(mia, "en", "a.srt", kSRT, "nope").status, 404);
    EXPECT_EQ(add("", "en", "a.srt", kSRT).headers.get("Location"), "/login");
    // Covers the table above as well, since none of its uploads may have left a track either.
    EXPECT_EQ(tracks(server()).size(), 0u);
}

// A desktop copy with the real tools: the text subtitle tracks of an uploaded MKV become the
// title's tracks, with their languages, when it is encoded.
class UploadedSubtitles : public ServerSuite<UploadedSubtitles> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.env = {{"DESKTOP", "1"}, {"FFMPEG_ENCODER", "x264"}};
        s.files = {{"data/store.json", storeWithMembers()}};
        return s;
    }
};

TEST_F(UploadedSubtitles, SRTAndASSTracksOfAnMKVBecomeWebVTTTracks) {
    const std::string dir = server().dir();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before ffmpeg reads it.
    std::ofstream(dir + "/a.srt") << "1\n00:00:00,500 --> 00:00:01,500\nOl\xC3\xA1\n";
    // In this format "\N" is a line break and times have hundredths, so .20 must come out as .200
    // and the text as two lines.
    std::ofstream(dir + "/b.ass")
        << "[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, "
           "Name, MarginL, MarginR, MarginV, Effect, Text\n"
           "Dialogue: 0,0:00:00.20,0:00:01.80,Default,,0,0,0,,Hello\\Nthere\n";
    // Maps the picture first, then the SRT and the ASS track, each kept in its own format. Only
    // the first track gets a title, so the second shows which label is used without one.
    const std::string cmd =
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25:duration=2 -i " + dir +
        "/a.srt -i " + dir + "/b.ass -map 0:v -map 1 -map 2 -c:v libx264 " +
        "-preset ultrafast -c:s:0 srt -c:s:1 ass -metadata:s:s:0 language=por " +
        "-metadata:s:s:0 title=Portugu\xC3\xAAs -metadata:s:s:1 language=eng " + dir + "/movie.mkv";
    // A missing ffmpeg or an encoder it lacks ends the test here, before anything is uploaded.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(dir + "/movie.mkv", std::ios::binary);
    std::string mkv{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};

    const std::string mia = sessionCookie(port(), "mia", "pw-mia");
    HttpReply r =
        httpFrom("", port(), "POST", "/upload", {mia, multipartType()},
                 multipartBody({{"title", "", "Film"}, {"file", "movie.mkv", mkv}}), 120000);
    ASSERT_EQ(r.status, 303) << r.body;
    // The server picks the id, so it is read from the redirect: "/watch/ab12" gives "ab12".
    const std::string id = r.headers.get("Location").substr(std::string("/watch/").size());

    // Read right after the reply, with no waiting, so the tracks must be on disk by the time the
    // upload redirects. tracks() is no help here, as it looks only at clip1.
    std::ifstream index(dir + "/data/subtitles.json");
    json doc = json::parse(index, nullptr, false);
    ASSERT_TRUE(doc.is_object());
    // The three-letter codes in the video become short tags, "por" to "pt" and "eng" to "en", and
    // the track without a title takes its tag as label. A missing id reads as null and fails the
    // comparison.
    EXPECT_EQ(doc[id], json::parse(R"([
        {"lang": "pt", "label": "Português", "ref": "/media/subs/)" +
                                   id + R"(/pt.vtt"},
        {"lang": "en", "label": "en", "ref": "/media/subs/)" +
                                   id + R"(/en.vtt"}])"));
    HttpReply pt = server().get("/media/subs/" + id + "/pt.vtt");
    EXPECT_EQ(pt.headers.get("Content-Type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(pt.body, "WEBVTT\n\n00:00:00.500 --> 00:00:01.500\nOl\xC3\xA1\n");
    EXPECT_EQ(server().get("/media/subs/" + id + "/en.vtt").body,
              "WEBVTT\n\n00:00:00.200 --> 00:00:01.800\nHello\nthere\n");
    HttpReply page = server().get("/watch/" + id, {mia});
    // The pattern stops before the src attribute, because the two files were already fetched by
    // their addresses above.
    EXPECT_NE(page.body.find("<track kind=\"subtitles\" srclang=\"en\" label=\"en\""),
              std::string::npos);
}
