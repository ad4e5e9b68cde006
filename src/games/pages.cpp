/*
 * Serves the games menu and the play page from the built-in catalogue. Both handlers check the
 * mode first, then fill a page from base() and hand it to render() with their template. The
 * describe lists name the members that reflection can see.
 */
#include "games/pages.h"

#include <boost/describe/class.hpp>
#include <string>

#include "app/modes.h"
#include "common/strings.h"
#include "games/catalogue.h"
#include "http/handler.h"
#include "web/page.h"
#include "web/visitor.h"

// What the games templates read of the catalogue.
BOOST_DESCRIBE_STRUCT(ArcadeGame, (), (ID, Title, Blurb, Accent, Category, URL, Thumb))
BOOST_DESCRIBE_STRUCT(ArcadeCat, (), (Name, Games))

void handleGames(App& app, const Request& r, ResponseWriter& w) {
    if (!cinemaMode()) {
        redirect(w, r, "/", 303);
        return;
    }
    page p = base(app, r, "Games", "games");
    p.Active = "gamesmenu";
    const std::string filter(trimSpace(r.query("cat")));
    p.Arcade = arcadeGames();
    p.ArcadeFilter = filter;
    // A filter that names no category gives no groups, but p.Arcade still holds the whole
    // catalogue.
    p.ArcadeCats = arcadeGrouped(filter);
    render(w, app, "games-menu.html", p);
}

void handleGamePlay(App& app, const Request& r, ResponseWriter& w) {
    if (!cinemaMode()) {
        redirect(w, r, "/", 303);
        return;
    }
    auto game = findArcadeGame(arcadeIDFromPath(r.path));
    if (!game) {
        redirect(w, r, "/games", 303);
        return;
    }
    page p = base(app, r, game->Title, "games");
    p.Active = "gamesmenu";
    p.Game = *game;
    render(w, app, "game-play.html", p);
}
