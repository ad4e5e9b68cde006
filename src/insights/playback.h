// Playback quality: every player reports each playback (time to first frame, stalls, fatal
// errors, how it ended) to /api/playback; the server keeps the last 24 hours in a bounded ring
// and summarises them per title and per channel, worst first.
#pragma once

#include <boost/describe/class.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"

// One reported playback.
struct playbackRec {
    std::chrono::system_clock::time_point At;
    std::string Kind;       // "title", "channel" or "live"
    std::string ID;         // at most 64 bytes
    std::string Name;       // at most 80 bytes
    double StartupMS = -1;  // time to first frame; -1 when no frame was shown
    int64_t Stalls = 0;
    double StallMS = 0;
    double WatchedMS = 0;
    std::string Error;  // "" or what failed: "media:4", "hls:networkError:manifestLoadError"
    std::string Ended;  // "ended", "left", "error", "switched"
};

// The summary of one title or channel.
struct QualityRow {
    std::string Kind;
    std::string ID;
    std::string Name;
    int64_t Plays = 0;
    int64_t Started = 0;  // plays that showed a frame
    int64_t Errors = 0;   // plays that ended in a fatal error
    int64_t Stalls = 0;
    double StartP50 = 0;    // ms, over plays that showed a frame
    double StartP75 = 0;    // ms
    double StallRatio = 0;  // stalled time / (watched + stalled time)
    double ErrorRate = 0;   // Errors / Plays
    std::string StartP50Disp;
    std::string StartP75Disp;
    std::string StallDisp;  // "4.2%"
    std::string ErrorDisp;  // "50%"
    std::string LastError;
    bool IsTitle = false;  // a library title (the page links it), not a channel or stream
};
BOOST_DESCRIBE_STRUCT(QualityRow, (),
                      (Kind, ID, Name, Plays, Started, Errors, Stalls, StartP50, StartP75,
                       StallRatio, ErrorRate, StartP50Disp, StartP75Disp, StallDisp, ErrorDisp,
                       LastError, IsTitle))

struct QualitySnap {
    int64_t Plays = 0;
    int64_t Errors = 0;
    std::vector<QualityRow> Rows;  // worst first
};
BOOST_DESCRIBE_STRUCT(QualitySnap, (), (Plays, Errors, Rows))

class PlaybackLog {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr size_t kMaxRecords = 4000;
    static constexpr size_t kKeepRecords = 2500;
    static constexpr int64_t kMaxBody = 4096;  // largest beacon body read, declared or not

    explicit PlaybackLog(Clock now = [] { return std::chrono::system_clock::now(); });

    // POST one JSON report: 204 when kept or dropped, 405/413/400 otherwise.
    [[nodiscard]] Status handle(const Request& r, ResponseWriter& w);
    // Keeps the report (its texts cut to their limits); false when its kind or id is unusable.
    bool add(playbackRec rec);
    // Prunes reports older than 24 hours and summarises the rest, worst first: highest error
    // rate, then stall ratio, then start-up p75.
    QualitySnap snapshot();
    size_t size() const;

private:
    Clock now_;
    mutable std::mutex mu_;
    std::vector<playbackRec> ring_;  // guarded by mu_, oldest first
};

// Reads one report body: a JSON object whose keys match without regard to letter case (kind,
// id, name, startup_ms, stalls, stall_ms, watched_ms, error, ended); values of the wrong type
// are ignored. Nothing when the body is not a JSON object.
std::optional<playbackRec> parsePlaybackReport(std::string_view body);

// The value at (n-1)*pct/100 of the sorted copy; 0 for none.
double percentile(std::vector<double> values, int pct);
