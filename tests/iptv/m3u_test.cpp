/*
 * Checks the M3U side of IPTV: parsing lists into channels, finding the guide address, sorting
 * playlists into live and vod, and downloading a list under an address policy. The parsing and
 * sorting tests work on strings and hand-built channels. The download test runs a loopback server
 * whose answers depend on the path, so that redirects and refused addresses are exercised with
 * real requests.
 */
#include "iptv/m3u.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "http/client.h"
#include "support/loopback_origin.h"

namespace {

// The client the downloads go through, as the App hands one down.
const HttpClient kClient;

TEST(IPTVM3U, ReadsTheDialect) {
    const std::string text =
        "\xEF\xBB\xBF#EXTM3U x-tvg-url=\"ftp://g.example/a.xml, https://g.example/b.xml\"\r\n"
        "#EXTINF:-1 tvg-id=\"a.b\" tvg-logo='http://l.example/1.png' group-title=\"News, World\","
        "Channel One\r\n"
        "#EXTVLCOPT:http-user-agent=x\r\n"
        "http://s.example/one.m3u8\r\n"
        "http://s.example/orphan.ts\n"
        "#EXTINF:-1 group-title=Sports,Dropped\n"
        "#EXTINF:0 TVG-NAME=\"Two\" group-title=Sports,Second, Part\n"
        "\n"
        "  https://www.youtube.com/watch?v=dQw4w9WgXcQ  \n"
        "#EXTINF:-1,Unclosed\n";
    // Four addresses give two channels. The orphan has no #EXTINF of its own because the one
    // before it was used up, and Dropped is replaced by the next #EXTINF before any address
    // arrives. Unclosed never gets an address. The byte order mark, the #EXTVLCOPT line and the
    // blank line do not disturb the pairing.
    auto chans = parseIPTVM3U(text);
    ASSERT_EQ(chans.size(), 2u);
    EXPECT_EQ(chans[0].Name, "Channel One");
    EXPECT_EQ(chans[0].Group, "News, World");
    EXPECT_EQ(chans[0].TvgID, "a.b");
    EXPECT_EQ(chans[0].Logo, "http://l.example/1.png");
    EXPECT_EQ(chans[0].URL, "http://s.example/one.m3u8");
    EXPECT_EQ(chans[0].Kind, "hls");
    // The name is what follows the last comma, so "Second, Part" becomes "Part".
    EXPECT_EQ(chans[1].Name, "Part");
    EXPECT_EQ(chans[1].Group, "All");  // unquoted attributes are not read
    EXPECT_EQ(chans[1].TvgName, "Two");
    // For YouTube the URL field holds just the video id taken from the watch address.
    EXPECT_EQ(chans[1].URL, "dQw4w9WgXcQ");
    EXPECT_EQ(chans[1].Kind, "youtube");
    EXPECT_TRUE(chans[1].ID.empty() && chans[1].PlaylistID.empty());

    // The first address in the header is ftp and is passed over for the https one. With the header
    // on the second line the result is empty.
    EXPECT_EQ(parseM3UEPGURL(text), "https://g.example/b.xml");
    EXPECT_EQ(parseM3UEPGURL("#EXTINF:-1,x\n#EXTM3U url-tvg=\"http://g/\"\n"), "");
    EXPECT_EQ(parseM3UEPGURL("#extm3u tvg-url='http://g/x.xml'"), "http://g/x.xml");
    EXPECT_TRUE(parseIPTVM3U("http://a/1.ts\nhttp://a/2.ts\n").empty());
}

TEST(IPTVM3U, Limits) {
    std::string text = "#EXTM3U\n";
    for (int i = 0; i < 2500; ++i) {
        text +=
            "#EXTINF:-1," + std::to_string(i) + "\nhttp://a.example/" + std::to_string(i) + ".ts\n";
    }
    auto chans = parseIPTVM3U(text);
    // The first 2000 entries are kept and the other 500 dropped; names count from 0, so the last
    // one is 1999.
    ASSERT_EQ(chans.size(), 2000u);
    EXPECT_EQ(chans.back().Name, "1999");
    EXPECT_EQ(chans.back().Kind, "ts");
}

TEST(IPTVM3U, Attributes) {
    // Attribute names match in any letter case, and either kind of quote works.
    EXPECT_EQ(m3uAttr("a GROUP-TITLE=\"X y\"", "group-title"), "X y");
    EXPECT_EQ(m3uAttr("a group-title='Q' b", "group-title"), "Q");
    // A value whose quote never closes runs to the end of the line.
    EXPECT_EQ(m3uAttr("a group-title=\" open", "group-title"), " open");
    EXPECT_EQ(m3uAttr("a group-title=bare", "group-title"), "");
}

TEST(IPTVM3U, KindRule) {
    auto chans = [](std::vector<std::string> urls) {
        std::vector<IPTVChannel> out;
        for (auto& u : urls) {
            IPTVChannel c;
            c.URL = u;
            out.push_back(c);
        }
        return out;
    };
    struct Case {
        std::string kind;
        std::vector<std::string> urls;
        std::string want;
    };
    const std::vector<Case> cases = {
        {" VOD ", {"http://a/x.ts"}, "vod"},  {"on-demand", {}, "vod"},
        {"live", {"a.mp4", "b.mkv"}, "live"}, {"", {}, "live"},
        {"", {"a.MP4", "b.ts"}, "vod"},       {"other", {"a.webm", "b.ts", "c.ts"}, "live"},
    };
    // A stated kind wins over the file names, after trimming and ignoring case: "live" stays live
    // with two video files. With no kind, one video file out of two is enough for vod, while the
    // case with one out of three is live.
    for (const auto& c : cases) {
        IPTVPlaylist p;
        p.Kind = c.kind;
        EXPECT_EQ(inferIPTVKind(p, chans(c.urls)), c.want) << c.kind;
    }
    IPTVPlaylist a, b, d;
    a.ID = "a";
    b.ID = "b";
    b.Kind = "vod";
    d.ID = "d";
    // The callback supplies a playlist's channels; here it gives none, so a and d, which state no
    // kind, fall to live and keep their order.
    auto [live, vod] =
        splitIPTVLists({a, b, d}, [](const std::string&) { return std::vector<IPTVChannel>{}; });
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[1].ID, "d");
    ASSERT_EQ(vod.size(), 1u);
}

