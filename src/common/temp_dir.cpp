/*
 * Selects the process's temporary directory and clears out its old contents. useTemporaryDirectory
 * creates, opens and empties the directory before storing its path in a mutex-guarded global,
 * which temporaryDirectory reads before turning to the environment. The emptying works relative to
 * open descriptors and carries on past entries it cannot remove, reporting the first failure.
 */
#include "common/temp_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/files.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace {

std::mutex mu;
std::string chosen;  // guarded by mu

Error sysError(const std::string& what, int err) {
    return Error{ErrorCode::Unavailable, what + ": " + std::strerror(err)};
}

// Removes everything inside the directory open at fd, depth first, never following links.
Status emptyDirectory(int fd, const std::string& path) {
    // closedir also closes the descriptor handed to fdopendir, so the stream gets a duplicate and
    // the caller's fd stays open.
    int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) {
        return fail(sysError("open " + path, errno));
    }
    DIR* d = ::fdopendir(dup);
    if (d == nullptr) {
        ::close(dup);
        return fail(sysError("open " + path, errno));
    }
    Status result;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") {
            continue;
        }
        // Tried as a file first, which removes a symbolic link itself and not its target. A
        // directory fails with EISDIR on Linux or EPERM under POSIX and is handled below.
        if (::unlinkat(fd, name.c_str(), 0) == 0) {
            continue;
        }
        if (errno == EISDIR || errno == EPERM) {
            UniqueFd sub(
                ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sub.valid()) {
                if (auto st = emptyDirectory(sub.get(), path + "/" + name); !st && result) {
                    result = st;
                }
            }
            // Tried even when the directory could not be opened, since an empty one can be removed
            // without reading it.
            if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0) {
                continue;
            }
        }
        // ENOENT means the entry is already gone, which is the wanted outcome. An earlier error is
        // kept, so a parent's "not empty" does not hide the cause found deeper down.
        if (errno != ENOENT && result) {
            result = fail(sysError("remove " + path + "/" + name, errno));
        }
    }
    ::closedir(d);
    return result;
}

}  // namespace

Status useTemporaryDirectory(const std::string& dir) {
    if (auto st = makeDirectories(dir, 0700); !st) {
        return st;
    }
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(sysError("open " + dir, errno));
    }
    Status emptied = emptyDirectory(fd.get(), dir);
    // The directory becomes the chosen one even when emptying it failed; only a failure to create
    // or open it leaves the earlier choice in place.
    std::scoped_lock lock(mu);
    chosen = dir;
    return emptied;
}

std::string temporaryDirectory() {
    {
        std::scoped_lock lock(mu);
        if (!chosen.empty()) {
            return chosen;
        }
    }
    std::string dir = getEnv("TMPDIR");
    return dir.empty() ? "/tmp" : dir;
}
