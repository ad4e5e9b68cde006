#include "storage/object_store.h"

#include <mutex>
#include <utility>

#include "app/app.h"
#include "storage/disk_objects.h"
#include "storage/s3_objects.h"

Result<StoreChoice> NewObjectStore(const Context& ctx) {
    // A bucket that is down at start must not keep the site from serving: each failure only
    // moves on to the next choice.
    if (auto saved = loadSavedS3()) {
        if (auto connected = connectS3(ctx, *saved)) {
            return *connected;
        }
    }
    if (auto env = S3ConfigFromEnv()) {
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

std::shared_ptr<ObjectStore> objects(App& app) {
    std::scoped_lock lock(app.mu);
    return app.objects;
}

void applyStore(App& app, std::shared_ptr<ObjectStore> store, std::string label) {
    std::scoped_lock lock(app.mu);
    app.objects = std::move(store);
    app.storeLabel = std::move(label);
}

std::string storeLabel(App& app) {
    std::scoped_lock lock(app.mu);
    return app.storeLabel.empty() ? std::string(kDiskLabel) : app.storeLabel;
}
