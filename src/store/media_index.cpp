/*
 * Keeps the titles of a map sorted, grouped, summed and searchable, so that lists, counts and
 * neighbours come without reading all of them. A title gets a slot number, under which the
 * trigrams of its text are filed, and an entry in the orders of each group it belongs to. The
 * orders and slots point at the map's own nodes, so these must stay in place while indexed. An
 * entry is found again by the values it was filed under: take a title out before its record
 * changes and put it back afterwards. A query picks one group, narrows it by trigrams when the
 * search is long enough, and tests what is left against the record itself.
 */
#include "store/media_index.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <limits>

#include "common/strings.h"
#include "store/unicode_text.h"

namespace {

// Packs three bytes into one number, first byte highest: "abc" gives 0x616263. The casts to
// unsigned char keep bytes of 0x80 and above from spreading their sign over the others. The caller
// ensures that i + 2 lies within the text.
std::uint32_t gramAt(std::string_view text, std::size_t i) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + 1])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(text[i + 2]));
}

// Every distinct trigram of the text's bytes, ascending.
std::vector<std::uint32_t> gramsOf(std::string_view text) {
    std::vector<std::uint32_t> grams;
    // Must come before the reserve below: for a text of one byte, size() - 2 would wrap round to a
    // huge number.
    if (text.size() < TitleIndex::kGram) {
        return grams;
    }
    grams.reserve(text.size() - 2);
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        grams.push_back(gramAt(text, i));
    }
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    return grams;
}

using SlotIt = std::vector<std::uint32_t>::const_iterator;

// The first position in [from, end) not below slot, found in steps that double from `from`: as
// cheap as a scan when the answer is near, as a binary search when it is far.
SlotIt gallopTo(SlotIt from, SlotIt end, std::uint32_t slot) {
    // Looking for 20 in 2 5 9 14 20 30: 5 is below, so move on by 1; 14 is below, so move on by 2;
    // a step of 4 would pass the end, so the search covers 14 20 30 and finds 20.
    std::ptrdiff_t step = 1;
    while (end - from > step && *(from + step) < slot) {
        from += step;
        step *= 2;
    }
    // Here *from < slot or from is where the search began, and the answer is at most from + step.
    return std::lower_bound(from, end - from > step ? from + step + 1 : end, slot);
}

bool isPending(const Video& v) { return lowerText(v.Status) == "pending"; }

// Stops at the largest value instead of wrapping, since a wrapped sum of offset and limit would
// end a listing far too early.
std::size_t saturatingAdd(std::size_t a, std::size_t b) {
    return b > std::numeric_limits<std::size_t>::max() - a ? std::numeric_limits<std::size_t>::max()
                                                           : a + b;
}

}  // namespace

// Each slot must be added once, as the count goes up regardless, and in ascending order, as a list
// is only appended to. Both hold because a title's trigrams are distinct and its slot is newer
// than all before it.
void SlotSet::add(std::uint32_t slot) {
    ++count_;
    if (!isBitmap()) {
        list_.push_back(slot);
        return;
    }
    if (slot / 64 >= bits_.size()) {
        bits_.resize(slot / 64 + 1);
    }
    bits_[slot / 64] |= std::uint64_t(1) << (slot % 64);
}

// Turns a list into a bitmap once that is the smaller form: a listed slot takes 32 bits, a bitmap
// one bit per slot in use. With 3200 slots, 100 entries stay a list and 101 become a bitmap. There
// is no way back to a list. The slots held must lie below slotCount.
void SlotSet::compact(std::size_t slotCount, bool trim) {
    if (isBitmap()) {
        return;
    }
    if (list_.size() > 64 && list_.size() * 32 > slotCount) {
        bits_.assign(slotCount / 64 + 1, 0);
        for (std::uint32_t s : list_) {
            bits_[s / 64] |= std::uint64_t(1) << (s % 64);
        }
        list_.clear();
        list_.shrink_to_fit();
    } else if (trim) {
        list_.shrink_to_fit();
    }
}

