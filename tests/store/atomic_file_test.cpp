/*
 * Checks on real files, in a fresh temporary directory per test, that a target changes only when a
 * write is committed. Both the staged handle and the one-call helper are driven, and a directory
 * listing afterwards shows whether a temporary was left beside the target.
 */
#include "common/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "store/store_fixture.h"

namespace {

// The 0777 mask drops the file-type bits, so the result compares directly with a literal such as
// 0600. A failed stat is recorded without stopping the test, and the zeroed struct then gives 0.
mode_t permissions(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 0777;
}

TEST(AtomicFile, CommitReplacesTargetAndLeavesNoTemporary) {
    TempDir dir;
    writeFile(dir.file("settings.json"), "old");
    {
        auto f = AtomicFile::create(dir.file("settings.json"));
        ASSERT_TRUE(f.has_value()) << f.error().message;
        ASSERT_TRUE(f->write("new "));
        ASSERT_TRUE(f->write("content"));
        // Until commit the target still holds the old bytes.
        EXPECT_EQ(readFile(dir.file("settings.json")), "old");
        ASSERT_TRUE(f->commit());
        EXPECT_TRUE(f->committed());
    }
    EXPECT_EQ(readFile(dir.file("settings.json")), "new content");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"settings.json"});
}

TEST(AtomicFile, DroppedWithoutCommitKeepsTargetAndRemovesTemporary) {
    TempDir dir;
    writeFile(dir.file("store.json"), "keep me");
    {
        auto f = AtomicFile::create(dir.file("store.json"));
        ASSERT_TRUE(f.has_value());
        ASSERT_TRUE(f->write("half a docu"));
        // Shows that the temporary existed while the handle was open. Without this, the listing
        // after the block could pass because no temporary was ever made.
        EXPECT_TRUE(fileExists(f->tempPath()));
    }
    EXPECT_EQ(readFile(dir.file("store.json")), "keep me");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"store.json"});
}

TEST(AtomicFile, ModeIsAppliedToTheNewFile) {
    TempDir dir;
    ASSERT_TRUE(writeFileAtomic(dir.file("storage.json"), "{}", 0600));
    EXPECT_EQ(permissions(dir.file("storage.json")), 0600u);
    // Replacing a file gives it the new mode too: secrets never stay readable to others.
    writeFile(dir.file("user-s3.json"), "x");
    ::chmod(dir.file("user-s3.json").c_str(), 0644);
    ASSERT_TRUE(writeFileAtomic(dir.file("user-s3.json"), "{}", 0600));
    EXPECT_EQ(permissions(dir.file("user-s3.json")), 0600u);
}

TEST(AtomicFile, MissingDirectoryFailsWithoutCreatingAnything) {
    TempDir dir;
    auto s = writeFileAtomic(dir.file("no/such/dir/file.json"), "{}");
    ASSERT_FALSE(s);
    EXPECT_NE(s.error().message.find("no/such/dir"), std::string::npos);
    EXPECT_TRUE(dir.entries().empty());
}

}  // namespace
