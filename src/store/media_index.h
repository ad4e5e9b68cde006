// The orders and the search index the embedded store keeps beside its titles, so that a listing
// walks only the titles it shows instead of filtering and sorting the whole library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/catalog_gaps.h"
#include "store/library_totals.h"
#include "store/records.h"

using TitleMap = std::map<std::string, Video>;
using TitleNode = TitleMap::value_type;

// False for a pending or private title (its status trimmed, in any case): those are listed only
// to their owner and to managers.
bool listedPublicly(const Video& v);
// The lower-cased "title channel description" a search looks in.
std::string searchText(const Video& v);

// A listing's filter, its texts lower-cased once rather than once per title.
struct TitleQuery {
    TitleQuery(std::string_view search, std::string_view category, std::string owner,
               bool includePending, bool trending);

    // Whether the title passes: search is one substring of searchText(), category is whole,
    // both in any case; an owner's listing holds pending and private titles too.
    bool matches(const Video& v) const;

    std::string search;
    std::string category;
    std::string owner;
    bool includePending;
    bool trending;  // most viewed first; else newest first
};

// One title in one order: its sort key as it was when indexed, and where it lives.
struct TitleEntry {
    std::int64_t key = 0;
    const TitleNode* node = nullptr;
    std::uint32_t slot = 0;  // the title's number in the search index
};

// A place in an order by key and id alone, to seek to.
struct TitlePlace {
    std::int64_t key = 0;
    std::string_view id;
};

// Larger key first, ties in id order: what a stable sort of the id-ordered map by key gives.
struct TitleEntryOrder {
    using is_transparent = void;

    static TitlePlace placeOf(const TitleEntry& e) { return {e.key, e.node->first}; }
    static TitlePlace placeOf(const TitlePlace& p) { return p; }

    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
        const TitlePlace x = placeOf(a);
        const TitlePlace y = placeOf(b);
        if (x.key != y.key) {
            return x.key > y.key;
        }
        return x.id < y.id;
    }
};
using TitleOrder = std::set<TitleEntry, TitleEntryOrder>;

// One group of titles in both orders.
struct TitleOrders {
    TitleOrder newest;    // by Created
    TitleOrder trending;  // by Views
};

// The search index's titles holding one trigram, by slot: a list while few do, a bitmap once the
// list would be the larger (past one title in 32). Slots are added in ascending order.
class SlotSet {
public:
    // Adds slot, larger than any before.
    void add(std::uint32_t slot);
    // Becomes a bitmap when that is the smaller for slotCount slots; trims a list's spare room
    // when trim is set.
    void compact(std::size_t slotCount, bool trim);
    // How many slots were added.
    std::size_t size() const { return count_; }
    bool isBitmap() const { return !bits_.empty(); }
    bool containsBit(std::uint32_t slot) const {
        return slot / 64 < bits_.size() && (bits_[slot / 64] >> (slot % 64) & 1) != 0;
    }
    // The slots in ascending order, when it is a list.
    const std::vector<std::uint32_t>& list() const { return list_; }
    // Every slot, ascending.
    std::vector<std::uint32_t> slots() const;

private:
    std::vector<std::uint32_t> list_;
    std::vector<std::uint64_t> bits_;
    std::size_t count_ = 0;
};

// The titles of one videos map in every order a listing asks for: all of them, the publicly
// listed ones, per category (lower-cased, all and listed) and per owner (case-folded); and a
// trigram index over searchText() that narrows a search to the titles holding all of the
// query's trigrams.
//
// Entries point into the map's nodes and carry their keys as indexed, so the index must hear of
// every change: drop() a title before it changes or leaves the map, add() it after it changed
// or arrived. A view count moves only the trending orders (dropViews(), addViews()).
class TitleIndex {
public:
    void rebuild(const TitleMap& titles);
    void add(const TitleNode& node);
    void drop(const TitleNode& node);
    void dropViews(const TitleNode& node);
    void addViews(const TitleNode& node);

    // Searches leave dropped titles' trigrams behind; past this many the index is better rebuilt.
    bool wantsRebuild() const;

    // The titles that pass the query, in its order (ties in id order), from just after `after`
    // when given, skipping the first `offset`; at most `limit` of them, or all when limit is 0.
    std::vector<const Video*> select(const TitleQuery& query, std::size_t offset, std::size_t limit,
                                     const TitlePlace* after = nullptr) const;

    // The publicly listed titles before and after this one in the newest-first order, wrapping
    // round at its ends; nulls when it is not publicly listed.
    std::pair<const Video*, const Video*> around(const TitleNode& node) const;

    std::size_t size() const { return all_.newest.size(); }
    // Titles whose status is "pending" in any case.
    std::size_t pending() const { return pending_; }
    CatalogGaps gaps() const;
    LibraryTotals totals() const;
    // Titles created at `from` or later and before `to`: a walk over those titles' entries only.
    std::int64_t countCreated(std::int64_t from, std::int64_t to) const;

    // Searches shorter than this are a scan of the listing's order.
    static constexpr std::size_t kGram = 3;

private:
    // The orders every listing of this query lies in; nullptr when no title can pass.
    const TitleOrders* scopeFor(const TitleQuery& query) const;
    // The slots (ascending) of the live titles whose text holds every trigram of needle.
    std::vector<std::uint32_t> candidates(std::string_view needle) const;
    template <class Fn>
    void forEachGroup(const Video& v, Fn&& fn);
    // Gives the title the next slot and indexes its text; returns the slot. While building, the
    // trigram sets are left to be compacted at the end.
    std::uint32_t addText(const TitleNode& node, bool building);

    TitleOrders all_;
    TitleOrders listed_;
    std::unordered_map<std::string, TitleOrders> categoryAll_;
    std::unordered_map<std::string, TitleOrders> categoryListed_;
    std::unordered_map<std::string, TitleOrders> owners_;

    std::vector<const TitleNode*> slots_;  // slot to title; nullptr once dropped
    std::unordered_map<std::uint32_t, SlotSet> postings_;
    std::size_t dead_ = 0;  // dropped slots still named in postings_
    std::size_t pending_ = 0;
    // Over the publicly listed titles: what gaps() counts, each title counted by its
    // lower-cased trimmed title.
    void countGaps(const Video& v, int by);
    std::int64_t noDescription_ = 0;
    std::int64_t noPoster_ = 0;
    std::int64_t shortTitle_ = 0;
    std::int64_t duplicateTitle_ = 0;
    std::unordered_map<std::string, std::int64_t> titleUses_;
    // Over every title: the sums totals() gives besides the sizes above.
    void countTotals(const Video& v, int by);
    void countViews(const Video& v, int by);
    std::int64_t views_ = 0;
    std::int64_t private_ = 0;
    std::map<std::string, CategoryTotals> categories_;
};
