// Every SettingsDocuments, written once: documents read, replaced and removed, and seen at once
// through another handle (another process). PostgreSQL keeps them; without it the settings
// stay in their files, which their own suites cover.
#include "common/settings_documents.h"

#include <gtest/gtest.h>

#include "support/store_suites.h"

namespace {

using SettingsSuite = StoreSuite<SettingsDocuments>;

TEST_P(SettingsSuite, DocumentsAreSeenByEveryHandle) {
    std::shared_ptr<SettingsDocuments> other = open();
    ASSERT_TRUE(other);
    EXPECT_TRUE(isNotFound(store_->read("storage.json").error()));
    ASSERT_TRUE(store_->write("storage.json", "{\"bucket\": \"b1\"}"));
    EXPECT_EQ(*other->read("storage.json"), "{\"bucket\": \"b1\"}");
    ASSERT_TRUE(other->write("storage.json", "{}"));
    EXPECT_EQ(*store_->read("storage.json"), "{}");
    ASSERT_TRUE(store_->write("site-look.json", "{\"look\": \"ünï\"}\n"));
    ASSERT_TRUE(store_->remove("storage.json"));
    ASSERT_TRUE(store_->remove("storage.json"));
    EXPECT_TRUE(isNotFound(other->read("storage.json").error()));
    restart();
    EXPECT_EQ(*store_->read("site-look.json"), "{\"look\": \"ünï\"}\n");
}

const Implementation<SettingsDocuments> kSettingsStores[] = {
    {"Postgres", [](Backing& b) { return newSettingsPG(b.postgres()); }},
};
INSTANTIATE_TEST_SUITE_P(Stores, SettingsSuite, ::testing::ValuesIn(kSettingsStores),
                         implementationName<SettingsDocuments>);

}  // namespace
