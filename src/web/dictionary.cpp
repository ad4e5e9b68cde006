/*
 * Holds the values, shown sections and includes a page is expanded with, and answers the engine's
 * lookups from them. A root makes an Arena, and the maps, strings and children below it all draw
 * from that one resource. Handlers fill the tree first; the engine then reads it through the const
 * overrides, which search from the current dictionary outward along parent_. Roots on one thread
 * share its scratch buffer: the first to be built claims it, one built meanwhile works from the
 * heap, and the claimant's destruction releases the buffer, enlarged if the page spilled.
 */
#include "web/dictionary.h"

#include <algorithm>
#include <optional>

namespace {

std::string_view view(const ctemplate::TemplateString& s) {
    return std::string_view(s.data(), s.size());
}

// The buffer a thread's pages are built in, grown to what its largest page needed (within
// kMaxScratch), so that a page built again takes no memory from the heap at all.
constexpr size_t kFirstScratch = 64 * 1024;
constexpr size_t kMaxScratch = 8 * 1024 * 1024;
struct Scratch {
    std::unique_ptr<std::byte[]> bytes;
    size_t size = 0;
    bool inUse = false;  // a page rendered while another is being built gets a buffer of its own
};
// One buffer per thread needs no lock, but a root that claimed it must be destroyed on the thread
// that built it, since ~Arena releases the scratch of whichever thread runs it.
thread_local Scratch scratch;

// The heap behind an arena, counting what the scratch buffer did not hold.
class CountingHeap : public std::pmr::memory_resource {
public:
    size_t taken = 0;

private:
    void* do_allocate(size_t bytes, size_t align) override {
        taken += bytes;
        return std::pmr::new_delete_resource()->allocate(bytes, align);
    }
    // Leaves taken as it is: ~Arena reads the total after the pool has given its blocks back.
    void do_deallocate(void* p, size_t bytes, size_t align) override {
        std::pmr::new_delete_resource()->deallocate(p, bytes, align);
    }
    bool do_is_equal(const memory_resource& other) const noexcept override {
        return this == &other;
    }
};

}  // namespace

class PageDictionary::Arena {
public:
    Arena() {
        if (scratch.inUse) {
            pool_.emplace(&heap_);
            return;
        }
        usesScratch_ = true;
        scratch.inUse = true;
        if (!scratch.bytes) {
            scratch.size = kFirstScratch;
            scratch.bytes = std::make_unique<std::byte[]>(scratch.size);
        }
        pool_.emplace(scratch.bytes.get(), scratch.size, &heap_);
    }
    ~Arena() {
        // The pool goes first, so nothing refers to the scratch bytes when they are released or
        // replaced below.
        pool_.reset();
        if (!usesScratch_) {
            return;
        }
        scratch.inUse = false;
        // taken counts the blocks the pool asked for, not the bytes used. A 64 KiB buffer with 100
        // KiB taken becomes 164 KiB; once at 8 MiB it stays, and larger pages keep spilling to the
        // heap.
        if (heap_.taken > 0 && scratch.size < kMaxScratch) {
            // Next time the whole page fits.
            scratch.size = std::min(kMaxScratch, scratch.size + heap_.taken);
            scratch.bytes = std::make_unique<std::byte[]>(scratch.size);
        }
    }
    std::pmr::memory_resource* resource() { return &*pool_; }

private:
    bool usesScratch_ = false;
    CountingHeap heap_;
    // Declared after heap_, which it returns its blocks to and which must therefore outlive it.
    std::optional<std::pmr::monotonic_buffer_resource> pool_;
};

PageDictionary::PageDictionary()
    : arena_(std::make_unique<Arena>()),
      memory_(arena_->resource()),
      parent_(nullptr),
      filename_(memory_) {}

// mentioned_ is copied here, so a later SetMentioned on the parent does not reach this child.
// arena_ stays null: the root alone frees the memory.
PageDictionary::PageDictionary(const PageDictionary* parent)
    : memory_(parent->memory_),
      parent_(parent),
      mentioned_(parent->mentioned_),
      filename_(memory_) {}

// The maps are raw pointers into the arena, so they need destroying by hand; doing so runs the
// children's destructors recursively.
PageDictionary::~PageDictionary() {
    // The maps go before the arena that holds them.
    destroy(values_);
    destroy(sections_);
    destroy(includes_);
}

