#include "cinema/tv.h"

#include <optional>
#include <vector>

#include "accounts/visibility.h"
#include "app/app.h"
#include "common/strings.h"
#include "http/handler.h"
#include "library/page_memo.h"
#include "library/progress.h"
#include "library/watch_sources.h"
#include "live/classify.h"
#include "store/interfaces.h"
#include "web/page.h"
#include "web/party_controls.h"
#include "web/visitor.h"

std::string shelfOf(std::string_view shelf, std::string_view category) {
    const std::string s = toLower(trimSpace(shelf));
    if (s == "show" || s == "tv" || s == "series") {
        return "show";
    }
    if (s == "clip" || s == "short") {
        return "clip";
    }
    if (s == "movie" || s == "film") {
        return "movie";
    }
    const std::string c = toLower(category);
    if (c.find("series") != std::string::npos || c.find("tv") != std::string::npos ||
        c == "shows") {
        return "show";
    }
    if (c == "shorts") {
        return "clip";
    }
    return "movie";
}

void handleTV(App& app, const Request& r, ResponseWriter& w) {
    page p = base(app, r, "Cinema", "tv");
    if (auto listed = app.media->list(MediaQuery{.Sort = "recent"})) {
        p.Videos = publicOnly(std::move(*listed));
    }
    resolvePosters(app, r, p.Videos);
    for (const Video& v : p.Videos) {
        (shelfOf(v.Shelf, v.Category) == "show" ? p.TVShows : p.TVMovies).push_back(v);
    }
    if (!p.Videos.empty()) {
        p.Video = p.Videos.front();
    }
    if (auto row = continueRow(app, r, p.User); !row.empty()) {
        p.Continue = ContinueRow{std::move(row)};  // per viewer: such a page is not memoised
    }
    renderMemo(w, app, "tv.html", p);
}

void handleTVWatch(App& app, const Request& r, ResponseWriter& w) {
    std::string_view rest = r.path;
    if (startsWith(rest, "/tv/watch/")) {
        rest.remove_prefix(10);
    }
    while (!rest.empty() && rest.front() == '/') {
        rest.remove_prefix(1);
    }
    while (!rest.empty() && rest.back() == '/') {
        rest.remove_suffix(1);
    }
    const std::string id(rest);
    if (id.empty()) {
        redirect(w, r, "/tv", 303);
        return;
    }
    const Visitor visitor = visitorFor(app, r);
    auto opened = openForViewing(app, id, visitor.user, w);
    if (!opened) {
        return;
    }
    Video video = std::move(*opened);

    std::vector<Video> shelf;
    if (auto listed = app.media->list(MediaQuery{})) {
        shelf = publicOnly(std::move(*listed));
    }
    page p = base(app, r, visitor, video.Title, "tv");
    for (std::size_t i = 0; i < shelf.size(); ++i) {
        if (shelf[i].ID != id) {
            continue;
        }
        p.TVNext = shelf[(i + 1) % shelf.size()];
        p.TVPrev = shelf[(i + shelf.size() - 1) % shelf.size()];
        break;
    }
    LiveLink link = classifyLiveURL(video.Src);
    if (link.kind == "youtube" || link.kind == "youtube-pl" || link.kind == "twitch") {
        p.WatchKind = link.kind;
        p.EmbedID = link.value;
    }
    // A stored reference such as "s3:key" is no address a player can open: the queue gets the
    // playable URLs, as on the library's watch page.
    resolveMedia(app, r, video);
    p.QueueJSON.text = watchQueue(app, r, video, visitor.user);
    p.Query = std::string(trimSpace(r.query("room")));
    p.Party = partyControls(r, r.path, true);
    if (auto offer = resumeOffer(visitor.user, video.ID)) {
        p.Resume = *offer;
    }
    p.Video = std::move(video);
    render(w, app, "tv-watch.html", p);
}
