/*
 * Checks the title index against a plain filter and sort of the whole set, which serves as the
 * reference for every listing. RandomTitles makes libraries full of ties, mixed letter case and
 * invalid bytes, and queryTable makes the queries run over them. The TitleIndex tests call add,
 * drop and the view-count pair by hand around each map change; the IndexedTitles tests make the
 * same kinds of change through the store, which has to keep its index in step by itself. The last
 * test covers the delay of deferred writes.
 */
#include "store/media_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <random>

#include "common/strings.h"
#include "store/document_store.h"
#include "store/repositories.h"
#include "store/store_fixture.h"
#include "store/unicode_text.h"

namespace {

// What a listing was before the titles had an index: filter the id-ordered map, then stable-sort
// it. Every indexed listing must give exactly this.
std::vector<std::string> sortedWhole(const TitleMap& videos, const MediaQuery& query) {
    // The query is folded to lower case once, while the title texts are folded afresh for each
    // title. The slow way is the point: nothing is remembered that could go stale.
    const std::string search = lowerText(query.Search);
    const std::string category = lowerText(query.Category);
    auto matches = [&](const Video& v) {
        if (!search.empty()) {
            // The three fields are joined with spaces, so a search containing a space may match
            // across the end of one field and the start of the next.
            std::string text = v.Title + " " + v.Channel + " " + v.Description;
            if (lowerText(text).find(search) == std::string::npos) {
                return false;
            }
        }
        if (!category.empty() && lowerText(v.Category) != category) {
            return false;
        }
        // An owner's listing returns before the status test, so it shows that owner's pending and
        // private titles even without IncludePending.
        if (!query.Owner.empty()) {
            return equalFoldText(v.Owner, query.Owner);
        }
        if (!query.IncludePending) {
            std::string status = lowerText(v.Status);
            if (status == "pending" || status == "private") {
                return false;
            }
        }
        return true;
    };
    // Holds pointers to the map's own nodes, which stay valid because the map is not changed while
    // this runs.
    std::vector<const TitleNode*> kept;
    for (const auto& node : videos) {
        if (matches(node.second)) {
            kept.push_back(&node);
        }
    }
    const bool trending = query.Sort == "trending";
    // Only the exact word "trending" orders by views; any other sort, the empty one included,
    // means newest first.
    auto key = [&](const TitleNode* n) { return trending ? n->second.Views : n->second.Created; };
    // The nodes arrive in id order and the sort is stable, so equal keys stay in ascending id
    // order. The comparison is on the key alone.
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const TitleNode* a, const TitleNode* b) { return key(a) > key(b); });
    if (query.After) {
        // Removes all that comes up to and including the cursor. After key 200 and id "c", a title
        // with key 300 goes, "c" at 200 goes, and "d" at 200 stays. The cursor is only a position,
        // so no title needs to exist there.
        std::erase_if(kept, [&](const TitleNode* n) {
            return key(n) > query.After->Key ||
                   (key(n) == query.After->Key && n->first <= query.After->ID);
        });
    }
    std::vector<std::string> out;
    // The offset counts from what the cursor left. An offset past the end gives an empty page, and
    // a limit of 0 means no limit.
    for (std::size_t i = query.Offset; i < kept.size(); ++i) {
        if (query.Limit > 0 && out.size() == query.Limit) {
            break;
        }
        out.push_back(kept[i]->first);
    }
    return out;
}

// Spells out the query in the failure message, so that a random query that went wrong can be built
// again by hand. The brackets around the last choice keep it from taking in the whole sum before
// it.
std::string describe(const MediaQuery& q) {
    return "search \"" + q.Search + "\" category \"" + q.Category + "\" owner \"" + q.Owner +
           "\" sort \"" + q.Sort + "\" pending " + (q.IncludePending ? "yes" : "no") + " offset " +
           std::to_string(q.Offset) + " limit " + std::to_string(q.Limit) +
           (q.After ? " after " + std::to_string(q.After->Key) + ":" + q.After->ID : "");
}

std::vector<std::string> idsOf(const std::vector<const Video*>& videos) {
    std::vector<std::string> out;
    for (const Video* v : videos) {
        out.push_back(v->ID);
    }
    return out;
}

