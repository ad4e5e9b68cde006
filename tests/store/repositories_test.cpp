// What only the document's repositories do; the rules every MediaStore, UserStore and
// SessionStore keeps are in media_store_test, user_store_test and session_store_test.
#include "store/repositories.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

TEST(MediaJSON, AMissingTitleIsNotWrittenButARemovalAlwaysIs) {
    TempDir dir;
    auto db = NewJSONDB(dir.file("store.json"));
    MediaJSON media(db);
    Video a;
    a.ID = "a";
    ASSERT_TRUE(media.save(a));
    std::uint64_t writes = db->writeCount();
    EXPECT_FALSE(media.bumpViews("zz"));
    EXPECT_EQ(db->writeCount(), writes);  // a missing title is not written

    EXPECT_TRUE(media.remove("a"));
    EXPECT_TRUE(media.remove("a"));           // missing is fine
    EXPECT_EQ(db->writeCount(), writes + 2);  // but the file is written each time
}

}  // namespace