PageDictionary::Children& PageDictionary::children(Map<Children>*& map, std::string_view name) {
    auto& m = mapOf(map);
    auto it = m.find(name);
    if (it == m.end()) {
        // The map hands its own resource to the new deque, so the children land in the arena too.
        it = m.try_emplace(std::pmr::string(name, memory_)).first;
    }
    return it->second;
}

class PageDictionary::ChildIterator : public Iterator {
public:
    explicit ChildIterator(const Children* children) : children_(children) {}
    bool HasNext() const override { return children_ && next_ < children_->size(); }
    const ctemplate::TemplateDictionaryInterface& Next() override { return (*children_)[next_++]; }

private:
    const Children* children_;
    size_t next_ = 0;
};

void PageDictionary::SetValue(std::string_view name, std::string_view value) {
    auto& m = mapOf(values_);
    auto it = m.find(name);
    if (it == m.end()) {
        m.try_emplace(std::pmr::string(name, memory_), value);
    } else {
        // Setting a name again replaces its text; if the new text needs more room, the old storage
        // stays in the arena until the root goes.
        it->second.assign(value);
    }
}

void PageDictionary::ShowSection(std::string_view name) {
    Children& shown = children(sections_, name);
    if (shown.empty()) {
        // An empty child is enough: its lookups fall through to this dictionary.
        shown.emplace_back(this);
    }
}

PageDictionary* PageDictionary::AddSectionDictionary(std::string_view name) {
    return &children(sections_, name).emplace_back(this);
}

PageDictionary* PageDictionary::AddIncludeDictionary(std::string_view name) {
    return &children(includes_, name).emplace_back(this);
}

// The nearest dictionary with entries wins and lists are not merged. If the root shows Row three
// times and one Row child adds a Row of its own, a lookup inside that child yields one; inside its
// siblings it yields the root's three.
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

// A value set to empty text still counts as found and hides an outer one. The result points into
// the stored string, so that must not be reassigned while the engine uses it.
ctemplate::TemplateString PageDictionary::GetValue(
    const ctemplate::TemplateString& variable) const {
    std::string_view name = view(variable);
    for (const PageDictionary* d = this; d; d = d->parent_) {
        if (const std::pmr::string* v = find(d->values_, name)) {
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
    // dictnum indexes the same list CreateTemplateIterator walks: with two includes, 0 and 1 are
    // valid and 2 gives null. The sign is tested before the cast, which would turn -1 into a huge
    // index.
    if (!children || dictnum < 0 || static_cast<size_t>(dictnum) >= children->size()) {
        return nullptr;
    }
    const std::pmr::string& file = (*children)[static_cast<size_t>(dictnum)].filename_;
    return file.empty() ? nullptr : file.c_str();
}

ctemplate::TemplateDictionaryInterface::Iterator* PageDictionary::CreateTemplateIterator(
    const ctemplate::TemplateString& section) const {
    // The engine owns the iterator and deletes it. A name not found passes null, which simply
    // yields no children.
    return new ChildIterator(findInclude(view(section)));
}

ctemplate::TemplateDictionaryInterface::Iterator* PageDictionary::CreateSectionIterator(
    const ctemplate::TemplateString& section) const {
    return new ChildIterator(findSection(view(section)));
}

// Prints this dictionary's own entries, not inherited ones, in hash order. At level 1, Name set to
// TV gives two spaces, then "Name: >TV<". level must not be negative, as it becomes an unsigned
// length.
void PageDictionary::DumpToString(std::string* out, int level) const {
    std::string indent(static_cast<size_t>(level) * 2, ' ');
    auto line = [&](std::initializer_list<std::string_view> parts) {
        out->append(indent);
        for (std::string_view part : parts) {
            out->append(part);
        }
        out->push_back('\n');
    };
    if (values_) {
        for (const auto& [k, v] : *values_) {
            line({k, ": >", v, "<"});
        }
    }
    auto dumpChildren = [&](const Map<Children>* map, std::string_view kind) {
        if (!map) {
            return;
        }
        for (const auto& [k, shown] : *map) {
            for (const auto& child : shown) {
                line({kind, " ", k, " ", child.filename_, "{"});
                child.DumpToString(out, level + 1);
                line({"}"});
            }
        }
    };
    dumpChildren(sections_, "section");
    dumpChildren(includes_, "include");
}
