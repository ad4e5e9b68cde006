/*
 * Checks the stream proxy at two levels: first its text functions on tables of inputs, then the
 * whole handler against an origin on loopback. In the handler tests a lambda picks the origin's
 * raw answer by request target, get() wraps the origin's URL into a proxy request, and the
 * recorded answer is compared with what the origin sent. The origin also keeps the requests it
 * received in order, and some checks index into that record, so adding or moving a request shifts
 * them. Relay settings last for one test, and the final test changes them midway.
 */
#include "iptv/proxy.h"

#include <gtest/gtest.h>

#include "common/strings.h"
#include "relay_fixture.h"
#include "support/loopback_origin.h"
#include "support/recording_writer.h"

namespace {

TEST(IPTVProxy, CleanURLAndGuard) {
    EXPECT_EQ(iptvCleanURL("  \"'http://a.example/x.m3u8'\"  "), "http://a.example/x.m3u8");
    // Trimming has to go on after a quote is taken off: here spaces stand both outside and inside
    // the quotes.
    EXPECT_EQ(iptvCleanURL(" ' http://a.example/ ' "), "http://a.example/");
    const AddressPolicy strict = AddressPolicy::strict();
    struct Case {
        const char* url;
        bool safe;
    };
    const Case cases[] = {
        {"http://a.example/live.m3u8", true},
        {" 'https://a.example:8443/x.ts' ", true},
        {"http://127.0.0.1/x", false},
        {"http://127.9.9.9:81/x", false},
        {"http://localhost/x", false},
        {"http://LOCALHOST:80/x", false},
        {"http://[::1]/x", false},
        {"http://[::ffff:127.0.0.1]/x", false},
        {"http://tuner.local/x", false},
        {"ftp://a.example/x", false},
        {"a.example/x", false},
        {"", false},
        // No host: the parser would take one out of the path.
        {"http:///x", false},
        {"https:///x", false},
        {"http:/x", false},
        {"HTTP:///a.example/x", false},
        {"http://user@/x", false},
        {"http://user@a.example/x", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iptvProxySafe(c.url, strict), c.safe) << c.url;
    }
    // An allowance lets one loopback address through, never the local names.
    AddressPolicy one = AddressPolicy::parse("127.0.0.1");
    EXPECT_TRUE(iptvProxySafe("http://127.0.0.1:9/x", one));
    EXPECT_FALSE(iptvProxySafe("http://127.0.0.2:9/x", one));
    EXPECT_FALSE(iptvProxySafe("http://localhost:9/x", one));
    // The address in the path is the allowed one, so a parser that took its host from there would
    // let these two through. They are refused for having no host, whatever the allowance says.
    EXPECT_FALSE(iptvProxySafe("http:///127.0.0.1:9/x", one));
    EXPECT_FALSE(iptvProxySafe("http:/127.0.0.1:9/x", one));
}

TEST(IPTVProxy, Sniff) {
    std::string ts(400, 'x');
    // An MPEG-TS packet is 188 bytes long and starts with the sync byte 0x47, so two of them 188
    // apart mark a transport stream.
    ts[0] = ts[188] = 0x47;
    std::string tsLate(400, 'x');
    // The same spacing shifted by five (5 + 188 = 193): a stream joined in the middle of a packet
    // must still be found.
    tsLate[5] = tsLate[193] = 0x47;
    std::string mp4 = std::string("\0\0\0\x20", 4) + "ftypisom" + std::string(8, '\0');
    auto box = [](const char* type) {
        // The size field reads 0x110, or 272 bytes, while the string is 16 long: a box is known by
        // its type even when the head holds just its start. The lengths are explicit because of
        // the leading NULs, and the literal is split so that \x04 does not swallow the hex digits
        // of "abcd".
        return std::string("\0\0\x01\x10", 4) + type +
               std::string(
                   "\x01\x02\x03\x04"
                   "abcd",
                   8);
    };
    // The third byte is NUL, so without the explicit length the string would end after two bytes.
    const std::string key("\x8f\x12\x00\xa7\x3c\xe1\x55\x09\xd2\x6b\x7e\x01\xff\x40\x9a\x33", 16);
    struct Case {
        std::string head, type, url, kind;
    };
    // The head outranks the type, and the type outranks the URL: transport stream bytes labelled
    // as a playlist are "ts", and an empty head with a playlist type is "hls" even at x.ts. Type
    // and extension match in any letter case, the query is ignored, and with nothing to go on the
    // answer is "hls". Text means valid UTF-8: a lone \xE9 makes a file, \xC3\xA9 does not. A
    // binary head rules out a playlist, but a video/mp2t type can still make it "ts".
    const std::vector<Case> cases = {
        {"  #EXTM3U\n", "", "http://a/x.ts", "hls"},
        {"junk #EXTINF:1,\n", "video/mp2t", "", "hls"},
        {ts, "application/vnd.apple.mpegurl", "http://a/x.m3u8", "ts"},
        {tsLate, "", "", "ts"},
        {std::string(1, 0x47), "", "", "ts"},
        {mp4, "", "", "file"},
        {"FLV\x01", "", "", "flv"},
        {"", "", "", "hls"},
        {"", "Application/X-MpegURL", "http://a/x.ts", "hls"},
        {"", "video/MP2T", "", "ts"},
        {"", "", "http://a/X.M3U8?t=1", "hls"},
        {"", "", "http://a/film.mp4", "file"},
        {"", "", "http://a/film.mp4?t=1", "file"},
        {"", "", "http://a/ch.ts", "ts"},
        {"<html>", "text/html", "http://a/x", "hls"},
        {"plain text, no tags", "", "", "hls"},
        // Media segments and files: ISO-BMFF boxes at offset 4, whatever the type or URL says.
        {box("styp"), "application/vnd.apple.mpegurl", "http://a/x.m3u8", "file"},
        {box("moof"), "video/iso.segment", "http://a/seg.m4s", "file"},
        {box("sidx"), "", "", "file"},
        {box("emsg"), "", "", "file"},
        {box("moov"), "", "", "file"},
        {box("ftyp"), "", "", "file"},
        {"WEBVTT\n\n00:00.000 --> 00:01.000\nHi\n", "text/vtt", "http://a/s.vtt", "file"},
        // A head that is not text is never a playlist.
        {key, "application/octet-stream", "http://a/k.key", "file"},
        {key, "application/x-mpegurl", "http://a/k.m3u8", "file"},
        {key, "video/mp2t", "", "ts"},
        {"Caf\xE9 noir", "", "", "file"},
        {"Caf\xC3\xA9 noir", "", "", "hls"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iptvSniff(c.head, c.type, c.url), c.kind) << c.head << " " << c.url;
    }
}

TEST(IPTVProxy, RewriteM3U8) {
    const std::string base = "http://cdn.example/live/master.m3u8?tok=1";
    // Relative lines resolve against the directory of the base, whose own query is dropped:
    // low/index.m3u8 lands under /live/ without tok=1. Untouched tags keep their \r\n, while
    // rewritten lines are trimmed and end in \n. The piece after the last newline counts as an
    // empty line, hence the extra \n at the end.
    EXPECT_EQ(rewriteM3U8("#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\nlow/index.m3u8\r\n"
                          "  http://other.example/a.ts?x=1&y=2  \n",
                          base),
              "#EXTM3U\r\n#EXT-X-STREAM-INF:BANDWIDTH=1\r\n"
              "/iptv/stream?u=http%3A%2F%2Fcdn.example%2Flive%2Flow%2Findex.m3u8\n"
              "/iptv/stream?u=http%3A%2F%2Fother.example%2Fa.ts%3Fx%3D1%26y%3D2\n"
              "\n");
    // A quoted URI attribute is rewritten in place and comes out in double quotes, whichever kind
    // it had; an unquoted one stays as it is. From /live/, ../k.key climbs to /k.key. A last line
    // without a newline gains one.
    EXPECT_EQ(rewriteM3U8("#EXT-X-KEY:METHOD=AES-128,URI='../k.key',IV=0x1\r\n"
                          "#EXT-X-MAP:URI=\"/init.mp4\"\n#EXT-X-MEDIA:TYPE=AUDIO,URI=plain.m3u8",
                          base),
              "#EXT-X-KEY:METHOD=AES-128,URI=\"/iptv/stream?u=http%3A%2F%2Fcdn.example%2Fk.key\","
              "IV=0x1\n"
              "#EXT-X-MAP:URI=\"/iptv/stream?u=http%3A%2F%2Fcdn.example%2Finit.mp4\"\n"
              "#EXT-X-MEDIA:TYPE=AUDIO,URI=plain.m3u8\n");
    // An unparsable base leaves the body alone.
    EXPECT_EQ(rewriteM3U8("a.ts\n", "not a url"), "a.ts\n");
}

// The handler against a local origin, with the origin's address allowed.
class IPTVStream : public ::testing::Test {
protected:
    RecordingWriter get(const std::string& url, const std::string& extraQuery = "",
                        const std::string& method = "GET", const std::string& range = "") {
        // Escaping keeps the stream's own ? and & inside the u parameter. The extra query is
        // appended as it stands, so it has to bring its leading &.
        Request r = makeRequest(method, "/iptv/stream?u=" + queryEscape(url) + extraQuery);
        if (!range.empty()) {
            r.headers.set("Range", range);
        }
        RecordingWriter w;
        handleIPTVStream(*relay_, r, w);
        return w;
    }

