/*
 * Checks how HLS playlists are recognised, parsed and followed, without a network: playlists are
 * string literals and a lambda plays the server. parseHLSPlaylist turns text into either segments
 * or variants, and looksLikeHLS decides from content type and body whether an answer is a playlist
 * at all. followHLS takes a playlist body that was already fetched, chooses a rendition, reads
 * that list repeatedly through the fetch callback and passes segment bytes to a sink until the
 * list ends or an error stops it.
 */
#include "iptv/hls_follow.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

TEST(HLSPlaylist, ReadsWhatFollowingNeeds) {
    // Segments count up from the media sequence, so 41 in the header makes them 41 and 42. The
    // CRLF endings must not stay on the URIs.
    HLSPlaylist media = parseHLSPlaylist(
        "#EXTM3U\r\n#EXT-X-TARGETDURATION:6\r\n#EXT-X-MEDIA-SEQUENCE:41\r\n"
        "#EXTINF:5.5,news\r\n/iptv/stream?u=a\r\n#EXTINF:6,\r\n/iptv/stream?u=b\r\n");
    ASSERT_EQ(media.segments.size(), 2u);
    EXPECT_EQ(media.segments[0].sequence, 41);
    EXPECT_DOUBLE_EQ(media.segments[0].seconds, 5.5);
    EXPECT_EQ(media.segments[1].uri, "/iptv/stream?u=b");
    EXPECT_EQ(media.segments[1].sequence, 42);
    EXPECT_DOUBLE_EQ(media.targetSeconds, 6);
    EXPECT_FALSE(media.ended);
    EXPECT_TRUE(media.variants.empty());

    // The quoted CODECS value holds a comma and BANDWIDTH follows it, so splitting at every comma
    // would cut that value in two.
    HLSPlaylist master = parseHLSPlaylist(
        "#EXTM3U\n#EXT-X-STREAM-INF:RESOLUTION=640x360,CODECS=\"avc1.4d401e,mp4a.40.2\","
        "BANDWIDTH=800000\nlow\n#EXT-X-STREAM-INF:BANDWIDTH=2500000\nhigh\n");
    ASSERT_EQ(master.variants.size(), 2u);
    EXPECT_EQ(master.variants[0].bandwidth, 800000);
    EXPECT_EQ(master.variants[1].uri, "high");
    EXPECT_TRUE(master.segments.empty());

    EXPECT_TRUE(parseHLSPlaylist("#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n").initSection);
    EXPECT_TRUE(parseHLSPlaylist("#EXTM3U\n#EXT-X-ENDLIST\n").ended);
    // Numbers that are not numbers read as nothing, not as a crash or a huge wait.
    HLSPlaylist odd =
        parseHLSPlaylist("#EXT-X-MEDIA-SEQUENCE:-4\n#EXT-X-TARGETDURATION:1e99\n#EXTINF:abc,\nx\n");
    // at(0) throws on an empty list and so fails the test before the plain index below could read
    // past the end.
    EXPECT_EQ(odd.segments.at(0).sequence, 0);
    EXPECT_DOUBLE_EQ(odd.segments[0].seconds, 0);
    EXPECT_DOUBLE_EQ(odd.targetSeconds, 0);
    // The media sequence numbers the first segment; a later one does not renumber the rest.
    HLSPlaylist late = parseHLSPlaylist("#EXTINF:1,\na\n#EXT-X-MEDIA-SEQUENCE:9\n#EXTINF:1,\nb\n");
    // Segment a takes 0 and b takes 1; applying the late tag to b would give 9.
    ASSERT_EQ(late.segments.size(), 2u);
    EXPECT_EQ(late.segments[1].sequence, 1);
}

TEST(HLSPlaylist, AnswersThatArePlaylists) {
    struct Case {
        const char* type;
        const char* body;
        bool hls;
    } cases[] = {
        {"application/vnd.apple.mpegurl", "", true},
        {"audio/x-mpegURL; charset=utf-8", "", true},
        {"text/plain", "  #EXTM3U\n", true},
        {"video/mp2t", "\x47\x40", false},
        {"", "", false},
    };
    // A matching type is enough even with an empty body, whatever its letter case or parameters.
    // Under text/plain the body decides, and blanks before #EXTM3U are allowed.
    for (const auto& c : cases) {
        EXPECT_EQ(looksLikeHLS(c.type, c.body), c.hls) << c.type << " " << c.body;
    }
}

// A channel served by a map of proxy paths: a master playlist, its best rendition moving on.
TEST(FollowHLS, HandsOverEachNewSegmentOnceInOrderFromTheBestRendition) {
    int reads = 0;
    HLSFetch fetch = [&](const std::string& target, const Context&) -> Result<std::string> {
        if (target == "/iptv/stream?u=high") {
            ++reads;
            // Read n lists segments n to n+2: 1-3, 2-4, 3-5, then 4-6. Neighbouring reads share
            // two segments, so a follower that forgot what it had handed over would repeat them.
            const int first = reads;  // one more segment each time it is read
            std::string list =
                "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) +
                "\n";
            for (int i = first; i < first + 3; ++i) {
                list += "#EXTINF:1,\n/iptv/stream?u=s" + std::to_string(i) + "\n";
            }
            // The end marker on the fourth read is what lets followHLS return; segment 6 in that
            // same read must still be handed over.
            if (reads == 4) {
                list += "#EXT-X-ENDLIST\n";
            }
            return list;
        }
        if (target.starts_with("/iptv/stream?u=s")) {
            // The prefix is 16 characters long, so a target ending in u=s3 answers <3>.
            return "<" + target.substr(16) + ">";
        }
        // The low rendition lands here too, so choosing it would yield no segments.
        return fail(ErrorCode::NotFound, target);
    };
    std::string got;
    Context ctx;
    Status followed = followHLS(fetch, "/iptv/stream?u=master",
                                "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/iptv/stream?u=low\n"
                                "#EXT-X-STREAM-INF:BANDWIDTH=9\n/iptv/stream?u=high\n",
                                ctx, [&](std::string_view b) {
                                    got += b;
                                    return true;
                                });
    ASSERT_TRUE(followed) << followed.error().message;
    EXPECT_EQ(got, "<3><4><5><6>") << "from the newest segment on, each once";
}

TEST(FollowHLS, FragmentedMP4IsRefusedWithAReason) {
    Context ctx;
    // The fetch succeeds with an empty body, so the error has to come from the EXT-X-MAP tag and
    // not from a failed download.
    Status followed = followHLS([](const std::string&, const Context&) { return std::string(); },
                                "/iptv/stream?u=x", "#EXTM3U\n#EXT-X-MAP:URI=\"i.mp4\"\nseg\n", ctx,
                                [](std::string_view) { return true; });
    ASSERT_FALSE(followed);
    EXPECT_EQ(followed.error().message, "fragmented MP4 segments cannot be kept as a stream");
}

}  // namespace
