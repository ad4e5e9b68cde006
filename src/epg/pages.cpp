/*
 * Joins playlists and channels with the guide cache for the IPTV pages. epgFor() uses get() and so
 * may download during the request, while epgMap() uses peek() and works with what is cached. The
 * guide page combines the two: it calls get() first, so that the peek() inside epgMap() finds the
 * guide, and then turns the map into rows for the template.
 */
#include "epg/pages.h"

#include <chrono>

#include "app/app.h"
#include "app/record_access.h"
#include "common/strings.h"
#include "http/http_error.h"
#include "store/document_store.h"
#include "web/visitor.h"

namespace {

// Channels a guide page lists.
constexpr size_t kGuideChannels = 80;

}  // namespace

std::pair<std::optional<EPGShow>, std::optional<EPGShow>> epgFor(
    epgStore& guides, const std::optional<IPTVPlaylist>& playlist,
    const std::optional<IPTVChannel>& channel) {
    if (!playlist || !channel || trimSpace(playlist->EPG).empty()) {
        return {};
    }
    GuidePtr guide = guides.get(playlist->EPG);
    if (!guide) {
        return {};
    }
    return showsFromProgs(progsFor(*guide, *channel), std::chrono::system_clock::now());
}

std::map<std::string, EPGShow> epgMap(epgStore& guides, const std::optional<IPTVPlaylist>& playlist,
                                      const std::vector<IPTVChannel>& channels) {
    std::map<std::string, EPGShow> out;
    if (!playlist || trimSpace(playlist->EPG).empty()) {
        return out;
    }
    GuidePtr guide = guides.peek(playlist->EPG);
    if (!guide) {
        return out;
    }
    // One instant serves the whole list, so neighbouring rows can't disagree about what is on.
    const auto now = std::chrono::system_clock::now();
    for (const auto& c : channels) {
        // A channel between two programmes has only a next one and gets no entry. If an id occurs
        // twice, emplace keeps the first.
        if (auto [cur, next] = showsFromProgs(progsFor(*guide, c), now); cur) {
            out.emplace(c.ID, std::move(*cur));
        }
    }
    return out;
}

std::vector<iptvChannelRow> iptvChannelRows(const std::vector<IPTVChannel>& channels,
                                            const std::map<std::string, EPGShow>& byID,
                                            const std::string& current) {
    std::vector<iptvChannelRow> rows;
    rows.reserve(channels.size());
    for (const auto& c : channels) {
        // An empty `current` marks no row, not even a channel whose own id is empty.
        iptvChannelRow row{c, std::nullopt, !current.empty() && c.ID == current};
        if (auto it = byID.find(c.ID); it != byID.end()) {
            row.Now = it->second;
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

Status handleIPTVGuide(App& app, const Request& r, ResponseWriter& w) {
    const std::string prefix = "/iptv/guide/";
    // The bare prefix leaves an empty id, which ends as page not found without asking the store.
    std::string id = r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : "";
    auto playlist =
        id.empty() || !iptvStore(app) ? std::nullopt : iptvStore(app)->getIPTVPlaylist(id);
    if (!playlist) {
        return fail(pageNotFound());
    }
    auto channels = iptvStore(app)->iptvChannelsFor(playlist->ID, "", "");
    // The cut comes before the guide lookup, so programmes are searched only for channels that are
    // shown.
    if (channels.size() > kGuideChannels) {
        channels.resize(kGuideChannels);
    }
    page p = base(app, r, playlist->Name + " \u00B7 Guide", "iptv");
    if (!trimSpace(playlist->EPG).empty()) {
        (void)app.guides->get(playlist->EPG);  // filled on the first view
    }
    p.IPTVList = playlist;
    p.IPTVChannels = channels;
    p.EPGByID = iptvChannelRows(channels, epgMap(*app.guides, playlist, channels));
    render(w, app, "iptv-guide.html", p);
    return {};
}
