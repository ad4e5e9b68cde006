// What self-update and backups share: an open zip archive discarded unless closed, and a
// staging folder removed with everything in it unless released.
#pragma once

#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

struct ZipDiscard {
    void operator()(zip_t* z) const { zip_discard(z); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipDiscard>;

struct StagingDir {
    std::string path;  // "" once released
    ~StagingDir() {
        if (!path.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    }
};
