// Titles and accounts in a real PostgreSQL: the listing rules give what the document store gives,
// counts from many connections at once all land, accounts behave like the document's, and the
// schema is made once however many processes start together.
#include "store/pg/pg_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include "scale/scale_fixture.h"
#include "store/repositories.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

std::shared_ptr<PGDatabase> open(const std::string& url, std::size_t pool = 8) {
    auto db = openPGDatabase(url, pool);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
    return db ? *db : nullptr;
}

Video titled(const std::string& id, const std::string& title, std::int64_t views) {
    Video v;
    v.ID = id;
    v.Title = title;
    v.Views = views;
    return v;
}

std::vector<std::string> ids(const Result<std::vector<Video>>& videos) {
    EXPECT_TRUE(videos.has_value()) << (videos ? "" : videos.error().message);
    std::vector<std::string> out;
    if (videos) {
        for (const auto& v : *videos) {
            out.push_back(v.ID);
        }
    }
    return out;
}

TEST(MediaPG, ListsLikeTheDocumentStore) {
    auto db = open(freshDatabase());
    ASSERT_TRUE(db);
    auto pg = newMediaPG(db);
    TempDir dir;
    MediaJSON json(NewJSONDB(dir.file("store.json")));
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
        ASSERT_TRUE(pg->save(v));
        ASSERT_TRUE(json.save(v));
    }
    struct Case {
        const char* name;
        MediaQuery query;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"public titles, newest first, ties in byte order of id", {}, {"b", "B", "a", "e", "f"}},
        {"search in title, publisher and description", {.Search = "OCEAN"}, {"b", "a", "f"}},
        {"two words must stand together in order", {.Search = "ocean floor"}, {"f"}},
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
        {"pending switch lists everything",
         {.IncludePending = true},
         {"g", "d", "b", "c", "B", "a", "e", "f"}},
        {"trending is most viewed first", {.Sort = "trending"}, {"b", "B", "a", "e", "f"}},
        {"Trending with a capital is newest first",
         {.Sort = "Trending"},
         {"b", "B", "a", "e", "f"}},
        {"filters combine", {.Search = "ocean", .Category = "nature"}, {"b", "a"}},
        {"a limit keeps the head of the order", {.Sort = "trending", .Limit = 2}, {"b", "B"}},
        {"a limit past the end keeps all", {.Limit = 9}, {"b", "B", "a", "e", "f"}},
        {"an offset skips the head", {.Limit = 2, .Offset = 1}, {"B", "a"}},
        {"an offset without a limit keeps the rest", {.Offset = 3}, {"e", "f"}},
        {"an offset past the end lists nothing", {.Offset = 9}, {}},
        {"a place starts just after it, ties in byte order",
         {.After = TitleCursor{100, "B"}},
         {"a", "e", "f"}},
        {"a place of no title", {.After = TitleCursor{150, "zz"}}, {"B", "a", "e", "f"}},
        {"a place in the trending order, then an offset and a limit",
         {.Sort = "trending", .Limit = 1, .Offset = 1, .After = TitleCursor{50, "b"}},
         {"a"}},
        {"a place in a category", {.Category = "nature", .After = TitleCursor{300, "b"}}, {"a"}},
        {"a place in a search with pending titles",
         {.Search = "r", .IncludePending = true, .After = TitleCursor{500, "g"}},
         {"d", "B", "a", "e", "f"}},
        {"a place past the end lists nothing", {.After = TitleCursor{-1, ""}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ids(json.list(c.query)), c.want);
        EXPECT_EQ(ids(pg->list(c.query)), c.want);
    }
    // Records come back whole.
    EXPECT_EQ(*pg->get("B"), *json.get("B"));

    // Neighbours in the newest order of the public titles, and the counts.
    auto around = [](const MediaStore& media, const std::string& id) {
        auto found = media.neighbours(id);
        EXPECT_TRUE(found.has_value()) << (found ? "" : found.error().message);
        if (!found || !*found) {
            return std::string("none");
        }
        return (*found)->Prev.ID + "<>" + (*found)->Next.ID;
    };
    const std::pair<const char*, const char*> neighbours[] = {
        {"b", "f<>B"}, {"B", "b<>a"}, {"a", "B<>e"}, {"f", "e<>b"},
        {"c", "none"}, {"g", "none"}, {"zz", "none"}};
    for (const auto& [id, want] : neighbours) {
        EXPECT_EQ(around(json, id), want) << id;
        EXPECT_EQ(around(*pg, id), want) << id;
    }
    for (const MediaStore* media :
         {static_cast<const MediaStore*>(&json), static_cast<const MediaStore*>(pg.get())}) {
        auto counted = media->count();
        ASSERT_TRUE(counted.has_value());
        EXPECT_EQ(counted->Titles, 8);
        EXPECT_EQ(counted->Pending, 2);
    }
}

