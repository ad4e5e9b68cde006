/*
 * Turns environment variables, an optional file of them and command-line switches into one
 * Settings snapshot, and renews it while the server runs. The file fills only what the environment
 * leaves empty. newest() looks at the file at most once a second, or when a reload was asked for,
 * and swaps in a new snapshot; holders of the old one keep it through their shared pointer.
 * current() prefers the snapshot a SettingsPin fixed on this thread. The start part of the first
 * snapshot is carried through every reread.
 */
#include "app/settings.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "common/strings.h"

#ifndef TARVIX_DESKTOP_BUILD
#define TARVIX_DESKTOP_BUILD 0
#endif

namespace {

constexpr size_t kMaxLine = 64 * 1024;

// A desktop build is marked at compile time; builds for Windows and Mac always are.
constexpr bool kDesktopBuild =
#if defined(_WIN32) || defined(__APPLE__)
    true;
#else
    TARVIX_DESKTOP_BUILD != 0;
#endif

// Strips every quote of either kind from both ends, paired or not: "'a'" and 'a both give a.
std::string_view stripQuotes(std::string_view v) {
    auto isQuote = [](char c) { return c == '"' || c == '\''; };
    while (!v.empty() && isQuote(v.front())) {
        v.remove_prefix(1);
    }
    while (!v.empty() && isQuote(v.back())) {
        v.remove_suffix(1);
    }
    return v;
}

// Keeps references only, so the variables and arguments must outlive it. An unset variable and an
// empty one both read as empty text.
class Reader {
public:
    Reader(const EnvVars& vars, const std::vector<std::string>& args) : vars_(vars), args_(args) {}

