// Log lines on stderr, each prefixed with the local "YYYY/MM/DD HH:MM:SS ".
#pragma once

#include <fmt/core.h>

#include <string_view>

void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
    logLine(fmt::format(format, std::forward<Args>(args)...));
}
