// The one classification of media links: every part that picks a player or a handling for a
// link (watch pages, uploads, live channels, IPTV import, watch queues) asks this function.
#pragma once

#include <string>
#include <string_view>

// What a link names and the value the player needs.
struct LiveLink {
    // "youtube", "youtube-pl", "twitch", "rtmp", "rtsp", "file", "ts" or "hls".
    std::string kind;
    // The YouTube video id, the YouTube playlist id, the Twitch channel name, or the trimmed
    // link itself.
    std::string value;

    bool operator==(const LiveLink&) const = default;
};

// Pure: no I/O, no state. Text that is no URL at all is an HLS guess ("hls", trimmed text).
LiveLink classifyLiveURL(std::string_view text);
