// The address guard of restream sources, with loopback standing for the inside: literal
// addresses in every spelling, names that resolve there, and what ffmpeg is handed once a
// source is allowed.
#include "live/source_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(RestreamSourceGuard, SourcesThatLeadInsideAreRefused) {
    const AddressPolicy strict = AddressPolicy::strict();
    const AddressPolicy otherAllowed = AddressPolicy::parse("127.0.0.9");
    for (const std::string source : {
             "rtmp://127.0.0.1/live/x",
             "rtmp://127.0.0.1:1935/live/x",
             "RTMP://127.0.0.1/live/x",
             "rtmp://127.1/live/x",
             "rtmp://2130706433/live/x",
             "rtmp://[::1]/live/x",
             "rtmp://[::ffff:127.0.0.1]/live/x",
             "rtmp://localhost/live/x",
             "rtmp://localhost:1935/live/x",
             "rtsp://LocalHost/cam",
             "rtsp://user:pw@127.0.0.1:8554/cam",
             "rtsp://evil.example@127.0.0.1/cam",
             "rtmps://127.0.0.1/live/x",
             "rtsps://localhost/cam",
             "rtmp://0x7f.1/live/x",
         }) {
        for (const AddressPolicy* policy : {&strict, &otherAllowed}) {
            auto judged = judgeRestreamSource(source, *policy);
            ASSERT_FALSE(judged) << source << " gave " << judged->url;
            EXPECT_EQ(judged.error().code, ErrorCode::Forbidden)
                << source << ": " << judged.error().message;
        }
    }
}

TEST(RestreamSourceGuard, OnlyRestreamSourcesWithAHostAreJudged) {
    struct Case {
        std::string source;
        ErrorCode code;
    };
    const std::vector<Case> cases = {
        {"rtmp://", ErrorCode::Invalid},
        {"rtmp:///live/x", ErrorCode::Invalid},
        {"rtmp:/live/x", ErrorCode::Invalid},
        {"http://127.0.0.1/live.m3u8", ErrorCode::Invalid},
        {"rtmp://a b/live", ErrorCode::Invalid},
        {std::string("rtmp://127.0.0.1\0.example/x", 27), ErrorCode::Invalid},
        {"rtmp://no-such-host.invalid/live/x", ErrorCode::Unavailable},
    };
    for (const Case& c : cases) {
        auto judged = judgeRestreamSource(c.source, AddressPolicy::strict());
        ASSERT_FALSE(judged) << c.source;
        EXPECT_EQ(judged.error().code, c.code) << c.source << ": " << judged.error().message;
    }
}

// Allowed sources: ffmpeg gets the judged address itself where the protocol takes one, so that
// it looks nothing up again; TLS sources keep their name.
TEST(RestreamSourceGuard, AllowedSourcesNameTheJudgedAddress) {
    const AddressPolicy loopback = AddressPolicy::parse("127.0.0.1, ::1");
    struct Case {
        std::string source;
        RestreamTarget want;
    };
    const std::vector<Case> cases = {
        {"rtmp://localhost:1935/live/x",
         {"rtmp://127.0.0.1:1935/live/x", "rtmp://localhost:1935/live"}},
        {"rtmp://localhost/live/x?key=k",
         {"rtmp://127.0.0.1/live/x?key=k", "rtmp://localhost:1935/live"}},
        {"rtmp://127.0.0.1/app/inst/stream",
         {"rtmp://127.0.0.1/app/inst/stream", "rtmp://127.0.0.1:1935/app/inst"}},
        {"rtmp://127.1/stream", {"rtmp://127.0.0.1/stream", "rtmp://127.0.0.1:1935/"}},
        {"rtmp://[::1]:1935/live/x", {"rtmp://[::1]:1935/live/x", "rtmp://[::1]:1935/live"}},
        {"rtsp://user:p%40ss@localhost:8554/cam?ch=1",
         {"rtsp://user:p%40ss@127.0.0.1:8554/cam?ch=1", ""}},
        {"rtmps://localhost/live/x", {"rtmps://localhost/live/x", ""}},
        {"rtsps://localhost:322/cam", {"rtsps://localhost:322/cam", ""}},
    };
    for (const Case& c : cases) {
        auto judged = judgeRestreamSource(c.source, loopback);
        ASSERT_TRUE(judged) << c.source << ": " << judged.error().message;
        EXPECT_EQ(judged->url, c.want.url) << c.source;
        EXPECT_EQ(judged->tcUrl, c.want.tcUrl) << c.source;
    }
    // Lifted whole, the guard hands every source on as it is, LAN names included.
    for (const std::string source : {"rtsp://camera.local/cam", "rtmp://localhost/live/x"}) {
        auto judged = judgeRestreamSource(source, AddressPolicy::parse("1"));
        ASSERT_TRUE(judged) << source;
        EXPECT_EQ(*judged, (RestreamTarget{source, ""}));
    }
}

}  // namespace
