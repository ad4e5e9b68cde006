/*
 * Holds the process-wide settings store in a function-local static, which starts null, and derives
 * document names from paths.
 */
#include "common/settings_documents.h"

namespace {
std::shared_ptr<SettingsDocuments>& chosen() {
    static std::shared_ptr<SettingsDocuments> store;
    return store;
}
}  // namespace

std::shared_ptr<SettingsDocuments> sharedSettings() { return chosen(); }

void useSharedSettings(std::shared_ptr<SettingsDocuments> store) { chosen() = std::move(store); }

std::string settingsDocumentName(std::string_view path) {
    // Files in different folders with the same last component share one name. A path ending in a
    // slash gives an empty name.
    auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}
