// Whole folders as maps, to compare a tree before and after (backups, restores, updates).
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

// Every regular file under dir, by its path relative to dir, as "<mode>:<content>".
inline std::map<std::string, std::string> fileTree(const std::string& dir) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(dir)) {
        return out;
    }
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) {
            continue;
        }
        struct stat st {};
        ::stat(e.path().c_str(), &st);
        std::ifstream in(e.path(), std::ios::binary);
        std::stringstream content;
        content << in.rdbuf();
        out[std::filesystem::relative(e.path(), dir).string()] =
            std::to_string(st.st_mode & 0777) + ":" + content.str();
    }
    return out;
}

// Writes the file (its folders made first) with the mode.
inline void writeFileWithMode(const std::string& path, const std::string& content,
                              mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}
