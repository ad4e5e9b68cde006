// The public face of the library: the home page (newest, trending, search results, one
// category), the two Cinema home variants (the TV-style home and the plates picker) and the
// watch page of one title.
#pragma once

#include "http/request.h"
#include "http/response.h"

struct App;

// "/" only: every other path that reaches the catch-all route answers 404. Lists the public
// titles filtered by ?q= and ?cat= and ordered by ?sort=; in Cinema mode the bare address shows
// the TV-style home or, with ?plates=1 or PLATES=1, the plates picker (?home=1 wins).
[[nodiscard]] Status handleIndex(App& app, const Request& r, ResponseWriter& w);

// The plates picker ("Cinema plates"): no parameters, lists nothing.
[[nodiscard]] Status handleBgPick(App& app, const Request& r, ResponseWriter& w);

// /watch/{id}: 404 for an unknown id, 403 for a title the viewer may not see; otherwise counts
// the view and shows the title with its related titles and watch queue.
[[nodiscard]] Status handleWatch(App& app, const Request& r, ResponseWriter& w);
