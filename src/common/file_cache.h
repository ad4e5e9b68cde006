// Small settings files that are consulted on every request (VERSION, the
// site's look) are read again only when they change on disk, so a page costs
// one stat per file instead of an open and a read.
#pragma once

#include <optional>
#include <string>

// The file's content, or nothing when it cannot be read. A change of size,
// modification time or inode makes the next call read the file afresh.
std::optional<std::string> readFileCached(const std::string& path);
