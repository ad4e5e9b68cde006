// Background encodes of uploaded files. Each title with a job has one record in
// data/encodes.json (its own file: the title's record keeps the file as sent), worked through by
// a few threads the queue owns. A record that was being worked on when the process stopped is
// waiting again at the next start.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "http/context.h"

class FFmpegEncoder;
class ObjectStore;

struct EncodeRecord {
    std::string ID;      // the title's id
    std::string Source;  // what was uploaded: a stored reference or URL
    // The member whose own bucket holds the source and gets the result; "" for the site's store.
    std::string Owner;
    std::string State;        // "waiting", "preparing", "ready" or "failed"
    std::string Error;        // why it failed
    std::string Playback;     // ready: the 720p MP4, a reference or URL
    std::string HLS;          // ready: its HLS playlist, when one was cut
    std::string Poster;       // ready: the grabbed frame, when there is one
    double Seconds = 0;       // the source's length, once probed
    double Done = 0;          // preparing: the share encoded, 0 to 1 (not saved)
    double SecondsLeft = -1;  // preparing: the estimate, -1 before there is one (not saved)
    int64_t Queued = 0;       // order of arrival
};

inline constexpr const char* kEncodeWaiting = "waiting";
inline constexpr const char* kEncodePreparing = "preparing";
inline constexpr const char* kEncodeReady = "ready";
inline constexpr const char* kEncodeFailed = "failed";

class EncodeJobs {
public:
    // The store that holds an owner's files ("" the site's); null when it cannot be reached.
    using StoreFor = std::function<std::shared_ptr<ObjectStore>(const std::string& owner)>;

    EncodeJobs(std::shared_ptr<FFmpegEncoder> encoder, StoreFor stores,
               std::string file = "data/encodes.json");
    ~EncodeJobs();  // stops
    EncodeJobs(const EncodeJobs&) = delete;
    EncodeJobs& operator=(const EncodeJobs&) = delete;

    // Reads the file; a damaged one is moved aside and the queue starts empty. Jobs that were
    // being prepared are waiting again.
    [[nodiscard]] Status load();
    // Starts `workers` threads that take waiting jobs, oldest first.
    void start(int workers);
    // Ends running encodes (their jobs wait again, for the next start) and joins the threads.
    void stop();

    // A new job for an uploaded title (replacing any earlier one of that id).
    [[nodiscard]] Status add(const std::string& id, const std::string& source,
                             const std::string& owner);
    // Records an encode that failed where it ran (a desktop copy's waiting request).
    [[nodiscard]] Status markFailed(const std::string& id, const std::string& reason);
    // A waiting or running job ends as failed ("Cancelled"); a failed one waits again.
    [[nodiscard]] Status cancel(const std::string& id);
    [[nodiscard]] Status retry(const std::string& id);

    // Whether worker threads take jobs (outside desktop mode, unless ENCODE_UPLOADS=0).
    bool working() const;

    std::optional<EncodeRecord> get(const std::string& id) const;
    std::vector<EncodeRecord> all() const;  // oldest first

private:
    void work();
    Result<EncodeRecord> run(const EncodeRecord& job, const Context& ctx);
    void progress(const std::string& id, double done, std::chrono::steady_clock::time_point began);
    Status saveLocked() const;

    std::shared_ptr<FFmpegEncoder> encoder_;
    StoreFor stores_;
    std::string file_;

    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::map<std::string, EncodeRecord> jobs_;  // guarded by mu_
    std::map<std::string, Context> running_;    // guarded by mu_
    std::set<std::string> cancelled_;           // guarded by mu_: running jobs told to end
    int64_t nextQueued_ = 1;                    // guarded by mu_
    bool stopping_ = false;                     // guarded by mu_
    std::vector<std::thread> threads_;
};
