// Live channels: the list, the form that adds one, and the watch page. Anyone may list and
// watch; any signed-in member may add channels.
#pragma once

struct App;
class Request;
class ResponseWriter;

inline constexpr const char* kLiveSaved = "Channel saved. Start OBS and open the channel to watch.";
inline constexpr const char* kLiveRequired = "Title and playback URL are required.";

void handleLive(App& app, const Request& r, ResponseWriter& w);
void handleLiveNew(App& app, const Request& r, ResponseWriter& w);
void handleLiveWatch(App& app, const Request& r, ResponseWriter& w);
