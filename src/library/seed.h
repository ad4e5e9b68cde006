// The library's known state at start: the demo account, sample titles on a public host (none on a
// personal copy), the open-movie pack, trailers filed under "Trailers", and an optional folder of
// existing files imported as titles.
#pragma once

#include <string>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "store/document_store.h"

struct App;
class MediaStore;
class UserStore;

// Whether the title and its id, together, name a trailer or a teaser.
bool isTrailerVideo(const Video* video);

// The eleven open movies embedded from YouTube, Created relative to now.
std::vector<Video> trailerPack();

// Saves each pack title the store lacks (every one when force is set); how many saves succeeded.
int seedTrailerPack(MediaStore& media, bool force);

// Files trailer titles (their title naming a trailer or teaser) under "Trailers" on the "clip"
// shelf and drops two retired demo titles.
void tidyLibrary(MediaStore& media);

// Runs once before serving: roles, the demo account (password demoPass, DEMO_PASS, else a
// random one nobody knows), and the sample catalogue of a public host or its removal on a
// personal copy.
void seed(MediaStore& media, UserStore& users, const std::string& demoPass);

// Adds a title for each new .mp4/.webm/.m4v file directly inside the folder (IMPORT_FOLDER;
// empty: none).
void importFolder(MediaStore& media, const std::string& folder);

// The start-log line that says what the library holds: how many titles, how many of them are
// the bundled examples, or that it is empty.
std::string librarySummary(const std::vector<Video>& titles);
// Logs that line for the titles the store holds now.
void logLibrary(const MediaStore& media);

// POST /admin/trailers (super user): saves the whole pack afresh.
[[nodiscard]] Status handleAdminTrailers(App& app, const Request& r, ResponseWriter& w);
