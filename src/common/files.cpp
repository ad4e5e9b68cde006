/*
 * Blocking file helpers: failed writes and folder creation come back as Unavailable with the errno
 * text, while a file that cannot be opened is just nullopt.
 */
#include "common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

Status writeAll(int fd, std::string_view data, std::string_view what) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) {
                // The signal came before any byte was written, so the same data is tried again.
                continue;
            }
            return fail(ErrorCode::Unavailable,
                        "write " + std::string(what) + ": " + std::strerror(errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Status makeDirectories(const std::string& dir, unsigned mode) {
    // Starting at 1 skips the leading slash of an absolute path: "/a/b" creates "/a", then "/a/b".
    // An empty dir creates nothing and succeeds.
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            std::string part = dir.substr(0, i);
            if (::mkdir(part.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
                return fail(ErrorCode::Unavailable,
                            "create directory " + part + ": " + std::strerror(errno));
            }
        }
    }
    return {};
}

std::optional<std::string> readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
