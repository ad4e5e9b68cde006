// Serving a directory of plain files (site assets, uploads, encoder output, live HLS).
#pragma once

#include <string>

#include "http/handler.h"

// A handler serving the files under `dir`, which it creates (0755) when
// missing. The request path is taken relative to the directory (the route
// prefix already removed). Answers byte ranges and conditional requests,
// never lists a directory (its index.html or 404), and never reaches outside
// the directory, through ".." or through a symbolic link.
// Every answer carries X-Content-Type-Options "nosniff".
Handler mediaFileServer(std::string dir);

// The same for the site's own assets, which change only with a new release or a hand edit: files
// up to 64 KiB are kept in memory and checked against the disk at most once a second, so an
// edited file shows within a second and a removed one goes within a second.
Handler siteAssetServer(std::string dir);

// The same for files that members supplied (uploads, their slides, music and posters, and what
// the encoder makes of them): only audio, video, HLS playlists and the raster images browsers show
// (JPEG, PNG, GIF, WebP) keep their type. Anything else, which a browser might run as a page on
// this site, goes out as application/octet-stream with Content-Disposition "attachment" and
// Content-Security-Policy "sandbox".
Handler memberFileServer(std::string dir);
