#include "common/share_dir.h"

#include <filesystem>
#include <system_error>

#include "common/strings.h"

namespace fs = std::filesystem;

namespace {

bool hasTemplates(const fs::path& dir) {
    std::error_code ec;
    return fs::is_directory(dir / "templates", ec);
}

}  // namespace

std::string pickShareDir(const std::string& workingDir, const std::string& shareSetting,
                         const std::string& programPath, const std::string& packagedDir) {
    if (hasTemplates(workingDir.empty() ? fs::path(".") : fs::path(workingDir))) {
        return "";
    }
    if (!shareSetting.empty()) {
        return shareSetting;
    }
    // A program started from a copy of the package tree (or an unpacked release folder) uses
    // its own files before any installed elsewhere: they belong to its version.
    if (!programPath.empty()) {
        const fs::path bin = fs::path(programPath).parent_path();
        for (const fs::path& dir : {bin.parent_path() / "share" / "tarvix", bin}) {
            if (hasTemplates(dir)) {
                return dir.lexically_normal().string();
            }
        }
    }
    // Found nowhere: the working directory, whose missing templates/ the start then names.
    return hasTemplates(packagedDir) ? packagedDir : "";
}

const std::string& chooseShareDir(const std::string& shareSetting) {
    static const std::string dir = [&shareSetting] {
        std::error_code ec;
        const fs::path program = fs::read_symlink("/proc/self/exe", ec);
        return pickShareDir("", shareSetting, ec ? "" : program.string());
    }();
    return dir;
}

const std::string& shareDir() { return chooseShareDir(""); }

std::string sharePath(std::string_view relative) {
    const std::string& dir = shareDir();
    return dir.empty() ? std::string(relative) : (fs::path(dir) / relative).string();
}
