// The route table: the one registry of the server's URLs.
#pragma once

#include <string>
#include <string_view>

#include "http/handler.h"

struct App;
struct StartSettings;
class Router;

struct RouteOptions {
    bool operatorMode = false;
    bool cinemaMode = false;
    bool tvOnly = false;
    std::string importFolder;  // trimmed IMPORT_FOLDER; empty: no /import/ route
};

// The mode flags and IMPORT_FOLDER of the start-only settings.
RouteOptions routeOptionsFrom(const StartSettings& start);

// Registers the full table, or the TV-only table when tvOnly is on outside
// Cinema mode, and creates the served directories.
void registerRoutes(Router& router, App& app, const RouteOptions& options);
// Whether a request target falls under a file route (static files, uploads,
// encoder output, live HLS, the import folder): handlers that never block.
bool isFileRoute(const App& app, std::string_view target);
// The file routes, and the polls of rooms that live in this process only: answered on the
// event loop, and looking up no session.
bool neverBlocks(const App& app, const RouteOptions& options, std::string_view target);

// The TV-only table replaces the full one only outside Cinema mode.
bool usesTVOnlyTable(const RouteOptions& options);