// ---- random libraries ------------------------------------------------------------------------

const char* const kWords[] = {"Ocean", "night", "Новости", "café", "Σοφία", "news", "New",
                              "city",  "OCEAN", "ночь",    "a",    "é",     "12",   "title",
                              "CAFÉ",  "ΣΟΦΊΑ", "bad\xff", "e",    "ne",    "wsn"};
// Spellings that differ only in case are one category to a listing but separate ones to the
// totals, so both rules get exercised.
const char* const kCategories[] = {"Music",   "music", "MUSIC", "Новости", "НОВОСТИ",
                                   "новости", "Film",  "",      "Kids",    "film"};
// The repeats are weights: four of the eight entries, in varying case, hide a title from the
// public listing, and the other four leave it visible.
const char* const kStatuses[] = {"", "", "", "pending", "Private", "PENDING", "private", "public"};
const char* const kOwners[] = {"", "", "bob", "Bob", "Σοφία", "σοφία", "ΣΟΦΊΑ", "carol"};

class RandomTitles {
public:
    // The seed is fixed, so a run draws the same sequence each time and a failure can be repeated.
    // Adding or moving a draw changes everything drawn after it.
    explicit RandomTitles(unsigned seed) : rng_(seed) {}

    // Takes an array by reference so that its length N is deduced; a table can grow without any
    // count to update here.
    template <std::size_t N>
    const char* pick(const char* const (&from)[N]) {
        return from[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng_)];
    }
    // Both ends are included: upTo(3) gives 0, 1, 2 or 3.
    int upTo(int n) { return std::uniform_int_distribution<int>(0, n)(rng_); }
    // Joins 0 to `most` words with single spaces and none at the end, so an empty text is one of
    // the possible results.
    std::string words(int most) {
        std::string out;
        for (int i = upTo(most); i > 0; --i) {
            out += pick(kWords);
            if (i > 1) {
                out += ' ';
            }
        }
        return out;
    }
    Video video(std::string id) {
        Video v;
        v.ID = std::move(id);
        v.Title = words(4);
        v.Channel = words(2);
        v.Description = words(6);
        v.Category = pick(kCategories);
        v.Status = pick(kStatuses);
        v.Owner = pick(kOwners);
        // Only 41 view counts for 10,000 titles, about 244 titles to each, so the trending order
        // depends heavily on the tie rule. Creation times, from 1001 values, still give about ten
        // each.
        v.Views = upTo(40);
        v.Created = upTo(1000);
        // A quarter of the titles get a single space, and the rest are split between a path and
        // nothing. The space must count as no poster, since the gaps are counted on trimmed text.
        v.Thumb = upTo(3) == 0 ? " " : (upTo(1) ? "/p.jpg" : "");
        return v;
    }
    std::string id(int most) { return "t" + std::to_string(upTo(most)); }
    // Lends out the same engine, so queries drawn from it advance the sequence that later titles
    // and ids come from.
    std::mt19937& rng() { return rng_; }

private:
    std::mt19937 rng_;
};

