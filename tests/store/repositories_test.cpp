#include "store/repositories.h"

#include <gtest/gtest.h>

#include "store/store_fixture.h"

namespace {

class MediaListing : public ::testing::Test {
protected:
    void SetUp() override {
        db_ = NewJSONDB(dir_.file("store.json"));
        media_ = std::make_unique<MediaJSON>(db_);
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
        const Row rows[] = {
            {"a", "Ocean Waves", "NATURE TV", "", "Nature", "", "", 5, 100},
            {"b", "City", "Bob", "calm ocean sounds", "nature", "", "bob", 50, 300},
            {"c", "Hidden", "Bob", "", "Music", "Private", "bob", 100, 200},
            {"d", "Waiting", "Carol", "", "Music", "pending", "Carol", 1, 400},
            {"e", "Equal", "Tarvix", "", "Nat", "", "", 5, 100},
            {"f", "Deep Ocean Floor", "Tarvix", "", "Film", "", "", 2, 50},
        };
        for (const auto& r : rows) {
            Video v;
            v.ID = r.id;
            v.Title = r.title;
            v.Channel = r.channel;
            v.Description = r.description;
            v.Category = r.category;
            v.Status = r.status;
            v.Owner = r.owner;
            v.Views = r.views;
            v.Created = r.created;
            ASSERT_TRUE(media_->save(v));
        }
    }

    std::vector<std::string> list(const MediaQuery& q) { return listedIDs(*media_, q); }

