// Background encodes of uploaded files, worked through by a few threads of this process. The jobs
// are kept in data/encodes.json for one process, or in the database when several share the work:
// a worker holds its job under a lease it renews while it runs, so a job whose process was
// killed is taken over by another once the lease runs out.
#pragma once

#include <chrono>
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
#include "store/encode_queue.h"

class EncodeJobFile;
class FFmpegEncoder;
class ObjectStore;

class EncodeJobs {
public:
    // The store that holds an owner's files ("" the site's); null when it cannot be reached.
    using StoreFor = std::function<std::shared_ptr<ObjectStore>(const std::string& owner)>;

    EncodeJobs(std::shared_ptr<FFmpegEncoder> encoder, StoreFor stores,
               std::string file = "data/encodes.json");
    // Jobs kept in `queue` (shared with other processes), each held for `lease` at a time.
    EncodeJobs(std::shared_ptr<FFmpegEncoder> encoder, StoreFor stores,
               std::shared_ptr<EncodeQueue> queue, std::chrono::seconds lease);
    ~EncodeJobs();  // stops
    // The heights of the adaptive ladder (ENCODE_LADDER): a source gets each rung it has lines
    // for, the 720p always. Set before start().
    void setLadder(std::vector<int> rungs) { ladder_ = std::move(rungs); }
    EncodeJobs(const EncodeJobs&) = delete;
    EncodeJobs& operator=(const EncodeJobs&) = delete;

    // Reads the job file; a damaged one is moved aside and the queue starts empty. Jobs that
    // were being prepared are waiting again. Nothing to do for a shared queue.
    [[nodiscard]] Status load();
    // Starts `workers` threads that take waiting jobs, oldest first, and one that renews the
    // leases of the jobs they run.
    void start(int workers);
    // Ends running encodes (their jobs wait again, for the next start or another process) and
    // joins the threads.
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

    // Who this process's workers are in the queue: host, process id and a random part.
    const std::string& holder() const { return holder_; }

private:
    struct Running {
        Context ctx;
        double done = 0;
        double secondsLeft = -1;
        bool toldToEnd = false;  // cancelled: recorded as such
        bool lost = false;       // another worker has it: recorded by nobody here
        std::chrono::steady_clock::time_point renewed;  // the lease's last renewal
    };

    void work();
    void renewLeases();
    void finishRun(const EncodeRecord& job, const Result<EncodeRecord>& result);
    Result<EncodeRecord> run(const EncodeRecord& job, const Context& ctx);
    void progress(const std::string& id, double done, std::chrono::steady_clock::time_point began);
    EncodeRecord withProgress(EncodeRecord r) const;  // caller holds mu_

    std::shared_ptr<FFmpegEncoder> encoder_;
    StoreFor stores_;
    std::shared_ptr<EncodeJobFile> file_;  // null for a shared queue
    std::shared_ptr<EncodeQueue> queue_;
    const std::chrono::seconds lease_;
    const std::string holder_;
    std::vector<int> ladder_{1080, 720, 360};  // set before start()

    mutable std::mutex mu_;
    std::condition_variable wake_;            // workers: a job was added
    std::condition_variable tick_;            // the renewer: stop
    std::map<std::string, Running> running_;  // guarded by mu_
    uint64_t added_ = 0;                      // guarded by mu_: jobs added or retried here
    bool stopping_ = false;                   // guarded by mu_
    std::vector<std::thread> threads_;
    std::thread renewer_;
};
