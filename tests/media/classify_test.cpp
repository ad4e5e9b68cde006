/*
 * Feeds classifyLiveURL a table of inputs and checks the kind and the value it gives back for
 * each. The table is grouped by kind, and several rows hold text that fits two kinds, so they fix
 * which rule wins. Text that fits no other kind, even an empty string, comes out as "hls", so the
 * function has no error result to test.
 */
#include "media/classify.h"

#include <gtest/gtest.h>

namespace {

TEST(ClassifyLiveURL, Table) {
    struct Case {
        std::string in;
        std::string kind;
        // For YouTube this is the percent-decoded id, for Twitch the channel name, and otherwise
        // the input without its outer spaces. Letter case stays as given, even where the scheme or
        // host was matched without regard to case.
        std::string value;
    };
    // An .m3u8 anywhere in the address beats a file ending: x.mp4?alt=.M3U8 is "hls" although its
    // path ends in .mp4. In a YouTube query, v beats list, and a broken pair is skipped rather
    // than ending the search, so v=%zz&v=Next gives Next. An address with a bad escape or port
    // stays "hls" despite its .mp4 ending.
    const std::vector<Case> cases = {
        // Sources outside the web.
        {"  rtmp://cam.example/live/key  ", "rtmp", "rtmp://cam.example/live/key"},
        {"RTMPS://cam.example/live", "rtmp", "RTMPS://cam.example/live"},
        {"rtsp://cam.example:554/stream", "rtsp", "rtsp://cam.example:554/stream"},
        {"rtsps://cam.example/s", "rtsp", "rtsps://cam.example/s"},
        // YouTube.
        {"https://www.youtube.com/watch?v=AbC123xyz", "youtube", "AbC123xyz"},
        {"https://www.youtube.com/watch?v=AbC123xyz&list=PLq9", "youtube", "AbC123xyz"},
        {"https://www.youtube.com/watch?list=PLq9", "youtube-pl", "PLq9"},
        {"https://youtube.com/playlist?list=PLq9Xy", "youtube-pl", "PLq9Xy"},
        {"https://www.youtube.com/playlist", "youtube", "playlist"},
        {"https://M.YouTube.com/watch?v=CaseKept", "youtube", "CaseKept"},
        {"https://youtu.be/ShortId9", "youtube", "ShortId9"},
        {"https://youtu.be/ShortId9/?v=other", "youtube", "ShortId9"},
        {"https://www.youtube.com/live/LiveId42", "youtube", "LiveId42"},
        {"https://www.youtube.com/embed/EmbId", "youtube", "embed/EmbId"},
        {"https://www.youtube.com/watch?v=a%2Bb", "youtube", "a+b"},
        {"https://www.youtube.com/watch?v=bad;x&v=Good", "youtube", "Good"},
        {"https://www.youtube.com/watch?v=%zz&v=Next", "youtube", "Next"},
        // Twitch.
        {"https://www.twitch.tv/SomeChannel", "twitch", "SomeChannel"},
        {"https://twitch.tv/somechannel/videos/123", "twitch", "somechannel"},
        {"https://www.twitch.tv/", "twitch", ""},
        // Plain files and transport streams.
        {"https://cdn.example/a/Movie.MP4", "file", "https://cdn.example/a/Movie.MP4"},
        {"https://cdn.example/a/clip.webm?token=1", "file",
         "https://cdn.example/a/clip.webm?token=1"},
        {"/media/encoded/abc/720.mp4", "file", "/media/encoded/abc/720.mp4"},
        {"https://cdn.example/a.m3u8?f=x.mp4", "hls", "https://cdn.example/a.m3u8?f=x.mp4"},
        {"https://cdn.example/x.mp4?alt=.M3U8", "hls", "https://cdn.example/x.mp4?alt=.M3U8"},
        {"https://cdn.example/live/seg.ts", "ts", "https://cdn.example/live/seg.ts"},
        {"https://cdn.example/play?type=mpegts", "ts", "https://cdn.example/play?type=mpegts"},
        {"https://cdn.example/chan.ts?x=1", "ts", "https://cdn.example/chan.ts?x=1"},
        // Everything else, including text that is no URL, is an HLS guess.
        {"https://cdn.example/live/index.m3u8", "hls", "https://cdn.example/live/index.m3u8"},
        {"https://cdn.example/stream", "hls", "https://cdn.example/stream"},
        {"  not a url \x01 ", "hls", "not a url \x01"},
        {"https://cdn.example/%zz.mp4", "hls", "https://cdn.example/%zz.mp4"},
        {"https://cdn.example:port/a.mp4", "hls", "https://cdn.example:port/a.mp4"},
        {"://missing", "hls", "://missing"},
        {"", "hls", ""},
    };
    for (const auto& c : cases) {
        LiveLink got = classifyLiveURL(c.in);
        // EXPECT lets the remaining rows run after a mismatch, and the printed input tells which
        // row failed.
        EXPECT_EQ(got.kind, c.kind) << c.in;
        EXPECT_EQ(got.value, c.value) << c.in;
    }
}

}  // namespace
