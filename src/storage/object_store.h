// Where uploaded files (videos, posters, slideshow pictures and music) are kept: the local disk or
// a bucket of an S3-compatible service, behind one small interface. Titles keep a reference handed
// out by Put ("/media/" + key on disk, "s3:" + key in a bucket, or an absolute URL) and turn it
// into a playable URL with Resolve each time a page is built.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "http/context.h"
#include "http/request.h"

struct App;

class ObjectStore {
public:
    virtual ~ObjectStore() = default;
    // Stores everything `body` yields under `key` and returns the reference to keep. Fails on an
    // unsafe key, a read error of `body` or a failure of the store itself.
    [[nodiscard]] virtual Result<std::string> Put(const Context& ctx, const std::string& key,
                                                  BodyReader& body) const = 0;
    // A URL a browser can fetch for a stored reference; references of the other kinds (absolute
    // URLs, disk references after a switch to a bucket) come back as they are.
    [[nodiscard]] virtual Result<std::string> Resolve(const Context& ctx,
                                                      const std::string& ref) const = 0;
};

// A store together with the label that pages show for it.
struct StoreChoice {
    std::shared_ptr<ObjectStore> store;
    std::string label;
};

// Label of the disk store when it is the start-up choice.
inline constexpr const char* kDiskLabelAtStart = "this server (local disk)";
// Label of the disk store chosen on the storage page, and of a store that has no label.
inline constexpr const char* kDiskLabel = "local · this server";

// The start-up choice: the bucket saved in data/storage.json, else the bucket of the S3_*
// settings, else the disk. A bucket that cannot be reached is passed over without a word (the
// label on every page tells which store is active); fails only when even the disk store cannot
// be made.
[[nodiscard]] Result<StoreChoice> NewObjectStore(const Context& ctx);

// The App's current store, read under its lock. A handler takes it once and keeps using it for
// the rest of the request even if the store is switched meanwhile.
std::shared_ptr<ObjectStore> objects(App& app);
// Replaces the store and its label together, so that pages never show a label of another store.
void applyStore(App& app, std::shared_ptr<ObjectStore> store, std::string label);
// The current label; kDiskLabel when none has been set.
std::string storeLabel(App& app);
