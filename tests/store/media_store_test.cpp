// Every MediaStore, written once: the listing rules, paging by place, neighbours, counts, the
// catalogue's gaps, views and removal, on the JSON document and on PostgreSQL.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "store/repositories.h"
#include "store/store_fixture.h"
#include "support/store_suites.h"

namespace {

using MediaSuite = StoreSuite<MediaStore>;

// Fills in only the fields the tests compare most. Status stays empty, which the listing rules
// treat as public, so a title built here is listed unless the caller sets a status.
Video titled(const std::string& id, const std::string& title, std::int64_t views) {
    Video v;
    v.ID = id;
    v.Title = title;
    v.Views = views;
    return v;
}

// Titles of every kind the listing rules tell apart.
class MediaListing : public MediaSuite {
protected:
    // The base fixture is set up first because the saves below go through store_. A failed save is
    // a fatal failure in SetUp, so GoogleTest skips the test body instead of checking a
    // half-filled store.
    void SetUp() override {
        MediaSuite::SetUp();
        struct Row {
            const char* id;
            const char* title;
            const char* channel;
            const char* description;
            const char* category;
            const char* status;
            const char* owner;
            std::int64_t views;
            std::int64_t created;
        };
        // a, e and B share both Created 100 and Views 5, so either order has to break a three-way
        // tie by id. B is saved after a and e but must list before them, since the byte 'B' is
        // lower than 'a'; insertion order or a case-blind comparison would give another result.
        // Ids b and B also prove that ids differing only in case stay separate records. The
        // statuses mix letter case on purpose.
        const Row rows[] = {
            {"a", "Ocean Waves", "NATURE TV", "", "Nature", "", "", 5, 100},
            {"b", "City", "Bob", "calm ocean sounds", "nature", "", "bob", 50, 300},
            {"c", "Hidden", "Bob", "", "Music", "Private", "bob", 100, 200},
            {"d", "Waiting", "Carol", "", "Music", "pending", "Carol", 1, 400},
            {"e", "Equal", "Tarvix", "", "Nat", "", "", 5, 100},
            {"f", "Deep Ocean Floor", "Tarvix", "", "Film", "", "", 2, 50},
            {"B", "Новости дня", "ΣΟΦΙΑ", "100% real_deal", "Новости", "", "σοφος", 5, 100},
            {"g", "Under\\score", "x", "", "", "PENDING", "", 0, 500},
        };
        for (const auto& r : rows) {
            Video v = titled(r.id, r.title, r.views);
            v.Description = r.description;
            v.Channel = r.channel;
            v.Category = r.category;
            v.Status = r.status;
            v.Owner = r.owner;
            v.Created = r.created;
            ASSERT_TRUE(store_->save(v));
        }
    }

    // "prev<>next" around the title, or "none".
    std::string around(const std::string& id) {
        // A store error and a title without neighbours both come back as "none", but the error
        // also records a failure here, so a test expecting "none" cannot pass because the store
        // broke.
        auto found = store_->neighbours(id);
        EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message);
        if (!found || !*found) {
            return "none";
        }
        return (*found)->Prev.ID + "<>" + (*found)->Next.ID;
    }
};