    std::string text(const char* name) const {
        auto it = vars_.find(name);
        return it == vars_.end() ? std::string() : it->second;
    }
    std::string trimmed(const char* name) const { return std::string(trimSpace(text(name))); }
    // "1" or "true" (and, where `yes` is given, "yes"), in any case when `anyCase`.
    bool on(const char* name, bool anyCase, bool yes = false) const {
        const std::string v = anyCase ? toLower(text(name)) : text(name);
        return v == "1" || v == "true" || (yes && v == "yes");
    }
    // A whole number within [min, max]; unset gives the default silently, anything else that
    // does not fit gives it with a log line.
    long long number(const char* name, long long def, long long min, long long max) const {
        const std::string v = trimmed(name);
        if (v.empty()) {
            return def;
        }
        long long n = 0;
        if (!parseInt64(v, n) || n < min || n > max) {
            logf("settings: {}={:?} is not a whole number from {} to {}; using {}", name, v, min,
                 max, def);
            return def;
        }
        return n;
    }
    bool hasSwitch(std::string_view a, std::string_view b) const {
        for (size_t i = 1; i < args_.size(); ++i) {
            if (args_[i] == a || args_[i] == b) {
                return true;
            }
        }
        return false;
    }
    bool programNamed(std::string_view word) const {
        if (args_.empty()) {
            return false;
        }
        const std::string name = std::filesystem::path(args_[0]).filename().string();
        return toLower(name).find(word) != std::string::npos;
    }

private:
    const EnvVars& vars_;
    const std::vector<std::string>& args_;
};

std::string withoutTrailingSlashes(std::string v) {
    while (!v.empty() && v.back() == '/') {
        v.pop_back();
    }
    return v;
}

std::string firstSet(const Reader& in, const char* a, const char* b) {
    std::string v = in.text(a);
    return v.empty() ? in.text(b) : v;
}

std::string textOr(const Reader& in, const char* name, std::string def) {
    std::string v = in.text(name);
    return v.empty() ? def : v;
}

StartSettings readStart(const Reader& in) {
    StartSettings s;
    s.cinema =
        in.on("CINEMA", false) || in.programNamed("cinema") || in.hasSwitch("--cinema", "-cinema");
    s.desktop = in.on("DESKTOP", true) || kDesktopBuild;
    // Needs the two values above: a desktop copy is never an operator host, while cinema mode
    // makes any other copy one.
    s.operatorOn = !s.desktop && (s.cinema || in.on("OPERATOR", true, true) ||
                                  in.hasSwitch("--operator", "-operator"));
    s.tvOnly = in.on("TV_ONLY", false) || in.hasSwitch("--tv", "-tv");
    s.port = in.text("PORT");
    // A value out of range was ignored before as well; only a positive count takes effect.
    const long long loops = in.number("HTTP_LOOPS", 0, 0, 1LL << 40);
    // The wide upper bound above lets a large count through to be cut here, before the cast to
    // int: 100 becomes 64 without a log line, while -1 or "abc" is logged and gives 0.
    s.httpLoops = static_cast<int>(std::min(loops, 64LL));
    s.databaseURL = in.text("DATABASE_URL");
    s.redisURL = in.text("REDIS_URL");
    s.importFolder = in.trimmed("IMPORT_FOLDER");
    s.encodeWorkers =
        static_cast<int>(std::min(in.number("ENCODE_WORKERS", 1, 1, 1LL << 40), 16LL));
    // A given list replaces the default ladder, in the order written; entries out of range,
    // unreadable or repeated are dropped silently. "720, 1080,720,99" gives 720 and 1080.
    if (std::string rungs = in.trimmed("ENCODE_LADDER"); !rungs.empty()) {
        s.encodeLadder.clear();
        for (const auto& part : split(rungs, ',')) {
            long long h = 0;
            if (parseInt64(trimSpace(part), h) && h >= 144 && h <= 2160 &&
                std::find(s.encodeLadder.begin(), s.encodeLadder.end(), h) ==
                    s.encodeLadder.end()) {
                s.encodeLadder.push_back(static_cast<int>(h));
            }
        }
    }
    s.encodeLease = std::chrono::seconds(
        std::clamp(in.number("ENCODE_LEASE_SECONDS", 30, 1, 1LL << 40), 2LL, 3600LL));
    // Accepts any whole number and pulls it to the nearer bound, where number() alone would fall
    // back to the default: TIMESHIFT_MINUTES=5000 gives 1440 and -5 gives 0, but "abc" gives 30.
    const auto clamped = [&in](const char* name, long long def, long long lo, long long hi) {
        return std::clamp(in.number(name, def, LLONG_MIN, LLONG_MAX), lo, hi);
    };
    s.timeshiftMinutes = static_cast<int>(clamped("TIMESHIFT_MINUTES", 30, 0, 24 * 60));
    s.timeshiftMB = clamped("TIMESHIFT_MB", 2048, 16, 1 << 24);
    s.recordingsPerMember = static_cast<int>(clamped("RECORDINGS_PER_MEMBER", 20, 1, 1000));
    s.recordingsAtOnce = static_cast<int>(clamped("RECORDINGS_AT_ONCE", 4, 1, 64));
    s.recordMarginBefore = clamped("RECORD_MARGIN_BEFORE", 120, 0, 3600);
    s.recordMarginAfter = clamped("RECORD_MARGIN_AFTER", 300, 0, 3600);
    s.demoPass = in.text("DEMO_PASS");
    s.shareDir = in.text("TARVIX_SHARE");
    s.processName = in.trimmed("PROCESS_NAME");
    s.startupWait = std::chrono::seconds(in.number("STARTUP_WAIT_SECONDS", 60, 0, 1LL << 40));
    if (std::string name = in.trimmed("ADMIN_USER"); !name.empty()) {
        s.adminUser = std::move(name);
    }
    s.adminPass = in.text("ADMIN_PASS");
    s.appVersion = in.trimmed("APP_VERSION");
    s.encoder.choice = textOr(in, "FFMPEG_ENCODER", s.encoder.choice);
    s.encoder.preset = textOr(in, "FFMPEG_PRESET", s.encoder.preset);
    s.encoder.crf = textOr(in, "FFMPEG_CRF", s.encoder.crf);
    s.encoder.nvencPreset = textOr(in, "FFMPEG_NVENC_PRESET", s.encoder.nvencPreset);
    s.s3.bucket = in.text("S3_BUCKET");
    s.s3.region = in.text("S3_REGION");
    s.s3.endpoint = in.text("S3_ENDPOINT");
    s.s3.provider = in.text("S3_PROVIDER");
    s.s3.accessKey = firstSet(in, "S3_ACCESS_KEY", "AWS_ACCESS_KEY_ID");
    s.s3.secretKey = firstSet(in, "S3_SECRET_KEY", "AWS_SECRET_ACCESS_KEY");
    s.s3.publicURL = in.text("S3_PUBLIC_URL");
    s.s3.secure = in.text("S3_SECURE");
    s.s3.pathStyle = in.text("S3_PATH_STYLE");
    s.s3.presignTTL = in.text("S3_PRESIGN_TTL");
    return s;
}

}  // namespace

