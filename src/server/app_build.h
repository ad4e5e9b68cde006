// Building the App at start (its services in the order they depend on each other), serving it,
// and the orderly stop that ends every handler and thread before the App goes.
#pragma once

#include <memory>

struct App;
class LiveSettings;

// The App with every service built, or null when one could not be (the reason is logged).
std::unique_ptr<App> buildApp(std::shared_ptr<LiveSettings> settings);

// Serves the App until SIGTERM, SIGINT or an orderly stop request; then ends the requests still
// running (their contexts are cancelled once the grace period is over) and the services'
// threads. Returns the process's exit status.
int serveApp(App& app);
