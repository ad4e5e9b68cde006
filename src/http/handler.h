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

// Tells the server that the handler running on this thread will hold it for a
// long time (a relayed stream, an encode run inside the request, a blocking
// WebSocket reader), so it stops counting against the ceiling of threads for
// short handlers and cannot starve them. Call it before the long part; it does
// nothing outside a server's worker thread or when called again.
void markLongLived();

namespace detail {
// Set by the server on each of its worker threads.
using LongLivedHook = void (*)(void*);
void setLongLivedHook(LongLivedHook hook, void* arg);
}  // namespace detail