    static std::string tsBytes(size_t n) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) {
            // Sync bytes at each multiple of 188 make this read as a transport stream; the bytes
            // between depend on their position (byte 189 is 1323 mod 256 = 43), so a lost or
            // shifted chunk breaks a comparison.
            s[i] = (i % 188 == 0) ? '\x47' : static_cast<char>(i * 7);
        }
        return s;
    }

    // The test framework builds a fresh fixture for each test, so a change of settings in one does
    // not reach the next.
    TestRelay relay_;
};

TEST_F(IPTVStream, PlaylistRewrittenAgainstTheFinalURL) {
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        // The redirect changes the directory: resolved against the requested /start, low.m3u8
        // would become /low.m3u8 instead of /hls/low.m3u8.
        if (target == "/start") {
            return LoopbackOrigin::redirect("/hls/master.m3u8");
        }
        if (target == "/hls/master.m3u8") {
            // Typed as plain text, so it is the #EXTM3U head that makes this a playlist.
            return LoopbackOrigin::answer(200, "#EXTM3U\nlow.m3u8\n",
                                          "Content-Type: text/plain\r\n");
        }
        return LoopbackOrigin::answer(404, "<html>nope</html>");
    });
    auto w = get(" \"" + origin.url("/start") + "\" ");
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(w.sentHeaders().get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(w.body(),
              "#EXTM3U\n/iptv/stream?u=" + queryEscape(origin.url("/hls/low.m3u8")) + "\n\n");
    // Upstream headers of the proxy.
    ASSERT_FALSE(origin.heads().empty());
    // The first recorded head belongs to /start, the hop before the redirect. Its Referer is the
    // root of the upstream's own origin, not the address of the stream.
    const std::string h = origin.heads().front();
    EXPECT_NE(h.find("User-Agent: VLC/3.0.20 LibVLC/3.0.20"), std::string::npos) << h;
    EXPECT_NE(h.find("Referer: http://127.0.0.1:" + std::to_string(origin.port()) + "/"),
              std::string::npos)
        << h;
    // An error page is no playlist: the failure is passed on (as bytes, never a page of this
    // site). HEAD: no body.
    auto missing = get(origin.url("/missing"));
    EXPECT_EQ(missing.status(), 404);
    EXPECT_EQ(missing.sentHeaders().get("Content-Type"), "application/octet-stream");
    EXPECT_EQ(missing.sentHeaders().get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(missing.body(), "<html>nope</html>");
    auto head = get(origin.url("/hls/master.m3u8"), "", "HEAD");
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.body(), "");
}

