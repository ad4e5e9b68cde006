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
#include "cinema/playlist.h"
#include "common/strings.h"
#include "library/encode_status.h"
#include "live/classify.h"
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

// Members' own buckets, connected once a minute at most: a list page asks for every title, and
// connecting checks the bucket.
class MemberStores {
public:
    std::shared_ptr<ObjectStore> get(const Context& ctx, const std::string& member) {
        const auto now = std::chrono::steady_clock::now();
        {
            std::scoped_lock lock(mu_);
            if (auto it = stores_.find(member); it != stores_.end() && it->second.until > now) {
                return it->second.store;
            }
        }
        auto choice = userObjectStore(ctx, member);
        std::shared_ptr<ObjectStore> store = choice ? choice->store : nullptr;
        std::scoped_lock lock(mu_);
        if (stores_.size() > 1000) {
            stores_.clear();
        }
        stores_[member] = {store, now + std::chrono::minutes(1)};
        return store;
    }

private:
    struct Entry {
        std::shared_ptr<ObjectStore> store;
        std::chrono::steady_clock::time_point until;
    };
    std::mutex mu_;
    std::map<std::string, Entry> stores_;  // guarded by mu_
};

MemberStores& memberStores() {
    static MemberStores stores;
    return stores;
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
    return member.empty() ? objects(app) : memberStores().get(ctx, member);
}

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
    for (Video& v : videos) {
        applyRendition(app, v);
        if (std::shared_ptr<ObjectStore> store = storeOfTitle(app, r.ctx, v)) {
            resolveInto(*store, r, v.Thumb);
        }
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
