// The page template set: every templates/*.html, loaded once at start and
// rendered by name with context-aware escaping.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "web/dictionary.h"

namespace ctemplate {
class TemplateCache;
class TemplateDictionaryInterface;
}  // namespace ctemplate

// The templates a page may include, by their marker: every template starts with {{>HEADER}} and
// ends with {{>FOOTER}}; the administration pages share their counters, reports and accounts, the
// watch pages their "Watch together" panel, the IPTV start pages their playlists.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kIncludedTemplates{{
    {"HEADER", "header.html"},
    {"FOOTER", "footer.html"},
    {"COUNTERS", "admin-counters.html"},
    {"REPORTS", "admin-reports.html"},
    {"ACCOUNTS", "admin-accounts.html"},
    {"PLAYLISTS", "iptv-playlists.html"},
    {"PARTY", "party-panel.html"},
}};

// The names a template's text mentions in its markers, and the markers of what it includes.
struct TemplateMentions {
    MentionedNames names;
    std::vector<std::string> includes;
};
TemplateMentions scanMentions(std::string_view text);

class TemplateSet {
public:
    // Loads every "*.html" file of `dir`. Fails when none matches or one does not parse.
    [[nodiscard]] static Result<std::shared_ptr<TemplateSet>> load(const std::string& dir);
    ~TemplateSet();

    bool has(const std::string& name) const;
    const std::vector<std::string>& names() const { return names_; }
    // The names the template and what it includes mention; null for a name not loaded.
    const MentionedNames* mentioned(const std::string& name) const;
    // Renders a template by file name ("guide.html").
    [[nodiscard]] Result<std::string> render(
        const std::string& name, const ctemplate::TemplateDictionaryInterface& dict) const;

private:
    TemplateSet();
    std::unique_ptr<ctemplate::TemplateCache> cache_;
    std::vector<std::string> names_;
    std::map<std::string, MentionedNames, std::less<>> mentioned_;
};
