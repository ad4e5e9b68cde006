// The optional settings file loaded into the environment at start, for the libraries and child
// processes that read the environment themselves; the server's own settings are read by
// app/settings.h.
#pragma once

#include <string>

// Loads KEY=VALUE lines into the environment; a variable that already holds a
// non-empty value keeps it. Silent when the file cannot be opened.
void loadEnvFile(const std::string& path);
