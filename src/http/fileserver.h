// Serving a directory of plain files (site assets, uploads, encoder output, live HLS).
#pragma once

#include <string>

#include "http/handler.h"

// A handler serving the files under `dir`, which it creates (0755) when
// missing. The request path is taken relative to the directory (the route
// prefix already removed). Answers byte ranges and conditional requests,
// never lists a directory (its index.html or 404), and never reaches outside
// the directory, through ".." or through a symbolic link.
Handler mediaFileServer(std::string dir);
