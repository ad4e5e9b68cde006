// IPTV playlists in the M3U dialect: reading, the guide URL of the header, the live/on-demand
// rule and the guarded download.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "http/address_guard.h"
#include "http/context.h"
#include "store/records.h"

class HttpClient;

// At most this many channels are read from one playlist.
inline constexpr size_t kIPTVMaxChannels = 2000;
// At most this many bytes of a playlist are read.
inline constexpr size_t kIPTVMaxPlaylistBytes = 6 << 20;

// The channels of a playlist body, in order, with ID and PlaylistID empty.
std::vector<IPTVChannel> parseIPTVM3U(std::string_view text);

// The value of a quoted attribute (key="v" or key='v', key matched ignoring case), or "".
std::string m3uAttr(std::string_view line, std::string_view key);

// The http(s) guide URL announced in the playlist header, or "".
std::string parseM3UEPGURL(std::string_view text);

// "live" or "vod": the playlist's own kind, else judged by its channels' URLs.
std::string inferIPTVKind(const IPTVPlaylist& playlist, const std::vector<IPTVChannel>& channels);

// Splits playlists into (live, vod), keeping their order.
std::pair<std::vector<IPTVPlaylist>, std::vector<IPTVPlaylist>> splitIPTVLists(
    const std::vector<IPTVPlaylist>& playlists,
    const std::function<std::vector<IPTVChannel>(const std::string&)>& channelsOf);

// Downloads a playlist (25 s in all, at most 6 MiB of its body, whatever the status). The first
// address and every redirect hop pass the outbound address guard.
[[nodiscard]] Result<std::string> fetchIPTVM3U(const HttpClient& client, std::string_view url,
                                               const AddressPolicy& policy,
                                               const Context& ctx = Context::background());
