// Which server process this is, for pages that show what one process alone counts (the
// traffic, Web Vitals and playback-quality rings) when several serve one host.
#pragma once

#include <string>

// PROCESS_NAME when set, else "host name, pid N". Empty when DATABASE_URL is not set: a copy
// with one process needs no label.
std::string processLabel();
