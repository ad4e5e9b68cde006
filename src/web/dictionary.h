// The values a template is expanded with. The engine's own dictionary class
// registers every name in a process-wide table under a lock, which made it
// the main cost of rendering a page; this one keeps plain hash maps per
// dictionary and is written once, then only read by the engine.
//
// Lookup follows the engine's rules: a name not found in a section's
// dictionary is looked up in the dictionaries around it. Unlike the engine's
// own class, an included template's dictionary also sees the values of the
// dictionary that includes it, so shared fields are bound once per page.
//
// A page's dictionaries, names and values are carved from one arena that the
// root owns (on a buffer each thread reuses from page to page), so building a
// page costs pointer bumps rather than a heap allocation per name.
#pragma once

// clang-format off
#include <cstring>  // ctemplate/str_ref.h uses strlen without including it
#include <ctemplate/template_dictionary_interface.h>
// clang-format on
#include <deque>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The names a template, and the templates it includes, mention (sections, values, includes; a
// name mentioned only as NAME_empty or NAME_false counts as NAME too).
struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using MentionedNames = std::unordered_set<std::string, NameHash, std::equal_to<>>;

class PageDictionary : public ctemplate::TemplateDictionaryInterface {
public:
    // A root dictionary, with an arena of its own.
    PageDictionary();
    ~PageDictionary() override;
    PageDictionary(const PageDictionary&) = delete;
    PageDictionary& operator=(const PageDictionary&) = delete;
    // A child: carved from its parent's arena (made by the Add*/Show* calls).
    explicit PageDictionary(const PageDictionary* parent);

    void SetValue(std::string_view name, std::string_view value);
    // Shows the section once with this dictionary's values (no-op when it already shows).
    void ShowSection(std::string_view name);
    // Adds one more repetition of the section, with a dictionary of its own.
    PageDictionary* AddSectionDictionary(std::string_view name);
    // Adds an included template ({{>NAME}}); SetFilename names the file to expand.
    PageDictionary* AddIncludeDictionary(std::string_view name);
    void SetFilename(std::string_view filename) { filename_ = filename; }
    // Fields the template never names are then not bound (see mentions); for a root, before
    // anything is added. Its children follow it.
    void SetMentioned(const MentionedNames* names) { mentioned_ = names; }
    // Whether the template this dictionary is for may read the name; true when unknown.
    bool mentions(std::string_view name) const {
        return mentioned_ == nullptr || mentioned_->contains(name);
    }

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
    // Children live in the arena; a deque keeps their addresses as it grows.
    using Children = std::pmr::deque<PageDictionary>;
    template <class V>
    using Map = std::pmr::unordered_map<std::pmr::string, V, NameHash, std::equal_to<>>;
    class Arena;

    class ChildIterator;
    const Children* findSection(std::string_view name) const;
    const Children* findInclude(std::string_view name) const;

    Children& children(Map<Children>*& map, std::string_view name);

    // Most dictionaries are shown sections with nothing of their own: the
    // maps are made (in the arena) only when something goes in.
    template <class V>
    static const V* find(const Map<V>* map, std::string_view name) {
        if (map == nullptr) {
            return nullptr;
        }
        auto it = map->find(name);
        return it == map->end() ? nullptr : &it->second;
    }
    template <class V>
    Map<V>& mapOf(Map<V>*& map) {
        if (map == nullptr) {
            std::pmr::polymorphic_allocator<Map<V>> alloc(memory_);
            map = alloc.template new_object<Map<V>>();
        }
        return *map;
    }
    template <class V>
    void destroy(Map<V>* map) {
        if (map != nullptr) {
            std::pmr::polymorphic_allocator<Map<V>>(memory_).delete_object(map);
        }
    }

    std::unique_ptr<Arena> arena_;  // the root's only
    std::pmr::memory_resource* memory_;
    const PageDictionary* parent_;
    const MentionedNames* mentioned_ = nullptr;
    std::pmr::string filename_;
    Map<std::pmr::string>* values_ = nullptr;
    Map<Children>* sections_ = nullptr;
    Map<Children>* includes_ = nullptr;
};