TEST_F(IPTVStream, ProbeRangeAndRelay) {
    const std::string ts = tsBytes(100000);
    // 4 + 8 + 100 bytes make the total of 112 that the Content-Range below announces.
    const std::string mp4 = std::string("\0\0\0\x20", 4) + "ftypisom" + std::string(100, 'm');
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        if (target == "/ch.bin") {
            // Neither the type nor the .bin extension says what this is, so the answer to the
            // probe has to come from the sync bytes.
            return LoopbackOrigin::answer(200, ts, "Content-Type: application/x-unknown\r\n");
        }
        // This answer is a 206 whether or not a range was asked for, so it proves nothing about
        // the request; the recorded heads are checked for that.
        return LoopbackOrigin::answer(206, mp4.substr(0, 50),
                                      "Content-Type: video/mp4\r\nContent-Range: bytes 0-49/112\r\n"
                                      "Accept-Ranges: bytes\r\nX-Secret: 1\r\n");
    });
    auto probe = get(origin.url("/ch.bin"), "&probe=1");
    EXPECT_EQ(probe.status(), 200);
    EXPECT_EQ(probe.body(), "{\"type\":\"ts\"}\n");
    EXPECT_EQ(probe.sentHeaders().get("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(probe.sentHeaders().get("Cache-Control"), "no-store");

    auto relay = get(origin.url("/ch.bin"));
    EXPECT_EQ(relay.status(), 200);
    EXPECT_EQ(relay.body(), ts);
    EXPECT_EQ(relay.sentHeaders().get("Content-Type"), "application/octet-stream");  // not playable
    EXPECT_EQ(relay.sentHeaders().get("X-Accel-Buffering"), "no");
    // 100000 bytes in pieces of at most 32768 need four: three full ones hold 98304.
    EXPECT_GE(relay.flushes(), 4);  // at most 32 KiB between flushes

    auto ranged = get(origin.url("/film.mp4"), "", "GET", "bytes=0-49");
    EXPECT_EQ(ranged.status(), 206);
    EXPECT_EQ(ranged.sentHeaders().get("Content-Range"), "bytes 0-49/112");
    EXPECT_EQ(ranged.sentHeaders().get("Accept-Ranges"), "bytes");
    // Upstream headers do not cross wholesale: the range headers arrive, this one is dropped.
    EXPECT_EQ(ranged.sentHeaders().get("X-Secret"), "");
    EXPECT_EQ(ranged.body(), mp4.substr(0, 50));
    EXPECT_EQ(get(origin.url("/film.mp4"), "&probe=1", "GET", "bytes=0-49").body(),
              "{\"type\":\"file\"}\n");
    // Requests in order: 0 is the plain probe, 1 the relay, 2 the ranged GET, 3 the probe that was
    // given a range. The size is asserted first because the indexing below would otherwise run
    // past the end.
    auto heads = origin.heads();
    ASSERT_GE(heads.size(), 4u);
    EXPECT_NE(heads[2].find("Range: bytes=0-49"), std::string::npos);
    EXPECT_EQ(heads[3].find("Range:"), std::string::npos);  // no range on a probe
}

// Media segments, keys, subtitles and files come back byte for byte, with their own type when
// browsers play it, else as plain bytes.
TEST_F(IPTVStream, MediaAndKeysPassThroughUntouched) {
    auto box = [](const char* type, size_t size) {
        std::string b(size, '\0');
        for (size_t i = 8; i < size; ++i) {
            b[i] = static_cast<char>(i * 31 + 7);
        }
        // The box size is big-endian in the first four bytes, of which the lower two are set: 3000
        // is 0x0BB8, stored as 0x0B 0xB8. That limits size to 65535, and it must be at least 8 to
        // hold the header. The type must have four letters, or the replacement changes the length.
        b[2] = static_cast<char>(size >> 8);
        b[3] = static_cast<char>(size);
        b.replace(4, 4, type);
        return b;
    };
    const std::string key("\x8f\x12\x00\xa7\x3c\xe1\x55\x09\xd2\x6b\x7e\x01\xff\x40\x9a\x33", 16);
    struct Case {
        std::string path, body, type, wantType;
    };
    // The bytes decide that these are files, but the type sent on depends on the upstream's claim
    // alone. Without a claim, init.mp4 goes out as plain bytes despite its box and extension; a
    // claim of text/html is not passed on even over a genuine moof box.
    const std::vector<Case> cases = {
        {"/v/seg1.m4s", box("moof", 3000), "video/iso.segment", "video/iso.segment"},
        {"/v/seg2.m4s", box("styp", 700), "video/mp4", "video/mp4"},
        {"/v/init.mp4", box("ftyp", 900), "", "application/octet-stream"},
        {"/k/enc.key", key, "application/octet-stream", "application/octet-stream"},
        {"/k/plain", key, "", "application/octet-stream"},
        // Subtitles are text a player reads, never a page: their own type passes.
        {"/s/sub.vtt", "WEBVTT\n\n00:00.000 --> 00:01.000\nhello\n", "text/vtt", "text/vtt"},
        {"/x/page", box("moof", 600), "text/html; charset=utf-8", "application/octet-stream"},
    };
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        for (const auto& c : cases) {
            if (target == c.path) {
                return LoopbackOrigin::answer(
                    200, c.body, c.type.empty() ? "" : "Content-Type: " + c.type + "\r\n");
            }
        }
        return LoopbackOrigin::answer(404, "");
    });
    for (const auto& c : cases) {
        auto w = get(origin.url(c.path));
        EXPECT_EQ(w.status(), 200) << c.path;
        // Compared inside EXPECT_TRUE so that a failure reports a length instead of printing two
        // binary bodies.
        EXPECT_TRUE(w.body() == c.body) << c.path << ": " << w.body().size() << " bytes";
        EXPECT_EQ(w.sentHeaders().get("Content-Type"), c.wantType) << c.path;
        EXPECT_EQ(w.sentHeaders().get("X-Content-Type-Options"), "nosniff") << c.path;
        EXPECT_EQ(get(origin.url(c.path), "&probe=1").body(), "{\"type\":\"file\"}\n") << c.path;
    }
}

