/*
 * Holds the arcade's games in one constant table and builds the records that callers get from it.
 * Each lookup reads the table anew and passes its rows through gameOf, which works out the game
 * and picture addresses; the results are copies, so no game record is shared between calls.
 * Grouping follows the category list, not the table, so a category has to be spelled the same in
 * both. The id cut from a request path has the form that findArcadeGame compares.
 */
#include "games/catalogue.h"

#include <array>

#include "common/strings.h"

namespace {

// Where the games and their pictures come from. Builds served for this catalogue live on the
// arcade host, one folder per game; tile pictures of outside games on its thumbnail host.
constexpr std::string_view kStaticGameHost = "https://arcade.tarvix.tv/g/";
constexpr std::string_view kThumbHost = "https://arcade.tarvix.tv/thumbs/";
// The bare domain is appended to the end, so the domain parameter has to stay last.
constexpr std::string_view kFaviconService = "https://www.google.com/s2/favicons?sz=256&domain=";

// Site means the game runs at the address in the row's site field; Hosted means index.html in the
// folder named after its id.
enum class GameAt { Site, Hosted };
// Where the tile picture comes from: the thumbnail host under the row's id, icon.png in the game's
// folder, the favicon of the site's domain, or the address in image. A Favicon row therefore needs
// site filled in, and an Image row needs image.
enum class ThumbAt { ThumbHost, GameFolder, Favicon, Image };

// The views point at string literals, so a row owns no text. The id doubles as lookup key, hosted
// folder name and thumbnail file name, so changing it moves those addresses too. The array's size
// is written out: a new row needs a higher count, while a count above the number of rows would
// leave blank entries.
struct Row {
    std::string_view id, title, blurb, accent, category;
    GameAt game;
    std::string_view site;  // the game's own address (GameAt::Site) or its favicon domain
    ThumbAt thumb;
    std::string_view image;  // ThumbAt::Image: the picture's address
};

using enum GameAt;
using enum ThumbAt;

// clang-format off
constexpr std::array<Row, 48> kRows = {{
    {"smashkarts", "Smashkarts", "Kart combat", "#ffd36a", "Racing", Site, "https://smashkarts.io/", ThumbHost, ""},
    {"drift-king", "Drift King", "Unity drift", "#ff922b", "Racing", Site, "https://driftking.io/", ThumbHost, ""},
    {"slowroads", "Slowroads", "Endless drive", "#4dabf7", "Racing", Site, "https://slowroads.io/", Image, "https://slowroads.io/og-image.jpg"},
    {"formula-drag", "Formula Drag", "Drag strip", "#ffd36a", "Racing", Hosted, "", ThumbHost, ""},
    {"super-8-race", "Super 8 Race", "Arcade race", "#ff922b", "Racing", Hosted, "", GameFolder, ""},
    {"moto-beach-ride", "Moto Beach", "Bike ride", "#12b886", "Racing", Hosted, "", GameFolder, ""},
    {"grave-drive", "Grave Drive", "Night drive", "#9775fa", "Racing", Hosted, "", GameFolder, ""},
    {"rocketbot", "Rocket Bot Royale", "Kart royale", "#ff4d6d", "Racing", Site, "https://rocketbotroyale.winterpixel.io/", Favicon, ""},
    {"swooop", "Swooop", "PlayCanvas flight", "#00e5ff", "Action", Site, "https://swooop.playcanvas.com/", ThumbHost, ""},
    {"robostorm", "Robostorm", "Mech combat", "#ff4d6d", "Action", Site, "https://robostorm.io/", ThumbHost, ""},
    {"hordes", "Hordes", "MMO action", "#51cf66", "Action", Site, "https://hordes.io/", ThumbHost, ""},
    {"wings", "Wings", "Sky .io", "#00e5ff", "Action", Site, "https://wings.io/", ThumbHost, ""},
    {"wrecked", "Wrecked", "Smash arena", "#ff4d6d", "Action", Hosted, "", ThumbHost, ""},
    {"city-hero", "City Hero", "City action", "#ffd36a", "Action", Hosted, "", GameFolder, ""},
    {"soldier-way", "Soldier Way", "Run and gun", "#ff922b", "Action", Hosted, "", GameFolder, ""},
    {"viking-way", "Viking Way", "Norse run", "#ffd36a", "Action", Hosted, "", GameFolder, ""},
    {"zombies-night", "Zombies Night", "Night survival", "#51cf66", "Action", Hosted, "", GameFolder, ""},
    {"rob-runner", "Rob Runner", "Endless run", "#4dabf7", "Action", Hosted, "", ThumbHost, ""},
    {"arnie-attack", "Arnie Attack", "Studio action", "#ff4d6d", "Action", Hosted, "", GameFolder, ""},
    {"narrowone", "Narrow One", "Castle archery", "#ffd36a", "Action", Site, "https://narrow.one/", Image, "https://narrow.one/img/ogImage.png"},
    {"venge", "Venge", "FPS arena", "#ff4d6d", "Shooter", Site, "https://venge.io/", ThumbHost, ""},
    {"miniroyale", "Mini Royale", "Battle royale", "#ffd36a", "Shooter", Site, "https://miniroyale.io/", ThumbHost, ""},
    {"nightpoint", "Nightpoint", "Tactical ops", "#cc5de8", "Shooter", Site, "https://nightpoint.io/", ThumbHost, ""},
    {"spaceguard", "Spaceguard", "Space defense", "#00e5ff", "Shooter", Site, "https://spaceguard.io/", Image, "https://spaceguard.io/og-image.png"},
    {"black-hole", "Black Hole", "Gravity .io", "#9775fa", "Shooter", Site, "https://blackhole.io/", ThumbHost, ""},
    {"krunker", "Krunker", "Browser FPS", "#ffd36a", "Shooter", Site, "https://krunker.io/", Image, "https://krunker.io/img/krunker_logo_0.png"},
    {"shellshock", "Shell Shockers", "Egg FPS", "#12b886", "Shooter", Site, "https://shellshock.io/", Image, "https://shellshock.io/img/previewImage_shellShockers.webp"},
    {"evio", "Ev.io", "Laser FPS", "#00e5ff", "Shooter", Site, "https://ev.io/", Image, "https://ev.io/og-image.png"},
    {"kirka", "Kirka", "Block FPS", "#ff4d6d", "Shooter", Site, "https://kirka.io/", Favicon, ""},
    {"kour", "Kour", "Tactical FPS", "#cc5de8", "Shooter", Site, "https://kour.io/", Image, "https://kour.io/og-image.png"},
    {"zombsroyale", "Zombs Royale", "Battle royale", "#51cf66", "Shooter", Site, "https://zombsroyale.io/", Image, "https://zombsroyale.io/og-image.png"},
    {"diep", "Diep.io", "Tank .io", "#4dabf7", "IO", Site, "https://diep.io/", Favicon, ""},
    {"slither", "Slither.io", "Snake .io", "#12b886", "IO", Site, "https://slither.io/", Image, "https://slither.io/s/bg45.jpg"},
    {"holeio", "Hole.io", "Swallow the city", "#ff922b", "IO", Site, "https://hole-io.com/", Image, "https://hole-io.com/og-image.png"},
    {"paperio", "Paper.io 2", "Paint the map", "#00e5ff", "IO", Site, "https://paper-io.com/", Favicon, ""},
    {"bloxd", "Bloxd", "Voxel worlds", "#12b886", "Adventure", Site, "https://bloxd.io/", ThumbHost, ""},
    {"lolbeans", "LOLBeans", "Party race", "#ff922b", "Adventure", Site, "https://lolbeans.io/", ThumbHost, ""},
    {"aquar", "Aquar", "Ocean .io", "#00e5ff", "Adventure", Site, "https://aquar.io/", ThumbHost, ""},
    {"jamir", "Jamir", "Arena .io", "#cc5de8", "Adventure", Site, "https://jamir.io/", ThumbHost, ""},
    {"donuts", "Donuts", "Snack run", "#ffd36a", "Adventure", Hosted, "", GameFolder, ""},
    {"ice-cream-frenzy", "Ice Cream Frenzy", "Shop sim", "#ff922b", "Adventure", Hosted, "", ThumbHost, ""},
    {"alien-way", "Alien Way", "Alien run", "#51cf66", "Adventure", Hosted, "", GameFolder, ""},
    {"the-guide", "The Guide", "Story walk", "#4dabf7", "Adventure", Hosted, "", GameFolder, ""},
    {"mr-macagi", "Mr Macagi", "Platform", "#ffd36a", "Adventure", Hosted, "", GameFolder, ""},
    {"night-dress", "Night Dress", "Dress up", "#cc5de8", "Adventure", Hosted, "", GameFolder, ""},
    {"koby-jump-escape", "Koby Jump", "Jump escape", "#12b886", "Adventure", Hosted, "", ThumbHost, ""},
    {"green-chick-jump", "Green Chick Jump", "Chick jump", "#51cf66", "Adventure", Hosted, "", ThumbHost, ""},
    {"frozen-winter", "Frozen Winter", "Studio adventure", "#4dabf7", "Adventure", Hosted, "", GameFolder, ""},
}};
// clang-format on

// "https://example.io/" -> "example.io"
std::string_view domainOf(std::string_view site) {
    if (size_t p = site.find("://"); p != std::string_view::npos) {
        site.remove_prefix(p + 3);
    }
    // Without a slash, find gives npos and substr keeps the whole rest.
    return site.substr(0, site.find('/'));
}

// The row formula-drag is Hosted with ThumbHost: its page is index.html in the folder
// formula-drag, its picture formula-drag.jpg on the thumbnail host. The row super-8-race takes
// icon.png from its own folder instead, and rocketbot keeps its site as the address and gets the
// favicon of that domain.
ArcadeGame gameOf(const Row& r) {
    ArcadeGame g;
    g.ID = r.id;
    g.Title = r.title;
    g.Blurb = r.blurb;
    g.Accent = r.accent;
    g.Category = r.category;
    std::string folder = std::string(kStaticGameHost) + std::string(r.id) + "/";
    g.URL = r.game == Site ? std::string(r.site) : folder + "index.html";
    // There is no default case, so a new ThumbAt value needs a case here or its games get no
    // picture.
    switch (r.thumb) {
        case ThumbHost:
            g.Thumb = std::string(kThumbHost) + std::string(r.id) + ".jpg";
            break;
        case GameFolder:
            g.Thumb = folder + "icon.png";
            break;
        case Favicon:
            g.Thumb = std::string(kFaviconService) + std::string(domainOf(r.site));
            break;
        case Image:
            g.Thumb = std::string(r.image);
            break;
    }
    return g;
}

}  // namespace

