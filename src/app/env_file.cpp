/*
 * Fills the environment from a file; setenv may overwrite, so a variable set but empty takes the
 * file's value.
 */
#include "app/env_file.h"

#include <cstdlib>

#include "app/settings.h"

void loadEnvFile(const std::string& path) {
    for (const auto& [key, value] : readEnvFile(path)) {
        const char* current = std::getenv(key.c_str());
        if (current != nullptr && current[0] != '\0') {
            continue;
        }
        ::setenv(key.c_str(), value.c_str(), 1);
    }
}