std::vector<std::uint32_t> SlotSet::slots() const {
    if (!isBitmap()) {
        return list_;
    }
    std::vector<std::uint32_t> out;
    out.reserve(count_);
    for (std::size_t word = 0; word < bits_.size(); ++word) {
        // w & (w - 1) clears the lowest set bit, so the slots come out ascending: a word with bits
        // 2 and 4 set yields 2, then 4.
        for (std::uint64_t w = bits_[word]; w != 0; w &= w - 1) {
            out.push_back(static_cast<std::uint32_t>(word * 64 + std::countr_zero(w)));
        }
    }
    return out;
}

bool listedPublicly(const Video& v) {
    std::string status = lowerText(trimSpace(v.Status));
    return status != "pending" && status != "private";
}

// Both the trigrams and matches() use this text, so the two agree on what a search can find. A
// search may also run across a joint: title "Sea" and channel "News" match "sea news".
std::string searchText(const Video& v) {
    std::string text = v.Title;
    text.push_back(' ');
    text.append(v.Channel);
    text.push_back(' ');
    text.append(v.Description);
    return lowerText(text);
}

TitleQuery::TitleQuery(std::string_view searchFor, std::string_view categoryOf, std::string ownedBy,
                       bool pendingToo, bool byViews)
    : search(lowerText(searchFor)),
      category(lowerText(categoryOf)),
      owner(std::move(ownedBy)),
      includePending(pendingToo),
      trending(byViews) {}

bool TitleQuery::matches(const Video& v) const {
    if (!search.empty() && searchText(v).find(search) == std::string::npos) {
        return false;
    }
    if (!category.empty() && lowerText(v.Category) != category) {
        return false;
    }
    // An owner's own list includes pending and private titles, so this returns before the
    // visibility test.
    if (!owner.empty()) {
        return equalFoldText(v.Owner, owner);
    }
    return includePending || listedPublicly(v);
}

// ---- upkeep ----------------------------------------------------------------------------------

// Calls fn with every group of orders the title belongs in. Groups a title leaves empty stay in
// their maps: there are few categories and owners, and an empty group lists nothing.
template <class Fn>
void TitleIndex::forEachGroup(const Video& v, Fn&& fn) {
    const bool listed = listedPublicly(v);
    fn(all_);
    if (listed) {
        fn(listed_);
    }
    if (std::string category = lowerText(v.Category); !category.empty()) {
        fn(categoryAll_[category]);
        if (listed) {
            fn(categoryListed_[category]);
        }
    }
    if (std::string owner = foldText(v.Owner); !owner.empty()) {
        fn(owners_[owner]);
    }
}

// Starts afresh, which gives out new slots from 0 and leaves behind those of dropped titles.
void TitleIndex::rebuild(const TitleMap& titles) {
    *this = TitleIndex();
    slots_.reserve(titles.size());
    // Each order is filled from its entries sorted first, each placed at the end: a few times
    // faster than inserting them one by one in id order.
    struct Run {
        std::vector<TitleEntry> newest;
        std::vector<TitleEntry> trending;
    };
    // Keyed by the address of each group, which holds because an unordered_map does not move its
    // elements when it grows.
    std::unordered_map<TitleOrders*, Run> runs;
    for (const auto& node : titles) {
        const std::uint32_t slot = addText(node, true);
        const Video& v = node.second;
        pending_ += isPending(v);
        countGaps(v, 1);
        countTotals(v, 1);
        forEachGroup(v, [&](TitleOrders& g) {
            Run& run = runs[&g];
            run.newest.push_back(TitleEntry{v.Created, &node, slot});
            run.trending.push_back(TitleEntry{v.Views, &node, slot});
        });
    }
    auto fill = [](TitleOrder& order, std::vector<TitleEntry>& entries) {
        std::sort(entries.begin(), entries.end(), TitleEntryOrder());
        for (const TitleEntry& e : entries) {
            // The end is the right place for each sorted entry, so the hint spares a search from
            // the top.
            order.insert(order.end(), e);
        }
    };
    for (auto& [group, run] : runs) {
        fill(group->newest, run.newest);
        fill(group->trending, run.trending);
    }
    // Decided once every title is in: a trigram common among the first titles may be rare in all.
    for (auto& [gram, slots] : postings_) {
        slots.compact(slots_.size(), true);
    }
}

