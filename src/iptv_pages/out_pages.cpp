#include "iptv_pages/out_pages.h"

#include <boost/describe/class.hpp>
#include <map>

#include "accounts/pairing.h"
#include "accounts/sessions.h"
#include "app/app.h"
#include "app/modes.h"
#include "app/record_access.h"
#include "common/strings.h"
#include "epg/guide.h"
#include "http/handler.h"
#include "http/http_error.h"
#include "http/untrusted_content.h"
#include "iptv/out_book.h"
#include "iptv/out_list.h"
#include "iptv/out_streams.h"
#include "iptv/proxy.h"
#include "iptv_pages/out_guide.h"
#include "web/visitor.h"

BOOST_DESCRIBE_STRUCT(IPTVAppsRow, (), (Item, Kind, Name, Meta, First, Last))
BOOST_DESCRIBE_STRUCT(IPTVAppsOffer, (), (Item, Name, Meta))
BOOST_DESCRIBE_STRUCT(IPTVAppsView, (),
                      (Token, M3U, XMLTV, Tuner, QR, Channels, MaxChannels, Chosen, Playlists,
                       Found, Search))

namespace {

// Largest logo relayed.
constexpr size_t kLogoMax = 2 << 20;
// Channels a search on the Apps page lists.
constexpr size_t kFoundMax = 50;

void answer(ResponseWriter& w, const std::string& type, const std::string& body) {
    w.header().set("Content-Type", type);
    w.header().set("Cache-Control", "no-store");
    w.header().set("Access-Control-Allow-Origin", "*");
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(200);
    w.write(body);
}

void writeGuide(App& app, const std::vector<IPTVChannel>& channels, const std::string& origin,
                const std::string& token, bool gzip, ResponseWriter& w) {
    IPTVStore* db = iptvStore(app);
    std::map<std::string, GuidePtr> byPlaylist;  // the cached guides, shared, not copied
    auto guideOf = [&](const IPTVChannel& c) -> GuidePtr {
        auto it = byPlaylist.find(c.PlaylistID);
        if (it == byPlaylist.end()) {
            GuidePtr guide;
            auto playlist = db->getIPTVPlaylist(c.PlaylistID);
            if (playlist && !trimSpace(playlist->EPG).empty()) {
                guide = app.guides->get(playlist->EPG);
            }
            it = byPlaylist.emplace(c.PlaylistID, guide).first;
        }
        return it->second;
    };
    auto logoOf = [&](const IPTVChannel& c) {
        return c.Logo.empty() ? std::string() : iptvOutLogoURL(origin, token, c.ID);
    };
    w.header().set("Content-Type", gzip ? "application/gzip" : "application/xml; charset=utf-8");
    w.header().set("Cache-Control", "no-store");
    w.header().set("Access-Control-Allow-Origin", "*");
    w.writeHeader(200);
    auto send = [&w](std::string_view piece) { return w.write(piece) && w.flush(); };
    if (!gzip) {
        writeIPTVOutGuide(channels, guideOf, logoOf, send);
        return;
    }
    GzipSink packed(send);
    if (writeIPTVOutGuide(channels, guideOf, logoOf,
                          [&](std::string_view piece) { return packed.write(piece); })) {
        packed.finish();
    }
}

// The channel's logo, fetched through the proxy's client and guard: images only.
Status writeLogo(const IPTVRelay& proxy, const AddressPolicy& policy, const Request& r,
                 ResponseWriter& w, const std::vector<IPTVChannel>& channels,
                 const std::string& id) {
    auto it = std::find_if(channels.begin(), channels.end(),
                           [&](const IPTVChannel& c) { return c.ID == id; });
    if (it == channels.end() || it->Logo.empty() || !iptvProxySafe(it->Logo, policy)) {
        return fail(pageNotFound());
    }
    ClientRequest req = iptvUpstreamRequest(r, iptvCleanURL(it->Logo), policy);
    req.timeout = std::chrono::seconds(20);
    std::string body;
    ClientResponseHead head;
    req.onHead = [&](const ClientResponseHead& h) {
        head = h;
        return true;
    };
    req.onBody = [&](std::string_view chunk) {
        body.append(chunk.substr(0, kLogoMax + 1 - std::min(body.size(), kLogoMax + 1)));
        return body.size() <= kLogoMax;
    };
    auto sent = proxy.client().send(req);
    const std::string type = toLower(head.headers.get("Content-Type"));
    if (!sent || head.status != 200 || body.size() > kLogoMax || !type.starts_with("image/")) {
        return fail(ErrorCode::BadGateway, "logo unavailable");
    }
    markUntrustedContent(w.header());
    w.header().set("Content-Type", type);
    w.header().set("Cache-Control", "public, max-age=86400");
    w.header().set("Content-Length", std::to_string(body.size()));
    w.writeHeader(200);
    w.write(body);
    return {};
}

std::string keepSession(const Request& r, std::string target) {
    const std::string token = cinemaMode() ? sessionToken(r) : "";
    if (!token.empty()) {
        target +=
            (target.find('?') == std::string::npos ? "?" : "&") + ("sid=" + queryEscape(token));
    }
    return target;
}

std::string itemText(const IPTVOutItem& item) {
    return (item.kind == "playlist" ? "p:" : "c:") + item.id;
}

// Applies the Apps page's form to the member's choice; false when nothing changed.
bool applyChoice(const Request& r, std::vector<IPTVOutItem>& items) {
    auto item = parseIPTVOutItem(r.formValue("item"));
    if (!item) {
        return false;
    }
    const std::string action = r.formValue("action");
    auto at = std::find(items.begin(), items.end(), *item);
    if (action == "add") {
        if (at != items.end() || items.size() >= kIPTVOutMaxItems) {
            return false;
        }
        items.push_back(*item);
        return true;
    }
    if (at == items.end()) {
        return false;
    }
    if (action == "remove") {
        items.erase(at);
    } else if (action == "up" && at != items.begin()) {
        std::iter_swap(at, at - 1);
    } else if (action == "down" && at + 1 != items.end()) {
        std::iter_swap(at, at + 1);
    } else {
        return false;
    }
    return true;
}

IPTVAppsView appsView(App& app, const Request& r, const std::string& member,
                      const std::string& token) {
    IPTVStore* db = iptvStore(app);
    IPTVOutBook& book = *app.iptvOutBook;
    const std::string origin = requestOrigin(r);
    IPTVAppsView v;
    v.Token = token;
    v.M3U = iptvOutBase(origin, token) + ".m3u";
    v.XMLTV = iptvOutBase(origin, token) + ".xml";
    v.Tuner = iptvOutBase(origin, token);
    v.QR = qrSVG(v.M3U);
    v.MaxChannels = app.settings()->iptvOutMaxChannels;
    const auto items = book.items(member);
    v.Channels = static_cast<int>(iptvOutChannels(*db, items).size());
    for (size_t i = 0; i < items.size(); ++i) {
        IPTVAppsRow row{itemText(items[i]),   items[i].kind, items[i].id, "", i == 0,
                        i + 1 == items.size()};
        if (items[i].kind == "playlist") {
            if (auto p = db->getIPTVPlaylist(items[i].id)) {
                row.Name = p->Name;
                row.Meta = std::to_string(p->Count) + " channels";
            } else {
                row.Meta = "gone";
            }
        } else if (auto c = db->getIPTVChannel(items[i].id)) {
            row.Name = c->Name;
            auto p = db->getIPTVPlaylist(c->PlaylistID);
            row.Meta = p ? p->Name : "";
        } else {
            row.Meta = "gone";
        }
        v.Chosen.push_back(std::move(row));
    }
    const auto playlists = db->listIPTVPlaylists();
    for (const auto& p : playlists) {
        v.Playlists.push_back({"p:" + p.ID, p.Name, std::to_string(p.Count) + " channels"});
    }
    v.Search = std::string(trimSpace(r.query("q")));
    if (!v.Search.empty()) {
        for (const auto& p : playlists) {
            for (const auto& c : db->iptvChannelsFor(p.ID, v.Search, "")) {
                if (v.Found.size() >= kFoundMax) {
                    break;
                }
                v.Found.push_back({"c:" + c.ID, c.Name, p.Name});
            }
        }
    }
    return v;
}

}  // namespace

