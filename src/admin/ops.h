// Routes for the operator's own tools, answered in front of the route table and the traffic
// tracker: /healthz for load balancers and supervisors, /metrics in the Prometheus text format.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

struct App;
struct Settings;

// Wraps the tracked route table: answers /healthz and /metrics itself and counts every request
// (route class, status, latency) into the metrics registry.
Handler withOpsRoutes(App& app, Handler next);

// 200 "ok" when the store's folder takes a write, the object store answers and every registered
// check passes (the database, Redis); otherwise 503 naming the failing part ("store: …",
// "objects: …", "database: …", "redis: …").
[[nodiscard]] Status handleHealthz(App& app, const Request& r, ResponseWriter& w);
// The registry for a loopback client (after the trusted-proxy rule) or a bearer token equal to
// METRICS_TOKEN; 404 otherwise, so that the route does not announce itself.
[[nodiscard]] Status handleMetrics(const Settings& settings, const Request& r, ResponseWriter& w);

// The label requests are counted under: "static", "media", "api", "ws", "admin", "ops", "page".
std::string routeClass(std::string_view path);
