#include "library/watch_sources.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "accounts/roles.h"
#include "accounts/visibility.h"
#include "app/app.h"
#include "app/modes.h"
#include "app/store_access.h"
#include "common/log.h"
#include "common/strings.h"
#include "http/http_error.h"
#include "library/encode_status.h"
#include "media/classify.h"
#include "queue/playlist.h"
#include "storage/disk_objects.h"
#include "storage/object_store.h"
#include "storage/settings.h"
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

// The member whose own bucket holds the title's files, or "" for the site's store: on a public
// host, every account but the super user's keeps its uploads in a bucket of its own.
std::string bucketOwner(App& app, const Video& video) {
    if (!operatorMode() || video.Owner.empty()) {
        return "";
    }
    auto owner = app.users->get(video.Owner);
    return owner && !isSuper(*owner) ? owner->Username : "";
}

}  // namespace

std::shared_ptr<ObjectStore> storeOfTitle(App& app, const Context& ctx, const Video& video) {
    const std::string member = bucketOwner(app, video);
    if (member.empty()) {
        return objects(app);
    }
    return app.memberStores ? app.memberStores->get(ctx, member, app.settings()->upstreams)
                            : nullptr;
}

std::shared_ptr<ObjectStore> MemberStores::get(const Context& ctx, const std::string& member,
                                               const AddressPolicy& upstreams) {
    const auto now = std::chrono::steady_clock::now();
    {
        std::scoped_lock lock(mu_);
        if (auto it = stores_.find(member); it != stores_.end() && it->second.until > now) {
            return it->second.store;
        }
    }
    auto choice = userObjectStore(ctx, member, upstreams);
    std::shared_ptr<ObjectStore> store = choice ? choice->store : nullptr;
    std::scoped_lock lock(mu_);
    if (stores_.size() > 1000) {
        stores_.clear();
    }
    stores_[member] = {store, now + std::chrono::minutes(1)};
    return store;
}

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
    std::shared_ptr<ObjectStore> store = storeOfTitle(app, r.ctx, video);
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
    auto video = app.media->get(id);
    std::shared_ptr<ObjectStore> store = video ? storeOfTitle(app, r.ctx, *video) : nullptr;
    if (store) {
        resolveInto(*store, r, master);
    }
    const bool http = startsWith(master, "http://") || startsWith(master, "https://");
    return http && master.find('?') == std::string::npos ? master : "";
}

void resolvePosters(App& app, const Request& r, std::vector<Video>& videos) {
    // The site's store is taken once for the list: many request threads asking for it per
    // card, and sharing its reference count, queued on one lock and one cache line.
    const std::shared_ptr<ObjectStore> site = objects(app);
    for (Video& v : videos) {
        applyRendition(app, v);
        const std::string member = bucketOwner(app, v);
        std::shared_ptr<ObjectStore> own;  // the owner's bucket, for a title kept there
        if (!member.empty() && app.memberStores) {
            own = app.memberStores->get(r.ctx, member, app.settings()->upstreams);
        }
        if (ObjectStore* store = member.empty() ? site.get() : own.get()) {
            resolveInto(*store, r, v.Thumb);
        }
    }
}

WatchSource watchSourceOf(const std::string& src) {
    LiveLink link = classifyLiveURL(src);
    if (link.kind == "youtube" || link.kind == "twitch") {
        return {link.kind, link.value};
    }
    // Just the two embed kinds are taken from the classifier. Its "hls" is also its guess for
    // unknown links, so a link ending in "/clip" is "hls" there but "file" here.
    return {containsFold(src, ".m3u8") ? "hls" : "file", ""};
}

std::string watchQueue(App& app, const Request& r, const Video& video,
                       const std::optional<User>& viewer) {
    // The other titles of a playlist play as the title itself does: the prepared rendition once
    // it is ready, stored references as links signed now.
    return buildWatchQueue(*app.outbound, r, *app.media, app.settings()->upstreams, &video, viewer,
                           [&app, &r](Video& other) { resolveMedia(app, r, other); });
}
