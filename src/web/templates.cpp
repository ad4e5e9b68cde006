/*
 * Loads a directory of HTML templates once, then renders them by file name from a frozen cache.
 * The sorted name list filled by load answers lookups, and render checks it before it expands
 * anything.
 */
#include "web/templates.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include <algorithm>
#include <filesystem>

#include "common/strings.h"

// Constructor and destructor are defined here because the header only forward-declares
// TemplateCache, which unique_ptr must see complete to delete.
TemplateSet::TemplateSet() : cache_(std::make_unique<ctemplate::TemplateCache>()) {}
TemplateSet::~TemplateSet() = default;

Result<std::shared_ptr<TemplateSet>> TemplateSet::load(const std::string& dir) {
    std::string pattern = dir + "/*.html";
    std::shared_ptr<TemplateSet> set(new TemplateSet());
    std::error_code ec;
    // With ec, an unreadable directory gives an empty loop instead of an exception and ends in the
    // NotFound below.
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (endsWith(name, ".html") && entry.is_regular_file(ec)) {
            set->names_.push_back(name);
        }
    }
    if (set->names_.empty()) {
        return fail(ErrorCode::NotFound,
                    "html/template: pattern matches no files: `" + pattern + "`");
    }
    // has() uses binary search, which needs this order.
    std::sort(set->names_.begin(), set->names_.end());
    set->cache_->SetTemplateRootDirectory(dir);
    for (const auto& name : set->names_) {
        if (!set->cache_->LoadTemplate(name, ctemplate::DO_NOT_STRIP)) {
            return fail(ErrorCode::Invalid, "template: " + name + ": does not parse");
        }
    }
    // ExpandNoLoad works only on a frozen cache, so this must follow the last load.
    set->cache_->Freeze();
    return set;
}

bool TemplateSet::has(const std::string& name) const {
    return std::binary_search(names_.begin(), names_.end(), name);
}

Result<std::string> TemplateSet::render(const std::string& name,
                                        const ctemplate::TemplateDictionaryInterface& dict) const {
    if (!has(name)) {
        return fail(ErrorCode::NotFound, "html/template: \"" + name + "\" is undefined");
    }
    std::string out;
    // The strip mode is part of the cache key and must match the one used in load.
    if (!cache_->ExpandNoLoad(name, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
        return fail(ErrorCode::Internal, "template: " + name + ": expansion failed");
    }
    return out;
}
