// What the IPTV pages show of the guide: now and next of one channel, the now-showing programme
// of many, and the guide page of a playlist.
#pragma once

#include <boost/describe/class.hpp>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "epg/guide.h"
#include "http/request.h"
#include "http/response.h"
#include "store/records.h"
#include "web/page.h"

struct App;

BOOST_DESCRIBE_STRUCT(EPGShow, (),
                      (Title, Next, Desc, Category, When, Starts, Ends, Progress, Start, Ch))

// A channel as the lists show it: the channel, its now-showing programme when the guide has
// one, and whether it is the channel being watched.
struct iptvChannelRow : IPTVChannel {
    std::optional<EPGShow> Now;
    bool Current = false;
};
BOOST_DESCRIBE_STRUCT(iptvChannelRow, (IPTVChannel), (Now, Current))

// Now and next of a channel of a playlist with a guide; may wait for the guide's download.
std::pair<std::optional<EPGShow>, std::optional<EPGShow>> epgFor(
    epgStore& guides, const std::optional<IPTVPlaylist>& playlist,
    const std::optional<IPTVChannel>& channel);

// The now-showing programme (with the title of the next) per channel id, for channels that have
// one. Never waits: a guide not loaded yet gives an empty map and starts its download.
std::map<std::string, EPGShow> epgMap(epgStore& guides, const std::optional<IPTVPlaylist>& playlist,
                                      const std::vector<IPTVChannel>& channels);

// The channels with their entries of an epgMap, in the channels' order: what the page field
// EPGByID holds for the templates, which cannot look a map up by key.
std::vector<iptvChannelRow> iptvChannelRows(const std::vector<IPTVChannel>& channels,
                                            const std::map<std::string, EPGShow>& byID,
                                            const std::string& current = "");

// GET /iptv/guide/<playlist id>: the first 80 channels with what is on now.
[[nodiscard]] Status handleIPTVGuide(App& app, const Request& r, ResponseWriter& w);
