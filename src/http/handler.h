#pragma once

#include <functional>

#include "http/request.h"
#include "http/response.h"

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// Redirects to `url`, resolved against the request path when relative.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);
