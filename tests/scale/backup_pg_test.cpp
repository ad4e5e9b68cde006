// Backups of a host with a database: a JSON-store site restored into PostgreSQL and backed up
// from there again is the same site, file for file; a database that holds records is replaced
// only on request, and a damaged archive leaves it as it was.
#include <gtest/gtest.h>

#include <filesystem>

#include "store/pg/pg_store.h"
#include "support/backup_site.h"
#include "support/shared_servers.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

TEST(BackupWithDatabase, JSONSiteThroughPostgreSQLAndBack) {
    TempDir root;
    const std::string site = root.file("site");
    ASSERT_TRUE(makeBackupSite(site));
    ASSERT_EQ(runTarvix({"backup", root.file("json.zip")}, site).status, 0);

    const std::map<std::string, std::string> db = {{"DATABASE_URL", freshDatabase()}};
    const std::string host = root.file("host");
    fs::create_directories(host);
    ToolRun in = runTarvix({"restore", root.file("json.zip")}, host, db);
    ASSERT_EQ(in.status, 0) << in.output;
    // The documents went to the database, the other files to the folder.
    auto pg = openPGDatabase(db.at("DATABASE_URL"), 1);
    ASSERT_TRUE(pg) << pg.error().message;
    auto stored = pgExportSite(**pg);
    ASSERT_TRUE(stored) << stored.error().message;
    EXPECT_TRUE(stored->records.Users.contains("chief"));
    EXPECT_EQ(stored->positions["chief"].size(), 2u);
    EXPECT_EQ(stored->settings.size(), 3u);
    EXPECT_FALSE(fs::exists(host + "/data/store.json"));
    EXPECT_TRUE(fs::exists(host + "/data/uploads/chief/v1.mp4"));

    ToolRun out = runTarvix({"backup", root.file("pg.zip")}, host, db);
    ASSERT_EQ(out.status, 0) << out.output;
    const std::string back = root.file("back");
    fs::create_directories(back);
    ToolRun again = runTarvix({"restore", root.file("pg.zip")}, back);
    ASSERT_EQ(again.status, 0) << again.output;
    EXPECT_EQ(fileTree(back + "/data"), backedUpTree(site + "/data", true));

    // Into a database that holds records: only with --replace; a damaged archive changes
    // nothing even then.
    const std::string other = root.file("other");
    fs::create_directories(other);
    ToolRun refused = runTarvix({"restore", root.file("json.zip")}, other, db);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("already holds records"), std::string::npos) << refused.output;
    std::string damaged = readFile(root.file("json.zip"));
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
    writeFileWithMode(root.file("damaged.zip"), damaged);
    ToolRun bad = runTarvix({"restore", "--replace", root.file("damaged.zip")}, other, db);
    EXPECT_EQ(bad.status, 1) << bad.output;
    auto after = pgExportSite(**pg);
    ASSERT_TRUE(after);
    EXPECT_EQ(encodeDocument(after->records), encodeDocument(stored->records));
    EXPECT_EQ(encodeProgress(after->positions), encodeProgress(stored->positions));
    EXPECT_EQ(after->settings, stored->settings);
    EXPECT_TRUE(fs::is_empty(other));
}

}  // namespace