TEST_P(MediaListing, FiltersAndOrder) {
    struct Case {
        const char* name;
        MediaQuery query;
        std::vector<std::string> want;
    };
    // Each wanted list is exact, order included. The wildcard rows are chosen so that a pattern
    // match would betray itself: "w_v" would hit "waves" if the underscore stood for any letter,
    // and "0%r" would hit "100% real". A place need not name a listed title: {100, "b"} sorts
    // between a and e, so the list resumes at e. In the trending order the place holds views:
    // after {50, "b"} come B, a, e, f, and offset 1 with limit 1 leaves a.
    const Case cases[] = {
        {"public titles, newest first, ties in byte order of id", {}, {"b", "B", "a", "e", "f"}},
        {"search in title, publisher and description", {.Search = "OCEAN"}, {"b", "a", "f"}},
        {"search finds a publisher written in capitals", {.Search = "nature"}, {"a"}},
        {"two words must stand together in order", {.Search = "ocean floor"}, {"f"}},
        {"words in another order find nothing", {.Search = "floor ocean"}, {}},
        {"search is not trimmed", {.Search = " city"}, {}},
        {"search lower-cases every letter", {.Search = "НОВОСТИ"}, {"B"}},
        {"a percent sign is a letter", {.Search = "100%"}, {"B"}},
        {"an underscore is a letter", {.Search = "l_d"}, {"B"}},
        {"an underscore matches nothing else", {.Search = "w_v"}, {}},
        {"a percent sign matches nothing else", {.Search = "0%r"}, {}},
        {"a backslash is a letter", {.Search = "r\\s", .IncludePending = true}, {"g"}},
        {"category matches whole, any case", {.Category = "NATURE"}, {"b", "a"}},
        {"category in another script", {.Category = "новости"}, {"B"}},
        {"first letters of a category match nothing", {.Category = "natu"}, {}},
        {"owner sees private and pending titles, any case", {.Owner = "BOB"}, {"b", "c"}},
        {"owner folds final sigma", {.Owner = "ΣΟΦΟΣ"}, {"B"}},
        {"owner filter ignores the pending switch",
         {.IncludePending = true, .Owner = "carol"},
         {"d"}},
        {"pending switch lists everything",
         {.IncludePending = true},
         {"g", "d", "b", "c", "B", "a", "e", "f"}},
        {"trending is most viewed first", {.Sort = "trending"}, {"b", "B", "a", "e", "f"}},
        {"Trending with a capital is newest first",
         {.Sort = "Trending"},
         {"b", "B", "a", "e", "f"}},
        {"trending with everything",
         {.Sort = "trending", .IncludePending = true},
         {"c", "b", "B", "a", "e", "f", "d", "g"}},
        {"filters combine", {.Search = "ocean", .Category = "nature"}, {"b", "a"}},
        {"a limit keeps the head of the order", {.Sort = "trending", .Limit = 2}, {"b", "B"}},
        {"a limit past the end keeps all", {.Limit = 9}, {"b", "B", "a", "e", "f"}},
        {"an offset skips the head", {.Limit = 2, .Offset = 1}, {"B", "a"}},
        {"an offset in the trending order",
         {.Sort = "trending", .Limit = 2, .Offset = 2},
         {"a", "e"}},
        {"an offset without a limit keeps the rest", {.Offset = 3}, {"e", "f"}},
        {"an offset past the end lists nothing", {.Offset = 9}, {}},
        {"a place starts just after it", {.After = TitleCursor{100, "a"}}, {"e", "f"}},
        {"a place starts just after it, ties in byte order",
         {.After = TitleCursor{100, "B"}},
         {"a", "e", "f"}},
        {"a place between ties", {.After = TitleCursor{100, "b"}}, {"e", "f"}},
        {"a place of no title", {.After = TitleCursor{150, "zz"}}, {"B", "a", "e", "f"}},
        {"a place in the trending order, then an offset and a limit",
         {.Sort = "trending", .Limit = 1, .Offset = 1, .After = TitleCursor{50, "b"}},
         {"a"}},
        {"a place in a category", {.Category = "nature", .After = TitleCursor{300, "b"}}, {"a"}},
        {"a place within a search",
         {.Search = "ocean", .After = TitleCursor{300, "b"}},
         {"a", "f"}},
        {"a place in a search with pending titles",
         {.Search = "r", .IncludePending = true, .After = TitleCursor{500, "g"}},
         {"d", "B", "a", "e", "f"}},
        {"a place past the end lists nothing", {.After = TitleCursor{-1, ""}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(listedIDs(*store_, c.query), c.want);
    }
    // Records come back whole.
    auto b = store_->get("B");
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->Title, "Новости дня");
    EXPECT_EQ(b->Description, "100% real_deal");
    EXPECT_EQ(b->Channel, "ΣΟΦΙΑ");
    EXPECT_EQ(b->Owner, "σοφος");
    EXPECT_EQ(b->Views, 5);
    EXPECT_EQ(b->Created, 100);
}

TEST_P(MediaListing, NeighboursAndCounts) {
    // The public titles newest first: b, B, a, e, f; the order wraps round at its ends.
    const std::pair<const char*, const char*> neighbours[] = {
        {"b", "f<>B"}, {"B", "b<>a"}, {"a", "B<>e"}, {"f", "e<>b"},
        {"c", "none"}, {"d", "none"}, {"g", "none"}, {"zz", "none"}};
    for (const auto& [id, want] : neighbours) {
        EXPECT_EQ(around(id), want) << id;
    }
    // Pending counts d and g, whose status is written "PENDING"; the private c counts as a title
    // but not as pending.
    EXPECT_EQ(*store_->count(), (TitleCounts{.Titles = 8, .Pending = 2}));

    // Clearing the status makes d public. With Created 400 it becomes the newest, so its previous
    // neighbour wraps round to the oldest, f, and its next is b. Only g is then still pending.
    Video d = *store_->get("d");
    d.Status = "";
    ASSERT_TRUE(store_->save(d));
    EXPECT_EQ(around("d"), "f<>b");
    EXPECT_EQ(store_->count()->Pending, 1);
    // Removes every other public title. The private c and the pending g stay, which gives the
    // three titles counted below, yet neither may show up as a neighbour of d.
    for (const char* id : {"a", "b", "e", "f", "B"}) {
        ASSERT_TRUE(store_->remove(id));
    }
    EXPECT_EQ(around("d"), "d<>d");  // alone, its own neighbour
    EXPECT_EQ(store_->count()->Titles, 3);
}

TEST_P(MediaListing, GetBumpReplaceRemove) {
    EXPECT_TRUE(store_->bumpViews("a"));
    EXPECT_EQ(store_->get("a")->Views, 6);
    // Counting a view of an unknown id must fail and must not create the record: zz is still not
    // found a few lines below.
    auto missing = store_->bumpViews("zz");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isNotFound(missing.error()));
    EXPECT_EQ(missing.error().message, "not found");
    EXPECT_TRUE(isNotFound(store_->get("A").error()));  // ids are exact
    EXPECT_TRUE(isNotFound(store_->get("zz").error()));

    // Saving under an existing id replaces the record whole: Views becomes 1, not the bumped 6.
    // The count of 7 at the end, eight rows less a, shows that the replacement added no second
    // record.
    ASSERT_TRUE(store_->save(titled("a", "Again", 1)));
    EXPECT_EQ(store_->get("a")->Title, "Again");
    EXPECT_EQ(store_->get("a")->Views, 1);
    EXPECT_TRUE(store_->remove("a"));
    EXPECT_TRUE(store_->remove("a"));  // missing is fine
    EXPECT_TRUE(isNotFound(store_->get("a").error()));
    EXPECT_EQ(store_->count()->Titles, 7);
}

