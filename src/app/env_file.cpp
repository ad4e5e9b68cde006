/*
 * Reads a settings file line by line and fills in environment variables that are unset or empty;
 * call it before other threads start, since setenv may not run beside getenv.
 */
#include "app/env_file.h"

#include <cstdlib>
#include <fstream>

#include "common/strings.h"

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// Quotes need not pair up: both "a" and "a without its closing quote give a.
std::string_view stripQuotes(std::string_view v) {
    auto isQuote = [](char c) { return c == '"' || c == '\''; };
    while (!v.empty() && isQuote(v.front())) {
        v.remove_prefix(1);
    }
    while (!v.empty() && isQuote(v.back())) {
        v.remove_suffix(1);
    }
    return v;
}

}  // namespace

void loadEnvFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return;
    }
    std::string line;
    while (std::getline(in, line)) {
        // A line longer than the limit ends the reading, silently.
        if (line.size() > kMaxLine) {
            return;
        }
        std::string_view text = trimSpace(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        // Only the first "=" splits, so A=b=c sets A to b=c.
        size_t eq = text.find('=');
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string key(trimSpace(text.substr(0, eq)));
        // Trimmed before the quotes go, so blanks inside quotes survive.
        std::string value(stripQuotes(trimSpace(text.substr(eq + 1))));
        if (key.empty() || key.find('=') != std::string::npos) {
            continue;
        }
        // Also makes the first non-empty value win when the file repeats a key.
        const char* current = std::getenv(key.c_str());
        if (current != nullptr && current[0] != '\0') {
            continue;
        }
        ::setenv(key.c_str(), value.c_str(), 1);
    }
}
