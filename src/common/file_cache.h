// Small settings files that are consulted on every request (VERSION, the
// site's look) are read again only when they change on disk, so a page costs
// one stat per file instead of an open and a read.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

// What tells one version of a file from the next: a write in place changes its size or
// modification time, a replacing rename its inode.
struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const FileVersion&) const = default;
};
FileVersion fileVersionOf(const struct stat& st);
// The version of the regular file at path; nothing when there is none.
std::optional<FileVersion> fileVersion(const std::string& path);

// The file's content, or nothing when it cannot be read. A change of size,
// modification time or inode makes the next call read the file afresh.
std::optional<std::string> readFileCached(const std::string& path);
