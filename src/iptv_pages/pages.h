// The IPTV pages: the start page, a playlist's channel list and a channel's watch page.
#pragma once

#include <cstddef>
#include <utility>

#include "http/request.h"
#include "http/response.h"
#include "http/router.h"

struct App;

// Channels in the watch page's zapping window.
inline constexpr size_t kIPTVZapWindow = 80;

// The [first, last) positions of the zapping window around `pos` among `count` channels: all of
// them up to 80, else 80 starting 40 before `pos` and kept inside the list.
std::pair<size_t, size_t> iptvZapWindow(size_t count, size_t pos);

// GET /iptv: live and on-demand playlists ("iptv-menu.html" in Cinema mode).
[[nodiscard]] Status handleIPTV(App& app, const Request& r, ResponseWriter& w);
// GET /iptv/<playlist id>?q=&g=: the channels, searched and filtered by group.
[[nodiscard]] Status handleIPTVPlaylist(App& app, const Request& r, ResponseWriter& w);
// GET /iptv/ch/<channel id>: the player, now and next, and the zapping window.
[[nodiscard]] Status handleIPTVWatch(App& app, const Request& r, ResponseWriter& w);

// The pages, the import form and the backup-source list, in either route table.
void registerIPTVPageRoutes(Router& router, App& app);
