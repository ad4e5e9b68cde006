#include "cinema/tv.h"

#include <optional>
#include <vector>

#include "accounts/visibility.h"
#include "app/app.h"
#include "common/strings.h"
#include "http/handler.h"
#include "library/captions.h"
#include "library/page_memo.h"
#include "library/progress.h"
#include "library/shelf.h"
#include "library/watch_sources.h"
#include "media/classify.h"
#include "store/interfaces.h"
#include "web/page.h"
#include "web/party_controls.h"
#include "web/title_cursor.h"
#include "web/visitor.h"

namespace {

// Titles a shelf shows at a time: the screen is paged, ?after= the last title of a page.
constexpr std::size_t kShelfTitles = 48;

// Fills the shelves with the newest titles from just after `after`, until one shelf is full;
// the address of the next page when titles remain.
std::string fillShelves(App& app, page& p, std::optional<TitleCursor> after) {
    MediaQuery query{.Sort = "recent", .Limit = kShelfTitles, .After = std::move(after)};
    for (;;) {
        auto listed = app.media->list(query);
        if (!listed || listed->empty()) {
            return "";  // a listing error shows the shelves it filled so far, as the home page does
        }
        const bool last = listed->size() < query.Limit;
        const TitleCursor end = query.cursorAt(listed->back());
        for (Video& v : publicOnly(std::move(*listed))) {
            auto& shelf = shelfOf(v.Shelf, v.Category) == "show" ? p.TVShows : p.TVMovies;
            if (shelf.size() == kShelfTitles) {
                return "/tv?after=" + queryEscape(cursorText(*query.After));
            }
            if (!p.Video) {
                p.Video = v;
            }
            query.After = query.cursorAt(v);
            shelf.push_back(std::move(v));
        }
        if (last) {
            return "";
        }
        query.After = end;
    }
}

// A poster this server keeps (a path here or a stored object), not a picture borrowed from
// another site, which a TV browser may not be allowed to load and which the screen's largest
// picture should not depend on.
bool ownPoster(std::string_view thumb) {
    return !thumb.empty() && thumb.find("://") == std::string_view::npos &&
           !startsWith(thumb, "//");
}

}  // namespace

Status handleTV(App& app, const Request& r, ResponseWriter& w) {
    page p = base(app, r, "Cinema", "tv");
    const std::optional<TitleCursor> after = parseCursor(r.query("after"));
    p.MoreHref = fillShelves(app, p, after);
    resolvePosters(app, r, p.TVShows);
    resolvePosters(app, r, p.TVMovies);
    if (p.Video) {
        // The hero shows the newest title on its own poster, or a tile drawn from its title.
        const bool heroPoster = ownPoster(p.Video->Thumb);
        p.Videos.push_back(*p.Video);  // the page is not "nothing to play"
        resolvePosters(app, r, p.Videos);
        p.Video = p.Videos.front();
        if (!heroPoster) {
            p.Video->Thumb.clear();
        }
        if (after) {
            p.Video.reset();  // the newest is shown on the first page only
        }
    }
    if (auto row = continueRow(app, r, p.User); !row.empty()) {
        p.Continue = ContinueRow{std::move(row)};  // per viewer: such a page is not memoised
    }
    renderMemo(w, app, "tv.html", p);
    return {};
}

Status handleTVWatch(App& app, const Request& r, ResponseWriter& w) {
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
        return {};
    }
    const Visitor visitor = visitorFor(app, r);
    auto opened = openForViewing(app, id, visitor.user);
    if (!opened) {
        return fail(opened.error());
    }
    Video video = std::move(*opened);

    page p = base(app, r, visitor, video.Title, "tv");
    if (auto around = app.media->neighbours(id); around && *around) {
        p.TVPrev = std::move((*around)->Prev);
        p.TVNext = std::move((*around)->Next);
    }
    LiveLink link = classifyLiveURL(video.Src);
    if (link.kind == "youtube" || link.kind == "youtube-pl" || link.kind == "twitch") {
        p.WatchKind = link.kind;
        p.EmbedID = link.value;
    }
    // A stored reference such as "s3:key" is no address a player can open: the queue gets the
    // playable URLs, as on the library's watch page.
    resolveMedia(app, r, video);
    p.WatchHLS = adaptiveStream(app, r, video.ID);
    p.QueueJSON.text = watchQueue(app, r, video, visitor.user);
    p.Query = std::string(trimSpace(r.query("room")));
    p.Party = partyControls(r, r.path, true);
    if (auto offer = resumeOffer(*app.progress, visitor.user, video.ID)) {
        p.Resume = *offer;
    }
    p.Captions = pageCaptions(app, r, video.ID);
    p.Video = std::move(video);
    render(w, app, "tv-watch.html", p);
    return {};
}