Status handleIPTVOut(App& app, const Request& r, ResponseWriter& w) {
    if (r.method != "GET" && r.method != "HEAD") {
        return fail(ErrorCode::MethodNotAllowed, "method not allowed");
    }
    // <token>.m3u | <token>.xml | <token>.xml.gz | <token>/<document> | <token>/logo/<id>
    std::string_view rest = std::string_view(r.path).substr(std::string_view("/iptv/out/").size());
    std::string_view token = rest.substr(0, rest.find_first_of("./"));
    std::string_view what = rest.substr(token.size());
    IPTVStore* db = iptvStore(app);
    auto owner = app.iptvOutBook->memberOf(token);
    if (!owner || !db) {
        return fail(pageNotFound());
    }
    const std::string origin = requestOrigin(r);
    const std::string tok(token);
    auto channels = iptvOutChannels(*db, app.iptvOutBook->items(owner->first));
    if (what == ".m3u") {
        answer(w, "audio/x-mpegurl; charset=utf-8", iptvOutM3U(channels, origin, tok));
    } else if (what == ".xml" || what == ".xml.gz") {
        writeGuide(app, channels, origin, tok, what == ".xml.gz", w);
    } else if (what == "/discover.json") {
        answer(w, "application/json",
               iptvOutDiscoverJSON(origin, tok, app.settings()->iptvOutMaxChannels));
    } else if (what == "/lineup.json") {
        answer(w, "application/json", iptvOutLineupJSON(channels, origin, tok));
    } else if (what == "/lineup_status.json") {
        answer(w, "application/json", iptvOutLineupStatusJSON());
    } else if (what.starts_with("/logo/")) {
        return writeLogo(*app.iptvRelay, app.settings()->upstreams, r, w, channels,
                         std::string(what.substr(6)));
    } else {
        return fail(pageNotFound());
    }
    return {};
}

