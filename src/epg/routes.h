// The guide routes of the route table.
#pragma once

#include "http/router.h"

struct App;

// GET /iptv/epg.json?ch=<channel id>: {"next": ..., "now": ...} of the channel. Without `ch`,
// ?list=<playlist id> gives the guide grid of all the playlist's channels (epg/grid.h).
[[nodiscard]] Status handleIPTVEPGJSON(App& app, const Request& r, ResponseWriter& w);

void registerGuideRoutes(Router& router, App& app);
