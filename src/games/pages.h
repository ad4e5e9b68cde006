// The games pages of the TV interface: the menu of the catalogue by category and the play page
// that runs one game in a full-screen frame. Outside Cinema mode both send visitors home.
#pragma once

#include "http/request.h"
#include "http/response.h"

struct App;

// /games: every category (or the one named by ?cat=, any case) with its games.
void handleGames(App& app, const Request& r, ResponseWriter& w);

// /games/{id}: the game with exactly that id; an unknown id goes back to /games.
void handleGamePlay(App& app, const Request& r, ResponseWriter& w);
