#include "games/catalogue.h"

const std::vector<std::string>& arcadeCategories() {
    static const std::vector<std::string> cats = {"Racing", "Action", "Shooter", "IO", "Adventure"};
    return cats;
}
std::vector<ArcadeGame> arcadeGames() { return {}; }
std::vector<ArcadeCat> arcadeGrouped(std::string_view) { return {}; }
std::optional<ArcadeGame> findArcadeGame(std::string_view) { return std::nullopt; }
std::string arcadeIDFromPath(std::string_view) { return ""; }