std::uint32_t TitleIndex::addText(const TitleNode& node, bool building) {
    // Slots only grow, so every posting list stays in ascending order by appending.
    const auto slot = static_cast<std::uint32_t>(slots_.size());
    slots_.push_back(&node);
    for (std::uint32_t gram : gramsOf(searchText(node.second))) {
        SlotSet& set = postings_[gram];
        set.add(slot);
        if (!building) {
            set.compact(slots_.size(), false);
        }
    }
    return slot;
}

// For a title already in the map but not yet indexed; a second call would count it twice.
void TitleIndex::add(const TitleNode& node) {
    const std::uint32_t slot = addText(node, false);
    const Video& v = node.second;
    pending_ += isPending(v);
    countGaps(v, 1);
    countTotals(v, 1);
    forEachGroup(v, [&](TitleOrders& g) {
        g.newest.insert(TitleEntry{v.Created, &node, slot});
        g.trending.insert(TitleEntry{v.Views, &node, slot});
    });
}

// The record must still read as it did when it was added, because the orders, groups and counts
// are all worked out from it again.
void TitleIndex::drop(const TitleNode& node) {
    const Video& v = node.second;
    // The lookup goes by Created and the node; the 0 stands in for the slot, which is what is
    // being looked up.
    auto it = all_.newest.find(TitleEntry{v.Created, &node, 0});
    assert(it != all_.newest.end());
    // The posting sets keep this slot, and candidates() skips it by the null. It has to be read
    // before the erasing below ends the entry that `it` points to.
    slots_[it->slot] = nullptr;
    ++dead_;
    pending_ -= isPending(v);
    countGaps(v, -1);
    countTotals(v, -1);
    forEachGroup(v, [&](TitleOrders& g) {
        g.newest.erase(TitleEntry{v.Created, &node, 0});
        g.trending.erase(TitleEntry{v.Views, &node, 0});
    });
}

// First half of a change of views: call this, change Views, then call addViews. Nothing but the
// trending orders and the view sums depends on Views, so the text and the newest orders stay as
// they are.
void TitleIndex::dropViews(const TitleNode& node) {
    const Video& v = node.second;
    countViews(v, -1);
    forEachGroup(v, [&](TitleOrders& g) { g.trending.erase(TitleEntry{v.Views, &node, 0}); });
}

void TitleIndex::addViews(const TitleNode& node) {
    const Video& v = node.second;
    // The trending entry is gone by now, but the newest order still has the slot, as Created has
    // not changed.
    auto it = all_.newest.find(TitleEntry{v.Created, &node, 0});
    assert(it != all_.newest.end());
    const std::uint32_t slot = it->slot;
    countViews(v, 1);
    forEachGroup(v, [&](TitleOrders& g) { g.trending.insert(TitleEntry{v.Views, &node, slot}); });
}

void TitleIndex::countGaps(const Video& v, int by) {
    if (!listedPublicly(v)) {
        return;
    }
    noDescription_ += trimSpace(v.Description).empty() ? by : 0;
    noPoster_ += trimSpace(v.Thumb).empty() ? by : 0;
    const std::string_view title = trimSpace(v.Title);
    // Counts bytes, not characters. An empty title counts as short, yet is kept out of the
    // duplicates by the return below.
    shortTitle_ += title.size() < 8 ? by : 0;
    if (title.empty()) {
        return;
    }
    auto it = titleUses_.try_emplace(toLower(title), 0).first;
    // With three titles of one name, the uses go 0, 1, 2, 3 and only the step from 1 to 2 adds a
    // duplicate; on the way down, only the step from 2 to 1 takes it off.
    const std::int64_t before = it->second;
    it->second += by;
    // A title counts once as a duplicate while two or more bear it.
    duplicateTitle_ += (it->second > 1) - (before > 1);
    if (it->second == 0) {
        titleUses_.erase(it);
    }
}

