// The schema of a real PostgreSQL: made once however many processes start together, migrated
// from the previous version, and a clear error when the database cannot be reached. What its
// repositories answer is in the store suites (tests/store), with every other implementation's.
#include "store/pg/pg_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "support/shared_servers.h"
#include "support/test_server.h"

namespace {

// Returns null after recording the failure, because an ASSERT can't be used in a function that
// returns a value. Callers therefore have to check the pointer before using it.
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

TEST(MediaPG, WholeTableFiguresCountedOncePerInterval) {
    auto db = open(freshDatabase());
    ASSERT_TRUE(db);
    auto now = std::make_shared<std::chrono::steady_clock::time_point>();
    auto here = newMediaPG(db, [now] { return *now; });
    auto elsewhere = newMediaPG(db);
    Video first = titled("a", "A", 1);
    ASSERT_TRUE(here->save(first));
    auto figures = [&] {
        auto counted = here->count();
        auto gaps = here->catalogGaps();
        auto totals = here->totals();
        EXPECT_TRUE(counted && gaps && totals);
        EXPECT_EQ(counted->Titles, totals->Titles);
        // Titles, and titles too short for search engines.
        return std::to_string(totals->Titles) + " " + std::to_string(gaps->ShortTitle);
    };
    EXPECT_EQ(figures(), "1 1");
    ASSERT_TRUE(elsewhere->save(titled("b", "B", 2)));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(figures(), "1 1") << "asked again " << i;
    }
    *now += kFigureMaxAge;
    EXPECT_EQ(figures(), "2 2");
    ASSERT_TRUE(here->save(titled("c", "C", 3)));
    EXPECT_EQ(figures(), "3 3");
    ASSERT_TRUE(here->remove("a"));
    EXPECT_EQ(figures(), "2 2");
}

TEST(PGSchema, ProcessesStartingTogetherMigrateOnce) {
    std::string url = freshDatabase();
    std::vector<std::thread> threads;
    // Atomic because the six threads increase it without a lock.
    std::atomic<int> opened{0};
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            // Opening also brings the schema up to date, so six of these calls race on a database
            // that has none yet, and each must succeed, including those that find the work already
            // done.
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
    // The name is what follows the last slash, which works only while the address has no options
    // after it.
    std::string db_name = url.substr(url.rfind('/') + 1);
    // The table holds a row per applied version, so a count equal to the newest version means that
    // no step was recorded twice. The query goes through psql, independent of the store's own
    // code, and its output ends in a newline.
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
            Video v;
            v.ID = std::string("s") + std::to_string(std::strlen(status)) + status[0];
            v.Title = "Title";
            v.Status = status;
            ASSERT_TRUE(media->save(v));
        }
    }
    // Back to how the previous schema left it.
    std::string name = url.substr(url.rfind('/') + 1);
    ToolRun undone = sharedPostgres().psql(
        name,
        "UPDATE videos SET listed = true; DELETE FROM schema_migrations WHERE version >= 4; "
        "DROP TABLE encode_jobs; DROP TABLE recordings; "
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
    // This has to stop the test, since there is an error to read only when opening failed.
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().code, ErrorCode::Unavailable);
    EXPECT_NE(db.error().message.find("database"), std::string::npos);
}

}  // namespace
