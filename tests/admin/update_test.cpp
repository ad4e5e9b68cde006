/*
 * Checks how a release archive is turned into installed files. The first tests take the rules one
 * by one as plain functions on strings: which entry names are accepted, how a wrapping folder is
 * found, how a digest is compared and how paths are joined. The ApplyZip tests then run the whole
 * installation on archives built in memory, against a throwaway release folder and program folder.
 * They look at the returned version or error and at what is on disk afterwards.
 */
#include "admin/update.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

#include "common/temp_dir.h"
#include "zip_util.h"

namespace fs = std::filesystem;

namespace {

// An empty result means the entry is not installed. The prefix is taken off first, then a leading
// "./" and backslashes are normalised. A name that starts in an accepted folder but contains ".."
// is still refused, a bare folder name yields nothing, and VERSION counts at the top level but not
// under src.
TEST(UpdateRules, EntryPaths) {
    struct Case {
        const char* name;
        const char* prefix;
        const char* want;
    } cases[] = {
        {"templates/index.html", "", "templates/index.html"},
        {"release/templates/index.html", "release/", "templates/index.html"},
        {"./static/css/site.css", "", "static/css/site.css"},
        {"static\\js\\a.js", "", "static/js/a.js"},
        {"VERSION", "", "VERSION"},
        {"docker-compose.yml", "", "docker-compose.yml"},
        {"bin/tarvix-tv", "", "bin/tarvix-tv"},
        {"README.md", "", ""},
        {"data/store.json", "", ""},
        {".git/config", "", ""},
        {"templates/../data/store.json", "", ""},
        {"/templates/x", "", ""},
        {"templates/", "", ""},
        {"templates", "", ""},
        {"", "", ""},
        {"src/VERSION", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(updateEntryPath(c.name, c.prefix), c.want) << c.name;
}

// The digest is compared as hex, whatever its letter case and the blanks pasted around it.
TEST(UpdateRules, DigestMatches) {
    const std::string archive = "release bytes";
    const std::string hex = sha256Hex(archive);
    std::string upper = hex;
    for (char& c : upper) {
        // The cast to unsigned char is needed because toupper is undefined for negative char
        // values.
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    ASSERT_NE(upper, hex);  // the digest has letters to change
    struct Case {
        std::string given;
        bool matches;
    } cases[] = {
        {hex, true},
        {upper, true},
        {" " + upper.substr(0, 10) + hex.substr(10) + "\n", true},
        {sha256Hex(archive + "x"), false},
        {hex.substr(1), false},
        {"", false},
    };
    for (const Case& c : cases) {
        // The brackets make blanks and line ends around the digest visible in a failure message.
        EXPECT_EQ(digestMatches(c.given, archive), c.matches) << "[" << c.given << "]";
    }
}

// A prefix is reported when the names share one first folder; a single file outside it, or a
// second folder, gives an empty one. Empty names are passed over, and ".\rel\x" is read as
// "rel/x", giving "rel/".
TEST(UpdateRules, Prefix) {
    EXPECT_EQ(zipDirPrefix({"release/templates/a.html", "release/VERSION"}), "release/");
    EXPECT_EQ(zipDirPrefix({"release/templates/a.html", "VERSION"}), "");
    EXPECT_EQ(zipDirPrefix({"a/x", "b/y"}), "");
    EXPECT_EQ(zipDirPrefix({"", ".\\rel\\x"}), "rel/");
    EXPECT_EQ(zipDirPrefix({}), "");
}

TEST(UpdateRules, SafeJoinAndQuery) {
    EXPECT_EQ(*safeJoin("/srv/app", "templates/a.html"), "/srv/app/templates/a.html");
    EXPECT_FALSE(safeJoin("/srv/app", "../etc/passwd"));
    // The path enters a, returns to the base and then climbs above it, so it is refused although
    // it does not begin with "..".
    EXPECT_FALSE(safeJoin("/srv/app", "a/../../x"));
    EXPECT_EQ(safeJoin("/srv/app", "a/../../x").error().message, "bad path");
    // Blanks become plus signs, while the line end and the control character are dropped.
    EXPECT_EQ(urlQuery("not a zip\n\x01!"), "not+a+zip!");
}

// Gives each test its own temporary directory, with the release folder and the program folder side
// by side in it.
class ApplyZip : public ::testing::Test {
protected:
    void SetUp() override {
        // Must be a writable array, since mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/tarvix-update-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        target_ = {dir_ + "/release", dir_ + "/bin"};
        fs::create_directories(target_.root);
        fs::create_directories(target_.binDir);
        // An installed version is already there, so a refused archive has something it could
        // wrongly overwrite.
        std::ofstream(target_.root + "/VERSION") << "1.0.0\n";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string zip(const std::vector<std::pair<std::string, std::string>>& entries) {
        // The scratch file lies beside the release folder, not inside it, so it cannot show up in
        // tree().
        return makeZip(entries, dir_ + "/scratch.zip");
    }
    std::string read(const std::string& rel) {
        std::ifstream in(target_.root + "/" + rel, std::ios::binary);
        // Stream buffer iterators keep whitespace, so the content is compared byte for byte. A
        // missing file reads as an empty string.
        return std::string((std::istreambuf_iterator<char>(in)), {});
    }
    // Every file under the release folder with its content.
    std::map<std::string, std::string> tree() {
        std::map<std::string, std::string> out;
        for (auto& e : fs::recursive_directory_iterator(target_.root)) {
            // Folders are recorded too, so an empty folder left behind would also make two
            // snapshots differ.
            out[e.path().string()] =
                e.is_regular_file() ? read(fs::relative(e.path(), target_.root)) : "<dir>";
        }
        return out;
    }
    std::string dir_;
    UpdateTarget target_;
};

TEST_F(ApplyZip, InstallsWrappedReleaseAndProgram) {
    auto v = applyUpdateZip(zip({{"rel/templates/index.html", "<p>new</p>"},
                                 {"rel/VERSION", " 1.4.98\n"},
                                 {"rel/README.md", "skip"},
                                 {"rel/data/store.json", "{}"},
                                 {"rel/tarvix-tv", "#!prog"}}),
                            target_);
    ASSERT_TRUE(v) << v.error().message;
    // The blank and the line end around the version in the archive are trimmed.
    EXPECT_EQ(*v, "1.4.98");
    EXPECT_EQ(read("templates/index.html"), "<p>new</p>");
    EXPECT_FALSE(fs::exists(target_.root + "/README.md"));
    EXPECT_FALSE(fs::exists(target_.root + "/data"));
    EXPECT_EQ(read("tarvix-tv"), "#!prog");
    // The program lands in both places: in the release folder and, executable by its owner, in the
    // program folder.
    EXPECT_TRUE(fs::exists(target_.binDir + "/tarvix-tv"));
    EXPECT_EQ(fs::status(target_.binDir + "/tarvix-tv").permissions() & fs::perms::owner_exec,
              fs::perms::owner_exec);
    for (auto& e : fs::directory_iterator(target_.root)) {
        EXPECT_FALSE(e.path().filename().string().starts_with(".update-staging")) << e.path();
    }
}

// VERSION.txt does not pass for VERSION, and the 1.0.0 already in the release folder is not
// reported in its place.
TEST_F(ApplyZip, NoVersionIsUnknown) {
    EXPECT_EQ(*applyUpdateZip(zip({{"static/a.css", "x"}, {"VERSION.txt", "9"}}), target_),
              "unknown");
}

TEST_F(ApplyZip, RefusedArchivesInstallNothing) {
    std::string good = zip({{"templates/a.html", "aaaa"}, {"VERSION", "2.0.0"}});
    std::string damaged = good;
    // The four bytes can be found because so short a text is stored uncompressed. Changing one of
    // them keeps the archive's length and structure, so it still opens and fails only when the
    // entry is read.
    damaged[damaged.find("aaaa")] = 'b';  // the stored entry no longer matches its checksum
    // One byte over 40 MiB, in an accepted folder, so size is what refuses it. The valid entry
    // ahead of it must not be installed either.
    std::string big =
        zip({{"templates/a.html", "a"}, {"static/big.bin", std::string((40 << 20) + 1, 0)}});
    struct Case {
        const char* what;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"not a zip", "hello", "not a zip"},
        {"damaged", damaged, "could not read templates/a.html"},
        {"entry over 40 MiB", big, "static/big.bin is larger than 40 MiB"},
    };
    // One snapshot serves the three cases, so a leftover from one would also fail those after it.
    auto before = tree();
    for (const auto& c : cases) {
        auto v = applyUpdateZip(c.bytes, target_);
        ASSERT_FALSE(v) << c.what;
        EXPECT_EQ(v.error().message, c.error) << c.what;
        EXPECT_EQ(tree(), before) << c.what;
    }
}

}  // namespace
