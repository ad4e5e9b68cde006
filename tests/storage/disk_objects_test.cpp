/*
 * Checks DiskObjects against real files in a temporary folder, reading the disk back as well as
 * looking at the returned results. Put turns a key into a file under the uploads folder and
 * returns a /media/ reference; Remove and Resolve then take such references, not keys. The fixture
 * makes the folder and the neighbouring secret.txt before each test, so a test can show that bad
 * keys and references left that file unchanged. NewDiskObjects is tested from inside the scratch
 * folder because it works with the relative path data/uploads.
 */
#include "storage/disk_objects.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "storage/storage_fixture.h"

using namespace storage_test;

namespace {

// An uploads folder with a secret file beside it: what a key that climbs out would overwrite.
class DiskObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(uploads());
        writeFile(tmp_.file("secret.txt"), "keep me");
    }
    std::string uploads() const { return tmp_.file("uploads"); }

    TempDir tmp_;
    Context ctx_;
};

}  // namespace

TEST_F(DiskObjectsTest, PutStoresTheBytesAndReturnsTheMediaReference) {
    std::filesystem::create_directories(uploads() + "/slides");
    DiskObjects store(uploads());
    std::string big(300000, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // The pattern repeats every 256 bytes, and 4099 is not a multiple of 256, so a piece
        // written twice, dropped or put in the wrong place changes the content and not just the
        // length.
        big[i] = static_cast<char>(i * 31 + 7);
    }
    struct Case {
        const char* key;
        std::string data;
        const char* ref;
    } cases[] = {
        {"abc123.mp4", "video bytes", "/media/abc123.mp4"},
        {"abc123-thumb.jpg", big, "/media/abc123-thumb.jpg"},
        {"slides/p1.png", "", "/media/slides/p1.png"},
        {"abc123.mp4", "shorter", "/media/abc123.mp4"},  // replaces, truncating the longer file
        {"..name..", "dots inside a name are fine", "/media/..name.."},
    };
    // The cases share one store and run in order. The fourth writes 7 bytes over the 11 of the
    // first; without truncation the file would read "shorterytes".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        StringReader reader(c.data, 4099);
        auto ref = store.Put(ctx_, c.key, reader);
        ASSERT_TRUE(ref) << ref.error().message;
        EXPECT_EQ(*ref, c.ref);
        EXPECT_EQ(readFile(uploads() + "/" + c.key), c.data);
    }
    struct stat st {};
    ASSERT_EQ(::stat((uploads() + "/abc123.mp4").c_str(), &st), 0);
    // The process umask can only be read by setting it, so it is set to 0 and put back at once.
    // With a umask of 022 the expected mode is 0644.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

TEST_F(DiskObjectsTest, KeysNeverLeaveTheUploadsFolder) {
    DiskObjects store(uploads());
    std::filesystem::create_symlink(tmp_.file("secret.txt"), uploads() + "/link.txt");
    struct Case {
        // A std::string, because one key holds a NUL: 6 bytes of "ok.txt", the NUL and 16 more
        // make the 23 given. A plain C string would end at "ok.txt" and look like a good key.
        std::string key;
        ErrorCode code;
    } cases[] = {
        {"../secret.txt", ErrorCode::Invalid},
        {"a/../../secret.txt", ErrorCode::Invalid},
        {"..", ErrorCode::Invalid},
        {"sub/..", ErrorCode::Invalid},
        {"..\\secret.txt", ErrorCode::Invalid},
        {tmp_.file("secret.txt"), ErrorCode::Invalid},  // absolute
        {"\\secret.txt", ErrorCode::Invalid},
        {std::string("ok.txt\0../../secret.txt", 23), ErrorCode::Invalid},
        {"", ErrorCode::Invalid},
        {"link.txt", ErrorCode::Unavailable},      // a planted link is not followed
        {"missing/dir.mp4", ErrorCode::NotFound},  // folders are not created
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        StringReader reader("overwritten");
        auto ref = store.Put(ctx_, c.key, reader);
        ASSERT_FALSE(ref) << *ref;
        EXPECT_EQ(ref.error().code, c.code) << ref.error().message;
    }
    EXPECT_EQ(readFile(tmp_.file("secret.txt")), "keep me");
    EXPECT_FALSE(std::filesystem::exists(uploads() + "/missing"));
    // This file would exist if the key with the NUL had been cut short there instead of being
    // refused.
    EXPECT_FALSE(std::filesystem::exists(uploads() + "/ok.txt"));
}

