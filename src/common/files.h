// Small file-system helpers shared by every subsystem.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

// Writes all of data to fd, retrying short writes and interruptions. Fails (Unavailable) with
// "write <what>: <reason>" on the first error, for example a full disk.
[[nodiscard]] Status writeAll(int fd, std::string_view data, std::string_view what);

// Creates the folder and its missing parents (like mkdir -p); existing folders are fine.
[[nodiscard]] Status makeDirectories(const std::string& dir, unsigned mode = 0755);

// The whole file's bytes; nullopt when it cannot be opened.
std::optional<std::string> readFileBytes(const std::string& path);
