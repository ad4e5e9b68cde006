// Backup sources: the same channel saved in other playlists, for a player whose stream failed.
#pragma once

#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "store/records.h"

struct App;
class IPTVStore;

// At most this many backup sources are listed for a channel.
inline constexpr size_t kIPTVMaxAlternatives = 8;

// Channels of other playlists that carry the same programme as `channel`: the same tvg id
// (ignoring case), or, when the channel has none, the same normalised name. Only sources the
// proxy can play (HLS, MPEG-TS, files) and not the channel's own URL; newest playlists first.
std::vector<IPTVChannel> iptvAlternatives(const IPTVStore& db, const IPTVChannel& channel);

// GET /iptv/alt?ch=<channel id>: {"channel": id, "alternatives": [{"id", "name", "playlist_id",
// "playlist", "kind", "src"}, ...]}; 404 for an unknown channel.
[[nodiscard]] Status handleIPTVAlt(App& app, const Request& r, ResponseWriter& w);
