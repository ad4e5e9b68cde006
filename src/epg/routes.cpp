/*
 * Serves the now and next shows of one channel as JSON and binds the two guide paths to their
 * handlers. An unknown or missing channel id ends in notFound; a channel without guide data still
 * gets a 200 with null for both shows.
 */
#include "epg/routes.h"

#include "app/app.h"
#include "common/strings.h"
#include "epg/guide.h"
#include "epg/pages.h"
#include "store/document_store.h"
#include "store/record_access.h"

void handleIPTVEPGJSON(App& app, const Request& r, ResponseWriter& w) {
    std::string id(trimSpace(r.query("ch")));
    std::optional<IPTVChannel> channel;
    if (!id.empty() && iptvStore(app)) {
        channel = iptvStore(app)->getIPTVChannel(id);
    }
    if (!channel) {
        notFound(w);
        return;
    }
    auto [now, next] = epgFor(iptvStore(app)->getIPTVPlaylist(channel->PlaylistID), channel);
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write("{\"next\":" + (next ? epgShowJSON(*next) : "null") +
            ",\"now\":" + (now ? epgShowJSON(*now) : "null") + "}\n");
}

// The handlers keep a reference to app, so it must outlive the router.
void registerGuideRoutes(Router& router, App& app) {
    router.handle("/iptv/epg.json",
                  [&app](const Request& r, ResponseWriter& w) { handleIPTVEPGJSON(app, r, w); });
    router.handle("/iptv/guide/",
                  [&app](const Request& r, ResponseWriter& w) { handleIPTVGuide(app, r, w); });
}
