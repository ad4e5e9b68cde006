// Whole-file replacement that a crash or power cut cannot leave half-written.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/unique_fd.h"

// Writes go to a temporary file beside the target; commit() makes them the target's content in
// one step. Readers, and whoever looks after a crash, see either the old file or the new one.
// An AtomicFile destroyed without a successful commit() removes its temporary file.
//
// Writers to one target must be serialised by their owner; temporary names are unique, so two
// unsynchronised writers never corrupt each other's bytes, but the last commit wins.
class AtomicFile {
public:
    // Opens a fresh temporary file in the target's directory. The mode (0644 by default, 0600 for
    // secrets) is applied at creation, filtered by the process umask as with any new file.
    [[nodiscard]] static Result<AtomicFile> create(std::string target, mode_t mode = 0644);

    AtomicFile(AtomicFile&& other) noexcept;
    AtomicFile& operator=(AtomicFile&& other) noexcept;
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    ~AtomicFile();

    // Appends bytes to the temporary file; fails on any short or failed write.
    [[nodiscard]] Status write(std::string_view data);

    // Flushes the file to the device, renames it over the target and flushes the directory so
    // that the rename itself survives a power cut. When it fails before the rename, the target is
    // untouched; when only the directory flush fails, committed() is already true.
    [[nodiscard]] Status commit();

    // True once the rename has replaced the target.
    bool committed() const { return committed_; }
    // True when commit() failed only because the target cannot be renamed over (a bind-mounted
    // single file: EBUSY, or another file system: EXDEV); the temporary file is then complete.
    bool renameImpossible() const { return renameError_ == EBUSY || renameError_ == EXDEV; }
    const std::string& target() const { return target_; }
    const std::string& tempPath() const { return temp_; }

    // The prefix every temporary name of this target starts with, so that leftovers of a process
    // killed mid-write can be found and removed.
    static std::string tempPrefix(std::string_view target);

private:
    AtomicFile(std::string target, std::string temp, UniqueFd fd);
    void discard();

    std::string target_;
    std::string temp_;
    UniqueFd fd_;
    bool committed_ = false;
    int renameError_ = 0;
};

// Creates, writes and commits in one call.
[[nodiscard]] Status writeFileAtomic(const std::string& path, std::string_view data,
                                     mode_t mode = 0644);

// Renames a damaged file to "<path>.damaged-YYYYMMDD-HHMMSS" (with "-2", "-3"… when taken),
// never replacing anything, so that it is kept for repair before a fresh file takes its place.
// Returns the new name.
[[nodiscard]] Result<std::string> moveFileAside(const std::string& path);

// Flushes a directory's entries (creations, renames, removals) to the device.
[[nodiscard]] Status syncDirectory(const std::string& dir);