// Searches of one to six bytes, ASCII and not, some found nowhere; categories and owners in
// other cases than stored; offsets and limits before, inside and past the end.
std::vector<MediaQuery> queryTable(std::mt19937& rng) {
    // The last entry is the UTF-8 form of U+FFFD, the replacement for invalid bytes, and
    // "ad\xef\xbf" ends two bytes into it. Together with the bare \xff they probe how the broken
    // word in kWords is matched.
    const std::vector<std::string> searches = {
        "",     "a",     "é",      "O",    "ew",    "ne",     "new",    "CAF",         "Но",
        "ocea", "ews n", "ocean ", "Нов",  "σοφία", "e n",    "zzz",    "\xff",        "ad\xef\xbf",
        "12 ",  "ΣΟ",    "night ", "ночь", "a e",   "s news", "wsnews", "\xef\xbf\xbd"};
    const std::vector<std::string> categories = {"", "music", "MUSIC", "новости", "Film", "nope"};
    const std::vector<std::string> owners = {"", "bob", "BOB", "σοφία", "ΣΟΦΙΑ", "nobody"};
    // Pairs of offset and limit, where a limit of 0 asks for everything after the offset.
    const std::vector<std::pair<std::size_t, std::size_t>> pages = {
        {0, 0}, {0, 1}, {0, 200}, {7, 20}, {150, 0}, {5000, 10}, {3, 0}};
    std::vector<MediaQuery> out;
    // Each of the 26 searches runs in both orders, 52 queries, before 400 mixed ones are added.
    for (const auto& s : searches) {
        for (const char* sort : {"", "trending"}) {
            out.push_back(MediaQuery{.Search = s, .Sort = sort, .Limit = 200});
        }
    }
    auto any = [&](const auto& from) {
        return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    // The remainders of i decide which filters meet. For example, i = 40 draws a category, an
    // owner and a cursor, and sets trending order and IncludePending. A search needs i % 3 == 0
    // and a cursor i % 3 == 1, so those two never come together here.
    for (int i = 0; i < 400; ++i) {
        auto [offset, limit] = any(pages);
        out.push_back(MediaQuery{.Search = i % 3 == 0 ? any(searches) : "",
                                 .Category = i % 2 == 0 ? any(categories) : "",
                                 .Sort = i % 2 == 0 ? "trending" : "recent",
                                 .IncludePending = i % 5 < 2,
                                 .Owner = i % 4 == 0 ? any(owners) : "",
                                 .Limit = limit,
                                 .Offset = offset});
        // A next page's place: an existing title's or none's, with its own key or another.
        if (i % 3 == 1) {
            const bool trending = out.back().Sort == "trending";
            // The key range reaches one step beyond the drawn values on both sides, -1 to 41 or -1
            // to 1001, and the ids run past t9999. So the cursor can fall before the first title,
            // after the last, or on no title at all.
            out.back().After = TitleCursor{
                std::uniform_int_distribution<std::int64_t>(-1, trending ? 41 : 1001)(rng),
                "t" + std::to_string(std::uniform_int_distribution<int>(0, 10500)(rng))};
        }
    }
    return out;
}

void expectSameAsSortingTheWhole(
    const TitleMap& videos, const std::function<std::vector<std::string>(const MediaQuery&)>& list,
    const std::vector<MediaQuery>& queries, const std::string& when) {
    // Stops at the first query that differs, as each comparison sorts the whole set and the
    // message already names the query and the moment.
    for (const MediaQuery& q : queries) {
        ASSERT_EQ(list(q), sortedWhole(videos, q)) << when << ": " << describe(q);
    }
}

TitleQuery prepared(const MediaQuery& q) {
    return TitleQuery(q.Search, q.Category, q.Owner, q.IncludePending, q.Sort == "trending");
}

// Returns the place by value; the caller has to keep it alive for as long as it passes a pointer
// to it.
std::optional<TitlePlace> placeOf(const MediaQuery& q) {
    if (!q.After) {
        return std::nullopt;
    }
    return TitlePlace{q.After->Key, q.After->ID};
}

// The index's neighbours and pending count against the whole listed order, for some titles.
void expectNeighboursAndCounts(const TitleMap& videos, const TitleIndex& index,
                               RandomTitles& random, const std::string& when) {
    // The default query gives the public titles newest first, which is the order the neighbours
    // are taken from.
    const std::vector<std::string> order = sortedWhole(videos, MediaQuery{});
    std::size_t pending = 0;
    for (const auto& [id, v] : videos) {
        pending += lowerText(v.Status) == "pending";
    }
    EXPECT_EQ(index.size(), videos.size()) << when;
    EXPECT_EQ(index.pending(), pending) << when;
    // The catalogue's gaps, counted afresh over the public titles.
    CatalogGaps gaps;
    // Counts how often each trimmed, lower-cased title occurs among the public ones.
    std::map<std::string, int> uses;
    for (const auto& [id, v] : videos) {
        std::string status = lowerText(trimSpace(v.Status));
        if (status == "pending" || status == "private") {
            continue;
        }
        gaps.NoDescription += trimSpace(v.Description).empty();
        gaps.NoPoster += trimSpace(v.Thumb).empty();
        // The length is in bytes, not letters: "ночь" has four letters but eight bytes and so is
        // not short. An empty title is short.
        gaps.ShortTitle += trimSpace(v.Title).size() < 8;
        // A repeated title adds one gap, at its second occurrence, so three titles of the same
        // name count once. Empty titles are left out, because they would all be duplicates of each
        // other.
        if (!trimSpace(v.Title).empty() && ++uses[toLower(trimSpace(v.Title))] == 2) {
            ++gaps.DuplicateTitle;
        }
    }
    EXPECT_EQ(index.gaps(), gaps) << when;
    // The totals and the titles created in some spans, summed afresh over every title.
    LibraryTotals totals;
    // Hidden titles count here too, unlike in the gaps above.
    for (const auto& [id, v] : videos) {
        ++totals.Titles;
        totals.Views += v.Views;
        totals.Pending += lowerText(v.Status) == "pending";
        totals.Private += lowerText(v.Status) == "private";
        // The category is the key exactly as stored, so "Music" and "music" have separate totals
        // and the empty category has its own.
        CategoryTotals& c = totals.Categories[v.Category];
        ++c.Titles;
        c.Views += v.Views;
    }
    EXPECT_EQ(index.totals(), totals) << when;
    for (int i = 0; i < 20; ++i) {
        const std::int64_t from = random.upTo(1100) - 50;
        // The span includes its start but not its end. Every fourth round makes both equal, which
        // must count nothing, and spans may begin before the first title or lie past the last.
        const std::int64_t to = i % 4 == 0 ? from : from + random.upTo(300);
        std::int64_t created = 0;
        for (const auto& [id, v] : videos) {
            created += v.Created >= from && v.Created < to;
        }
        EXPECT_EQ(index.countCreated(from, to), created) << when << ": " << from << ".." << to;
    }
    for (int i = 0; i < 50; ++i) {
        auto it = videos.find(random.id(10500));
        // Ids are drawn up to t10500, so some name no title and are passed over.
        if (it == videos.end()) {
            continue;
        }
        auto [prev, next] = index.around(*it);
        auto at = std::find(order.begin(), order.end(), it->first);
        // A pending or private title has no place in the public order and must get no neighbours.
        if (at == order.end()) {
            EXPECT_EQ(prev, nullptr) << when << ": " << it->first;
            continue;
        }
        // The neighbours wrap round the ends. With n = 3 and k = 0 the previous one is (0 + 3 - 1)
        // % 3 = 2; with k = 2 the next one is 0. Adding n first keeps the unsigned subtraction
        // from going below zero.
        const std::size_t n = order.size(), k = static_cast<std::size_t>(at - order.begin());
        ASSERT_NE(prev, nullptr) << when;
        EXPECT_EQ(prev->ID, order[(k + n - 1) % n]) << when << ": " << it->first;
        EXPECT_EQ(next->ID, order[(k + 1) % n]) << when << ": " << it->first;
    }
}

// The index alone, kept by hand as the store keeps it: 10,000 random titles, then thousands of
// random changes of every kind, past the point where it wants a rebuild.
TEST(TitleIndex, SameAnswersAsSortingTheWholeSetOnTenThousandRandomTitles) {
    RandomTitles random(24);
    TitleMap videos;
    for (int i = 0; i < 10000; ++i) {
        Video v = random.video("t" + std::to_string(i));
        videos.emplace(v.ID, v);
    }
    TitleIndex index;
    index.rebuild(videos);
    // Drawn once and used for every check, so the same questions are put to the index before,
    // during and after the changes.
    const auto queries = queryTable(random.rng());
    // Captures the index by reference, so each later call asks its current state. The local
    // `after` keeps the cursor alive while select() uses the pointer; nullptr means no cursor.
    auto list = [&](const MediaQuery& q) {
        auto after = placeOf(q);
        return idsOf(index.select(prepared(q), q.Offset, q.Limit, after ? &*after : nullptr));
    };
    expectSameAsSortingTheWhole(videos, list, queries, "after the first build");
    expectNeighboursAndCounts(videos, index, random, "after the first build");

    bool wantedRebuild = false;
    // The index is not rebuilt inside this loop even once it asks for it, so its answers must stay
    // right beyond that point and not only up to it.
    for (int i = 0; i < 40000; ++i) {
        // t10000 to t10500 are absent at first, so the changes also insert new ids and meet
        // missing ones.
        const std::string id = random.id(10500);
        auto it = videos.find(id);
        // Values 0 to 3 are equally likely, and the last two both fall to the default: half of the
        // rounds are view counts.
        switch (random.upTo(3)) {
            case 0:  // a new title, or a changed one in the same node
                if (it != videos.end()) {
                    // The index has to drop the title while the node still holds the old values it
                    // was filed under, and add it again after the change.
                    index.drop(*it);
                }
                it = videos.insert_or_assign(id, random.video(id)).first;
                index.add(*it);
                break;
            case 1:  // a removal
                if (it != videos.end()) {
                    // Has to come before the erase, which destroys the node the index is given.
                    index.drop(*it);
                    videos.erase(it);
                }
                break;
            default:  // view counts
                if (it != videos.end()) {
                    // Views are a sort key, so the count may change only between these two calls.
                    // The amount can be 0, which covers a title put back where it was.
                    index.dropViews(*it);
                    it->second.Views += random.upTo(3);
                    index.addViews(*it);
                }
        }
        wantedRebuild = wantedRebuild || index.wantsRebuild();
        // Checks after 10,000, 20,000, 30,000 and 40,000 changes; comparing after each single
        // change would sort the whole set far too often.
        if (i % 10000 == 9999) {
            expectSameAsSortingTheWhole(videos, list, queries,
                                        "after " + std::to_string(i + 1) + " changes");
            expectNeighboursAndCounts(videos, index, random,
                                      "after " + std::to_string(i + 1) + " changes");
        }
    }
    EXPECT_TRUE(wantedRebuild);
    index.rebuild(videos);
    expectSameAsSortingTheWhole(videos, list, queries, "after a rebuild");
}

// ---- the store keeping its index -------------------------------------------------------------

class IndexedTitles : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = NewJSONDB(dir_.file("store.json"));
        media_ = std::make_unique<MediaJSON>(db_);
    }

    std::vector<std::string> list(const MediaQuery& q) { return listedIDs(*media_, q); }
    // A copy, so the reference sort works on a snapshot outside the store's read().
    TitleMap titles() {
        return db_->read([](const dbFile& d) { return d.Videos; });
    }
    // This member hides the free function of the same name, so the call inside needs the leading
    // :: to reach it.
    void expectSameAsSortingTheWhole(const std::vector<MediaQuery>& queries,
                                     const std::string& when) {
        ::expectSameAsSortingTheWhole(
            titles(), [&](const MediaQuery& q) { return list(q); }, queries, when);
    }

    // Declared first and so destroyed last: the store may still write pending counts as it closes,
    // and its folder must exist until then.
    TempDir dir_;
    std::shared_ptr<JSONDB> db_;
    std::unique_ptr<MediaJSON> media_;
};

