/*
 * Turns a member's chosen entries into one flat list of channels and writes such a list as an M3U
 * playlist or as the JSON documents of a network tuner. iptvOutChannels resolves the entries
 * against the store; the writers take its result and number the channels by position, so both
 * formats agree for the same list. The addresses they write start at the given origin and carry
 * the member's token, not the upstream URL. No state is kept between calls.
 */
#include "iptv/out_list.h"

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "common/strings.h"
#include "store/record_stores.h"

namespace {

using json = nlohmann::json;

// Text for a quoted M3U attribute or the title after the comma: no quotes, no line breaks, no
// control characters.
std::string m3uText(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // Unsigned, so that the bytes of UTF-8 letters are above 0x7f and pass unchanged; as
        // negative values they would fall under the control characters.
        auto u = static_cast<unsigned char>(c);
        if (c == '"') {
            out += '\'';
        } else if (u < 0x20 || u == 0x7f) {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::vector<IPTVChannel> iptvOutChannels(const IPTVStore& db,
                                         const std::vector<IPTVOutItem>& items) {
    std::vector<IPTVChannel> out;
    std::unordered_set<std::string> seen;
    // The first appearance of an id wins: a playlist holding a and b followed by the single
    // channel a gives a, b. The limit is tested before the id is noted as seen, and the set keeps
    // its own copy of the id, so moving the channel afterwards is fine.
    auto add = [&](IPTVChannel c) {
        if (out.size() < kIPTVOutMaxChannels && seen.insert(c.ID).second) {
            out.push_back(std::move(c));
        }
    };
    for (const auto& item : items) {
        if (item.kind == "playlist") {
            for (auto& c : db.iptvChannelsFor(item.id, "", "")) {
                add(std::move(c));
            }
        } else if (item.kind == "channel") {
            if (auto c = db.getIPTVChannel(item.id)) {
                add(std::move(*c));
            }
        }
    }
    return out;
}

// "a_b" becomes "a-5fb.tarvix". A "-" in the id is itself written as "-2d", so two different ids
// cannot end up with the same name.
std::string iptvOutGuideID(std::string_view channelID) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (char c : channelID) {
        auto u = static_cast<unsigned char>(c);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += c;
        } else {
            out += '-';
            out += kHex[u >> 4];
            out += kHex[u & 0xf];
        }
    }
    // An empty id gives a lone "-", which no other id yields, since elsewhere two hex digits
    // follow the dash.
    return (out.empty() ? "-" : out) + ".tarvix";
}

std::string iptvOutBase(const std::string& origin, const std::string& token) {
    return origin + "/iptv/out/" + token;
}

std::string iptvOutStreamURL(const std::string& origin, const std::string& token,
                             const std::string& channelID) {
    // The names t and ch are the ones openIPTVOutStream reads. Escaping keeps an "&" or "#" in the
    // id from cutting the address short.
    return origin + "/iptv/stream?t=" + token + "&ch=" + queryEscape(channelID);
}

std::string iptvOutLogoURL(const std::string& origin, const std::string& token,
                           const std::string& channelID) {
    return iptvOutBase(origin, token) + "/logo/" + queryEscape(channelID);
}

std::string iptvOutM3U(const std::vector<IPTVChannel>& channels, const std::string& origin,
                       const std::string& token) {
    const std::string guide = iptvOutBase(origin, token) + ".xml";
    // The guide address stands under both attribute names because players differ in which one they
    // read.
    std::string out = "#EXTM3U url-tvg=\"" + guide + "\" x-tvg-url=\"" + guide + "\"\n";
    int number = 0;
    for (const auto& c : channels) {
        ++number;
        // The length -1 is the usual mark for a stream without a known end. The title stands in
        // when a channel has no tvg name of its own.
        out += "#EXTINF:-1 tvg-id=\"" + iptvOutGuideID(c.ID) + "\" tvg-name=\"" +
               m3uText(c.TvgName.empty() ? c.Name : c.TvgName) + "\"";
        if (!c.Logo.empty()) {
            // Points at this server's logo address, so the channel's stored logo URL does not
            // appear in the playlist.
            out += " tvg-logo=\"" + iptvOutLogoURL(origin, token, c.ID) + "\"";
        }
        out += " tvg-chno=\"" + std::to_string(number) + "\" group-title=\"" + m3uText(c.Group) +
               "\"," + m3uText(c.Name) + "\n";
        out += iptvOutStreamURL(origin, token, c.ID) + "\n";
    }
    return out;
}

// DeviceID hashes the token with "\ndevice" added, so the eight digits shown are not a piece of
// the token hash that the book stores.
std::string iptvOutDiscoverJSON(const std::string& origin, const std::string& token, int tuners) {
    const std::string base = iptvOutBase(origin, token);
    json doc = {
        {"FriendlyName", "Tarvix"},
        {"Manufacturer", "Tarvix"},
        {"ModelNumber", "tarvix-iptv"},
        {"FirmwareName", "tarvix"},
        {"FirmwareVersion", "1"},
        // Stable for a token, and another one after a renewal: a media server sees a new tuner.
        {"DeviceID", iptvOutTokenHash(token + "\ndevice").substr(0, 8)},
        {"DeviceAuth", ""},
        {"TunerCount", tuners},
        {"BaseURL", base},
        {"LineupURL", base + "/lineup.json"},
    };
    return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string iptvOutLineupJSON(const std::vector<IPTVChannel>& channels, const std::string& origin,
                              const std::string& token) {
    json list = json::array();
    int number = 0;
    for (const auto& c : channels) {
        // Numbers are sent as text and count from 1 like tvg-chno in the playlist; moving a
        // channel in the choice changes its number in both.
        list.push_back({{"GuideNumber", std::to_string(++number)},
                        {"GuideName", c.Name},
                        {"URL", iptvOutStreamURL(origin, token, c.ID)}});
    }
    return list.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

// A fixed answer: the lineup comes from the member's choice, so there is nothing to scan for.
std::string iptvOutLineupStatusJSON() {
    return R"({"ScanInProgress":0,"ScanPossible":0,"Source":"Cable","SourceList":["Cable"]})"
           "\n";
}