// Failures look like failures: an error answer that is no playlist keeps its status; a HEAD
// tells the length a GET sends, or none.
TEST_F(IPTVStream, ErrorStatusesAndHeadLengths) {
    const std::string film = std::string("\0\0\0\x20", 4) + "ftypisom" + std::string(5000, 'm');
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        if (target == "/gone") {
            return LoopbackOrigin::answer(404, "<!DOCTYPE html><h1>Not here</h1>",
                                          "Content-Type: text/html\r\n");
        }
        if (target == "/busy") {
            return LoopbackOrigin::answer(503, "try later\n", "Content-Type: text/plain\r\n");
        }
        if (target == "/empty") {
            return LoopbackOrigin::answer(500, "");
        }
        if (target == "/list-404.m3u8") {
            return LoopbackOrigin::answer(404, "#EXTM3U\nseg.ts\n");
        }
        if (target == "/ok-page") {
            return LoopbackOrigin::answer(200, "<html>hi</html>");
        }
        return LoopbackOrigin::answer(200, film, "Content-Type: video/mp4\r\n");
    });
    struct Case {
        std::string path;
        int status;
        std::string body, type;
    };
    // The origin's status survives when the body is no playlist; the 404 that carries #EXTM3U
    // turns into a 200. At /ok-page the whole body is taken for one relative URI and rewritten. It
    // had no final newline and gets one, while the list, which had one, ends in two.
    const std::vector<Case> cases = {
        {"/gone", 404, "<!DOCTYPE html><h1>Not here</h1>", "application/octet-stream"},
        {"/busy", 503, "try later\n", "application/octet-stream"},
        {"/empty", 500, "", "application/octet-stream"},
        // A playlist is still a playlist, and text at 200 is still read as one.
        {"/list-404.m3u8", 200,
         "#EXTM3U\n/iptv/stream?u=" + queryEscape(origin.url("/seg.ts")) + "\n\n",
         "application/vnd.apple.mpegurl"},
        {"/ok-page", 200, "/iptv/stream?u=" + queryEscape(origin.url("/<html>hi</html>")) + "\n",
         "application/vnd.apple.mpegurl"},
    };
    for (const auto& c : cases) {
        auto w = get(origin.url(c.path));
        EXPECT_EQ(w.status(), c.status) << c.path;
        EXPECT_EQ(w.body(), c.body) << c.path;
        EXPECT_EQ(w.sentHeaders().get("Content-Type"), c.type) << c.path;
    }
    auto head = get(origin.url("/film.mp4"), "", "HEAD");
    EXPECT_EQ(head.status(), 200);
    EXPECT_EQ(head.body(), "");
    EXPECT_EQ(head.sentHeaders().get("Content-Type"), "video/mp4");
    // The film is 4 + 8 + 5000 = 5012 bytes, and the HEAD announces that length while sending none
    // of them.
    EXPECT_EQ(head.sentHeaders().get("Content-Length"), std::to_string(film.size()));
    EXPECT_EQ(get(origin.url("/gone"), "", "HEAD").status(), 404);
}

