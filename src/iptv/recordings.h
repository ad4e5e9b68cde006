// Recordings of IPTV channels: programmes picked in the guide, or time ranges, recorded from
// the channel's shared stream into data/recordings/ and turned into a private title of the
// member when they end. The schedule lives in a RecordingBook (data/recordings.json, or the
// shared database); a recording under way when its process stopped goes on at the next start,
// or in another process sharing the database, with the gap noted.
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
#include "store/recording_book.h"

struct RecordingLimits {
    int perMember = 20;             // RECORDINGS_PER_MEMBER: scheduled, running and rules
    int atOnce = 4;                 // RECORDINGS_AT_ONCE: running at the same moment, in all
    int64_t marginBefore = 120;     // RECORD_MARGIN_BEFORE (seconds)
    int64_t marginAfter = 300;      // RECORD_MARGIN_AFTER (seconds)
    int64_t longest = 6 * 3600;     // a recording lasts at most this long
    int64_t checkpointMs = 10'000;  // how often a running recording saves how far it got
    // How long a process's hold on a running recording lasts unrenewed (a shared book): the
    // time another process waits before it goes on with the recording of one that died.
    std::chrono::seconds lease{15};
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

    // `dir` holds the recordings' files (dir/recordings/); `holder` names this process in the
    // book's leases.
    Recordings(std::string dir, std::shared_ptr<RecordingBook> book, std::string holder,
               RecordingLimits limits, TimeShift::Pull pull, Publish publish, Guide guide);
    ~Recordings();  // stops
    Recordings(const Recordings&) = delete;
    Recordings& operator=(const Recordings&) = delete;

    // Reads the book.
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
    void refreshLocked();
    void startDueLocked(int64_t now);
    void renewLeasesLocked();
    void expandRulesLocked(int64_t now);
    Status checkLocked(const Recording& r) const;
    void record(std::string id, bool resumed, Context ctx);
    void finish(const std::string& id);
    Status saveLocked(const std::string& id) const;

    std::shared_ptr<RecordingBook> book_;
    std::string holder_;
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
    std::set<std::string> lost_;  // guarded by mu_: running here, but another process took over
    bool stopping_ = false;       // guarded by mu_
    bool started_ = false;        // guarded by mu_
    std::thread scheduler_;
};
