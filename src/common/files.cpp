/*
 * Loops over POSIX calls until a whole buffer is written or a whole directory path exists, turning
 * the first errno that matters into an Unavailable error.
 */
#include "common/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

Status writeAll(int fd, std::string_view data, std::string_view what) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            // An interrupted write transferred nothing, so the same bytes are tried again.
            if (errno == EINTR) {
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
    // Creates each prefix, parents first: "/a/b" makes "/a", then "/a/b". Starting at 1 skips a
    // leading slash.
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