Video title(std::string id, std::int64_t created, std::int64_t views, std::string category,
            std::string owner, std::string status = "") {
    Video v;
    v.ID = std::move(id);
    // Uses v.ID because `id` was moved from two lines above.
    v.Title = "Title " + v.ID;
    v.Created = created;
    v.Views = views;
    v.Category = std::move(category);
    v.Owner = std::move(owner);
    v.Status = std::move(status);
    return v;
}

// Each change, made through the store once its index is built, moves the titles where a sort of
// the whole set would put them; a change whose write fails leaves every order as it was.
TEST_F(IndexedTitles, OrdersFollowEveryKindOfChange) {
    ASSERT_TRUE(media_->save(title("a", 100, 5, "Music", "bob")));
    ASSERT_TRUE(media_->save(title("b", 300, 1, "music", "")));
    ASSERT_TRUE(media_->save(title("c", 200, 9, "Film", "Carol")));
    ASSERT_TRUE(media_->save(title("d", 200, 5, "Film", "", "pending")));
    // The first four queries are compared with hand-written lists in each step, while those in
    // `more` are compared with the reference sort. A mistake shared by the index and the reference
    // would still show in the lists.
    const MediaQuery newest{};
    const MediaQuery trending{.Sort = "trending"};
    const MediaQuery music{.Category = "MUSIC"};
    const MediaQuery bob{.Owner = "BOB"};
    const std::vector<MediaQuery> more = {
        {.IncludePending = true},
        {.Sort = "trending", .IncludePending = true},
        {.Search = "title", .Sort = "trending"},
        {.Search = "tle e"},
        {.Category = "film", .Sort = "trending", .IncludePending = true},
        {.Sort = "trending", .Owner = "carol"},
        {.Sort = "trending", .Limit = 2, .Offset = 1},
    };
    ASSERT_EQ(list(newest), (std::vector<std::string>{"b", "c", "a"}));  // builds the index

    auto bumps = [&](const std::string& id, int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(media_->bumpViews(id));
        }
    };
    // Edits a copy of the stored title and saves it whole, so fields the edit leaves alone, such
    // as views counted by earlier steps, keep their values.
    auto changed = [&](const std::string& id, const std::function<void(Video&)>& edit) {
        Video v = *media_->get(id);
        edit(v);
        ASSERT_TRUE(media_->save(v));
    };
    // The steps build on each other: each expected list describes the store after all steps so
    // far, so they cannot be reordered or run alone.
    struct Step {
        const char* name;
        std::function<void()> act;
        std::vector<std::string> newest, trending, music, bob;
    };
    const Step steps[] = {
        {"a new title",
         [&] { ASSERT_TRUE(media_->save(title("e", 250, 7, "Music", "Bob"))); },
         {"b", "e", "c", "a"},
         {"c", "e", "a", "b"},
         {"b", "e", "a"},
         {"e", "a"}},
        {"view counts, ties in id order",
         [&] {
             // b goes from 1 to 8 views and a from 5 to 7, where it ties with e. Trending is then
             // c 9, b 8, a 7, e 7, with a before e by id.
             bumps("b", 7);
             bumps("a", 2);
         },
         {"b", "e", "c", "a"},
         {"c", "b", "a", "e"},
         {"b", "e", "a"},
         {"e", "a"}},
        {"a public title made private",
         [&] { changed("c", [](Video& v) { v.Status = "Private"; }); },
         {"b", "e", "a"},
         {"b", "a", "e"},
         {"b", "e", "a"},
         {"e", "a"}},
        {"a pending title made public",
         [&] { changed("d", [](Video& v) { v.Status = ""; }); },
         {"b", "e", "d", "a"},
         {"b", "a", "e", "d"},
         {"b", "e", "a"},
         {"e", "a"}},
        {"a public title made pending",
         [&] { changed("e", [](Video& v) { v.Status = "PENDING"; }); },
         {"b", "d", "a"},
         {"b", "a", "d"},
         {"b", "a"},
         {"e", "a"}},
        {"another category",
         [&] { changed("a", [](Video& v) { v.Category = "Film"; }); },
         {"b", "d", "a"},
         {"b", "a", "d"},
         {"b"},
         {"e", "a"}},
        {"another owner",
         [&] { changed("e", [](Video& v) { v.Owner = "carol"; }); },
         {"b", "d", "a"},
         {"b", "a", "d"},
         {"b"},
         {"a"}},
        {"a newer date",
         [&] { changed("a", [](Video& v) { v.Created = 400; }); },
         {"a", "b", "d"},
         {"b", "a", "d"},
         {"b"},
         {"a"}},
        {"a removal", [&] { ASSERT_TRUE(media_->remove("b")); }, {"a", "d"}, {"a", "d"}, {}, {"a"}},
        {"writes that fail are undone",
         [&] {
             // Too small for any document here, so all three writes fail while the limit lasts.
             // Had they stuck, a would have dropped to the end, f would lead both orders and d
             // would be gone.
             FullDisk full(16);
             EXPECT_FALSE(media_->save(title("a", 1, 0, "Music", "")).has_value());
             EXPECT_FALSE(media_->save(title("f", 900, 90, "Music", "bob")).has_value());
             EXPECT_FALSE(media_->remove("d").has_value());
         },
         {"a", "d"},
         {"a", "d"},
         {},
         {"a"}},
        {"and the next one works",
         [&] { ASSERT_TRUE(media_->save(title("f", 900, 90, "Music", "bob"))); },
         {"f", "a", "d"},
         {"f", "a", "d"},
         {"f"},
         {"f", "a"}},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(list(newest), step.newest) << step.name;
        EXPECT_EQ(list(trending), step.trending) << step.name;
        EXPECT_EQ(list(music), step.music) << step.name;
        EXPECT_EQ(list(bob), step.bob) << step.name;
        expectSameAsSortingTheWhole(more, step.name);
    }
}

