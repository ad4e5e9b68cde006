/*
 * Replaces files by writing a uniquely named neighbour and renaming it over the target. The calls
 * go create, write as often as needed, then commit once; commit closes the descriptor, so neither
 * write nor commit works afterwards. The descriptor, temp_ and committed_ together tell discard()
 * what is left to clean up. The same directory flush also backs moveFileAside, which renames a
 * file out of the way.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <utility>

#include "common/files.h"

namespace {

// The error number is a parameter because building the message may itself change errno.
Error sysError(std::string_view what, const std::string& path, int err) {
    return Error{ErrorCode::Unavailable,
                 std::string(what) + " " + path + ": " + std::strerror(err)};
}

// "a/b.txt" gives "a", a bare "b.txt" gives ".", and "/b.txt" gives "/". The last two need their
// own cases because an empty path cannot be opened as a directory.
std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    if (slash == 0) {
        return "/";
    }
    return path.substr(0, slash);
}

std::string randomSuffix() {
    unsigned char bytes[6];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Only uniqueness matters here; O_EXCL catches the unlikely clash.
        auto seed = static_cast<unsigned long>(::getpid()) ^ reinterpret_cast<uintptr_t>(&bytes);
        std::memcpy(bytes, &seed, sizeof bytes);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // Each byte becomes two digits, high half first, so six bytes make a twelve-character suffix;
    // 0xA7 becomes "a7".
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

}  // namespace

std::string AtomicFile::tempPrefix(std::string_view target) {
    return std::string(target) + ".tmp-";
}

Result<AtomicFile> AtomicFile::create(std::string target, mode_t mode) {
    // Only a name clash is worth another try with a new suffix. Other errors, such as a missing
    // directory, would repeat and are returned at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string temp = tempPrefix(target) + randomSuffix();
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) {
            return AtomicFile(std::move(target), std::move(temp), UniqueFd(fd));
        }
        if (errno != EEXIST) {
            return fail(sysError("create", temp, errno));
        }
    }
    return fail(ErrorCode::Unavailable, "create temporary file for " + target + ": name clash");
}

AtomicFile::AtomicFile(std::string target, std::string temp, UniqueFd fd)
    : target_(std::move(target)), temp_(std::move(temp)), fd_(std::move(fd)) {}

// temp_ is exchanged for an empty string because a moved-from string has no guaranteed content; a
// leftover name would make the old object's destructor delete the file the new one now owns.
AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, std::string())),
      fd_(std::move(other.fd_)),
      committed_(other.committed_),
      renameError_(other.renameError_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
    if (this != &other) {
        // This object's own unfinished file has to be closed and removed before its name is
        // overwritten, or it would stay on disk.
        discard();
        target_ = std::move(other.target_);
        temp_ = std::exchange(other.temp_, std::string());
        fd_ = std::move(other.fd_);
        committed_ = other.committed_;
        renameError_ = other.renameError_;
    }
    return *this;
}

AtomicFile::~AtomicFile() { discard(); }

// Safe to repeat, since temp_ ends up empty. After a failed commit the temporary file survives
// until this runs, so a caller who wants to use tempPath() must do so while the object lives.
void AtomicFile::discard() {
    fd_.reset();
    if (!committed_ && !temp_.empty()) {
        ::unlink(temp_.c_str());
    }
    temp_.clear();
}

Status AtomicFile::write(std::string_view data) {
    if (!fd_.valid()) {
        return fail(ErrorCode::Internal, "write " + temp_ + ": file is closed");
    }
    return writeAll(fd_.get(), data, temp_);
}

Status AtomicFile::commit() {
    if (!fd_.valid()) {
        return fail(ErrorCode::Internal, "commit " + target_ + ": file is closed");
    }
    // The data must reach the device before the rename; otherwise a power cut could leave the new
    // name pointing at incomplete content.
    if (::fsync(fd_.get()) != 0) {
        return fail(sysError("sync", temp_, errno));
    }
    // release() gives up ownership first, so the destructor does not close the same number again,
    // even when close reports an error.
    if (::close(fd_.release()) != 0) {
        return fail(sysError("close", temp_, errno));
    }
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
        // Kept for renameImpossible(), which tells a target that cannot be replaced from other
        // failures.
        renameError_ = errno;
        return fail(sysError("rename", temp_, renameError_));
    }
    // Set before the directory flush, because the target is already replaced even if that flush
    // fails.
    committed_ = true;
    temp_.clear();
    return syncDirectory(directoryOf(target_));
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
    auto file = AtomicFile::create(path, mode);
    if (!file) {
        return fail(file.error());
    }
    // Returning early destroys the AtomicFile, which removes the temporary file and leaves the
    // target as it was.
    if (auto s = file->write(data); !s) {
        return s;
    }
    return file->commit();
}

Result<std::string> moveFileAside(const std::string& path) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
    std::string base = path + ".damaged-" + stamp;
    for (int n = 1; n < 1000; ++n) {
        std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        // RENAME_NOREPLACE makes the test for a free name and the rename a single step, so no file
        // can appear under that name in between. A taken name moves on to "-2", up to "-999".
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
            (void)syncDirectory(directoryOf(path));
            // The file has already moved, so a failed directory flush does not turn the result
            // into an error.
            return target;
        }
        if (errno != EEXIST) {
            return fail(ErrorCode::Unavailable, std::strerror(errno));
        }
    }
    return fail(ErrorCode::Unavailable, "no free name");
}

Status syncDirectory(const std::string& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(sysError("open directory", dir, errno));
    }
    if (::fsync(fd.get()) != 0) {
        return fail(sysError("sync directory", dir, errno));
    }
    return {};
}
