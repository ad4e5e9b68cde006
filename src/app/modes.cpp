#include "app/modes.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>

#include "app/settings.h"
#include "common/file_cache.h"
#include "common/strings.h"

#ifndef TARVIX_VERSION
#define TARVIX_VERSION "1.4.97"
#endif
#ifndef TARVIX_CINEMA_HOST
#define TARVIX_CINEMA_HOST "https://cinema.tarvix.tv"
#endif

namespace {

// Made on first use, so that no other file's statics are needed before main.
std::atomic<std::shared_ptr<const StartSettings>>& installed() {
    static std::atomic<std::shared_ptr<const StartSettings>> settings{
        std::make_shared<const StartSettings>(readSettings({}).start)};
    return settings;
}

// The mode flags as plain values beside them: pages and their cards ask for them again and
// again, and loading the shared settings (a lock and a reference count each time) made every
// request thread queue on one cache line.
struct ModeFlags {
    explicit ModeFlags(const StartSettings& s) { set(s); }
    void set(const StartSettings& s) {
        cinema.store(s.cinema, std::memory_order_relaxed);
        desktop.store(s.desktop, std::memory_order_relaxed);
        operatorOn.store(s.operatorOn, std::memory_order_relaxed);
        tvOnly.store(s.tvOnly, std::memory_order_relaxed);
    }
    std::atomic<bool> cinema, desktop, operatorOn, tvOnly;
};

ModeFlags& flags() {
    static ModeFlags f(*installed().load());
    return f;
}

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

std::string versionFrom(std::string v) {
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

}  // namespace

void useStartSettings(const StartSettings& settings) {
    installed().store(std::make_shared<const StartSettings>(settings));
    flags().set(settings);
}

std::shared_ptr<const StartSettings> startSettings() { return installed().load(); }

bool cinemaMode() { return flags().cinema.load(std::memory_order_relaxed); }
bool desktopPlayer() { return flags().desktop.load(std::memory_order_relaxed); }
bool operatorMode() { return flags().operatorOn.load(std::memory_order_relaxed); }
bool tvOnly() { return flags().tvOnly.load(std::memory_order_relaxed); }

std::string appVersion(const Settings& settings) { return versionFrom(settings.appVersion); }
std::string appVersion() { return versionFrom(installed().load()->appVersion); }

std::string cinemaHost(const Settings& settings) {
    return settings.cinemaHost.empty() ? builtinCinemaHost() : settings.cinemaHost;
}

std::string builtinVersion() { return TARVIX_VERSION; }
std::string builtinCinemaHost() { return TARVIX_CINEMA_HOST; }
