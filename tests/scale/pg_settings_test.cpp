// The settings files in a real PostgreSQL: a bucket or a look saved through one database handle
// (one process) is what another reads next. The documents themselves are in the store suites.
#include <gtest/gtest.h>

#include "storage/settings.h"
#include "store/pg/pg_store.h"
#include "support/shared_servers.h"
#include "support/temp_dir.h"
#include "web/theme.h"

namespace {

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