TEST_F(DiskObjectsTest, AFailedCopyLeavesNoHalfFile) {
    DiskObjects store(uploads());
    // The reader fails partway, and Put must hand on its message unchanged, with no prefix, and
    // leave nothing under the final name.
    StringReader reader(std::string(10000, 'x'), 1000, 2500);
    auto ref = store.Put(ctx_, "broken.mp4", reader);
    ASSERT_FALSE(ref);
    EXPECT_EQ(ref.error().message, "client went away");
    EXPECT_FALSE(std::filesystem::exists(uploads() + "/broken.mp4"));
}

// A file whose record could not be saved goes again; nothing outside the folder can be named.
TEST_F(DiskObjectsTest, RemoveTakesOnlyItsOwnFiles) {
    DiskObjects store(uploads());
    StringReader body("MP4");
    auto ref = store.Put(ctx_, "clip.mp4", body);
    ASSERT_TRUE(ref);
    EXPECT_TRUE(store.Remove(ctx_, *ref));
    EXPECT_FALSE(std::filesystem::exists(uploads() + "/clip.mp4"));
    EXPECT_TRUE(store.Remove(ctx_, *ref)) << "a file already gone is fine";
    // Each of these fails for its own reason: a climb after the right prefix, a prefix with no
    // name behind it, a web address, a reference of the S3 store, and a path under another prefix.
    for (const char* other : {"/media/../secret.txt", "/media/", "https://cdn.example/x.mp4",
                              "s3:clip.mp4", "/static/app.js"}) {
        auto removed = store.Remove(ctx_, other);
        ASSERT_FALSE(removed) << other;
        EXPECT_EQ(removed.error().code, ErrorCode::Invalid) << other;
    }
    EXPECT_EQ(readFile(tmp_.file("secret.txt")), "keep me");
}

TEST_F(DiskObjectsTest, ResolveTurnsBackslashesIntoSlashes) {
    DiskObjects store(uploads());
    struct Case {
        const char* ref;
        const char* url;
    } cases[] = {
        {"/media/abc.mp4", "/media/abc.mp4"},
        {"\\media\\slides\\p1.png", "/media/slides/p1.png"},
        {"https://cdn.example.com/a.mp4", "https://cdn.example.com/a.mp4"},
        {"", ""},
    };
    // No files are made for these references: Resolve works on the text alone and does not need
    // the object to exist.
    for (const auto& c : cases) {
        auto url = store.Resolve(ctx_, c.ref);
        ASSERT_TRUE(url);
        EXPECT_EQ(*url, c.url);
    }
}

TEST_F(DiskObjectsTest, NewDiskObjectsMakesTheUploadsFolder) {
    // A local, so it is destroyed before the fixture's tmp_ and the scratch folder is no longer in
    // use when it goes.
    InDir in(tmp_.path());
    auto store = NewDiskObjects();
    ASSERT_TRUE(store) << store.error().message;
    EXPECT_TRUE(std::filesystem::is_directory("data/uploads"));
    StringReader reader("x");
    auto ref = (*store)->Put(ctx_, "a.mp4", reader);
    ASSERT_TRUE(ref) << ref.error().message;
    EXPECT_EQ(*ref, "/media/a.mp4");
    EXPECT_EQ(readFile("data/uploads/a.mp4"), "x");
    EXPECT_TRUE(NewDiskObjects());  // an existing folder is fine
}
