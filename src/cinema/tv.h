// The TV screens: a home of shelves (/tv) and a full-screen player for one title
// (/tv/watch/{id}) with its previous and next neighbours and its watch queue, laid out for a
// television driven by a remote.
#pragma once

#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

struct App;

// /tv, /tv/ and any path below /tv/ that no other route claims: the shelves, newest first.
[[nodiscard]] Status handleTV(App& app, const Request& r, ResponseWriter& w);

// /tv/watch/{id}: 303 to /tv without an id, 404 for an unknown one, 403 for a title the viewer
// may not see; otherwise counts the view and shows the player.
[[nodiscard]] Status handleTVWatch(App& app, const Request& r, ResponseWriter& w);
