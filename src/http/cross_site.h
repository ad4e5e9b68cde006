// Requests sent from another site's page. A browser attaches the visitor's cookies to a form
// posted from anywhere, so a request that may change something is refused when it did not come
// from this site's own pages.
#pragma once

#include <string_view>

#include "http/request.h"
#include "http/response.h"

inline constexpr std::string_view kCrossSiteRefused = "cross-site request refused";

// Whether a request of this method may change state: every method but GET, HEAD and OPTIONS.
bool changesState(std::string_view method);

// Whether the request came from another site's page. Browsers that send Sec-Fetch-Site are
// judged by it alone ("same-origin" and "none", a typed address or a bookmark, pass). Otherwise an
// Origin header must name the request's own host (X-Forwarded-Host when a proxy set it, else
// Host); "null" never does. A request with neither header (older browsers, programs) passes.
bool isCrossSite(const Request& r);

// Answers 403 "cross-site request refused".
void refuseCrossSite(ResponseWriter& w);
