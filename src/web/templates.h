// The page template set: every templates/*.html, loaded once at start and
// rendered by name with context-aware escaping.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace ctemplate {
class TemplateCache;
class TemplateDictionaryInterface;
}  // namespace ctemplate

class TemplateSet {
public:
    // Loads every "*.html" file of `dir`. Fails when none matches or one does not parse.
    [[nodiscard]] static Result<std::shared_ptr<TemplateSet>> load(const std::string& dir);
    ~TemplateSet();

    bool has(const std::string& name) const;
    const std::vector<std::string>& names() const { return names_; }
    // Renders a template by file name ("guide.html").
    [[nodiscard]] Result<std::string> render(
        const std::string& name, const ctemplate::TemplateDictionaryInterface& dict) const;

private:
    TemplateSet();
    std::unique_ptr<ctemplate::TemplateCache> cache_;
    std::vector<std::string> names_;
};