// The store's own changes on 10,000 random titles: loaded from the file, changed through the
// title operations, through changes to other records, and through a whole-document write.
TEST_F(IndexedTitles, SameAnswersAsSortingTheWholeSetThroughTheStore) {
    RandomTitles random(7);
    // One write for all the titles; saving them one at a time would rewrite the growing file
    // 10,000 times.
    ASSERT_TRUE(db_->write([&](dbFile& d) {
        for (int i = 0; i < 10000; ++i) {
            Video v = random.video("t" + std::to_string(i));
            d.Videos.emplace(v.ID, v);
        }
        return true;
    }));
    // MediaJSON shares ownership of the store, so it has to go before the assignment to db_ can
    // release the old one.
    media_.reset();
    db_ = NewJSONDB(dir_.file("store.json"));  // from the file, as at a start
    media_ = std::make_unique<MediaJSON>(db_);
    UsersJSON users(db_);
    const auto queries = queryTable(random.rng());
    expectSameAsSortingTheWhole(queries, "after loading");

    for (int i = 0; i < 300; ++i) {
        const std::string id = random.id(10100);
        // Values 0 to 4: one fifth each for saves, removals and new users, two fifths for view
        // counts. Removing an id that does not exist is expected to succeed, and adding a user
        // must leave the title listings right.
        switch (random.upTo(4)) {
            case 0:
                ASSERT_TRUE(media_->save(random.video(id)));
                break;
            case 1:
                ASSERT_TRUE(media_->remove(id));
                break;
            case 2:
                ASSERT_TRUE(users.create({"u" + std::to_string(i), "pw", "", ""}));
                break;
            default:
                for (int n = random.upTo(5); n > 0; --n) {
                    (void)media_->bumpViews(id);
                }
        }
    }
    expectSameAsSortingTheWhole(queries, "after changes through the title operations");

    ASSERT_TRUE(db_->write([](dbFile& d) {
        for (auto& [id, v] : d.Videos) {
            // Turns the trending order round in one go. A count that the bumps took past 40
            // becomes negative, for example 42 gives -2, so the index must order those as well. No
            // title operation is involved, only the document itself.
            v.Views = 40 - v.Views;
        }
        d.Videos.erase("t1");
        return true;
    }));
    expectSameAsSortingTheWhole(queries, "after a whole-document write");
}

// A deferred write gathers about a second of changes per MB of the file it rewrites.
TEST(JSONDB, DeferredWriteWaitsLongerForALargerFile) {
    using std::chrono::milliseconds;
    // The delay is one millisecond per 1000 bytes, held between 500 and 30,000. 200,000 bytes
    // would give 200 ms and are raised to 500; 5,400,000 give 5400; 35,000,000 would give 35,000
    // and are cut to 30,000. The last size checks that a huge file stays at the upper bound.
    const struct {
        std::size_t bytes;
        milliseconds want;
    } cases[] = {
        {0, milliseconds(500)},
        {200'000, milliseconds(500)},
        {1'000'000, milliseconds(1000)},
        {5'400'000, milliseconds(5400)},
        {30'000'000, milliseconds(30000)},
        {35'000'000, milliseconds(30000)},
        {std::size_t(1) << 40, milliseconds(30000)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSONDB::writeSoonDelay(c.bytes), c.want) << c.bytes;
    }
}

}  // namespace
