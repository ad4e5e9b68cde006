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
#include "support/scale_services.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {

// Every file under dir with its mode and content; folders named with "<dir>".
std::map<std::string, std::string> tree(const std::string& dir) {
    std::map<std::string, std::string> out;
    if (!fs::exists(dir)) {
        return out;
    }
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        if (!e.is_regular_file()) {
            continue;
        }
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        out[rel] = std::to_string(st.st_mode & 0777) + ":" + readFile(e.path().string());
    }
    return out;
}

void write(const std::string& path, const std::string& content, mode_t mode = 0644) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    fs::permissions(path, static_cast<fs::perms>(mode));
}

ToolRun tarvix(const std::vector<std::string>& args, const std::string& dir,
               const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv = {TARVIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv, env, dir);
}

class Backup : public ::testing::Test {
protected:
    void SetUp() override {
        // The records as the program itself writes them: its first start makes the super user.
        ServerSetup setup;
        setup.env = {{"OPERATOR", "1"}, {"ADMIN_USER", "chief"}, {"ADMIN_PASS", "pw-chief"}};
        TestServer server(setup);
        ASSERT_TRUE(server.start()) << server.stderrText();
        server.stop();
        site_ = server.dir();
        fs::create_directories(root_.file("site"));
        fs::copy(site_ + "/data", root_.file("site/data"), fs::copy_options::recursive);
        site_ = root_.file("site");
        ASSERT_TRUE(fs::exists(site_ + "/data/store.json"));
        const std::string data = site_ + "/data/";
        write(data + "progress.json", R"({"accounts":{"chief":[{"id":"v1","position":12.5}]}})");
        write(data + "storage.json", R"({"kind":"disk"})", 0600);
        write(data + "user-s3.json", R"({"chief":{"secret":"s3-secret-\u00e9"}})", 0600);
        write(data + "site-look.json", R"({"accent":"#123456"})");
        std::string video(300000, '\0');
        for (size_t i = 0; i < video.size(); ++i) {
            video[i] = static_cast<char>((i * 7919) % 251);
        }
        write(data + "uploads/chief/v1.mp4", video);
        write(data + "uploads/slides/s1/1.jpg", "\xff\xd8\xff\xe0 picture");
        write(data + "encoded/v1/poster.jpg", "\xff\xd8 poster");
        write(data + "tmp/upload-123", "half a request");
        write(data + "live/ch1/seg1.ts", "restream output");
    }

    std::map<std::string, std::string> expected(bool media) {
        auto t = tree(site_ + "/data");
        std::erase_if(t, [&](const auto& kv) {
            const std::string& p = kv.first;
            return p.starts_with("tmp/") || p.starts_with("live/") ||
                   (!media && (p.starts_with("uploads/") || p.starts_with("encoded/")));
        });
        return t;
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
        ToolRun made = tarvix(args, site_);
        ASSERT_EQ(made.status, 0) << made.output;
        const std::string target = root_.file(media ? "restored-full" : "restored-light");
        fs::create_directories(target);
        ToolRun back = tarvix({"restore", archive}, target);
        ASSERT_EQ(back.status, 0) << back.output;
        EXPECT_EQ(tree(target + "/data"), expected(media)) << (media ? "with media" : "no media");
    }
    // Over a site already there only with --replace, which replaces it whole.
    const std::string target = root_.file("restored-full");
    write(target + "/data/extra.json", "{}");
    ToolRun refused = tarvix({"restore", root_.file("full.zip")}, target);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("--replace"), std::string::npos) << refused.output;
    EXPECT_TRUE(fs::exists(target + "/data/extra.json"));
    ToolRun replaced = tarvix({"restore", "--replace", root_.file("full.zip")}, target);
    ASSERT_EQ(replaced.status, 0) << replaced.output;
    EXPECT_EQ(tree(target + "/data"), expected(true));
}

TEST_F(Backup, DamagedArchiveRestoresNothing) {
    const std::string archive = root_.file("site.zip");
    ToolRun made = tarvix({"backup", archive}, site_);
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
        write(root_.file("bad.zip"), c.bytes);
        // Into an empty folder, and over a site with --replace: neither changes.
        const std::string empty = root_.file(std::string("empty-") + c.what);
        fs::create_directories(empty);
        ToolRun intoEmpty = tarvix({"restore", root_.file("bad.zip")}, empty);
        EXPECT_EQ(intoEmpty.status, 1) << c.what << intoEmpty.output;
        EXPECT_NE(intoEmpty.output.find("nothing restored"), std::string::npos)
            << c.what << intoEmpty.output;
        EXPECT_TRUE(fs::is_empty(empty)) << c.what;
        auto before = tree(site_ + "/data");
        ToolRun over = tarvix({"restore", "--replace", root_.file("bad.zip")}, site_);
        EXPECT_EQ(over.status, 1) << c.what << over.output;
        EXPECT_EQ(tree(site_ + "/data"), before) << c.what;
    }
}

// The records of a host with a database are not in data/: both commands refuse rather than
// write an archive without them, or restore files the database would not read.
TEST_F(Backup, RefusedWithADatabase) {
    const std::map<std::string, std::string> env = {
        {"DATABASE_URL", "postgresql://tarvix@127.0.0.1:1/tarvix"}};
    ToolRun made = tarvix({"backup", root_.file("db.zip")}, site_, env);
    EXPECT_EQ(made.status, 1);
    EXPECT_NE(made.output.find("DATABASE_URL is set"), std::string::npos) << made.output;
    EXPECT_FALSE(fs::exists(root_.file("db.zip")));
    ASSERT_EQ(tarvix({"backup", root_.file("site.zip")}, site_).status, 0);
    const std::string target = root_.file("into-db");
    fs::create_directories(target);
    ToolRun back = tarvix({"restore", root_.file("site.zip")}, target, env);
    EXPECT_EQ(back.status, 1);
    EXPECT_TRUE(fs::is_empty(target));
}

}  // namespace