// The titles a query lists, worked out from the rules directly: public ones unless pending
// titles are wanted, the category whole in any case, the search a substring of the lower-cased
// "title channel description"; newest (or most viewed) first, ties in byte order of id.
std::vector<std::string> expectedIDs(std::vector<Video> all, const MediaQuery& q) {
    // Folds byte by byte, which is enough because the records passed in here are plain ASCII. The
    // cast to unsigned char is needed, as std::tolower is undefined for negative values.
    auto lower = [](std::string s) {
        for (char& c : s) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return s;
    };
    // Text of nothing but blanks ends up empty: the first erase clears it, and in the second npos
    // + 1 wraps to 0, a valid position in an empty string.
    auto trim = [](std::string s) {
        s.erase(0, s.find_first_not_of(" \t"));
        s.erase(s.find_last_not_of(" \t") + 1);
        return s;
    };
    // The predicate is true for titles to drop. An empty search is found at position 0 and so
    // drops nothing. Owner, Limit, Offset and After are not looked at, so this model holds only
    // for queries that leave them unset.
    std::erase_if(all, [&](const Video& v) {
        std::string status = lower(trim(v.Status));
        bool listed = status != "pending" && status != "private";
        std::string text = lower(v.Title + " " + v.Channel + " " + v.Description);
        return (!q.IncludePending && !listed) ||
               (!q.Category.empty() && lower(v.Category) != lower(q.Category)) ||
               text.find(lower(q.Search)) == std::string::npos;
    });
    // Ids are compared as strings, by byte, so "t10" comes before "t9". Because ids are unique,
    // the tie-break leaves exactly one valid order, and the lists can be compared for equality.
    std::sort(all.begin(), all.end(), [&](const Video& x, const Video& y) {
        auto kx = q.trending() ? x.Views : x.Created;
        auto ky = q.trending() ? y.Views : y.Created;
        return kx != ky ? kx > ky : x.ID < y.ID;
    });
    return idsOf(all);
}

