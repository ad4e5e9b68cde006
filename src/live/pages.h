// Live channels: the list, the form that adds one, and the watch page. Anyone may list and
// watch; any signed-in member may add channels, and restream RTMP/RTSP sources outside this
// server's network, a few at a time.
#pragma once

#include "common/result.h"

struct App;
class Request;
class ResponseWriter;

inline constexpr const char* kLiveSaved = "Channel saved. Start OBS and open the channel to watch.";
inline constexpr const char* kLiveRequired = "Title and playback URL are required.";
inline constexpr const char* kLiveSourceRefused =
    "That source is on this server or a private network, which members cannot restream from.";
inline constexpr const char* kLiveSourceUnusable = "That source cannot be restreamed: ";

[[nodiscard]] Status handleLive(App& app, const Request& r, ResponseWriter& w);
[[nodiscard]] Status handleLiveNew(App& app, const Request& r, ResponseWriter& w);
[[nodiscard]] Status handleLiveWatch(App& app, const Request& r, ResponseWriter& w);
