// Where uploaded files (videos, posters, slideshow pictures and music) are kept: the local disk or
// a bucket of an S3-compatible service, behind one small interface. Titles keep a reference handed
// out by Put ("/media/" + key on disk, "s3:" + key in a bucket, or an absolute URL) and turn it
// into a playable URL with Resolve each time a page is built.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/store_access.h"  // objects(), applyStore(), storeLabel() and the disk labels
#include "common/result.h"
#include "http/context.h"
#include "http/request.h"

struct S3Settings;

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
    // Removes what Put stored under the reference it returned, so that a record that could not
    // be saved leaves no file behind. A missing object is fine; a reference of another store
    // (an absolute URL, a disk file after a switch to a bucket) fails (Invalid).
    [[nodiscard]] virtual Status Remove(const Context& ctx, const std::string& ref) const = 0;
};

// Removes a stored file whose record could not be saved, whoever is still waiting; one the store
// cannot remove is left behind and logged under `who`.
void discardStored(const ObjectStore& store, const std::string& ref, std::string_view who);

// A store together with the label that pages show for it.
struct StoreChoice {
    std::shared_ptr<ObjectStore> store;
    std::string label;
};

// The start-up choice: the bucket saved in data/storage.json, else the bucket of the S3_*
// settings, else the disk. A bucket that cannot be reached is passed over without a word (the
// label on every page tells which store is active); fails only when even the disk store cannot
// be made.
[[nodiscard]] Result<StoreChoice> NewObjectStore(const Context& ctx, const S3Settings& configured);