Settings readSettings(const EnvVars& vars, const std::vector<std::string>& args) {
    const Reader in(vars, args);
    Settings s;
    s.start = readStart(in);
    s.upstreams = AddressPolicy::parse(in.text("TARVIX_ALLOW_PRIVATE_UPSTREAMS"));
    s.trustedProxies = parseTrustedProxies(in.text("TRUSTED_PROXIES"));
    s.signingKey = in.text("SIGNING_KEY");
    s.metricsToken = in.trimmed("METRICS_TOKEN");
    s.appVersion = in.trimmed("APP_VERSION");
    s.cinemaHost = withoutTrailingSlashes(in.trimmed("CINEMA_URL"));
    s.plates = in.text("PLATES") == "1";
    s.encodeUploads = in.trimmed("ENCODE_UPLOADS") != "0";
    // number() does not check the default against the range, so 0, below the minimum of 1, can
    // only mean that no valid limit was given. The -1 of the segment cache works the same way.
    s.maxUploadBytes = in.number("MAX_UPLOAD_BYTES", 0, 1, INT64_MAX);
    s.iptvOutMaxChannels = static_cast<int>(in.number("IPTV_OUT_MAX_CHANNELS", 2, 1, 1000));
    s.maxRestreams = static_cast<size_t>(in.number("MAX_RESTREAMS", 16, 1, 1LL << 40));
    s.iptvSegmentCacheMB = in.number("IPTV_SEGMENT_CACHE_MB", -1, 0, 1LL << 40);
    return s;
}

EnvVars parseEnvText(std::string_view all) {
    EnvVars vars;
    while (!all.empty()) {
        const size_t end = all.find('\n');
        const std::string_view line = all.substr(0, end);
        all.remove_prefix(end == std::string_view::npos ? all.size() : end + 1);
        // A line longer than the limit ends the reading, silently.
        if (line.size() > kMaxLine) {
            break;
        }
        std::string_view text = trimSpace(line);
        if (text.empty() || text.front() == '#') {
            continue;
        }
        size_t eq = text.find('=');
        // Splits at the first "=", so a value may contain more of them: A = "x=y" gives the key A
        // and the value x=y.
        if (eq == std::string_view::npos) {
            continue;
        }
        std::string key(trimSpace(text.substr(0, eq)));
        if (key.empty()) {
            continue;
        }
        // A later line only fills a value an earlier one left empty.
        std::string& value = vars[key];
        if (value.empty()) {
            value = stripQuotes(trimSpace(text.substr(eq + 1)));
        }
    }
    return vars;
}

EnvVars readEnvFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Inserting a buffer that yields no characters would set the stream's fail bit, so an empty
    // file is skipped; like a file that cannot be opened, it gives no variables.
    if (in && in.peek() != std::ifstream::traits_type::eof()) {
        text << in.rdbuf();
    }
    return parseEnvText(text.str());
}

// Works on a copy and returns it, so the caller's environment stays free of file values.
// LiveSettings relies on this: a line deleted from the file is gone at the next reread instead of
// lingering.
EnvVars withEnvFile(EnvVars environment, const EnvVars& file) {
    for (const auto& [key, value] : file) {
        std::string& current = environment[key];
        if (current.empty()) {
            current = value;
        }
    }
    return environment;
}

EnvVars processEnvironment() {
    EnvVars vars;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        size_t eq = entry.find('=');
        if (eq != std::string_view::npos && eq > 0) {
            vars.emplace(entry.substr(0, eq), entry.substr(eq + 1));
        }
    }
    return vars;
}

LiveSettings::LiveSettings(EnvVars environment, std::string envFile, std::vector<std::string> args)
    : environment_(std::move(environment)), envFile_(std::move(envFile)), args_(std::move(args)) {
    // Taken before the file is read: a change between the two steps leaves an older stamp here,
    // and a later look reads the file again.
    seen_ = stamp();
    now_ = std::make_shared<const Settings>(
        readSettings(withEnvFile(environment_, readEnvFile(envFile_)), args_));
}