// Pages walked by place give what the rules give, on records with many ties; and every title's
// neighbours are those of the public list.
TEST_P(MediaSuite, PagesByPlaceAndNeighboursFollowTheRules) {
    std::vector<Video> all;
    // 7919 shares no factor with 1000, so the 300 ids are distinct yet scattered: i = 1 gives
    // t919. Four titles in a row share a Created and Views has only nine values, so pages of 13
    // often end inside a tie. " Private" carries a leading space to check that the status is
    // trimmed.
    for (int i = 0; i < 300; ++i) {
        Video v =
            titled("t" + std::to_string(i * 7919 % 1000), "Title " + std::to_string(i), i % 9);
        v.Created = i / 4;
        v.Category = i % 3 ? "Film" : "Music";
        v.Status = i % 17 == 3 ? "pending" : (i % 23 == 5 ? " Private" : "");
        ASSERT_TRUE(store_->save(v));
        all.push_back(v);
    }
    for (const MediaQuery& whole :
         {MediaQuery{}, MediaQuery{.Sort = "trending"}, MediaQuery{.Category = "music"},
          MediaQuery{.Search = "title 1", .IncludePending = true},
          MediaQuery{.Sort = "trending", .IncludePending = true}}) {
        SCOPED_TRACE(whole.Sort + " " + whole.Category + " " + whole.Search);
        const std::vector<std::string> want = expectedIDs(all, whole);
        // The unpaged list is checked first, and fatally, so a mismatch in the walk below points
        // at paging and not at the filters or the order.
        ASSERT_EQ(listedIDs(*store_, whole), want);
        std::vector<std::string> walked;
        MediaQuery page = whole;
        page.Limit = 13;
        // At most 300 titles in pages of 13 need 24 rounds; the cap only stops a store whose place
        // never moves forward from looping for ever.
        for (int pages = 0; pages < 100; ++pages) {
            auto listed = store_->list(page);
            ASSERT_TRUE(listed.has_value());
            for (const Video& v : *listed) {
                walked.push_back(v.ID);
            }
            // A short page is the last one. If the total is a multiple of 13, one more, empty page
            // is fetched and ends the walk here, so back() below is never called on an empty list.
            if (listed->size() < page.Limit) {
                break;
            }
            // The query makes the place itself, since what it holds depends on the sort: views
            // when trending, creation time otherwise.
            page.After = page.cursorAt(listed->back());
        }
        EXPECT_EQ(walked, want);
    }
    const std::vector<std::string> order = expectedIDs(all, MediaQuery{});
    // Steps through every seventh possible id, so it meets listed titles such as t0 as well as ids
    // never saved such as t7. Hidden and unknown ids must both give no neighbours.
    for (int i = 0; i < 1000; i += 7) {
        const std::string id = "t" + std::to_string(i);
        auto found = store_->neighbours(id);
        ASSERT_TRUE(found.has_value());
        auto at = std::find(order.begin(), order.end(), id);
        ASSERT_EQ(found->has_value(), at != order.end()) << id;
        if (at != order.end()) {
            std::size_t n = static_cast<std::size_t>(at - order.begin());
            // Adding the size before subtracting 1 keeps the unsigned index from wrapping below
            // zero: for n = 0 it gives the last title.
            EXPECT_EQ((*found)->Prev.ID, order[(n + order.size() - 1) % order.size()]) << id;
            EXPECT_EQ((*found)->Next.ID, order[(n + 1) % order.size()]) << id;
        }
    }
    // An exact comparison is enough, as "pending" is the only spelling saved above. The rule i %
    // 17 == 3 yields 18 of them, from 3 to 292.
    std::int64_t pending =
        std::count_if(all.begin(), all.end(), [](const Video& v) { return v.Status == "pending"; });
    EXPECT_EQ(*store_->count(), (TitleCounts{.Titles = 300, .Pending = pending}));
}

