// Viewing positions and the settings files in a real PostgreSQL: positions behave as the file
// store's do, and a setting saved through one database handle (one process) is what another
// reads next.
#include <gtest/gtest.h>

#include "library/progress.h"
#include "scale/scale_fixture.h"
#include "storage/settings.h"
#include "store/pg/pg_store.h"
#include "support/temp_dir.h"
#include "web/theme.h"

namespace {

// The order of the list is kept, so comparing the result with an expected vector checks the
// sorting of list() as well as its contents.
std::vector<std::string> videoIDs(const std::vector<WatchPosition>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) {
        out.push_back(p.videoID);
    }
    return out;
}

TEST(Positions, DatabaseKeepsThemAsTheFileDoes) {
    auto db = openPGDatabase(freshDatabase());
    ASSERT_TRUE(db) << db.error().message;
    TempDir dir;
    FileProgress file(dir.file("progress.json"));
    auto pg = newProgressPG(*db);
    // Raw pointers let one loop run the same checks on both stores; `file` and `pg` keep ownership
    // and outlive the loop.
    ProgressStore* stores[] = {&file, pg.get()};
    for (ProgressStore* s : stores) {
        SCOPED_TRACE(s == pg.get() ? "database" : "file");
        // The fields are video id, position, duration and time of update, as the reads below
        // confirm. The times are deliberately out of step with the order of saving.
        ASSERT_TRUE(s->save("ann", {"a", 10, 100, 5}));
        ASSERT_TRUE(s->save("ann", {"b", 20.5, 0, 3}));
        ASSERT_TRUE(s->save("bob", {"a", 1, 2, 9}));
        // Saving again replaces the position and makes it the most recent.
        ASSERT_TRUE(s->save("ann", {"a", 42.25, 100, 4}));
        // The second save of "a" carries time 4, older than its first 5 but newer than the 3 of
        // "b", so "a" leads. That `updated` reads 4 below shows the last save wins even with an
        // earlier time.
        EXPECT_EQ(videoIDs(s->list("ann")), (std::vector<std::string>{"a", "b"}));
        auto a = s->get("ann", "a");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->position, 42.25);
        EXPECT_EQ(a->duration, 100);
        EXPECT_EQ(a->updated, 4);
        EXPECT_FALSE(s->get("ann", "c"));
        EXPECT_FALSE(s->get("carl", "a"));
        EXPECT_TRUE(s->list("carl").empty());
        // Each account keeps only its newest positions; other accounts keep theirs.
        for (std::size_t i = 0; i < kMaxPositionsPerAccount + 5; ++i) {
            // These saves share the time 100, so the order among them has to come from the order
            // of saving. They run from v0 to v(max+4), five over the limit, which pushes out "a",
            // "b" and v0 to v4 and leaves v5 as the oldest.
            ASSERT_TRUE(s->save("ann", {"v" + std::to_string(i), 1, 0, 100}));
        }
        auto list = s->list("ann");
        ASSERT_EQ(list.size(), kMaxPositionsPerAccount);
        EXPECT_EQ(list.front().videoID, "v" + std::to_string(kMaxPositionsPerAccount + 4));
        EXPECT_EQ(list.back().videoID, "v5");
        EXPECT_FALSE(s->get("ann", "a"));
        EXPECT_EQ(videoIDs(s->list("bob")), (std::vector<std::string>{"a"}));
    }
}

// Two handles on one database stand for two processes.
class SharedSettings : public ::testing::Test {
protected:
    // Each handle gets its own openPGDatabase call on the same address, so what one reads from the
    // other has to pass through the database. A failed ASSERT here makes the framework skip the
    // test body.
    void SetUp() override {
        std::string url = freshDatabase();
        for (auto* handle : {&one_, &two_}) {
            auto db = openPGDatabase(url);
            ASSERT_TRUE(db) << db.error().message;
            *handle = newSettingsPG(*db);
        }
    }
    // The installed handle is state of the whole process, so it is taken out here, or later tests
    // would go on using this test's database.
    void TearDown() override { useSharedSettings(nullptr); }

    std::shared_ptr<SettingsDocuments> one_, two_;
};

TEST_F(SharedSettings, DocumentsAreSeenByEveryHandle) {
    EXPECT_TRUE(isNotFound(one_->read("storage.json").error()));
    ASSERT_TRUE(one_->write("storage.json", "{\"bucket\": \"b1\"}"));
    EXPECT_EQ(*two_->read("storage.json"), "{\"bucket\": \"b1\"}");
    ASSERT_TRUE(two_->write("storage.json", "{}"));
    EXPECT_EQ(*one_->read("storage.json"), "{}");
    // The second removal finds nothing and must still succeed.
    ASSERT_TRUE(one_->remove("storage.json"));
    ASSERT_TRUE(one_->remove("storage.json"));
    EXPECT_TRUE(isNotFound(two_->read("storage.json").error()));
    EXPECT_EQ(settingsDocumentName("data/user-s3.json"), "user-s3.json");
    EXPECT_EQ(settingsDocumentName("site-look.json"), "site-look.json");
}

TEST_F(SharedSettings, BucketsAndLookSavedThroughOneAreKnownToTheOther) {
    TempDir dir;
    S3Config cfg;
    cfg.Provider = "minio";
    cfg.Endpoint = "127.0.0.1:9";
    cfg.Bucket = "bob-files";
    cfg.AccessKey = "AK";
    cfg.SecretKey = "SK";

    useSharedSettings(one_);
    // The name is saved as " Bob ", loaded as "bob" and cleared as "BOB", so spaces around it and
    // its case must not matter, and the three spellings must meet in a single entry.
    ASSERT_TRUE(saveUserS3(" Bob ", cfg));
    ASSERT_TRUE(saveS3Config(cfg));
    ASSERT_TRUE(saveHostTheme("rose", dir.path()));

    // From here the free functions read through the other handle, so a value remembered only by
    // the first would not be found.
    useSharedSettings(two_);
    auto bob = loadUserS3("bob");
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->Bucket, "bob-files");
    EXPECT_EQ(loadAllUserS3().size(), 1u);
    auto site = loadSavedS3();
    ASSERT_TRUE(site) << site.error().message;
    EXPECT_EQ(site->Bucket, "bob-files");
    EXPECT_EQ(hostTheme(dir.path()), "rose");
    // Nothing went to the files.
    EXPECT_FALSE(std::filesystem::exists(dir.file("site-look.json")));
    EXPECT_FALSE(std::filesystem::exists(kUserS3File));

    ASSERT_TRUE(clearUserS3("BOB"));
    clearSavedS3();
    useSharedSettings(one_);
    // An absent user bucket is an empty result, while an absent site bucket is a not-found error.
    EXPECT_FALSE(loadUserS3("bob"));
    EXPECT_TRUE(isNotFound(loadSavedS3().error()));
}

}  // namespace
