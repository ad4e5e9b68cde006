#include "common/file_cache.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace {

struct Entry {
    FileVersion version;
    std::string content;
};

constexpr off_t kMaxCached = 1 << 20;  // larger files are read each time

std::mutex mu;
std::unordered_map<std::string, Entry> entries;  // guarded by mu

}  // namespace

FileVersion fileVersionOf(const struct stat& st) {
    return {st.st_dev, st.st_ino, st.st_size,
            static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

std::optional<FileVersion> fileVersion(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return fileVersionOf(st);
}

std::optional<std::string> readFileCached(const std::string& path) {
    auto version = fileVersion(path);
    if (!version) {
        return std::nullopt;
    }
    {
        std::scoped_lock lock(mu);
        auto it = entries.find(path);
        if (it != entries.end() && it->second.version == *version) {
            return it->second.content;
        }
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream buf;
    buf << in.rdbuf();
    std::string content = buf.str();
    // Cache only what matches the stat taken before reading, so a file
    // written in between is read again next time.
    if (static_cast<off_t>(content.size()) == version->size && version->size <= kMaxCached) {
        std::scoped_lock lock(mu);
        entries[path] = Entry{*version, content};
    }
    return content;
}
