#include "library/browse.h"

#include <string>
#include <vector>

#include "accounts/roles.h"
#include "accounts/visibility.h"
#include "app/app.h"
#include "app/modes.h"
#include "common/strings.h"
#include "http/http_error.h"
#include "library/captions.h"
#include "library/encode_status.h"
#include "library/page_memo.h"
#include "library/progress.h"
#include "library/watch_sources.h"
#include "storage/object_store.h"
#include "store/interfaces.h"
#include "web/page.h"
#include "web/party_controls.h"
#include "web/title_cursor.h"
#include "web/visitor.h"

namespace {

constexpr std::size_t kRelatedTitles = 5;
// Titles per part of a paged home page.
constexpr std::size_t kHomePageTitles = 200;

// The ?from= of a paged home page: a count of titles to skip; 0 when it is not one.
std::size_t parseFrom(const std::string& text) {
    if (text.empty() || text.size() > 9 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
        return 0;
    }
    return static_cast<std::size_t>(std::stoul(text));
}

// The heading of the home page: the first rule that holds wins, compared exactly.
void chooseHeading(page& p, const std::string& q, const std::string& cat, const std::string& sort) {
    if (sort == "trending") {
        p.Active = "trending";
        p.Heading = "Trending";
    } else if (sort == "recent") {
        p.Active = "recent";
        p.Heading = "Recently uploaded";
    } else if (!cat.empty()) {
        p.Heading = cat;
    } else if (!q.empty()) {
        p.Heading = "Results for \u201c" + q + "\u201d";
    } else {
        p.Heading = "Videos";
    }
}

void fillPlates(page& p) {
    p.Active = "bgpick";
    p.Title = "Cinema plates";
    p.Heading = "Cinema plates";
}

// Which Cinema home the bare address shows: ?home=1, then ?plates=1, then PLATES=1.
bool platesWanted(const Request& r, const Settings& settings) {
    if (r.query("home") == "1") {
        return false;
    }
    return r.query("plates") == "1" || settings.plates;
}

}  // namespace

Status handleIndex(App& app, const Request& r, ResponseWriter& w) {
    if (r.path != "/") {
        return fail(pageNotFound());
    }
    const std::string q = r.query("q");
    const std::string cat = r.query("cat");
    const std::string sort = r.query("sort");
    page p = base(app, r, "Home", "home");
    chooseHeading(p, q, cat, sort);
    p.Query = q;
    // The library may be large: the page lists a part of it at a time, ?from= titles in, and
    // links to the next part. A part may also start just after a place (?after=), which costs
    // what the first part does however deep it lies; from then only numbers the next part.
    const std::size_t from = parseFrom(r.query("from"));
    MediaQuery query{.Search = q,
                     .Category = cat,
                     .Sort = sort,
                     .Limit = kHomePageTitles + 1,
                     .Offset = from,
                     .After = parseCursor(r.query("after"))};
    if (query.After) {
        query.Offset = 0;
    }
    auto listed = app.media->list(query);
    if (listed) {
        p.Videos = publicOnly(std::move(*listed));  // a listing error shows an empty library
    }
    if (p.Videos.size() > kHomePageTitles) {
        p.Videos.resize(kHomePageTitles);
        std::string more = "/?";
        auto keep = [&more](const char* key, const std::string& value) {
            if (!value.empty()) {
                more += std::string(key) + "=" + queryEscape(value) + "&";
            }
        };
        keep("q", q);
        keep("cat", cat);
        keep("sort", sort);
        // The next part starts just after this part's last title: a deep part costs what the
        // first does. "from" only numbers it (and serves links made without a place).
        p.MoreHref = more + "from=" + std::to_string(from + kHomePageTitles) +
                     "&after=" + queryEscape(cursorText(query.cursorAt(p.Videos.back())));
    }
    if (p.Videos.empty() && q.empty() && !p.User) {
        p.FirstAccountAdmin = nextSignupBecomesAdmin(*app.users);
    }
    resolvePosters(app, r, p.Videos);
    if (auto row = continueRow(app, r, p.User); !row.empty()) {
        p.Continue = ContinueRow{std::move(row)};  // per viewer: such a page is not memoised
    }
    if (!cinemaMode() || !q.empty() || !cat.empty() || !sort.empty()) {
        renderMemo(w, app, "index.html", p);
        return {};
    }
    if (platesWanted(r, *app.settings())) {
        fillPlates(p);
        render(w, app, "cinema-bg-pick.html", p);
        return {};
    }
    p.Active = "tvhome";
    p.Title = "Tarvix Cinema \u2014 TV player, IPTV & watch together";
    p.Heading = "Tarvix Cinema";
    p.Desc =
        "Play your videos, legal live TV, IPTV playlists, and games on any screen. Watch "
        "together.";
    applyDefaultSEO(p, r);
    renderMemo(w, app, "cinema-home.html", p);
    return {};
}

