#include "epg/routes.h"

#include "app/app.h"
#include "common/strings.h"
#include "epg/guide.h"
#include "store/document_store.h"

namespace {

// Now and next of a channel of a playlist with a guide; may wait for the guide's download.
std::pair<std::optional<EPGShow>, std::optional<EPGShow>> epgFor(
    const std::optional<IPTVPlaylist>& playlist, const std::optional<IPTVChannel>& channel) {
    if (!playlist || !channel || trimSpace(playlist->EPG).empty()) {
        return {};
    }
    GuidePtr guide = epgStore::shared().get(playlist->EPG);
    if (!guide) {
        return {};
    }
    return showsFromProgs(progsFor(*guide, *channel), std::chrono::system_clock::now());
}

}  // namespace

void handleIPTVEPGJSON(App& app, const Request& r, ResponseWriter& w) {
    std::string id(trimSpace(r.query("ch")));
    std::optional<IPTVChannel> channel;
    if (!id.empty() && app.db) {
        channel = app.db->getIPTVChannel(id);
    }
    if (!channel) {
        notFound(w);
        return;
    }
    auto [now, next] = epgFor(app.db->getIPTVPlaylist(channel->PlaylistID), channel);
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write("{\"next\":" + (next ? epgShowJSON(*next) : "null") +
            ",\"now\":" + (now ? epgShowJSON(*now) : "null") + "}\n");
}

void registerGuideRoutes(Router& router, App& app) {
    router.handle("/iptv/epg.json",
                  [&app](const Request& r, ResponseWriter& w) { handleIPTVEPGJSON(app, r, w); });
}
