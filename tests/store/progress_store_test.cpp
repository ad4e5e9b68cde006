// Every ProgressStore, written once: where each viewer stopped, newest first and cut to the
// newest positions of each account, in the file under data/ and in PostgreSQL.
#include <gtest/gtest.h>

#include "library/progress.h"
#include "support/store_suites.h"

namespace {

using ProgressSuite = StoreSuite<ProgressStore>;

std::vector<std::string> videoIDs(const std::vector<WatchPosition>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) {
        out.push_back(p.videoID);
    }
    return out;
}

TEST_P(ProgressSuite, ReplacedNewestFirstAndCutPerAccount) {
    ASSERT_TRUE(store_->save("ann", {"a", 10, 100, 5}));
    ASSERT_TRUE(store_->save("ann", {"b", 20.5, 0, 3}));
    ASSERT_TRUE(store_->save("bob", {"a", 1, 2, 9}));
    // Saving again replaces the position and makes it the most recent.
    ASSERT_TRUE(store_->save("ann", {"a", 42.25, 100, 4}));
    EXPECT_EQ(videoIDs(store_->list("ann")), (std::vector<std::string>{"a", "b"}));
    auto a = store_->get("ann", "a");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->position, 42.25);
    EXPECT_EQ(a->duration, 100);
    EXPECT_EQ(a->updated, 4);
    EXPECT_FALSE(store_->get("ann", "c"));
    EXPECT_FALSE(store_->get("carl", "a"));
    EXPECT_TRUE(store_->list("carl").empty());
    // Each account keeps only its newest positions; other accounts keep theirs.
    for (std::size_t i = 0; i < kMaxPositionsPerAccount + 5; ++i) {
        ASSERT_TRUE(store_->save("ann", {"v" + std::to_string(i), 1, 0, 100}));
    }
    auto list = store_->list("ann");
    ASSERT_EQ(list.size(), kMaxPositionsPerAccount);
    EXPECT_EQ(list.front().videoID, "v" + std::to_string(kMaxPositionsPerAccount + 4));
    EXPECT_EQ(list.back().videoID, "v5");
    EXPECT_FALSE(store_->get("ann", "a"));
    EXPECT_EQ(videoIDs(store_->list("bob")), (std::vector<std::string>{"a"}));

    restart();
    EXPECT_EQ(store_->list("ann").size(), kMaxPositionsPerAccount);
    EXPECT_EQ(store_->get("bob", "a")->position, 1);
}

const Implementation<ProgressStore> kProgressStores[] = {
    {"File",
     [](Backing& b) { return std::make_shared<FileProgress>(b.dir().file("progress.json")); }},
    {"Postgres", [](Backing& b) { return newProgressPG(b.postgres()); }},
};
INSTANTIATE_TEST_SUITE_P(Stores, ProgressSuite, ::testing::ValuesIn(kProgressStores),
                         implementationName<ProgressStore>);

}  // namespace
