// Which server process this is, for pages that show what one process alone counts (the
// traffic, Web Vitals and playback-quality rings) when several serve one host.
#pragma once

#include <string>

// `name` (PROCESS_NAME) when set, else "host name, pid N". Empty without a shared database
// (DATABASE_URL): a copy with one process needs no label.
std::string processLabel(const std::string& databaseURL, const std::string& name);
