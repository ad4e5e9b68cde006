// Where the schedule of recordings is kept: data/recordings.json for one process, or a table of
// the shared database when several processes serve one site. With a shared book each running
// recording has a lease (its holder and until when), so that one process alone records it and
// another goes on with it once the holder stops renewing.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/result.h"

struct Recording {
    std::string ID;
    std::string Owner;        // the member's user name
    std::string Channel;      // the IPTV channel's id
    std::string ChannelName;  // as it was when scheduled
    std::string URL;          // the channel's stream address
    std::string Title;        // the programme's title, or the channel and time for a range
    int64_t Start = 0;        // Unix seconds, margins included
    int64_t Stop = 0;
    // A rule ("every episode of Title on this channel") when set; its airings are recordings of
    // their own, scheduled from the guide.
    bool Every = false;
    std::string State;    // see the kRecording… states
    std::string Error;    // why it failed
    std::string VideoID;  // finished: the library title it became
    int Gaps = 0;         // times the stream was lost (a restart, a dropped upstream)
    int64_t GapSeconds = 0;
    int64_t Bytes = 0;
    int64_t LastMs = 0;  // when bytes last arrived (Unix ms)
};

inline constexpr const char* kRecordingScheduled = "scheduled";
inline constexpr const char* kRecordingRunning = "recording";
inline constexpr const char* kRecordingFinished = "finished";
inline constexpr const char* kRecordingFailed = "failed";
inline constexpr const char* kRecordingCancelled = "cancelled";
inline constexpr const char* kRecordingRule = "rule";

class RecordingBook {
public:
    virtual ~RecordingBook() = default;
    // Every recording and rule, by id.
    [[nodiscard]] virtual Result<std::map<std::string, Recording>> all() = 0;
    // Writes a new recording; false when one with its id is there already (another process
    // scheduled the same airing first).
    [[nodiscard]] virtual Result<bool> add(const Recording& r) = 0;
    // Writes a changed recording. A shared book never moves a stop later and never
    // leaves an ended state (finished, failed, cancelled): a stale copy cannot undo a cancel.
    [[nodiscard]] virtual Status put(const Recording& r) = 0;
    [[nodiscard]] virtual Status erase(const std::string& id) = 0;
    // Other processes change it too: the schedule is read afresh on every pass.
    virtual bool shared() const = 0;

    // Takes the lease of a scheduled or running recording for `ttl` when nobody holds it, its
    // lease has expired or `holder` holds it already. True when `holder` now holds it.
    [[nodiscard]] virtual Result<bool> take(const std::string& id, const std::string& holder,
                                            std::chrono::seconds ttl) = 0;
    // Extends a lease `holder` still holds; false when another has taken it.
    [[nodiscard]] virtual Result<bool> renew(const std::string& id, const std::string& holder,
                                             std::chrono::seconds ttl) = 0;
    // Lets the lease go at once, for the next process to take.
    [[nodiscard]] virtual Status release(const std::string& id, const std::string& holder) = 0;
};

// The book of one process: data/recordings.json (a damaged file is moved aside); every lease is
// this process's.
std::shared_ptr<RecordingBook> newRecordingFile(std::string path);