    TempDir dir_;
    std::shared_ptr<JSONDB> db_;
    std::unique_ptr<MediaJSON> media_;
};

TEST_F(MediaListing, FiltersAndOrder) {
    struct Case {
        const char* name;
        MediaQuery query;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"public titles, newest first, ties by id", {}, {"b", "a", "e", "f"}},
        {"search in title, publisher and description", {.Search = "OCEAN"}, {"b", "a", "f"}},
        {"search finds a publisher written in capitals", {.Search = "nature"}, {"a"}},
        {"two words must stand together in order", {.Search = "ocean floor"}, {"f"}},
        {"words in another order find nothing", {.Search = "floor ocean"}, {}},
        {"search is not trimmed", {.Search = " city"}, {}},
        {"category matches whole, any case", {.Category = "NATURE"}, {"b", "a"}},
        {"first letters of a category match nothing", {.Category = "natu"}, {}},
        {"owner sees private and pending titles, any case", {.Owner = "BOB"}, {"b", "c"}},
        {"owner filter ignores the pending switch",
         {.IncludePending = true, .Owner = "carol"},
         {"d"}},
        {"pending switch lists everything",
         {.IncludePending = true},
         {"d", "b", "c", "a", "e", "f"}},
        {"trending is most viewed first", {.Sort = "trending"}, {"b", "a", "e", "f"}},
        {"Trending with a capital is newest first", {.Sort = "Trending"}, {"b", "a", "e", "f"}},
        {"trending with everything",
         {.Sort = "trending", .IncludePending = true},
         {"c", "b", "a", "e", "f", "d"}},
        {"filters combine", {.Search = "ocean", .Category = "nature"}, {"b", "a"}},
        {"a limit keeps the head of the order", {.Sort = "trending", .Limit = 2}, {"b", "a"}},
        {"a limit past the end keeps all", {.Limit = 9}, {"b", "a", "e", "f"}},
        {"an offset skips the head", {.Sort = "trending", .Limit = 2, .Offset = 1}, {"a", "e"}},
        {"an offset without a limit keeps the rest", {.Offset = 3}, {"f"}},
        {"an offset past the end lists nothing", {.Offset = 9}, {}},
        {"a place starts just after it", {.After = TitleCursor{100, "a"}}, {"e", "f"}},
        {"a place between ties", {.After = TitleCursor{100, "b"}}, {"e", "f"}},
        {"a place of no title", {.After = TitleCursor{150, "zz"}}, {"a", "e", "f"}},
        {"a place in the trending order, then an offset and a limit",
         {.Sort = "trending", .Limit = 1, .Offset = 1, .After = TitleCursor{50, "b"}},
         {"e"}},
        {"a place past the end lists nothing", {.After = TitleCursor{-1, ""}}, {}},
        {"a place within a search",
         {.Search = "ocean", .After = TitleCursor{300, "b"}},
         {"a", "f"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(list(c.query), c.want);
    }
}

TEST_F(MediaListing, NeighboursAndCounts) {
    auto around = [&](const std::string& id) {
        auto found = media_->neighbours(id);
        EXPECT_TRUE(found.has_value());
        if (!found || !*found) {
            return std::string("none");
        }
        return (*found)->Prev.ID + "<>" + (*found)->Next.ID;
    };
    // The public titles newest first: b, a, e, f; the order wraps round at its ends.
    EXPECT_EQ(around("b"), "f<>a");
    EXPECT_EQ(around("a"), "b<>e");
    EXPECT_EQ(around("f"), "e<>b");
    for (const char* hidden : {"c", "d", "zz"}) {
        EXPECT_EQ(around(hidden), "none") << hidden;
    }
    EXPECT_EQ(media_->count()->Titles, 6);
    EXPECT_EQ(media_->count()->Pending, 1);

    Video d = *media_->get("d");
    d.Status = "";
    ASSERT_TRUE(media_->save(d));
    EXPECT_EQ(around("d"), "f<>b");
    EXPECT_EQ(media_->count()->Pending, 0);
    for (const char* id : {"a", "b", "e", "f"}) {
        ASSERT_TRUE(media_->remove(id));
    }
    EXPECT_EQ(around("d"), "d<>d");  // alone, its own neighbour
    EXPECT_EQ(media_->count()->Titles, 2);
}

TEST_F(MediaListing, GetBumpDelete) {
    EXPECT_TRUE(media_->bumpViews("a"));
    EXPECT_EQ(media_->get("a")->Views, 6);

    auto missing = media_->bumpViews("zz");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "not found");
    EXPECT_TRUE(isNotFound(media_->get("A").error()));  // ids are exact

    std::uint64_t writes = db_->writeCount();
    (void)media_->bumpViews("zz");
    EXPECT_EQ(db_->writeCount(), writes);  // a missing title is not written

    EXPECT_TRUE(media_->remove("a"));
    EXPECT_TRUE(media_->remove("a"));  // missing is fine
    EXPECT_FALSE(media_->get("a").has_value());
    EXPECT_EQ(db_->writeCount(), writes + 2);  // but the file is written each time
}

TEST(UsersJSON, CreateGetUpdateList) {
    TempDir dir;
    auto db = NewJSONDB(dir.file("store.json"));
    UsersJSON users(db);
    ASSERT_TRUE(users.create({"alice", "h1", "Alice", ""}));
    auto taken = users.create({"alice", "h2", "Other", ""});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "username taken");
    EXPECT_EQ(users.get("alice")->Password, "h1");
    EXPECT_TRUE(users.create({"Alice", "h3", "Capital", ""}));  // names compare exactly

    ASSERT_TRUE(users.update({"alice", "h4", "Alice", "admin"}));
    EXPECT_EQ(users.get("alice")->Role, "admin");
    auto missing = users.update({"nobody", "", "", ""});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "not found");
    EXPECT_EQ(users.get("ALICE").error().message, "not found");
    EXPECT_EQ(users.list()->size(), 2u);

    UsersJSON reopened(NewJSONDB(dir.file("store.json")));
    EXPECT_EQ(reopened.get("alice")->Role, "admin");
}

TEST(MemorySessions, PutGetReplaceDelete) {
    MemorySessions sessions;
    EXPECT_FALSE(sessions.get("t").value().has_value());
    EXPECT_TRUE(sessions.put("t", "alice"));
    EXPECT_EQ(sessions.get("t"), "alice");
    EXPECT_TRUE(sessions.put("t", "bob"));
    EXPECT_EQ(sessions.get("t"), "bob");
    EXPECT_TRUE(sessions.remove("t"));
    EXPECT_TRUE(sessions.remove("t"));
    EXPECT_FALSE(sessions.get("t").value().has_value());
    // A new process starts with no sessions.
    EXPECT_FALSE(MemorySessions().get("t").value().has_value());
}

}  // namespace
