/*
 * Answers which mode the program runs in, and under which version and host, from environment
 * variables, process arguments and VERSION files. The arguments are the shared state:
 * setProcessArgs stores them under argsMu and readers work on a copy. Until it has been called,
 * the switches and the program name count as absent. The modes build on each other, with
 * operatorMode asking desktopPlayer first and cinemaMode second.
 */
#include "app/modes.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/file_cache.h"
#include "common/strings.h"

#ifndef TARVIX_VERSION
// A fallback for builds that do not define the macro themselves.
#define TARVIX_VERSION "1.4.97"
#endif
#ifndef TARVIX_CINEMA_HOST
#define TARVIX_CINEMA_HOST "https://cinema.tarvix.tv"
#endif
#ifndef TARVIX_DESKTOP_BUILD
#define TARVIX_DESKTOP_BUILD 0
#endif

namespace {

std::mutex argsMu;
std::vector<std::string> processArgs;  // guarded by argsMu

std::vector<std::string> args() {
    std::scoped_lock lock(argsMu);
    return processArgs;
}

bool hasSwitch(std::string_view a, std::string_view b) {
    auto all = args();
    // Starts at 1 to pass over the program name. The match is exact, so "--cinema=1" does not
    // count.
    for (size_t i = 1; i < all.size(); ++i) {
        if (all[i] == a || all[i] == b) {
            return true;
        }
    }
    return false;
}

// Case matters here: "TRUE" is not accepted, unlike in desktopPlayer and operatorMode, which lower
// the value first.
bool isExactly1OrTrue(const std::string& v) { return v == "1" || v == "true"; }

// A desktop build is marked at compile time; builds for Windows and Mac always are.
constexpr bool kDesktopBuild =
#if defined(_WIN32) || defined(__APPLE__)
    true;
#else
    TARVIX_DESKTOP_BUILD != 0;
#endif

// A missing file and a blank one both give "", which lets appVersion move on to its next source.
std::string readTrimmed(const std::filesystem::path& path) {
    auto content = readFileCached(path.string());
    return content ? std::string(trimSpace(*content)) : std::string();
}

// The program file does not move while it runs.
const std::filesystem::path& programDir() {
    static const std::filesystem::path dir = [] {
        std::error_code ec;
        // Where this link cannot be read the folder stays empty, and appVersion skips it.
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path() : exe.parent_path();
    }();
    return dir;
}

}  // namespace

void setProcessArgs(int argc, char** argv) {
    std::vector<std::string> all;
    for (int i = 0; i < argc; ++i) {
        all.emplace_back(argv[i]);
    }
    setProcessArgs(std::move(all));
}

void setProcessArgs(std::vector<std::string> all) {
    std::scoped_lock lock(argsMu);
    processArgs = std::move(all);
}

bool cinemaMode() {
    if (isExactly1OrTrue(getEnv("CINEMA"))) {
        return true;
    }
    auto all = args();
    if (!all.empty()) {
        // Only the last path element counts, in any case: "/opt/Tarvix-Cinema" matches,
        // "/cinema/app" does not.
        std::string name = std::filesystem::path(all[0]).filename().string();
        if (toLower(name).find("cinema") != std::string::npos) {
            return true;
        }
    }
    return hasSwitch("--cinema", "-cinema");
}

bool desktopPlayer() {
    std::string v = toLower(getEnv("DESKTOP"));
    if (v == "1" || v == "true") {
        return true;
    }
    // The variable can only switch the mode on: "0" does not undo a desktop build.
    return kDesktopBuild;
}

bool operatorMode() {
    // Comes first, so a desktop copy is never an operator, whatever its other settings say.
    if (desktopPlayer()) {
        return false;
    }
    if (cinemaMode()) {
        return true;
    }
    std::string v = toLower(getEnv("OPERATOR"));
    if (v == "1" || v == "true" || v == "yes") {
        return true;
    }
    return hasSwitch("--operator", "-operator");
}

bool tvOnly() { return isExactly1OrTrue(getEnv("TV_ONLY")) || hasSwitch("--tv", "-tv"); }

std::string appVersion() {
    std::string v(trimSpace(getEnv("APP_VERSION")));
    if (!v.empty()) {
        return v;
    }
    v = readTrimmed("VERSION");
    if (!v.empty()) {
        return v;
    }
    if (const auto& dir = programDir(); !dir.empty()) {
        v = readTrimmed(dir / "VERSION");
        if (!v.empty()) {
            return v;
        }
    }
    return builtinVersion();
}

std::string cinemaHost() {
    std::string v(trimSpace(getEnv("CINEMA_URL")));
    // A value made only of slashes ends up empty and falls back to the built-in host.
    while (!v.empty() && v.back() == '/') {
        v.pop_back();
    }
    return v.empty() ? builtinCinemaHost() : v;
}

std::string builtinVersion() { return TARVIX_VERSION; }
std::string builtinCinemaHost() { return TARVIX_CINEMA_HOST; }
