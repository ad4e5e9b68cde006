// The folder holding the program's own read-only files (templates/ and static/): a checkout or
// release folder run in place, or the folder a package installs them to.
#pragma once

#include <string>
#include <string_view>

// Where a packaged install keeps its templates and static files.
inline constexpr std::string_view kPackagedShareDir = "/usr/share/tarvix";

// The working directory when it has templates/, else TARVIX_SHARE when set, else the share
// folder beside the program (../share/tarvix, or the program's own folder when it has
// templates/), else /usr/share/tarvix when it has templates/, else the working directory.
// Picked once, at the first call, from the TARVIX_SHARE setting given (main makes that call);
// "" stands for the working directory.
const std::string& chooseShareDir(const std::string& shareSetting);
// The folder chooseShareDir() picked (picking it without a setting when nothing did before).
const std::string& shareDir();
// `relative` inside the share folder ("templates", "static/iptv/public.m3u").
std::string sharePath(std::string_view relative);

// The choice itself, for a given working directory, TARVIX_SHARE value, program path and
// packaged folder.
std::string pickShareDir(const std::string& workingDir, const std::string& shareSetting,
                         const std::string& programPath,
                         const std::string& packagedDir = std::string(kPackagedShareDir));
