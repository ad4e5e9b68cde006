/*
 * Keeps objects as plain files in one directory and names them by a public prefix plus key. Put()
 * and Remove() are mirror images: both pass the key through safeObjectKey() before it becomes part
 * of a path, and Remove() first strips the prefix that Put() added.
 */
#include "storage/disk_objects.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/strings.h"
#include "common/unique_fd.h"

namespace {

// `err` is a saved errno; only ENOENT becomes NotFound, any other failure counts as Unavailable.
Error sysError(std::string_view op, const std::string& path, int err) {
    return Error{err == ENOENT ? ErrorCode::NotFound : ErrorCode::Unavailable,
                 std::string(op) + " " + path + ": " + std::strerror(err)};
}

}  // namespace

bool safeObjectKey(std::string_view key) {
    if (key.empty() || key.front() == '/' || key.front() == '\\' ||
        key.find('\0') != std::string_view::npos) {
        return false;
    }
    // Checks the key element by element, so only an element that is exactly ".." is refused:
    // "a/../b" and "a\.." fail, while "a..b" passes. A trailing slash leaves one empty last
    // element, which is let through.
    size_t start = 0;
    while (start <= key.size()) {
        size_t end = key.find_first_of("/\\", start);
        if (end == std::string_view::npos) {
            end = key.size();
        }
        if (key.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

DiskObjects::DiskObjects(std::string dir, std::string pub)
    : dir_(std::move(dir)), pub_(std::move(pub)) {}

Result<std::string> DiskObjects::Put(const Context&, const std::string& key,
                                     BodyReader& body) const {
    if (!safeObjectKey(key)) {
        return fail(ErrorCode::Invalid, "invalid object key \"" + key + "\"");
    }
    std::string path = dir_ + "/" + key;
    // O_NOFOLLOW: a link planted in the uploads folder must not redirect the write elsewhere.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd.valid()) {
        return fail(sysError("open", path, errno));
    }
    auto copy = [&]() -> Status {
        std::vector<char> buf(256 << 10);
        for (;;) {
            auto n = body.read(buf.data(), buf.size());
            if (!n) {
                return fail(n.error());
            }
            if (*n == 0) {
                return {};
            }
            if (auto w = writeAll(fd.get(), std::string_view(buf.data(), *n), path); !w) {
                return w;
            }
        }
    };
    // close() can report a write error that earlier writes did not, so it counts as part of the
    // copy. release() gives up the descriptor first, which keeps UniqueFd from closing it a second
    // time.
    Status copied = copy();
    if (copied && ::close(fd.release()) != 0) {
        copied = fail(sysError("close", path, errno));
    }
    if (!copied) {
        ::unlink(path.c_str());
        return fail(copied.error());
    }
    return pub_ + key;
}

Result<std::string> DiskObjects::Resolve(const Context&, const std::string& ref) const {
    std::string out = ref;
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

Status DiskObjects::Remove(const Context&, const std::string& ref) const {
    if (!startsWith(ref, pub_) || !safeObjectKey(std::string_view(ref).substr(pub_.size()))) {
        return fail(ErrorCode::Invalid, "not a file of this store: " + ref);
    }
    std::string path = dir_ + "/" + ref.substr(pub_.size());
    // A file that is already gone counts as removed, so calling this twice for one reference
    // succeeds.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        return fail(sysError("unlink", path, errno));
    }
    return {};
}

Result<std::shared_ptr<DiskObjects>> NewDiskObjects() {
    // Each missing level with mode 0755 (before the umask), as for every folder under data/.
    std::string path;
    // Makes "data", then "data/uploads". The parts are spelled out here while the check below uses
    // kUploadsDir, so the two must change together.
    for (std::string_view part : {"data", "uploads"}) {
        path += path.empty() ? std::string(part) : "/" + std::string(part);
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
            return fail(sysError("mkdir", path, errno));
        }
    }
    // EEXIST above also covers a plain file of that name, so what stands at the path is checked
    // here. stat() follows links, so a link to a directory is accepted.
    struct stat st {};
    if (::stat(kUploadsDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
        return fail(ErrorCode::Unavailable,
                    std::string("mkdir ") + kUploadsDir + ": not a directory");
    }
    return std::make_shared<DiskObjects>();
}