// Pages walked by place give what the whole list gives, in both stores, on records with many
// ties; and every title's neighbours agree.
TEST(MediaPG, PagesByPlaceAndNeighboursLikeTheDocumentStore) {
    auto db = open(freshDatabase());
    ASSERT_TRUE(db);
    auto pg = newMediaPG(db);
    TempDir dir;
    MediaJSON json(NewJSONDB(dir.file("store.json")));
    for (int i = 0; i < 300; ++i) {
        Video v =
            titled("t" + std::to_string(i * 7919 % 1000), "Title " + std::to_string(i), i % 9);
        v.Created = i / 4;
        v.Category = i % 3 ? "Film" : "Music";
        v.Status = i % 17 == 3 ? "pending" : (i % 23 == 5 ? " Private" : "");
        ASSERT_TRUE(pg->save(v));
        ASSERT_TRUE(json.save(v));
    }
    for (const MediaQuery& whole :
         {MediaQuery{}, MediaQuery{.Sort = "trending"}, MediaQuery{.Category = "music"},
          MediaQuery{.Search = "title 1", .IncludePending = true},
          MediaQuery{.Sort = "trending", .IncludePending = true}}) {
        SCOPED_TRACE(whole.Sort + " " + whole.Category + " " + whole.Search);
        const std::vector<std::string> want = ids(json.list(whole));
        ASSERT_EQ(ids(pg->list(whole)), want);
        std::vector<std::string> walked;
        MediaQuery page = whole;
        page.Limit = 13;
        for (int pages = 0; pages < 100; ++pages) {
            auto listed = pg->list(page);
            ASSERT_TRUE(listed.has_value());
            for (const Video& v : *listed) {
                walked.push_back(v.ID);
            }
            if (listed->size() < page.Limit) {
                break;
            }
            page.After = page.cursorAt(listed->back());
        }
        EXPECT_EQ(walked, want);
    }
    for (int i = 0; i < 1000; i += 7) {
        const std::string id = "t" + std::to_string(i);
        auto a = json.neighbours(id);
        auto b = pg->neighbours(id);
        ASSERT_TRUE(a.has_value() && b.has_value());
        ASSERT_EQ(a->has_value(), b->has_value()) << id;
        if (*a) {
            EXPECT_EQ((*a)->Prev, (*b)->Prev) << id;
            EXPECT_EQ((*a)->Next, (*b)->Next) << id;
        }
    }
    EXPECT_EQ(*json.count(), *pg->count());
    // The catalogue's gaps, with titles that differ only in spaces around them and letter case.
    for (const char* name :
         {" Ocean Waves", "ocean waves\t", "OCEAN WAVES", "Ünïcode", "ünïcode", "Short", "  "}) {
        Video v = titled(std::string("g") + std::to_string(std::strlen(name)) + name, name, 0);
        v.Description = name;
        v.Thumb = std::strlen(name) > 5 ? "/p.jpg" : " ";
        ASSERT_TRUE(pg->save(v));
        ASSERT_TRUE(json.save(v));
    }
    auto gaps = json.catalogGaps();
    ASSERT_TRUE(gaps.has_value());
    // The ocean waves are one title thrice; letters beyond ASCII keep their case apart.
    EXPECT_EQ(gaps->DuplicateTitle, 1);
    EXPECT_EQ(*gaps, *pg->catalogGaps());
}

TEST(MediaPG, GetCountRemove) {
    auto db = open(freshDatabase());
    ASSERT_TRUE(db);
    auto media = newMediaPG(db);
    ASSERT_TRUE(media->save(titled("a", "A", 5)));
    EXPECT_TRUE(media->bumpViews("a"));
    EXPECT_EQ(media->get("a")->Views, 6);
    auto missing = media->bumpViews("zz");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isNotFound(missing.error()));
    EXPECT_TRUE(isNotFound(media->get("A").error()));  // ids are exact
    ASSERT_TRUE(media->save(titled("a", "Again", 1)));
    EXPECT_EQ(media->get("a")->Title, "Again");
    EXPECT_TRUE(media->remove("a"));
    EXPECT_TRUE(media->remove("a"));  // missing is fine
    EXPECT_FALSE(media->get("a").has_value());
}

TEST(MediaPG, ViewsFromManyConnectionsAllCount) {
    std::string url = freshDatabase();
    // Two pools stand for two processes.
    auto first = open(url, 4);
    auto second = open(url, 4);
    ASSERT_TRUE(first && second);
    ASSERT_TRUE(newMediaPG(first)->save(titled("v", "", 0)));
    constexpr int kThreads = 16;
    constexpr int kEach = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto media = newMediaPG(t % 2 ? first : second);
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE(media->bumpViews("v"));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(newMediaPG(first)->get("v")->Views, kThreads * kEach);
}