Status handleBgPick(App& app, const Request& r, ResponseWriter& w) {
    page p = base(app, r, "Cinema plates", "bgpick");
    fillPlates(p);
    render(w, app, "cinema-bg-pick.html", p);
    return {};
}

Status handleWatch(App& app, const Request& r, ResponseWriter& w) {
    std::string id = r.path;
    if (startsWith(id, "/watch/")) {
        id.erase(0, 7);
    }
    const Visitor visitor = visitorFor(app, r);
    auto opened = openForViewing(app, id, visitor.user);
    if (!opened) {
        return fail(opened.error());
    }
    Video video = std::move(*opened);

    page p = base(app, r, visitor, video.Title, "home");
    if (!videoPublic(video)) {
        p.Robots = "noindex,nofollow";
    }
    p.Desc = std::string(trimSpace(video.Description));
    if (p.Desc.empty()) {
        p.Desc = video.Title + " on Tarvix.TV";
    }
    if (startsWith(video.Thumb, "http")) {
        p.OGImage = video.Thumb;
    } else if (!video.Thumb.empty()) {
        p.OGImage = requestOrigin(r) + video.Thumb;
    }
    applyDefaultSEO(p, r);

    resolveMedia(app, r, video);
    // The line says how far the encode is, or why it failed; once the stream plays it goes.
    if (auto encode = encodeViewOf(app, video.ID); encode && encode->State != kEncodeReady) {
        p.Encode = std::move(*encode);
    }
    WatchSource source = watchSourceOf(video.Src);
    p.WatchKind = source.kind;
    p.WatchHLS = adaptiveStream(app, r, video.ID);
    p.EmbedID = source.embed;

    // Only the head of the trending list is copied; the whole list only when hidden titles
    // crowd that head.
    for (std::size_t limit : {2 * kRelatedTitles + 1, std::size_t{0}}) {
        auto listed = app.media->list(MediaQuery{.Sort = "trending", .Limit = limit});
        if (!listed) {
            break;  // the title plays without its related row
        }
        const bool whole = limit == 0 || listed->size() < limit;
        p.Related.clear();
        for (Video& other : publicOnly(std::move(*listed))) {
            if (p.Related.size() == kRelatedTitles) {
                break;
            }
            if (other.ID != video.ID) {
                p.Related.push_back(std::move(other));
            }
        }
        if (whole || p.Related.size() == kRelatedTitles) {
            break;
        }
    }
    resolvePosters(app, r, p.Related);
    p.QueueJSON.text = watchQueue(app, r, video, visitor.user);
    p.Query = std::string(trimSpace(r.query("room")));
    p.Party = partyControls(r, r.path, false);
    if (auto offer = resumeOffer(*app.progress, visitor.user, video.ID)) {
        p.Resume = *offer;
    }
    p.Captions = pageCaptions(app, r, video.ID);
    p.Video = std::move(video);
    render(w, app, "watch.html", p);
    return {};
}
