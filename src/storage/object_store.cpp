#include "storage/object_store.h"

#include "app/settings.h"
#include "common/log.h"
#include "storage/disk_objects.h"
#include "storage/s3_objects.h"

Result<StoreChoice> NewObjectStore(const Context& ctx, const S3Settings& configured) {
    // A bucket that is down at start must not keep the site from serving: each failure only
    // moves on to the next choice.
    if (auto saved = loadSavedS3()) {
        if (auto connected = connectS3(ctx, *saved)) {
            return *connected;
        }
    }
    if (auto env = S3ConfigFrom(configured)) {
        if (auto connected = connectS3(ctx, *env)) {
            return *connected;
        }
    }
    auto disk = NewDiskObjects();
    if (!disk) {
        return fail(disk.error());
    }
    return StoreChoice{*disk, kDiskLabelAtStart};
}

void discardStored(const ObjectStore& store, const std::string& ref, std::string_view who) {
    if (auto removed = store.Remove(Context::background(), ref); !removed) {
        logf("{}: {} left behind: {}", who, ref, removed.error().message);
    }
}
