#pragma once

#include <functional>

#include "http/request.h"
#include "http/response.h"

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// Redirects to `url`, resolved against the request path when relative.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);

// Does nothing: the worker pool has a fixed ceiling and no class of handler leaves it. Kept only
// for the stream proxy and the pairing wait, which still call it until they run on the loop.
void markLongLived();
