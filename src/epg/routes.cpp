/*
 * Answers the JSON requests for the guide and registers both guide routes. One handler serves two
 * shapes: a playlist's grid, or the now and next of a channel. Either way the guide comes through
 * epgStore::get(), so a request can wait for a download, and a missing guide still gives a valid
 * answer without programmes.
 */
#include "epg/routes.h"

#include "app/app.h"
#include "app/record_access.h"
#include "common/strings.h"
#include "epg/grid.h"
#include "epg/guide.h"
#include "epg/pages.h"
#include "http/http_error.h"
#include "store/document_store.h"

namespace {

void writeJSON(ResponseWriter& w, const std::string& body) {
    // Headers have to be set before writeHeader() sends them. The answer depends on the current
    // time, hence no-store.
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write(body);
}

// ?list=<playlist id>: the guide grid of every channel of the playlist.
Status writeGuideGrid(App& app, const std::string& id, ResponseWriter& w) {
    auto playlist = iptvStore(app) ? iptvStore(app)->getIPTVPlaylist(id) : std::nullopt;
    if (!playlist) {
        return fail(pageNotFound());
    }
    GuidePtr guide;
    if (!trimSpace(playlist->EPG).empty()) {
        guide = app.guides->get(playlist->EPG);
    }
    // guide.get() is null without a guide; otherwise the local `guide` keeps it alive while the
    // grid is built.
    writeJSON(w, guideGridJSON(iptvStore(app)->iptvChannelsFor(playlist->ID, "", ""), guide.get(),
                               std::chrono::system_clock::now()) +
                     "\n");
    return {};
}

}  // namespace

Status handleIPTVEPGJSON(App& app, const Request& r, ResponseWriter& w) {
    // `ch` wins when both are given, and a request with neither ends as page not found.
    if (!r.hasQuery("ch") && r.hasQuery("list")) {
        return writeGuideGrid(app, std::string(trimSpace(r.query("list"))), w);
    }
    std::string id(trimSpace(r.query("ch")));
    std::optional<IPTVChannel> channel;
    if (!id.empty() && iptvStore(app)) {
        channel = iptvStore(app)->getIPTVChannel(id);
    }
    if (!channel) {
        return fail(pageNotFound());
    }
    // A found channel implies that the store exists. If its playlist is gone, epgFor() gives two
    // empty results and both members become null.
    auto [now, next] =
        epgFor(*app.guides, iptvStore(app)->getIPTVPlaylist(channel->PlaylistID), channel);
    writeJSON(w, "{\"next\":" + (next ? epgShowJSON(*next) : "null") +
                     ",\"now\":" + (now ? epgShowJSON(*now) : "null") + "}\n");
    return {};
}

void registerGuideRoutes(Router& router, App& app) {
    router.handle("/iptv/epg.json", [&app](const Request& r, ResponseWriter& w) {
        return handleIPTVEPGJSON(app, r, w);
    });
    router.handle("/iptv/guide/", [&app](const Request& r, ResponseWriter& w) {
        return handleIPTVGuide(app, r, w);
    });
}
