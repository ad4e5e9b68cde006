// The "Playback quality" page of the admin area: per title and per channel, plays, start-up time
// p50/p75, stall ratio and error rate from the players' reports, worst first. Site managers only.
#pragma once

#include "http/request.h"
#include "http/response.h"

struct App;

[[nodiscard]] Status handleAdminQuality(App& app, const Request& r, ResponseWriter& w);
