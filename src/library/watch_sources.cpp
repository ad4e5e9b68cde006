#include "library/watch_sources.h"

#include <memory>

#include "accounts/visibility.h"
#include "app/app.h"
#include "common/log.h"
#include "common/strings.h"
#include "http/http_error.h"
#include "library/encode_status.h"
#include "media/classify.h"
#include "queue/playlist.h"
#include "storage/object_store.h"
#include "store/interfaces.h"

namespace {

void resolveInto(const ObjectStore& store, const Request& r, std::string& ref) {
    if (ref.empty()) {
        return;
    }
    auto url = store.Resolve(r.ctx, ref);
    if (url && !url->empty()) {
        ref = std::move(*url);
    }
}

}  // namespace

std::vector<Video> publicOnly(std::vector<Video> videos) {
    std::erase_if(videos, [](const Video& v) { return !videoPublic(v); });
    return videos;
}

Result<Video> openForViewing(App& app, const std::string& id, const std::optional<User>& viewer) {
    auto found = app.media->get(id);
    if (!found) {
        return fail(isNotFound(found.error()) ? pageNotFound() : readFailed(found.error()));
    }
    if (!canSeeVideo(viewer, *found)) {
        return fail(ErrorCode::Forbidden, "This upload is waiting for approval.");
    }
    // Every load counts, and the page shows the count including this view. A view that could
    // not be counted does not keep the visitor from watching.
    if (auto bumped = app.media->bumpViews(id); !bumped) {
        logf("views of {}: {}", id, bumped.error().message);
    }
    ++found->Views;
    return std::move(*found);
}

void resolveMedia(App& app, const Request& r, Video& video) {
    applyRendition(app, video);
    std::shared_ptr<ObjectStore> store = objects(app);
    if (!store) {
        return;
    }
    resolveInto(*store, r, video.Src);
    resolveInto(*store, r, video.Thumb);
}

void resolvePosters(App& app, const Request& r, std::vector<Video>& videos) {
    for (Video& v : videos) {
        applyRendition(app, v);
    }
    std::shared_ptr<ObjectStore> store = objects(app);
    if (!store) {
        return;
    }
    for (Video& v : videos) {
        resolveInto(*store, r, v.Thumb);
    }
}

WatchSource watchSourceOf(const std::string& src) {
    LiveLink link = classifyLiveURL(src);
    if (link.kind == "youtube" || link.kind == "twitch") {
        return {link.kind, link.value};
    }
    return {containsFold(src, ".m3u8") ? "hls" : "file", ""};
}

std::string watchQueue(App& app, const Request& r, const Video& video,
                       const std::optional<User>& viewer) {
    // The other titles of a playlist play as the title itself does: the prepared rendition once
    // it is ready, stored references as links signed now.
    return buildWatchQueue(*app.outbound, r, *app.media, app.settings()->upstreams, &video, viewer,
                           [&app, &r](Video& other) { resolveMedia(app, r, other); });
}
