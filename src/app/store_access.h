// The App's object store and the label pages show for it, read and replaced together under the
// App's lock. Kept here, beside App, so that the page layer reads the label without depending on
// the storage subsystem that makes the stores.
#pragma once

#include <memory>
#include <string>

struct App;
class ObjectStore;

// Label of the disk store when it is the start-up choice.
inline constexpr const char* kDiskLabelAtStart = "this server (local disk)";
// Label of the disk store chosen on the storage page, and of a store that has no label.
inline constexpr const char* kDiskLabel = "local · this server";

// The App's current store, read under its lock. A handler takes it once and keeps using it for
// the rest of the request even if the store is switched meanwhile.
std::shared_ptr<ObjectStore> objects(App& app);
// Replaces the store and its label together, so that pages never show a label of another store.
void applyStore(App& app, std::shared_ptr<ObjectStore> store, std::string label);
// The current label; kDiskLabel when none has been set.
std::string storeLabel(App& app);
