#include "common/file_cache.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

namespace {

struct Entry {
    ino_t inode = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    std::string content;
};

constexpr off_t kMaxCached = 1 << 20;  // larger files are read each time

std::mutex mu;
std::unordered_map<std::string, Entry> entries;  // guarded by mu

}  // namespace

std::optional<std::string> readFileCached(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    long long mtimeNs =
        static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    {
        std::scoped_lock lock(mu);
        auto it = entries.find(path);
        if (it != entries.end() && it->second.inode == st.st_ino && it->second.size == st.st_size &&
            it->second.mtimeNs == mtimeNs) {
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
    if (static_cast<off_t>(content.size()) == st.st_size && st.st_size <= kMaxCached) {
        std::scoped_lock lock(mu);
        entries[path] = Entry{st.st_ino, st.st_size, mtimeNs, content};
    }
    return content;
}
