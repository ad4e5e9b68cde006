/*
 * Stores the values, sections and includes that a page is expanded with, and answers the template
 * engine's queries about them. Callers fill a tree of dictionaries first; each child points back
 * to the dictionary that made it, so a parent has to stay in place while its children are in use.
 * The engine then reads through the overrides, which search from the current dictionary outwards
 * and hand back pointers into the stored data rather than copies.
 */
#include "web/dictionary.h"

namespace {

std::string_view view(const ctemplate::TemplateString& s) {
    return std::string_view(s.data(), s.size());
}

}  // namespace

// Walks one child list by index. A null list counts as empty, so a failed lookup can be passed in
// directly; Next() does no bounds check and relies on HasNext() having returned true.
class PageDictionary::ChildIterator : public Iterator {
public:
    explicit ChildIterator(const Children* children) : children_(children) {}
    bool HasNext() const override { return children_ && next_ < children_->size(); }
    const ctemplate::TemplateDictionaryInterface& Next() override { return *(*children_)[next_++]; }

private:
    const Children* children_;
    size_t next_ = 0;
};

void PageDictionary::SetValue(std::string_view name, std::string_view value) {
    entry(values_, name).assign(value);
}

void PageDictionary::ShowSection(std::string_view name) {
    // entry() creates an empty list for a new name. Showing twice still leaves one child, but
    // AddSectionDictionary() after this adds a second, so the section then repeats twice.
    Children& children = entry(sections_, name);
    if (children.empty()) {
        children.push_back(std::make_unique<PageDictionary>(this));
    }
}

PageDictionary* PageDictionary::AddSectionDictionary(std::string_view name) {
    Children& children = entry(sections_, name);
    children.push_back(std::make_unique<PageDictionary>(this));
    // The parent keeps ownership. The pointer survives later additions because the vector moves
    // only its unique_ptrs, not the dictionaries they hold.
    return children.back().get();
}

PageDictionary* PageDictionary::AddIncludeDictionary(std::string_view name) {
    Children& children = entry(includes_, name);
    children.push_back(std::make_unique<PageDictionary>(this));
    return children.back().get();
}

// The nearest dictionary with a non-empty list wins outright; lists from different levels are
// never merged.
const PageDictionary::Children* PageDictionary::findSection(std::string_view name) const {
    for (const PageDictionary* d = this; d; d = d->parent_) {
        if (const Children* c = find(d->sections_, name); c && !c->empty()) {
            return c;
        }
    }
    return nullptr;
}

const PageDictionary::Children* PageDictionary::findInclude(std::string_view name) const {
    for (const PageDictionary* d = this; d; d = d->parent_) {
        if (const Children* c = find(d->includes_, name); c && !c->empty()) {
            return c;
        }
    }
    return nullptr;
}

ctemplate::TemplateString PageDictionary::GetValue(
    const ctemplate::TemplateString& variable) const {
    std::string_view name = view(variable);
    for (const PageDictionary* d = this; d; d = d->parent_) {
        // A value set to the empty string is still found, so it hides an outer value of the same
        // name. Stored values also take precedence over the built-in names below.
        if (const std::string* v = find(d->values_, name)) {
            return ctemplate::TemplateString(v->data(), v->size());
        }
    }
    // The engine's built-in names.
    if (name == "BI_SPACE") {
        return ctemplate::TemplateString(" ", 1);
    }
    if (name == "BI_NEWLINE") {
        return ctemplate::TemplateString("\n", 1);
    }
    return ctemplate::TemplateString("", 0);
}

bool PageDictionary::IsHiddenSection(const ctemplate::TemplateString& name) const {
    return findSection(view(name)) == nullptr;
}

bool PageDictionary::IsUnhiddenSection(const ctemplate::TemplateString& name) const {
    return findSection(view(name)) != nullptr;
}

bool PageDictionary::IsHiddenTemplate(const ctemplate::TemplateString& name) const {
    return findInclude(view(name)) == nullptr;
}

const char* PageDictionary::GetIncludeTemplateName(const ctemplate::TemplateString& variable,
                                                   int dictnum) const {
    const Children* children = findInclude(view(variable));
    // The negative check must precede the cast, which would turn -1 into a huge index. With two
    // children, 0 and 1 are accepted and 2 gives null.
    if (!children || dictnum < 0 || static_cast<size_t>(dictnum) >= children->size()) {
        return nullptr;
    }
    const std::string& file = (*children)[static_cast<size_t>(dictnum)]->filename_;
    return file.empty() ? nullptr : file.c_str();
}

ctemplate::TemplateDictionaryInterface::Iterator* PageDictionary::CreateTemplateIterator(
    const ctemplate::TemplateString& section) const {
    // The iterator is heap-allocated and passes to the caller to delete.
    return new ChildIterator(findInclude(view(section)));
}

ctemplate::TemplateDictionaryInterface::Iterator* PageDictionary::CreateSectionIterator(
    const ctemplate::TemplateString& section) const {
    return new ChildIterator(findSection(view(section)));
}

// Prints only what each dictionary holds itself, not inherited values, indenting two spaces per
// level. Entries follow hash map order, so their sequence is not stable enough to compare.
void PageDictionary::DumpToString(std::string* out, int level) const {
    std::string indent(static_cast<size_t>(level) * 2, ' ');
    if (values_) {
        for (const auto& [k, v] : *values_) {
            out->append(indent + k + ": >" + v + "<\n");
        }
    }
    auto dumpChildren = [&](const std::unique_ptr<Map<Children>>& map, const char* kind) {
        if (!map) {
            return;
        }
        for (const auto& [k, children] : *map) {
            for (const auto& child : children) {
                out->append(indent + kind + " " + k + " " + child->filename_ + "{\n");
                child->DumpToString(out, level + 1);
                out->append(indent + "}\n");
            }
        }
    };
    dumpChildren(sections_, "section");
    dumpChildren(includes_, "include");
}