TEST(UsersPG, BehaveLikeTheDocumentsAccounts) {
    auto db = open(freshDatabase());
    ASSERT_TRUE(db);
    auto users = newUsersPG(db);
    // The first account created is completed with nobody else in view.
    auto firstManages = [](User& u, const std::vector<User>& others) {
        if (others.empty()) {
            u.Role = "admin";
        }
    };
    ASSERT_TRUE(users->createWith({"alice", "h1", "Alice", ""}, firstManages));
    ASSERT_TRUE(users->createWith({"bob", "h2", "Bob", ""}, firstManages));
    EXPECT_EQ(users->get("alice")->Role, "admin");
    EXPECT_EQ(users->get("bob")->Role, "");
    auto taken = users->create({"alice", "h2", "Other", ""});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "username taken");
    EXPECT_EQ(users->get("alice")->Password, "h1");
    EXPECT_TRUE(users->create({"Alice", "h3", "Capital", ""}));  // names compare exactly
    ASSERT_TRUE(users->update({"alice", "h4", "Alice", "super"}));
    EXPECT_EQ(users->get("alice")->Role, "super");
    EXPECT_TRUE(isNotFound(users->update({"nobody", "", "", ""}).error()));
    EXPECT_TRUE(isNotFound(users->get("ALICE").error()));
    EXPECT_EQ(users->list()->size(), 3u);
    // modify: unchanged leaves the account, and changes from many threads all land.
    EXPECT_TRUE(users->modify("bob", [](User&) { return false; }));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10; ++i) {
                EXPECT_TRUE(users->modify("bob", [](User& u) {
                    u.Name += "x";
                    return true;
                }));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(users->get("bob")->Name, "Bob" + std::string(80, 'x'));
}

TEST(PGSchema, ProcessesStartingTogetherMigrateOnce) {
    std::string url = freshDatabase();
    std::vector<std::thread> threads;
    std::atomic<int> opened{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            if (openPGDatabase(url, 1)) {
                ++opened;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(opened, 6);
    auto db = open(url, 1);
    ASSERT_TRUE(db);
    EXPECT_EQ(*pgAppliedVersion(*db), pgSchemaVersion());
    std::string db_name = url.substr(url.rfind('/') + 1);
    ToolRun rows = sharedPostgres().psql(db_name, "SELECT count(*) FROM schema_migrations");
    EXPECT_EQ(rows.output, std::to_string(pgSchemaVersion()) + "\n");
}

// A database of the previous schema listed a status with spaces around it ("Pending ") as public;
// the migration settles such titles as the pages see them.
TEST(PGSchema, MigrationListsStatusesTrimmed) {
    std::string url = freshDatabase();
    {
        auto db = open(url, 1);
        ASSERT_TRUE(db);
        auto media = newMediaPG(db);
        for (const char* status : {"", "Pending ", " private", "public "}) {
            Video v = titled(std::string("s") + std::to_string(std::strlen(status)) + status[0],
                             "Title", 0);
            v.Status = status;
            ASSERT_TRUE(media->save(v));
        }
    }
    // Back to how the previous schema left it.
    std::string name = url.substr(url.rfind('/') + 1);
    ToolRun undone = sharedPostgres().psql(
        name,
        "UPDATE videos SET listed = true; DELETE FROM schema_migrations WHERE version >= 4; "
        "DROP TABLE encode_jobs; "
        "DROP INDEX videos_category_trending; DROP INDEX videos_category; "
        "CREATE INDEX videos_category ON videos (category_key, created DESC);");
    ASSERT_EQ(undone.status, 0) << undone.output;
    auto db = open(url, 1);
    ASSERT_TRUE(db);
    auto listed = newMediaPG(db)->list(MediaQuery{});
    ASSERT_TRUE(listed.has_value());
    std::vector<std::string> statuses;
    for (const Video& v : *listed) {
        statuses.push_back(v.Status);
    }
    std::sort(statuses.begin(), statuses.end());
    EXPECT_EQ(statuses, (std::vector<std::string>{"", "public "}));
}

TEST(PGSchema, UnreachableDatabaseIsAClearError) {
    // A port on loopback where nothing listens.
    auto db = openPGDatabase("postgresql://tarvix@127.0.0.1:" + std::to_string(freePort()) +
                             "/none?connect_timeout=5");
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code, ErrorCode::Unavailable);
    EXPECT_NE(db.error().message.find("database"), std::string::npos);
}

}  // namespace