void TitleIndex::countTotals(const Video& v, int by) {
    private_ += lowerText(v.Status) == "private" ? by : 0;
    CategoryTotals& c = categories_[v.Category];
    c.Titles += by;
    // The last title of a category takes the whole entry with it, its views included. countViews
    // then looks the category up with find, which does not bring it back.
    if (c.Titles == 0) {
        categories_.erase(v.Category);
    }
    countViews(v, by);
}

void TitleIndex::countViews(const Video& v, int by) {
    views_ += by * v.Views;
    if (auto it = categories_.find(v.Category); it != categories_.end()) {
        it->second.Views += by * v.Views;
    }
}

LibraryTotals TitleIndex::totals() const {
    return LibraryTotals{static_cast<std::int64_t>(size()), views_,
                         static_cast<std::int64_t>(pending_), private_, categories_};
}

std::int64_t TitleIndex::countCreated(std::int64_t from, std::int64_t to) const {
    if (from >= to) {
        return 0;
    }
    // The newest-first order runs from the largest Created down: the span lies between the
    // first entry made before `to` and the first made before `from`.
    auto first = all_.newest.lower_bound(TitlePlace{to - 1, ""});
    auto last = all_.newest.lower_bound(TitlePlace{from - 1, ""});
    return static_cast<std::int64_t>(std::distance(first, last));
}

CatalogGaps TitleIndex::gaps() const {
    return CatalogGaps{noDescription_, noPoster_, shortTitle_, duplicateTitle_};
}

// Tells the caller when dropped titles weigh enough to pay for a rebuild: of 3000 slots, 1500 dead
// are not yet enough, 1501 are.
bool TitleIndex::wantsRebuild() const { return dead_ > 1024 && dead_ > slots_.size() / 2; }

// ---- queries ---------------------------------------------------------------------------------

const TitleOrders* TitleIndex::scopeFor(const TitleQuery& query) const {
    auto find = [](const std::unordered_map<std::string, TitleOrders>& groups,
                   const std::string& key) -> const TitleOrders* {
        auto it = groups.find(key);
        return it == groups.end() ? nullptr : &it->second;
    };
    if (!query.owner.empty()) {
        std::string owner = foldText(query.owner);
        // forEachGroup files no group for an owner that folds to nothing, so all titles are walked
        // and matches() decides.
        return owner.empty() ? &all_ : find(owners_, owner);
    }
    if (!query.category.empty()) {
        return find(query.includePending ? categoryAll_ : categoryListed_, query.category);
    }
    return query.includePending ? &all_ : &listed_;
}

// Gives the live slots, ascending, whose text holds every trigram of the needle. That is not yet a
// match: "abcd" also yields a text with "abc" and "bcd" apart, so callers still run matches(). The
// needle must have at least one trigram, or there is no first set to start from.
std::vector<std::uint32_t> TitleIndex::candidates(std::string_view needle) const {
    std::vector<const SlotSet*> sets;
    for (std::uint32_t gram : gramsOf(needle)) {
        auto it = postings_.find(gram);
        if (it == postings_.end()) {
            return {};
        }
        sets.push_back(&it->second);
    }
    // Starting from the rarest trigram keeps the list to be narrowed as short as it can be.
    std::sort(sets.begin(), sets.end(),
              [](const SlotSet* a, const SlotSet* b) { return a->size() < b->size(); });
    std::vector<std::uint32_t> kept = sets.front()->slots();
    std::erase_if(kept, [&](std::uint32_t slot) { return slots_[slot] == nullptr; });
    for (std::size_t i = 1; i < sets.size() && !kept.empty(); ++i) {
        const SlotSet& set = *sets[i];
        if (set.isBitmap()) {
            std::erase_if(kept, [&](std::uint32_t slot) { return !set.containsBit(slot); });
            continue;
        }
        // Both ascending: each lookup starts where the previous one ended.
        auto from = set.list().cbegin();
        const auto end = set.list().cend();
        // `from` is captured by reference, so it keeps moving forward from one slot to the next.
        // Once it reaches the end, the remaining slots are dropped.
        std::erase_if(kept, [&](std::uint32_t slot) {
            from = gallopTo(from, end, slot);
            return from == end || *from != slot;
        });
    }
    return kept;
}

