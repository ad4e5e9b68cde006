#pragma once

#include <functional>

#include "http/http_error.h"
#include "http/request.h"
#include "http/response.h"

using Handler = std::function<void(const Request&, ResponseWriter&)>;
// A handler that returns its failure instead of writing it: on success it has answered; on
// failure it has written no body, and answerError() answers the error.
using StatusHandler = std::function<Status(const Request&, ResponseWriter&)>;

// The Handler that runs `handler` and answers the error it returns.
Handler answeringErrors(StatusHandler handler);

// Redirects to `url`, resolved against the request path when relative.
void redirect(ResponseWriter& w, const Request& r, std::string_view url, int code);
