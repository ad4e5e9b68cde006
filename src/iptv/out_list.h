// What a member's out-playlist holds and how other apps read it: the M3U playlist and the
// network-tuner lineup.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "iptv/out_book.h"
#include "store/records.h"

class IPTVStore;

// At most this many channels are listed.
inline constexpr size_t kIPTVOutMaxChannels = 10000;

// The chosen channels in the member's order: every channel of a chosen playlist in its stored
// order, single channels where they were put; each channel once (where it first comes), entries
// whose playlist or channel is gone left out.
std::vector<IPTVChannel> iptvOutChannels(const IPTVStore& db,
                                         const std::vector<IPTVOutItem>& items);

// The id the playlist's tvg-id and the guide's channel give a channel: a name of the form XMLTV
// asks for ("b2.tarvix"), one for each channel id: letters and digits stay, every other byte is
// written as "-" and two hex digits.
std::string iptvOutGuideID(std::string_view channelID);

// Addresses under `origin` ("https://tv.example") for the token.
std::string iptvOutStreamURL(const std::string& origin, const std::string& token,
                             const std::string& channelID);
std::string iptvOutLogoURL(const std::string& origin, const std::string& token,
                           const std::string& channelID);
std::string iptvOutBase(const std::string& origin, const std::string& token);

// The playlist: url-tvg naming the guide, then per channel tvg-id (the guide's id of the
// channel), tvg-name, tvg-logo, tvg-chno (1, 2, ...) and group-title, then its address.
std::string iptvOutM3U(const std::vector<IPTVChannel>& channels, const std::string& origin,
                       const std::string& token);

// The network tuner's documents.
std::string iptvOutDiscoverJSON(const std::string& origin, const std::string& token, int tuners);
std::string iptvOutLineupJSON(const std::vector<IPTVChannel>& channels, const std::string& origin,
                              const std::string& token);
std::string iptvOutLineupStatusJSON();
