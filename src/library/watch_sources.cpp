#include "library/watch_sources.h"

#include <memory>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "common/strings.h"
#include "library/pending_deps.h"
#include "storage/object_store.h"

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

void resolveMedia(App& app, const Request& r, Video& video) {
    std::shared_ptr<ObjectStore> store = objects(app);
    if (!store) {
        return;
    }
    resolveInto(*store, r, video.Src);
    resolveInto(*store, r, video.Thumb);
}

void resolvePosters(App& app, const Request& r, std::vector<Video>& videos) {
    std::shared_ptr<ObjectStore> store = objects(app);
    if (!store) {
        return;
    }
    for (Video& v : videos) {
        resolveInto(*store, r, v.Thumb);
    }
}

WatchSource watchSourceOf(const std::string& src) {
    auto [kind, value] = classifyLiveURL(src);
    if (kind == "youtube" || kind == "twitch") {
        return {kind, value};
    }
    return {containsFold(src, ".m3u8") ? "hls" : "file", ""};
}

std::string watchQueue(App&, const Request&, const Video& video) {
    WatchSource s = watchSourceOf(video.Src);
    nlohmann::ordered_json item = {{"id", video.ID},   {"title", video.Title}, {"kind", s.kind},
                                   {"src", video.Src}, {"embed", s.embed},     {"role", "feature"}};
    return scriptSafeJSON(nlohmann::ordered_json::array({item}).dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace));
}