TEST(IPTVM3U, DownloadIsGuarded) {
    // /hop leads to the list on this same server; any path other than these two leads to another
    // loopback address.
    LoopbackOrigin origin([](const std::string& target) -> std::string {
        if (target == "/list.m3u") {
            return LoopbackOrigin::answer(404, "#EXTM3U\n#EXTINF:-1,A\nhttp://a.example/a.ts\n");
        }
        if (target == "/hop") {
            return LoopbackOrigin::redirect("/list.m3u");
        }
        return LoopbackOrigin::redirect("http://127.0.0.2:9/list.m3u");
    });
    // Allows the test server's own address and no other loopback address, which is what separates
    // /hop from /away below.
    AddressPolicy one = AddressPolicy::parse("127.0.0.1");
    auto got = fetchIPTVM3U(kClient, origin.url("/hop"), one);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(parseIPTVM3U(*got).size(), 1u);  // any status: the body is the playlist
    auto heads = origin.heads();
    EXPECT_NE(heads.front().find("User-Agent: Mozilla/5.0 (compatible; Tarvix.TV/"),
              std::string::npos);
    // A hop to a loopback address outside the allowance, and the first address itself.
    EXPECT_FALSE(fetchIPTVM3U(kClient, origin.url("/away"), one));
    // The strict policy refuses loopback however it is written: as a plain address, as a name
    // under localhost, or as an IPv4 address mapped into IPv6.
    EXPECT_FALSE(fetchIPTVM3U(kClient, origin.url("/list.m3u"), AddressPolicy::strict()));
    EXPECT_FALSE(
        fetchIPTVM3U(kClient, origin.url("/list.m3u", "foo.localhost"), AddressPolicy::strict()));
    EXPECT_FALSE(fetchIPTVM3U(kClient,
                              "http://[::ffff:127.0.0.1]:" + std::to_string(origin.port()) + "/",
                              AddressPolicy::strict()));
}

}  // namespace
