/*
 * Checks that settingsDocumentName drops the folders in front of a file name and returns a bare
 * name unchanged.
 */
#include "common/settings_documents.h"

#include <gtest/gtest.h>

namespace {

TEST(SettingsDocumentName, IsTheLastPathComponent) {
    EXPECT_EQ(settingsDocumentName("data/user-s3.json"), "user-s3.json");
    EXPECT_EQ(settingsDocumentName("site-look.json"), "site-look.json");
    EXPECT_EQ(settingsDocumentName("/srv/tarvix/data/storage.json"), "storage.json");
}

}  // namespace
