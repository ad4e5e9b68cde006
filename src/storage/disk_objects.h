// The object store on the local disk: files under data/uploads, served by the media file server
// at /media/.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/object_store.h"

inline constexpr const char* kUploadsDir = "data/uploads";
inline constexpr const char* kMediaPrefix = "/media/";

// True when `key` names a file inside the store's directory: relative, not empty, no NUL and no
// ".." element (either slash counts as a separator, since references are later read with
// backslashes turned into slashes).
bool safeObjectKey(std::string_view key);

class DiskObjects : public ObjectStore {
public:
    // `dir` must exist; `pub` is the URL prefix under which its files are served.
    explicit DiskObjects(std::string dir = kUploadsDir, std::string pub = kMediaPrefix);

    // Writes the file `dir`/`key` (mode 0666 before the umask), replacing one that exists.
    // Missing folders inside `dir` are not created: the open fails. A failed copy removes the
    // half-written file so that no truncated media is ever served. Returns `pub` + `key`.
    [[nodiscard]] Result<std::string> Put(const Context& ctx, const std::string& key,
                                          BodyReader& body) const override;
    // The reference with backslashes turned into slashes; never fails.
    [[nodiscard]] Result<std::string> Resolve(const Context& ctx,
                                              const std::string& ref) const override;
    // Unlinks `dir`/key for a reference `pub` + key with a safe key.
    [[nodiscard]] Status Remove(const Context& ctx, const std::string& ref) const override;

    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
    std::string pub_;
};

// The disk store over data/uploads (relative to the working directory), made with its parents
// (mode 0755) when missing.
[[nodiscard]] Result<std::shared_ptr<DiskObjects>> NewDiskObjects();
