// Following a live HLS channel as one continuous MPEG-TS stream: its media playlist is read
// again and again through this server's stream proxy and each new segment is fetched once, in
// order (through the proxy too, so a viewer's fetch of the same segment is shared). What keeps
// a window or records a channel then works for HLS channels as for live TS ones.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/context.h"

class HttpClient;

// What a playlist says that following needs.
struct HLSPlaylist {
    struct Variant {
        int64_t bandwidth = 0;
        std::string uri;
    };
    struct Segment {
        int64_t sequence = 0;
        double seconds = 0;
        std::string uri;
    };
    std::vector<Variant> variants;  // a master playlist's
    std::vector<Segment> segments;  // a media playlist's, numbered from its media sequence
    double targetSeconds = 0;
    bool ended = false;        // #EXT-X-ENDLIST
    bool initSection = false;  // #EXT-X-MAP: fragmented MP4 segments, not MPEG-TS
};
HLSPlaylist parseHLSPlaylist(std::string_view text);

// Whether an answer is a playlist: its type names one, or its text starts with #EXTM3U.
bool looksLikeHLS(std::string_view contentType, std::string_view body);

// Follows the playlist `first`, fetched from `target` (a path of this server's proxy), until
// `bytes` answers false, the playlist ends or the context is cancelled. `fetch` answers the body
// at a path of the proxy.
using HLSFetch = std::function<Result<std::string>(const std::string& target, const Context& ctx)>;
[[nodiscard]] Status followHLS(const HLSFetch& fetch, std::string target, std::string first,
                               const Context& ctx,
                               const std::function<bool(std::string_view)>& bytes);