// Gives the newer neighbour first, then the older one, or two nulls for a title that is not
// publicly listed. The pointers lead into the title map.
std::pair<const Video*, const Video*> TitleIndex::around(const TitleNode& node) const {
    const TitleOrder& order = listed_.newest;
    auto it = order.find(TitlePlace{node.second.Created, node.first});
    if (it == order.end()) {
        return {nullptr, nullptr};
    }
    auto next = std::next(it);
    const TitleEntry& after = next == order.end() ? *order.begin() : *next;
    const TitleEntry& before = it == order.begin() ? *std::prev(order.end()) : *std::prev(it);
    return {&before.node->second, &after.node->second};
}

// Returns pointers to the map's own records, to be used or copied before those titles change. A
// search too short for a trigram goes straight to the walk at the end, which tests the text of
// each title it passes.
std::vector<const Video*> TitleIndex::select(const TitleQuery& query, std::size_t offset,
                                             std::size_t limit, const TitlePlace* after) const {
    std::vector<const Video*> out;
    const TitleOrders* scope = scopeFor(query);
    if (scope == nullptr) {
        return out;
    }
    const TitleOrder& order = query.trending ? scope->trending : scope->newest;
    const std::size_t wanted =
        limit == 0 ? std::numeric_limits<std::size_t>::max() : saturatingAdd(offset, limit);

    // Every title the walk below may list; empty when any may.
    std::vector<bool> searchHit;
    if (query.search.size() >= kGram) {
        std::vector<std::uint32_t> slots = candidates(query.search);
        // Few candidates: test and sort them. Many: walk the order and stop once enough passed,
        // which then visits about wanted * order.size() / slots.size() titles.
        if (limit == 0 || slots.size() * slots.size() <= wanted * order.size()) {
            std::vector<TitleEntry> kept;
            for (std::uint32_t slot : slots) {
                const TitleNode* node = slots_[slot];
                const Video& v = node->second;
                if (query.matches(v)) {
                    kept.push_back(TitleEntry{query.trending ? v.Views : v.Created, node, slot});
                }
            }
            std::sort(kept.begin(), kept.end(), TitleEntryOrder());
            auto from = after == nullptr
                            ? kept.begin()
                            : std::upper_bound(kept.begin(), kept.end(), *after, TitleEntryOrder());
            const auto rest = static_cast<std::size_t>(kept.end() - from);
            for (std::size_t i = offset; i < std::min(rest, wanted); ++i) {
                out.push_back(&from[static_cast<std::ptrdiff_t>(i)].node->second);
            }
            return out;
        }
        // No candidates at all takes the branch above, so from here on an empty searchHit means
        // that no trigram filter applies.
        searchHit.assign(slots_.size(), false);
        for (std::uint32_t slot : slots) {
            searchHit[slot] = true;
        }
    }

    std::size_t passed = 0;
    // upper_bound begins strictly after the given place, so the title there is not listed again,
    // and the place works even if that title is gone.
    for (auto it = after == nullptr ? order.begin() : order.upper_bound(*after);
         it != order.end() && passed != wanted; ++it) {
        const TitleEntry& e = *it;
        // The cheap test by slot comes first, as matches() builds the whole search text anew.
        if (!searchHit.empty() && !searchHit[e.slot]) {
            continue;
        }
        if (!query.matches(e.node->second)) {
            continue;
        }
        // Skipped titles count as passed too: with offset 20 and limit 10, the first 20 are passed
        // over, the next 10 listed, and the walk ends at 30.
        if (passed++ >= offset) {
            out.push_back(&e.node->second);
        }
    }
    return out;
}
