/*
 * Renders the IPTV start page, a playlist's channel list and a channel's watch page. A handler
 * builds a `page`, fills it from the store and the guides and renders a template; an unknown
 * playlist or channel id ends as a 404. The channel vectors are moved into the page after the
 * guide rows have been computed from them.
 */
#include "iptv_pages/pages.h"

#include <algorithm>
#include <map>
#include <set>

#include "app/app.h"
#include "app/modes.h"
#include "app/record_access.h"
#include "common/strings.h"
#include "epg/pages.h"
#include "http/http_error.h"
#include "iptv/m3u.h"
#include "iptv_pages/alt.h"
#include "iptv_pages/import.h"
#include "store/document_store.h"
#include "web/party_controls.h"
#include "web/visitor.h"

// With 200 channels, position 100 gives [60, 140), position 10 gives [0, 80) and position 190
// gives [120, 200), so the window keeps its 80 entries at either end.
std::pair<size_t, size_t> iptvZapWindow(size_t count, size_t pos) {
    if (count <= kIPTVZapWindow) {
        return {0, count};
    }
    // Positions are unsigned, so the subtraction needs this test: 10 - 40 would wrap to a huge
    // number.
    size_t first = pos > kIPTVZapWindow / 2 ? pos - kIPTVZapWindow / 2 : 0;
    // The early return leaves count above 80 here, so this difference cannot wrap.
    first = std::min(first, count - kIPTVZapWindow);
    return {first, first + kIPTVZapWindow};
}

Status handleIPTV(App& app, const Request& r, ResponseWriter& w) {
    page p = base(app, r, "IPTV", "iptv");
    // Without a store the lists stay empty and the page still renders.
    if (IPTVStore* store = iptvStore(app)) {
        IPTVStore& db = *store;
        auto [live, vod] = splitIPTVLists(db.listIPTVPlaylists(), [&db](const std::string& id) {
            return db.iptvChannelsFor(id, "", "");
        });
        p.IPTVLists = std::move(live);
        p.IPTVOnDemand = std::move(vod);
    }
    if (cinemaMode()) {
        p.Active = "iptvmenu";
        render(w, app, "iptv-menu.html", p);
        return {};
    }
    render(w, app, "iptv.html", p);
    return {};
}

Status handleIPTVPlaylist(App& app, const Request& r, ResponseWriter& w) {
    const std::string prefix = "/iptv/";
    std::string id = r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : "";
    // These words name other IPTV addresses, so they are not looked up as playlist ids; like the
    // bare "/iptv/" they lead to the start page.
    if (id.empty() || id == "import" || id == "stream" || id == "epg.json" || id == "guide" ||
        id.starts_with("guide/")) {
        redirect(w, r, "/iptv", 303);
        return {};
    }
    // A missing store gives no playlist and thus a 404, which is why the store is used below
    // without another check.
    auto playlist = iptvStore(app) ? iptvStore(app)->getIPTVPlaylist(id) : std::nullopt;
    if (!playlist) {
        return fail(pageNotFound());
    }
    const std::string q(trimSpace(r.query("q")));
    const std::string g(trimSpace(r.query("g")));
    auto shown = iptvStore(app)->iptvChannelsFor(playlist->ID, q, g);
    // The groups and the kind come from the unfiltered list, so a search does not shrink the
    // choice of groups.
    auto all = iptvStore(app)->iptvChannelsFor(playlist->ID, "", "");
    std::set<std::string> groups;
    for (const auto& c : all) {
        // A channel without a group counts under "All"; the set drops duplicates and sorts the
        // names.
        groups.insert(c.Group.empty() ? "All" : c.Group);
    }
    auto byID = epgMap(*app.guides, playlist, shown);
    playlist->Kind = inferIPTVKind(*playlist, all);
    page p = base(app, r, playlist->Name, "iptv");
    p.IPTVList = playlist;
    p.IPTVGroups.assign(groups.begin(), groups.end());
    p.Query = q;
    // Reads `shown`, so it must stay ahead of the move.
    p.EPGByID = iptvChannelRows(shown, byID);
    p.IPTVChannels = std::move(shown);
    render(w, app, "iptv-list.html", p);
    return {};
}

Status handleIPTVWatch(App& app, const Request& r, ResponseWriter& w) {
    const std::string prefix = "/iptv/ch/";
    std::string id = r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : "";
    auto channel =
        id.empty() || !iptvStore(app) ? std::nullopt : iptvStore(app)->getIPTVChannel(id);
    if (!channel) {
        return fail(pageNotFound());
    }
    auto all = iptvStore(app)->iptvChannelsFor(channel->PlaylistID, "", "");
    // Stays 0 when the channel is not in its playlist's list; the window then begins at the top.
    size_t pos = 0;
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].ID == channel->ID) {
            pos = i;
            break;
        }
    }
    auto [first, last] = iptvZapWindow(all.size(), pos);
    std::vector<IPTVChannel> window(all.begin() + static_cast<std::ptrdiff_t>(first),
                                    all.begin() + static_cast<std::ptrdiff_t>(last));
    auto playlist = iptvStore(app)->getIPTVPlaylist(channel->PlaylistID);
    page p = base(app, r, channel->Name, "iptv");
    p.IPTVCh = channel;
    p.IPTVList = playlist;
    auto [now, next] = epgFor(*app.guides, playlist, channel);
    if (now) {
        now->Ch = channel->ID;
        p.EPGNow = *now;
    }
    if (next) {
        next->Ch = channel->ID;
        p.EPGNext = *next;
    }
    p.EPGByID = iptvChannelRows(window, epgMap(*app.guides, playlist, window), channel->ID);
    p.IPTVChannels = std::move(window);
    p.Party = partyControls(r, r.path, false);
    render(w, app, "iptv-watch.html", p);
    return {};
}

void registerIPTVPageRoutes(Router& router, App& app) {
    router.handle("/iptv",
                  [&app](const Request& r, ResponseWriter& w) { return handleIPTV(app, r, w); });
    router.handle("/iptv/", [&app](const Request& r, ResponseWriter& w) {
        return handleIPTVPlaylist(app, r, w);
    });
    router.handle("/iptv/ch/", [&app](const Request& r, ResponseWriter& w) {
        return handleIPTVWatch(app, r, w);
    });
    router.handle(
        "/iptv/import",
        [&app](const Request& r, ResponseWriter& w) { return handleIPTVImport(app, r, w); },
        {BodyKind::Upload});
    router.handle("/iptv/alt",
                  [&app](const Request& r, ResponseWriter& w) { return handleIPTVAlt(app, r, w); },
                  {BodyKind::None});
}
