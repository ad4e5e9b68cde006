/*
 * Reads and swaps the App's object store and its label under app.mu; callers get their own
 * shared_ptr, so a replaced store lives until its last user lets go.
 */
#include "app/store_access.h"

#include <mutex>
#include <utility>

#include "app/app.h"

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