TEST_F(IPTVStream, GuardAndFailures) {
    // The lambda needs the port of the origin it is being passed to, which is not known until that
    // is built. The pointer is filled in right after construction, before the first request can
    // run the lambda.
    LoopbackOrigin* self = nullptr;
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        if (target.starts_with("/hop")) {
            // Each hop adds one x: /hop, /hopx, /hopxx. The length of the target therefore counts
            // the redirects followed so far.
            return LoopbackOrigin::redirect("/hop" + target.substr(4) + "x");  // without end
        }
        if (target == "/to-mapped") {
            // Loopback, but outside the allowance, in IPv6-mapped form.
            return LoopbackOrigin::answer(
                302, "",
                "Content-Type: video/mp2t\r\nLocation: http://[::ffff:127.0.0.2]:" +
                    std::to_string(self->port()) + "/x.ts\r\n");
        }
        return LoopbackOrigin::answer(200, "#EXTM3U\n");
    });
    self = &origin;
    struct Case {
        std::string url;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"http://localhost:" + std::to_string(origin.port()) + "/", 400, "bad stream url\n"},
        {"http://[::ffff:127.0.0.1]:" + std::to_string(origin.port()) + "/", 200, "#EXTM3U\n\n"},
        {"http://[::ffff:127.0.0.2]:" + std::to_string(origin.port()) + "/", 400,
         "bad stream url\n"},
        {"http://127.0.0.1:1/", 502, "stream unreachable\n"},
        {"file:///etc/passwd", 400, "bad stream url\n"},
        // No host before the path: never read out of the path.
        {"http:///127.0.0.1:" + std::to_string(origin.port()) + "/", 400, "bad stream url\n"},
        {"https:///127.0.0.1:" + std::to_string(origin.port()) + "/", 400, "bad stream url\n"},
        {"http:/127.0.0.1:" + std::to_string(origin.port()) + "/", 400, "bad stream url\n"},
    };
    for (const auto& c : cases) {
        auto w = get(c.url);
        EXPECT_EQ(w.status(), c.status) << c.url;
        EXPECT_EQ(w.body(), c.body) << c.url;
    }
    // A refused redirect hop: the stream cannot be reached (the hop is not taken).
    auto hop = get(origin.url("/to-mapped"));
    EXPECT_EQ(hop.status(), 502);
    EXPECT_EQ(hop.body(), "stream unreachable\n");
    EXPECT_EQ(origin.targets().back(), "/to-mapped");
    // Nor is it after eight hops; a probe says so too.
    auto loop = get(origin.url("/hop"));
    EXPECT_EQ(loop.status(), 502);
    EXPECT_EQ(loop.body(), "stream unreachable\n");
    // The last target seen has one x per permitted redirect. Its answer is a redirect as well, and
    // that one is not followed.
    EXPECT_EQ(origin.targets().back(), "/hop" + std::string(kIPTVMaxRedirects, 'x'));
    EXPECT_EQ(get(origin.url("/to-mapped"), "&probe=1").status(), 502);

    // With the allowance off, a name that resolves to loopback is refused after resolution.
    relay_.use({});
    auto named = get(origin.url("/", "foo.localhost"));
    EXPECT_EQ(named.status(), 400);
    EXPECT_EQ(named.body(), "bad stream url\n");
    // The origin's plain address and its mapped form were both fetched earlier in this test, so
    // the refusal comes from the changed settings alone.
    EXPECT_EQ(get(origin.url("/")).status(), 400);
    EXPECT_EQ(get("http://[::ffff:127.0.0.1]:" + std::to_string(origin.port()) + "/").status(),
              400);
    // The u value is no usable URL either, yet the answer is 405 and not 400: the method is judged
    // before the URL.
    auto post = makeRequest("POST", "/iptv/stream?u=x");
    RecordingWriter w;
    handleIPTVStream(*relay_, post, w);
    EXPECT_EQ(w.status(), 405);
}

}  // namespace