// The catalogue's gaps, with titles that differ only in spaces around them and letter case.
TEST_P(MediaSuite, CatalogGapsTrimAndFoldOnlyASCII) {
    // "Short" and the two blanks are no longer than five bytes, so they get a blank poster, which
    // must count as none; they are also the two short titles. Only the blank name gives a
    // description that counts as missing.
    for (const char* name :
         {" Ocean Waves", "ocean waves\t", "OCEAN WAVES", "Ünïcode", "ünïcode", "Short", "  "}) {
        Video v = titled(std::string("g") + std::to_string(std::strlen(name)) + name, name, 0);
        v.Description = name;
        v.Thumb = std::strlen(name) > 5 ? "/p.jpg" : " ";
        ASSERT_TRUE(store_->save(v));
    }
    // With no title, description or poster, this record would raise three of the counts if pending
    // titles were included.
    Video hidden = titled("h", "", 0);
    hidden.Status = "pending";
    ASSERT_TRUE(store_->save(hidden));  // only listed titles count
    auto gaps = store_->catalogGaps();
    ASSERT_TRUE(gaps.has_value());
    // The ocean waves are one title thrice; letters beyond ASCII keep their case apart.
    EXPECT_EQ(*gaps, (CatalogGaps{
                         .NoDescription = 1, .NoPoster = 2, .ShortTitle = 2, .DuplicateTitle = 1}));
}

// Views counted through two handles (two processes for a database) from many threads at once
// all land.
TEST_P(MediaSuite, ViewsFromManyThreadsAndHandlesAllCount) {
    ASSERT_TRUE(store_->save(titled("v", "", 0)));
    std::shared_ptr<MediaStore> other = open();
    ASSERT_TRUE(other);
    constexpr int kThreads = 16;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while threads are starting; the rest
        // is captured by reference and outlives the threads, which are joined below. Odd threads
        // use one handle and even ones the other, so each handle gets 400 of the 800 bumps.
        threads.emplace_back([&, t] {
            MediaStore& media = t % 2 ? *store_ : *other;
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE(media.bumpViews("v"));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Read only after the joins, and through both handles: an update lost between them, or a count
    // remembered by one handle alone, would show as less than 800.
    EXPECT_EQ(store_->get("v")->Views, kThreads * kEach);
    EXPECT_EQ(other->get("v")->Views, kThreads * kEach);
}

TEST_P(MediaSuite, TitlesOutliveARestart) {
    Video v = titled("keep", "Kept", 3);
    v.Description = "still here";
    ASSERT_TRUE(store_->save(v));
    // The bump is the last write before the restart, so the 4 views expected afterwards show that
    // a counted view is kept as well as a saved record.
    ASSERT_TRUE(store_->bumpViews("keep"));
    restart();
    auto kept = store_->get("keep");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->Description, "still here");
    EXPECT_EQ(kept->Views, 4);
}

// Each entry pairs a name with a function that builds the store on the given backing. A store
// added here runs through every test of both fixtures.
const Implementation<MediaStore> kMediaStores[] = {
    {"Document", [](Backing& b) { return std::make_shared<MediaJSON>(b.document()); }},
    {"Postgres", [](Backing& b) { return newMediaPG(b.postgres()); }},
};
INSTANTIATE_TEST_SUITE_P(Stores, MediaSuite, ::testing::ValuesIn(kMediaStores),
                         implementationName<MediaStore>);
// MediaListing is a fixture class of its own, so its tests need their own instantiation; the one
// for MediaSuite does not cover them.
INSTANTIATE_TEST_SUITE_P(Stores, MediaListing, ::testing::ValuesIn(kMediaStores),
                         implementationName<MediaStore>);

}  // namespace