LiveSettings::LiveSettings(Settings fixed)
    : watching_(false), now_(std::make_shared<const Settings>(std::move(fixed))) {}

LiveSettings::FileStamp LiveSettings::stamp() const {
    FileStamp s;
    std::error_code ec;
    auto status = std::filesystem::status(envFile_, ec);
    // Anything but a regular file gives the default stamp, so that deleting or creating the file
    // shows up as a difference.
    if (ec || !std::filesystem::is_regular_file(status)) {
        return s;
    }
    s.mtime = std::filesystem::last_write_time(envFile_, ec);
    s.size = std::filesystem::file_size(envFile_, ec);
    s.exists = !ec;
    return s;
}

namespace {

// The snapshot pinned on this thread, and whose it is.
thread_local const LiveSettings* pinnedOwner = nullptr;
thread_local std::shared_ptr<const Settings> pinned;

}  // namespace

// Moves the earlier pin aside first, so pins can nest, and then calls newest(): current() would
// return the emptied pointer if this same object was pinned already. Pins must end on the thread
// that made them, in reverse order.
SettingsPin::SettingsPin(LiveSettings& settings)
    : previousOwner_(pinnedOwner), previous_(std::move(pinned)) {
    pinned = settings.newest();
    pinnedOwner = &settings;
}

SettingsPin::~SettingsPin() {
    pinnedOwner = previousOwner_;
    pinned = std::move(previous_);
}

std::shared_ptr<const Settings> LiveSettings::current() {
    if (pinnedOwner == this) {
        return pinned;
    }
    return newest();
}

std::shared_ptr<const Settings> LiveSettings::newest() {
    if (watching_) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        const auto second =
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1))
                .count();
        auto last = lastLook_.load();
        // Of the threads that find the same look due, the exchange lets one through; the rest
        // return the snapshot at hand. try_lock likewise keeps a request from waiting while
        // another thread reads the file.
        const bool due = now - last >= second && lastLook_.compare_exchange_strong(last, now);
        if ((due || reload_.load()) && readMu_.try_lock()) {
            std::scoped_lock owned(std::adopt_lock, readMu_);
            const FileStamp seen = stamp();
            // The flag is cleared before the reading, so a reload asked for in the meantime sets
            // it again and is served by a later call. It stands first in the test because a
            // difference in stamps would otherwise leave it set.
            if (reload_.exchange(false) || seen != seen_) {
                reread(seen);
            }
        }
    }
    std::scoped_lock lock(mu_);
    return now_;
}

// Runs with readMu_ held, which is what guards seen_; mu_ is taken only to copy or swap the
// pointer, never during the reading.
void LiveSettings::reread(const FileStamp& seen) {
    seen_ = seen;
    Settings next = readSettings(withEnvFile(environment_, readEnvFile(envFile_)), args_);
    std::shared_ptr<const Settings> before;
    {
        std::scoped_lock lock(mu_);
        before = now_;
    }
    // APP_VERSION also applies live (pages show Settings::appVersion): no warning for it.
    StartSettings compared = next.start;
    compared.appVersion = before->start.appVersion;
    if (!(compared == before->start)) {
        logf("settings: {} changed a setting that applies at the next start only", envFile_);
    }
    // The running start values are carried on, so a snapshot never shows a start setting that is
    // not in effect. As they are also what the next reading is compared with, the warning comes
    // back at each reread until a restart.
    next.start = before->start;
    logf("settings: read {} again", envFile_);
    auto fresh = std::make_shared<const Settings>(std::move(next));
    std::scoped_lock lock(mu_);
    now_ = std::move(fresh);
}

namespace {

std::atomic<LiveSettings*> hangupTarget{nullptr};

// Only leaves a request, as reading files and logging do not belong in a signal handler; a later
// newest() does the work.
void onHangup(int) {
    if (LiveSettings* target = hangupTarget.load()) {
        target->reloadSoon();
    }
}

}  // namespace

// The target is stored before the handler is installed and is not cleared again, so the settings
// must live as long as the process can receive SIGHUP.
void reloadOnHangup(LiveSettings& settings) {
    hangupTarget.store(&settings);
    struct sigaction action {};
    action.sa_handler = onHangup;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets an interrupted call such as read carry on instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGHUP, &action, nullptr);
}
