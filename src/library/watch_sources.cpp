#include "library/watch_sources.h"

#include <memory>

#include "accounts/visibility.h"
#include "app/app.h"
#include "cinema/playlist.h"
#include "common/strings.h"
#include "library/encode_status.h"
#include "live/classify.h"
#include "storage/disk_objects.h"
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

std::optional<Video> openForViewing(App& app, const std::string& id,
                                    const std::optional<User>& viewer, ResponseWriter& w) {
    auto found = app.media->get(id);
    if (!found) {
        if (isNotFound(found.error())) {
            notFound(w);
        } else {
            writeReadFailed(w, found.error());
        }
        return std::nullopt;
    }
    if (!canSeeVideo(viewer, *found)) {
        writeText(w, 403, "This upload is waiting for approval.");
        return std::nullopt;
    }
    // Every load counts, and the page shows the count including this view.
    (void)app.media->bumpViews(id);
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

std::string adaptiveStream(App& app, const Request& r, const std::string& id) {
    if (!app.encodes) {
        return "";
    }
    auto job = app.encodes->get(id);
    if (!job || job->State != kEncodeReady || !endsWith(job->HLS, "/master.m3u8")) {
        return "";
    }
    std::string master = job->HLS;
    if (startsWith(master, kMediaPrefix)) {
        return master;
    }
    std::shared_ptr<ObjectStore> store = objects(app);
    if (store && job->Owner.empty()) {
        resolveInto(*store, r, master);
    }
    const bool http = startsWith(master, "http://") || startsWith(master, "https://");
    return http && master.find('?') == std::string::npos ? master : "";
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
    return buildWatchQueue(r, *app.media, &video, viewer,
                           [&app, &r](Video& other) { resolveMedia(app, r, other); });
}
