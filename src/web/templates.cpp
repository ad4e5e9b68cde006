/*
 * Reads a directory of page templates once into a frozen cache, expands them by file name, and
 * works out in advance which names each one mentions. load() does all the writing: it lists and
 * sorts the file names, parses each file, freezes the cache, then reads the texts again to scan
 * their markers. The other methods only read what it left, so has() relies on the sorted list and
 * render() on the frozen cache.
 */
#include "web/templates.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "common/strings.h"

// Works on the raw text, apart from the template parser. "{{#ROWS}}", "{{/ROWS}}" and "{{ROWS:h}}"
// all give ROWS; an unclosed "{{" ends the scan and keeps what was found before it.
TemplateMentions scanMentions(std::string_view text) {
    TemplateMentions out;
    for (size_t at = text.find("{{"); at != std::string_view::npos; at = text.find("{{", at)) {
        size_t end = text.find("}}", at + 2);
        if (end == std::string_view::npos) {
            break;
        }
        std::string_view marker = text.substr(at + 2, end - at - 2);
        // Moves on before any continue below, or a skipped marker would be found again without
        // end.
        at = end + 2;
        if (marker.empty() || marker[0] == '!' || marker[0] == '%') {
            continue;  // a comment or a pragma
        }
        const char kind = marker[0];
        if (kind == '#' || kind == '/' || kind == '^' || kind == '>') {
            marker.remove_prefix(1);
        }
        std::string_view name = trimSpace(marker.substr(0, marker.find(':')));
        if (name.empty()) {
            continue;
        }
        if (kind == '>') {
            out.includes.emplace_back(name);
        }
        // An include's marker counts as a name as well, besides its entry in the includes.
        out.names.emplace(name);
        // "ROWS_empty" records both ROWS_empty and ROWS, so the base name is known even where the
        // text holds just the suffixed one.
        for (std::string_view suffix : {"_empty", "_false"}) {
            if (endsWith(name, suffix)) {
                out.names.emplace(name.substr(0, name.size() - suffix.size()));
            }
        }
    }
    return out;
}

namespace {

std::string readTemplate(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each template's own names with those of everything it includes, however deep.
std::map<std::string, MentionedNames, std::less<>> mentionsWithIncludes(
    const std::map<std::string, TemplateMentions>& own) {
    std::map<std::string, MentionedNames, std::less<>> out;
    for (const auto& [name, mentions] : own) {
        MentionedNames all = mentions.names;
        // Starting with the template itself and taking each file once ends the walk even when
        // templates include each other in a circle.
        std::set<std::string> seen{name};
        std::vector<std::string> todo = mentions.includes;
        while (!todo.empty()) {
            std::string marker = std::move(todo.back());
            todo.pop_back();
            for (const auto& [included, file] : kIncludedTemplates) {
                // A marker outside the table, or one whose file was not loaded, adds no names.
                auto it = own.find(std::string(file));
                if (included != marker || it == own.end() || !seen.insert(it->first).second) {
                    continue;
                }
                all.insert(it->second.names.begin(), it->second.names.end());
                todo.insert(todo.end(), it->second.includes.begin(), it->second.includes.end());
            }
        }
        out.emplace(name, std::move(all));
    }
    return out;
}

}  // namespace

TemplateSet::TemplateSet() : cache_(std::make_unique<ctemplate::TemplateCache>()) {}
// Defined here because the header only declares TemplateCache, and unique_ptr needs the complete
// type to delete it.
TemplateSet::~TemplateSet() = default;

Result<std::shared_ptr<TemplateSet>> TemplateSet::load(const std::string& dir) {
    std::string pattern = dir + "/*.html";
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<TemplateSet> set(new TemplateSet());
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = entry.path().filename().string();
        if (endsWith(name, ".html") && entry.is_regular_file(ec)) {
            set->names_.push_back(name);
        }
    }
    // A directory that cannot be opened leaves the list empty too and ends here.
    if (set->names_.empty()) {
        return fail(ErrorCode::NotFound,
                    "html/template: pattern matches no files: `" + pattern + "`");
    }
    // has() searches this list by halves, which needs it sorted.
    std::sort(set->names_.begin(), set->names_.end());
    set->cache_->SetTemplateRootDirectory(dir);
    for (const auto& name : set->names_) {
        // The strip mode is part of the cache's key, so render() must ask with the same one.
        if (!set->cache_->LoadTemplate(name, ctemplate::DO_NOT_STRIP)) {
            return fail(ErrorCode::Invalid, "template: " + name + ": does not parse");
        }
    }
    // ExpandNoLoad() in render() works on a frozen cache only.
    set->cache_->Freeze();
    std::map<std::string, TemplateMentions> own;
    for (const auto& name : set->names_) {
        own.emplace(name, scanMentions(readTemplate(dir + "/" + name)));
    }
    set->mentioned_ = mentionsWithIncludes(own);
    return set;
}

// The pointer leads into this set's own map, so it is good only while the set lives.
const MentionedNames* TemplateSet::mentioned(const std::string& name) const {
    auto it = mentioned_.find(name);
    return it == mentioned_.end() ? nullptr : &it->second;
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
    if (!cache_->ExpandNoLoad(name, ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
        return fail(ErrorCode::Internal, "template: " + name + ": expansion failed");
    }
    return out;
}
