#include "iptv_pages/alt.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/record_access.h"
#include "common/strings.h"
#include "epg/xmltv.h"
#include "http/http_error.h"
#include "store/document_store.h"

namespace {

bool proxyPlayable(const IPTVChannel& c) {
    return c.Kind == "hls" || c.Kind == "ts" || c.Kind == "file";
}

}  // namespace

std::vector<IPTVChannel> iptvAlternatives(const IPTVStore& db, const IPTVChannel& channel) {
    std::vector<IPTVChannel> out;
    const std::string tvg = toLower(trimSpace(channel.TvgID));
    const std::string norm = tvg.empty() ? epgNorm(channel.Name) : "";
    if (tvg.empty() && norm.empty()) {
        return out;
    }
    for (const auto& playlist : db.listIPTVPlaylists()) {
        if (playlist.ID == channel.PlaylistID) {
            continue;
        }
        for (auto& c : db.iptvChannelsFor(playlist.ID, "", "")) {
            if (!proxyPlayable(c) || c.URL == channel.URL) {
                continue;
            }
            const bool same =
                tvg.empty() ? epgNorm(c.Name) == norm : toLower(trimSpace(c.TvgID)) == tvg;
            if (!same) {
                continue;
            }
            out.push_back(std::move(c));
            if (out.size() >= kIPTVMaxAlternatives) {
                return out;
            }
        }
    }
    return out;
}

Status handleIPTVAlt(App& app, const Request& r, ResponseWriter& w) {
    const std::string id(trimSpace(r.query("ch")));
    auto channel = id.empty() ? std::nullopt : iptvStore(app)->getIPTVChannel(id);
    if (!channel) {
        return fail(pageNotFound());
    }
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : iptvAlternatives(*iptvStore(app), *channel)) {
        auto playlist = iptvStore(app)->getIPTVPlaylist(c.PlaylistID);
        list.push_back({{"id", c.ID},
                        {"name", c.Name},
                        {"playlist_id", c.PlaylistID},
                        {"playlist", playlist ? playlist->Name : ""},
                        {"kind", c.Kind},
                        {"src", "/iptv/stream?u=" + queryEscape(c.URL)}});
    }
    nlohmann::ordered_json doc;
    doc["channel"] = channel->ID;
    doc["alternatives"] = std::move(list);
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write(scriptSafeJSON(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)) +
            "\n");
    return {};
}
