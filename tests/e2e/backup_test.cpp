// "tarvix backup" and "tarvix restore" with the real binary on a JSON-store site: a round trip
// gives back every file byte for byte (with its mode), --no-media leaves the media out, and a
// damaged archive, or a target that holds a site, restores nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "../admin/zip_util.h"
#include "admin/update.h"
#include "support/backup_site.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {

class Backup : public ::testing::Test {
protected:
    void SetUp() override {
        site_ = root_.file("site");
        ASSERT_TRUE(makeBackupSite(site_));
    }

    std::map<std::string, std::string> expected(bool media) {
        return backedUpTree(site_ + "/data", media);
    }

    TempDir root_;
    std::string site_;
};

TEST_F(Backup, RoundTripIsByteForByte) {
    for (bool media : {true, false}) {
        const std::string archive = root_.file(media ? "full.zip" : "light.zip");
        std::vector<std::string> args = {"backup", archive};
        if (!media) {
            args.insert(args.begin() + 1, "--no-media");
        }
        ToolRun made = runTarvix(args, site_);
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string target = root_.file(media ? "restored-full" : "restored-light");
        fs::create_directories(target);
        ToolRun back = runTarvix({"restore", archive}, target);
        ASSERT_EQ(back.status, 0) << back.output;
        EXPECT_EQ(fileTree(target + "/data"), expected(media))
            << (media ? "with media" : "no media");
    }
    // Over a site already there only with --replace, which replaces it whole.
    const std::string target = root_.file("restored-full");
    writeFileWithMode(target + "/data/extra.json", "{}");
    ToolRun refused = runTarvix({"restore", root_.file("full.zip")}, target);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("--replace"), std::string::npos) << refused.output;
    EXPECT_TRUE(fs::exists(target + "/data/extra.json"));
    ToolRun replaced = runTarvix({"restore", "--replace", root_.file("full.zip")}, target);
    ASSERT_EQ(replaced.status, 0) << replaced.output;
    EXPECT_EQ(fileTree(target + "/data"), expected(true));
}

TEST_F(Backup, DamagedArchiveRestoresNothing) {
    const std::string archive = root_.file("site.zip");
    ToolRun made = runTarvix({"backup", archive}, site_);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string good = readFile(archive);
    // The video is stored as it is: one byte changed in its middle, its CRC and the manifest's
    // checksum no longer hold. A cut archive and a manifest naming a missing file fail too.
    std::string flipped = good;
    const size_t at = flipped.find(std::string(1, static_cast<char>((150000 * 7919) % 251)) +
                                       static_cast<char>((150001 * 7919) % 251),
                                   flipped.size() / 2);
    ASSERT_NE(at, std::string::npos);
    flipped[at] = static_cast<char>(flipped[at] ^ 1);
    // Archives whose every entry reads cleanly but which do not match their manifest.
    auto manifest = [](const std::string& content) {
        return R"({"format":"tarvix-backup","version":1,"files":[{"path":"store.json","size":)" +
               std::to_string(content.size()) + R"(,"sha256":")" + sha256Hex(content) + "\"}]}";
    };
    const std::string scratch = root_.file("scratch.zip");
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"a changed byte", flipped},
        {"a file other than the manifest says",
         makeZip({{"manifest.json", manifest("{}")}, {"store.json", "[]"}}, scratch)},
        {"a file the manifest does not name",
         makeZip({{"manifest.json", manifest("{}")}, {"store.json", "{}"}, {"extra", "x"}},
                 scratch)},
        {"a path leaving the folder",
         makeZip({{"manifest.json",
                   R"({"format":"tarvix-backup","version":1,"files":[{"path":"../evil",)"
                   R"("size":1,"sha256":")" +
                       sha256Hex("x") + "\"}]}"},
                  {"../evil", "x"}},
                 scratch)},
        {"cut short", good.substr(0, good.size() / 2)},
        {"not a zip", "hello"},
    };
    for (const auto& c : cases) {
        writeFileWithMode(root_.file("bad.zip"), c.bytes);
        // Into an empty folder, and over a site with --replace: neither changes.
        const std::string empty = root_.file(std::string("empty-") + c.what);
        fs::create_directories(empty);
        ToolRun intoEmpty = runTarvix({"restore", root_.file("bad.zip")}, empty);
        EXPECT_EQ(intoEmpty.status, 1) << c.what << intoEmpty.output;
        EXPECT_NE(intoEmpty.output.find("nothing restored"), std::string::npos)
            << c.what << intoEmpty.output;
        EXPECT_TRUE(fs::is_empty(empty)) << c.what;
        auto before = fileTree(site_ + "/data");
        ToolRun over = runTarvix({"restore", "--replace", root_.file("bad.zip")}, site_);
        EXPECT_EQ(over.status, 1) << c.what << over.output;
        EXPECT_EQ(fileTree(site_ + "/data"), before) << c.what;
    }
}

// The session cookie header of a sign-in; "" when refused.
std::string signedIn(int port, const std::string& user) {
    HttpReply r = postForm(port, "/login", {{"username", user}, {"password", "pw-" + user}});
    for (const std::string& c : r.headers.values("Set-Cookie")) {
        if (c.starts_with("session=")) {
            return "Cookie: " + c.substr(0, c.find(';'));
        }
    }
    return "";
}

// The dashboard's download: the super user alone gets the archive "backup --no-media" writes,
// which restores into an empty folder after its checksums are checked.
TEST(BackupDownload, OnlyTheSuperUserGetsABackupWithoutMedia) {
    ServerSetup setup;
    setup.env = {{"OPERATOR", "1"}, {"ADMIN_USER", "chief"}, {"ADMIN_PASS", "pw-chief"}};
    setup.files = {
        {"data/store.json",
         R"({"users":{"mia":{"username":"mia","password":"pw-mia","name":"Mia","role":""}}})"},
        {"data/uploads/mia/v1.mp4", "media bytes"},
        {"data/site-look.json", R"({"accent":"#123456"})"}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();

    EXPECT_EQ(server.get("/admin/backup").status, 303);
    const std::string mia = signedIn(server.port(), "mia");
    ASSERT_FALSE(mia.empty());
    HttpReply refused = server.get("/admin/backup", {mia});
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body.find("PK"), std::string::npos);

    const std::string chief = signedIn(server.port(), "chief");
    ASSERT_FALSE(chief.empty());
    HttpReply archive = server.get("/admin/backup", {chief});
    ASSERT_EQ(archive.status, 200) << archive.body;
    EXPECT_EQ(archive.headers.get("Content-Type"), "application/zip");
    EXPECT_TRUE(archive.headers.get("Content-Disposition").starts_with("attachment; filename="));
    EXPECT_NE(server.get("/admin", {chief}).body.find("href=\"/admin/backup\""), std::string::npos);

    TempDir root;
    writeFileWithMode(root.file("download.zip"), archive.body);
    const std::string target = root.file("restored");
    fs::create_directories(target);
    ToolRun back = runTarvix({"restore", root.file("download.zip")}, target);
    ASSERT_EQ(back.status, 0) << back.output;
    EXPECT_EQ(fileTree(target + "/data"), backedUpTree(server.dir() + "/data", false));
    EXPECT_FALSE(fs::exists(target + "/data/uploads/mia/v1.mp4"));
    EXPECT_TRUE(fs::exists(target + "/data/site-look.json"));
}

}  // namespace