// The order here is the order in which arcadeGrouped returns its groups. The list is built on the
// first call, and later calls return a reference to the same one.
const std::vector<std::string>& arcadeCategories() {
    static const std::vector<std::string> cats = {"Racing", "Action", "Shooter", "IO", "Adventure"};
    return cats;
}

std::vector<ArcadeGame> arcadeGames() {
    std::vector<ArcadeGame> out;
    out.reserve(kRows.size());
    for (const Row& r : kRows) {
        out.push_back(gameOf(r));
    }
    return out;
}

std::vector<ArcadeCat> arcadeGrouped(std::string_view filter) {
    filter = trimSpace(filter);
    std::vector<ArcadeGame> games = arcadeGames();
    std::vector<ArcadeCat> out;
    for (const std::string& cat : arcadeCategories()) {
        // The filter ignores case and outer spaces: racing gives the one group Racing with 8
        // games, an empty filter gives all five groups, and an unknown name gives an empty result.
        if (!filter.empty() && !equalsFold(cat, filter)) {
            continue;
        }
        ArcadeCat group{cat, {}};
        for (const ArcadeGame& g : games) {
            // This comparison is exact, unlike the filter's: a row whose category is not in the
            // list above would appear in no group, though arcadeGames and findArcadeGame would
            // still return it.
            if (g.Category == cat) {
                group.Games.push_back(g);
            }
        }
        if (!group.Games.empty()) {
            out.push_back(std::move(group));
        }
    }
    return out;
}

// Compares ids exactly, including case, and converts only the row that matches; an empty or
// unknown id gives nullopt.
std::optional<ArcadeGame> findArcadeGame(std::string_view id) {
    for (const Row& r : kRows) {
        if (r.id == id) {
            return gameOf(r);
        }
    }
    return std::nullopt;
}

// Extra slashes at either end are dropped, so /games//drift-king/ gives drift-king. Slashes inside
// stay, so /games/a/b gives a/b, which matches no game, and a path without the prefix or with
// nothing after it gives an empty string.
std::string arcadeIDFromPath(std::string_view path) {
    constexpr std::string_view prefix = "/games/";
    if (startsWith(path, prefix)) {
        path.remove_prefix(prefix.size());
    } else {
        return "";
    }
    while (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (!path.empty() && path.back() == '/') {
        path.remove_suffix(1);
    }
    return std::string(path);
}
