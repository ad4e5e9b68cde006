// Helpers shared by the store tests: a scratch directory and whole-file reads and writes.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "store/interfaces.h"
#include "support/temp_dir.h"

// Binary mode keeps the bytes as stored. A file that cannot be opened gives an empty string, just
// as an empty file does, so callers that care check fileExists first.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    // Opening a file for writing does not create its folders.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

// The ids the store lists for the query, in its order.
inline std::vector<std::string> listedIDs(const MediaStore& media, const MediaQuery& q) {
    auto videos = media.list(q);
    EXPECT_TRUE(videos.has_value());
    std::vector<std::string> out;
    if (videos) {
        for (const auto& v : *videos) {
            out.push_back(v.ID);
        }
    }
    return out;
}

// A file system that is full past the file's current size: writes of more bytes fail with EFBIG
// (as ENOSPC would) while this lives.
class FullDisk {
public:
    explicit FullDisk(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit low = saved_;
        low.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &low);
    }
    ~FullDisk() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_{};
    void (*oldHandler_)(int) = nullptr;
};
