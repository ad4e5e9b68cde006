/*
 * Checks the game catalogue as a flat list first, then grouped and filtered by category, and last
 * through lookup by id and the path parsing that yields an id. Sizes and some positions are
 * literal, so adding or removing a game means changing the numbers here. The group sizes 8, 12,
 * 11, 4 and 13 add up to the 48 of the flat list, which ties the two views together.
 */
#include "games/catalogue.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(Catalogue, EveryGameIsWellFormed) {
    auto games = arcadeGames();
    ASSERT_EQ(games.size(), 48u);
    const std::set<std::string> accents = {"#ffd36a", "#ff922b", "#4dabf7", "#12b886", "#9775fa",
                                           "#ff4d6d", "#00e5ff", "#51cf66", "#cc5de8"};
    const std::set<std::string> cats(arcadeCategories().begin(), arcadeCategories().end());
    // regex_match has to cover the whole string. A game URL must be https but may end at the slash
    // after the host; a thumbnail may be plain http but needs a path.
    const std::regex id("[a-z0-9-]+"), https("https://[a-z0-9.-]+/.*"),
        thumb("https?://[a-z0-9.-]+/.+");
    std::set<std::string> ids;
    for (const auto& g : games) {
        SCOPED_TRACE(g.ID);
        EXPECT_TRUE(std::regex_match(g.ID, id));
        EXPECT_TRUE(ids.insert(g.ID).second) << "duplicate id";
        EXPECT_FALSE(g.Title.empty());
        EXPECT_FALSE(g.Blurb.empty());
        EXPECT_TRUE(accents.contains(g.Accent));
        EXPECT_TRUE(cats.contains(g.Category));
        EXPECT_TRUE(std::regex_match(g.URL, https)) << g.URL;
        EXPECT_TRUE(std::regex_match(g.Thumb, thumb)) << g.Thumb;
    }
    EXPECT_EQ(games.front().ID, "smashkarts");
    EXPECT_EQ(games.back().ID, "frozen-winter");
}

TEST(Catalogue, GroupsComeInTheFixedOrder) {
    auto groups = arcadeGrouped("");
    std::vector<std::pair<std::string, size_t>> got;
    for (const auto& c : groups) {
        got.emplace_back(c.Name, c.Games.size());
    }
    std::vector<std::pair<std::string, size_t>> want = {
        {"Racing", 8}, {"Action", 12}, {"Shooter", 11}, {"IO", 4}, {"Adventure", 13}};
    EXPECT_EQ(got, want);
    EXPECT_EQ(groups[2].Games.front().ID, "venge");  // catalogue order inside a group
}

TEST(Catalogue, FilterKeepsOneCategoryIgnoringCase) {
    struct Case {
        std::string filter;
        std::vector<std::string> names;
    };
    // The filter is trimmed and compared without case, but against the whole name: "Shoot" finds
    // nothing. Spaces alone count as no filter.
    const std::vector<Case> cases = {
        {"shooter", {"Shooter"}}, {"  SHOOTER ", {"Shooter"}},
        {"io", {"IO"}},           {"   ", {"Racing", "Action", "Shooter", "IO", "Adventure"}},
        {"puzzle", {}},           {"Shoot", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& g : arcadeGrouped(c.filter)) {
            names.push_back(g.Name);
        }
        EXPECT_EQ(names, c.names) << "filter \"" << c.filter << "\"";
    }
    EXPECT_EQ(arcadeGrouped("shooter").at(0).Games.size(), 11u);
}

TEST(Catalogue, LookUpIsExactAndPathsAreTrimmed) {
    ASSERT_TRUE(findArcadeGame("krunker"));
    EXPECT_EQ(findArcadeGame("krunker")->Title, "Krunker");
    EXPECT_FALSE(findArcadeGame("Krunker"));
    EXPECT_FALSE(findArcadeGame(""));

    // Slashes are stripped at both ends while case is kept, so "Krunker" comes back unchanged and
    // the exact lookup would miss it.
    EXPECT_EQ(arcadeIDFromPath("/games/krunker/"), "krunker");
    EXPECT_EQ(arcadeIDFromPath("/games//krunker//"), "krunker");
    EXPECT_EQ(arcadeIDFromPath("/games/"), "");
    EXPECT_EQ(arcadeIDFromPath("/games/Krunker"), "Krunker");
}

}  // namespace
