// The games catalogue of the TV interface: a fixed list built into the program, 48 browser
// games in five categories. No storage and no administration.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One game.
struct ArcadeGame {
    std::string ID;        // short lower-case identifier used in the page address
    std::string Title;     // display name
    std::string Blurb;     // two or three words under the title
    std::string Accent;    // tile colour, "#" and six lower-case hex digits
    std::string Category;  // "Racing", "Action", "Shooter", "IO" or "Adventure"
    std::string URL;       // absolute https address at which the game runs
    std::string Thumb;     // absolute address of the thumbnail image

    bool operator==(const ArcadeGame&) const = default;
};

// The games of one category, in catalogue order.
struct ArcadeCat {
    std::string Name;
    std::vector<ArcadeGame> Games;

    bool operator==(const ArcadeCat&) const = default;
};

// The categories in the order menus show them.
const std::vector<std::string>& arcadeCategories();

// A fresh copy of the whole catalogue in its fixed order.
std::vector<ArcadeGame> arcadeGames();

// The games grouped by category in the fixed category order, empty groups left out. A filter
// (trimmed; "" for all) keeps the category it names, ignoring case.
std::vector<ArcadeCat> arcadeGrouped(std::string_view filter);

// The game with exactly this id (case-sensitive), if any.
std::optional<ArcadeGame> findArcadeGame(std::string_view id);

// The game id of a play-page path: what follows "/games/", with any "/" at either end removed.
std::string arcadeIDFromPath(std::string_view path);
