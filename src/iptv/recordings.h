// Recordings of IPTV channels: programmes picked in the guide, or time ranges, recorded from
// the channel's shared stream into data/recordings/ and turned into a private title of the
// member when they end. The schedule lives in data/recordings.json; a recording under way when
// the process stopped goes on at the next start, with the gap noted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "iptv/timeshift.h"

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

struct RecordingLimits {
    int perMember = 20;             // RECORDINGS_PER_MEMBER: scheduled, running and rules
    int atOnce = 4;                 // RECORDINGS_AT_ONCE: running at the same moment, in all
    int64_t marginBefore = 120;     // RECORD_MARGIN_BEFORE (seconds)
    int64_t marginAfter = 300;      // RECORD_MARGIN_AFTER (seconds)
    int64_t longest = 6 * 3600;     // a recording lasts at most this long
    int64_t checkpointMs = 10'000;  // how often a running recording saves how far it got
};

class Recordings {
public:
    // Turns a finished recording's file into the member's title; answers the title's id.
    using Publish = std::function<Result<std::string>(const Recording&, const std::string& path)>;
    // A programme of a channel's guide.
    struct Airing {
        std::string Title;
        int64_t Start = 0, Stop = 0;
    };
    using Guide = std::function<std::vector<Airing>(const std::string& channelID)>;

    Recordings(std::string dir, RecordingLimits limits, TimeShift::Pull pull, Publish publish,
               Guide guide);
    ~Recordings();  // stops
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;

    // Reads data/recordings.json; a damaged one is moved aside.
    [[nodiscard]] Status load();
    void start();
    // Ends the recordings under way (they go on at the next start) and joins the threads.
    void stop();

    // Schedules a recording (or, with Every, a rule) after checking the limits; the message of
    // a refusal is for the member.
    [[nodiscard]] Result<Recording> schedule(Recording r);
    // A scheduled or running recording ends now (a running one keeps what it has); a rule stops.
    [[nodiscard]] Status cancel(const std::string& owner, const std::string& id);
    // Forgets a recording that is not running (its title, if any, stays in the library).
    [[nodiscard]] Status remove(const std::string& owner, const std::string& id);

    std::vector<Recording> of(const std::string& owner) const;  // by start
    std::optional<Recording> get(const std::string& id) const;
    // The member's other recordings that overlap this one.
    std::vector<Recording> overlapping(const Recording& r) const;
    const RecordingLimits& limits() const { return limits_; }

private:
    void schedulerLoop();
    void expandRulesLocked(int64_t now);
    Status checkLocked(const Recording& r) const;
    void record(std::string id, bool resumed, Context ctx);
    void finish(const std::string& id);
    Status saveLocked() const;

    std::string file_;
    std::string dir_;
    RecordingLimits limits_;
    TimeShift::Pull pull_;
    Publish publish_;
    Guide guide_;

    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::map<std::string, Recording> all_;        // guarded by mu_
    std::map<std::string, Context> running_;      // guarded by mu_
    std::map<std::string, std::thread> threads_;  // guarded by mu_
    std::vector<std::thread> done_;               // guarded by mu_: finished, to be joined
    bool stopping_ = false;                       // guarded by mu_
    bool started_ = false;                        // guarded by mu_
    std::thread scheduler_;
};
