// The small settings files of a copy (the saved bucket, the members' buckets, the site look)
// behind one interface. By default they are files under data/; a host of several processes
// keeps them in its database instead, so that a change saved through one process is what every
// other process reads next.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

class SettingsDocuments {
public:
    virtual ~SettingsDocuments() = default;
    // The document's text; NotFound when none is stored.
    [[nodiscard]] virtual Result<std::string> read(const std::string& name) const = 0;
    // Stores text as the document, replacing any earlier one in one step.
    [[nodiscard]] virtual Status write(const std::string& name, std::string_view text) = 0;
    // Removes the document when present; succeeds either way.
    [[nodiscard]] virtual Status remove(const std::string& name) = 0;
};

// The shared settings store in use; null keeps the settings in their files.
std::shared_ptr<SettingsDocuments> sharedSettings();
// Called once at start, before any request is served.
void useSharedSettings(std::shared_ptr<SettingsDocuments> store);

// The name a settings file is kept under in the shared store: its last path component
// ("data/storage.json" is "storage.json").
std::string settingsDocumentName(std::string_view path);
