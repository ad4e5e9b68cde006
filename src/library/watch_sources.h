// What the watch pages need of a title's stored references: playable URLs from the current
// object store, the way the player plays a source, and the watch queue.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "store/document_store.h"

struct App;
struct AddressPolicy;
class Context;
class ObjectStore;

// Members' own buckets, connected once a minute at most: a list page asks for every title, and
// connecting checks the bucket. One per App.
class MemberStores {
public:
    std::shared_ptr<ObjectStore> get(const Context& ctx, const std::string& member,
                                     const AddressPolicy& upstreams);

private:
    struct Entry {
        std::shared_ptr<ObjectStore> store;
        std::chrono::steady_clock::time_point until;
    };
    std::mutex mu_;
    std::map<std::string, Entry> stores_;  // guarded by mu_
};

// The public titles of a list, in its order. The store leaves out a status of exactly "pending"
// or "private"; the visibility rule also hides one written with blanks around it ("Pending "),
// and a list must not show a title that its own page refuses.
std::vector<Video> publicOnly(std::vector<Video> videos);

// The store that holds a title's files: its owner's own bucket on a public host (null when it
// cannot be reached), else the site's.
std::shared_ptr<ObjectStore> storeOfTitle(App& app, const Context& ctx, const Video& video);

// Src and Thumb turned into URLs a browser can fetch, the prepared rendition first standing in
// for the file as sent once it is ready; a failed or empty resolution keeps the stored
// reference. The store itself is never changed.
void resolveMedia(App& app, const Request& r, Video& video);
// The master playlist of the title's adaptive ladder, once its encode is ready, as an address the
// player can open with the renditions beside it: a path served here or a bucket's public URL.
// "" otherwise (a presigned link would not sign the renditions' own names).
std::string adaptiveStream(App& app, const Request& r, const std::string& id);
// Thumb alone (the rendition's poster and length where the title has none), for every title of
// a list.
void resolvePosters(App& app, const Request& r, std::vector<Video>& videos);

// How the library watch page plays a source: "youtube" or "twitch" with the video id or channel
// name to embed; otherwise "hls" when the address names an HLS playlist, else "file".
struct WatchSource {
    std::string kind;
    std::string embed;
};
WatchSource watchSourceOf(const std::string& src);

// The first step of both watch pages: the title with this id when the viewer may see it, its
// view counted (Views includes it). Otherwise fails with the answer: 404 for an unknown id, 403
// for a title the viewer may not see, 503 when the store cannot be read.
[[nodiscard]] Result<Video> openForViewing(App& app, const std::string& id,
                                           const std::optional<User>& viewer);

// The watch queue of a title the viewer may see, as script-safe JSON, the title first.
std::string watchQueue(App& app, const Request& r, const Video& video,
                       const std::optional<User>& viewer);