Status handleIPTVApps(App& app, const Request& r, ResponseWriter& w) {
    const Visitor visitor = visitorFor(app, r);
    if (!visitor.user) {
        return fail(seeOther("/login?next=" + queryEscape("/iptv/apps")));
    }
    if (!iptvStore(app)) {
        return fail(pageNotFound());
    }
    const std::string member = visitor.user->Username;
    IPTVOutBook& book = *app.iptvOutBook;
    if (r.method == "POST") {
        std::string outcome = "saved";
        if (r.formValue("action") == "renew") {
            outcome = book.renew(member) ? "renewed" : "not-saved";
        } else if (auto made = book.token(member); !made) {
            outcome = "not-saved";
        } else {
            auto items = book.items(member);
            if (applyChoice(r, items) && !book.setItems(member, std::move(items))) {
                outcome = "not-saved";
            }
        }
        redirect(w, r, keepSession(r, "/iptv/apps?ok=" + outcome), 303);
        return {};
    }
    auto token = book.token(member);
    page p = base(app, r, "Apps", "iptv");
    p.Robots = "noindex,nofollow";
    if (!token) {
        p.Error = "The addresses cannot be made now. Try again later.";
    } else {
        p.IPTVApps = appsView(app, r, member, *token);
    }
    if (r.query("ok") == "renewed") {
        p.OK = "New addresses made. The old ones no longer work.";
    } else if (r.query("ok") == "not-saved") {
        p.Error = "Not saved. Try again.";
    }
    w.header().set("Cache-Control", "no-store");
    render(w, app, "iptv-apps.html", p);
    return {};
}

void registerIPTVOutRoutes(Router& router, App& app) {
    router.handle("/iptv/out/",
                  [&app](const Request& r, ResponseWriter& w) { return handleIPTVOut(app, r, w); },
                  {BodyKind::None});
    router.handle("/iptv/apps",
                  [&app](const Request& r, ResponseWriter& w) { return handleIPTVApps(app, r, w); },
                  {BodyKind::Form});
}
