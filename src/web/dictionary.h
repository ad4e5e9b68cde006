// The values a template is expanded with. The engine's own dictionary class
// registers every name in a process-wide table under a lock, which made it
// the main cost of rendering a page; this one keeps plain hash maps per
// dictionary and is written once, then only read by the engine.
//
// Lookup follows the engine's rules: a name not found in a section's
// dictionary is looked up in the dictionaries around it. Unlike the engine's
// own class, an included template's dictionary also sees the values of the
// dictionary that includes it, so shared fields are bound once per page.
#pragma once

// clang-format off
#include <cstring>  // ctemplate/str_ref.h uses strlen without including it
#include <ctemplate/template_dictionary_interface.h>
// clang-format on
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class PageDictionary : public ctemplate::TemplateDictionaryInterface {
public:
    explicit PageDictionary(const PageDictionary* parent = nullptr) : parent_(parent) {}

    void SetValue(std::string_view name, std::string_view value);
    // Shows the section once with this dictionary's values (no-op when it already shows).
    void ShowSection(std::string_view name);
    // Adds one more repetition of the section, with a dictionary of its own.
    PageDictionary* AddSectionDictionary(std::string_view name);
    // Adds an included template ({{>NAME}}); SetFilename names the file to expand.
    PageDictionary* AddIncludeDictionary(std::string_view name);
    void SetFilename(std::string_view filename) { filename_ = filename; }

protected:
    ctemplate::TemplateString GetValue(const ctemplate::TemplateString& variable) const override;
    bool IsHiddenSection(const ctemplate::TemplateString& name) const override;
    bool IsUnhiddenSection(const ctemplate::TemplateString& name) const override;
    bool IsHiddenTemplate(const ctemplate::TemplateString& name) const override;
    const char* GetIncludeTemplateName(const ctemplate::TemplateString& variable,
                                       int dictnum) const override;
    Iterator* CreateTemplateIterator(const ctemplate::TemplateString& section) const override;
    Iterator* CreateSectionIterator(const ctemplate::TemplateString& section) const override;
    void DumpToString(std::string* out, int level) const override;

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using Children = std::vector<std::unique_ptr<PageDictionary>>;
    template <class V>
    using Map = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

    class ChildIterator;
    const Children* findSection(std::string_view name) const;
    const Children* findInclude(std::string_view name) const;

    // Most dictionaries are shown sections with nothing of their own: the
    // maps are made only when something goes in.
    template <class V>
    static V* find(const std::unique_ptr<Map<V>>& map, std::string_view name) {
        if (!map) {
            return nullptr;
        }
        auto it = map->find(name);
        return it == map->end() ? nullptr : &it->second;
    }
    template <class V>
    static V& entry(std::unique_ptr<Map<V>>& map, std::string_view name) {
        if (!map) {
            map = std::make_unique<Map<V>>();
        }
        auto it = map->find(name);
        if (it == map->end()) {
            it = map->emplace(std::string(name), V()).first;
        }
        return it->second;
    }

    const PageDictionary* parent_;
    std::string filename_;
    std::unique_ptr<Map<std::string>> values_;
    std::unique_ptr<Map<Children>> sections_;
    std::unique_ptr<Map<Children>> includes_;
};
