// The server's settings as one value, read from the environment and the .env file in one place.
//
// The real environment wins over .env (a variable with a non-empty value keeps it). Settings
// marked start-only are fixed by the first reading: the route table, the stores and the
// listening socket are built from them. The others apply live: LiveSettings reads the file
// again when it changes or on SIGHUP, and a request works on one snapshot from start to end.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/client_address.h"
#include "common/encoder_options.h"
#include "http/address_guard.h"

// Variable name to value.
using EnvVars = std::map<std::string, std::string>;

// The S3_* settings as written; the storage layer turns them into a bucket configuration.
struct S3Settings {
    std::string bucket;  // empty: no bucket is configured
    std::string region;
    std::string endpoint;
    std::string provider;  // empty: guessed from the endpoint
    std::string accessKey;
    std::string secretKey;
    std::string publicURL;
    std::string secure;     // empty: from the endpoint's scheme
    std::string pathStyle;  // empty: on
    std::string presignTTL;

    bool operator==(const S3Settings&) const = default;
};

// Fixed for the life of the process: the route table, the stores, the super user's account
// and the encoder are set up from these at start.
struct StartSettings {
    bool cinema = false;       // CINEMA, a program name holding "cinema", --cinema
    bool desktop = false;      // DESKTOP, or a desktop build
    bool operatorOn = false;   // OPERATOR, --operator, or Cinema mode; never on the desktop
    bool tvOnly = false;       // TV_ONLY, --tv
    std::string port;          // PORT; empty: 8096 in Cinema mode, else 8080
    int httpLoops = 0;         // HTTP_LOOPS; 0: one event loop per usable CPU
    std::string databaseURL;   // DATABASE_URL
    std::string redisURL;      // REDIS_URL
    std::string importFolder;  // IMPORT_FOLDER, trimmed
    int encodeWorkers = 1;     // ENCODE_WORKERS, 1 to 16
    // ENCODE_LADDER: heights of the adaptive ladder, comma-separated, each 144 to 2160.
    std::vector<int> encodeLadder{1080, 720, 360};
    // ENCODE_LEASE_SECONDS (2 to 3600): how long a shared queue's job stays a killed process's.
    std::chrono::seconds encodeLease{30};
    std::string demoPass;                  // DEMO_PASS
    std::string shareDir;                  // TARVIX_SHARE
    std::string processName;               // PROCESS_NAME, trimmed
    std::chrono::seconds startupWait{60};  // STARTUP_WAIT_SECONDS
    std::string adminUser = "admin";       // ADMIN_USER, trimmed
    std::string adminPass;                 // ADMIN_PASS
    // APP_VERSION as at start, for the User-Agent of outbound fetches and backup manifests.
    std::string appVersion;
    S3Settings s3;
    EncoderOptions encoder;
    // Pause and rewind of live channels, and recordings from the guide.
    int timeshiftMinutes = 30;           // TIMESHIFT_MINUTES, 0 (off) to 1440
    long long timeshiftMB = 2048;        // TIMESHIFT_MB, every channel's window together
    int recordingsPerMember = 20;        // RECORDINGS_PER_MEMBER
    int recordingsAtOnce = 4;            // RECORDINGS_AT_ONCE, in all
    long long recordMarginBefore = 120;  // RECORD_MARGIN_BEFORE, seconds
    long long recordMarginAfter = 300;   // RECORD_MARGIN_AFTER, seconds

    bool operator==(const StartSettings&) const = default;
};

struct Settings {
    StartSettings start;

    // Applied live.
    AddressPolicy upstreams;              // TARVIX_ALLOW_PRIVATE_UPSTREAMS
    std::vector<IPRange> trustedProxies;  // TRUSTED_PROXIES
    std::string signingKey;               // SIGNING_KEY; empty: a random key of this run
    std::string metricsToken;             // METRICS_TOKEN, trimmed
    std::string appVersion;               // APP_VERSION, trimmed; empty: the VERSION file
    std::string cinemaHost;               // CINEMA_URL without trailing slashes
    bool plates = false;                  // PLATES=1
    bool encodeUploads = true;            // ENCODE_UPLOADS; only "0" turns it off
    long long maxUploadBytes = 0;         // MAX_UPLOAD_BYTES; 0: the built-in limit
    int iptvOutMaxChannels = 2;           // IPTV_OUT_MAX_CHANNELS, 1 to 1000
    size_t maxRestreams = 16;             // MAX_RESTREAMS
    long long iptvSegmentCacheMB = -1;    // IPTV_SEGMENT_CACHE_MB; -1: not set
};

// Reads the settings from variables (the environment merged with .env) and the process
// arguments (argument zero included). A value that does not read gives the default and a log
// line.
Settings readSettings(const EnvVars& vars, const std::vector<std::string>& args = {"tarvix"});

// The variables of an env file's text: KEY=VALUE lines, blanks around either trimmed, quotes
// around the value dropped; blank lines, lines starting with '#' and lines without '=' are
// skipped; a line longer than 64 KiB ends the reading. A later line only fills a value an
// earlier one left empty.
EnvVars parseEnvText(std::string_view text);
// The variables of an env file (parseEnvText); empty when it cannot be read.
EnvVars readEnvFile(const std::string& path);
// The environment completed from the file's variables: a variable with a non-empty value in
// the environment keeps it.
EnvVars withEnvFile(EnvVars environment, const EnvVars& file);
// The whole process environment as it is now.
EnvVars processEnvironment();

// The current settings, read again when the env file changes (its modification time is looked
// at most once a second) or after reloadSoon(). Start-only settings keep their first values.
class LiveSettings {
public:
    // The environment is the process's as it was before the env file was loaded into it.
    LiveSettings(EnvVars environment, std::string envFile, std::vector<std::string> args);
    // Fixed settings: nothing is read again (for tests and tools).
    explicit LiveSettings(Settings fixed);

    // The newest snapshot, or the one pinned on this thread by a SettingsPin.
    std::shared_ptr<const Settings> current();
    // Reads the file at the next current(), changed or not (SIGHUP).
    void reloadSoon() { reload_.store(true); }

private:
    friend class SettingsPin;
    std::shared_ptr<const Settings> newest();

    struct FileStamp {
        std::chrono::file_clock::time_point mtime{};
        uintmax_t size = 0;
        bool exists = false;
        bool operator==(const FileStamp&) const = default;
    };
    FileStamp stamp() const;
    void reread(const FileStamp& seen);

    EnvVars environment_;
    std::string envFile_;
    std::vector<std::string> args_;
    bool watching_ = true;
    std::atomic<bool> reload_{false};
    std::atomic<std::chrono::steady_clock::rep> lastLook_{0};
    std::mutex readMu_;  // one reader at a time
    FileStamp seen_;     // guarded by readMu_
    mutable std::mutex mu_;
    std::shared_ptr<const Settings> now_;  // guarded by mu_
};

// Pins the current snapshot on this thread while it lives: current() on this thread gives that
// snapshot, so one request sees one set of settings from start to end.
class SettingsPin {
public:
    explicit SettingsPin(LiveSettings& settings);
    ~SettingsPin();
    SettingsPin(const SettingsPin&) = delete;
    SettingsPin& operator=(const SettingsPin&) = delete;

private:
    const LiveSettings* previousOwner_;
    std::shared_ptr<const Settings> previous_;
};

// Makes SIGHUP read the settings again at the next request (the handler only sets a flag).
void reloadOnHangup(LiveSettings& settings);
