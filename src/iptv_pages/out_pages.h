// What other apps read of a member's out-playlist (/iptv/out/<token>...) and the Apps page that
// sets it up (/iptv/apps).
#pragma once

#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

struct App;

// A row of the member's choice on the Apps page.
struct IPTVAppsRow {
    std::string Item;  // "p:<id>" or "c:<id>", as the forms send it
    std::string Kind;  // "playlist" or "channel"
    std::string Name;
    std::string Meta;  // "12 channels", or the channel's playlist
    bool First = false;
    bool Last = false;
};

// A playlist or a found channel that can be added.
struct IPTVAppsOffer {
    std::string Item;
    std::string Name;
    std::string Meta;
};

struct IPTVAppsView {
    std::string Token;
    std::string M3U;    // the playlist's address
    std::string XMLTV;  // the guide's address
    std::string Tuner;  // the network tuner's address
    std::string QR;     // inline SVG of the playlist's address (numbers and fixed words only)
    int Channels = 0;   // channels the playlist lists now
    int MaxChannels = 0;
    std::vector<IPTVAppsRow> Chosen;
    std::vector<IPTVAppsOffer> Playlists;
    std::vector<IPTVAppsOffer> Found;
    std::string Search;
};

// GET /iptv/out/<token>.m3u, .xml, .xml.gz, /discover.json, /lineup.json, /lineup_status.json
// and /logo/<channel id>; 404 for an unknown or renewed token.
[[nodiscard]] Status handleIPTVOut(App& app, const Request& r, ResponseWriter& w);
// GET/POST /iptv/apps: the member's addresses and choice.
[[nodiscard]] Status handleIPTVApps(App& app, const Request& r, ResponseWriter& w);

void registerIPTVOutRoutes(Router& router, App& app);
