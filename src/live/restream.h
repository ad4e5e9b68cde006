// Restreaming of RTMP and RTSP sources, which browsers cannot play: one ffmpeg child per channel
// repackages the source into a rolling HLS playlist under data/live/<id>/, served at /livehls/.
// Children are tracked in a process-wide registry and never outlive the server: they end with its
// orderly stop, receive SIGKILL when it dies outright, and a new start ends any a killed server
// left behind.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/child_process.h"
#include "common/result.h"
#include "common/stop_hooks.h"
#include "live/source_guard.h"

// Where restreams write, relative to the working directory; /livehls/ serves it.
inline constexpr std::string_view kLiveDir = "data/live";

// The ffmpeg arguments (without the program name) that copy the source's video, re-encode its
// audio to two-channel AAC and write two-second HLS segments, keeping the last eight. Only RTSP
// sources are asked for TCP transport: ffmpeg refuses that option on other inputs. A tcUrl, when
// given, is what an RTMP source is told it was reached as.
std::vector<std::string> restreamArgs(std::string_view source, std::string_view playlist,
                                      std::string_view tcUrl = {});

// How many restream children may run at once.
struct RestreamQuota {
    std::string owner;    // whose child this is
    size_t perOwner = 0;  // children of that owner at most; 0: no limit
    size_t total = 0;     // children in all at most; 0: no limit
};

// Restreams one member may run at once.
inline constexpr size_t kRestreamsPerMember = 3;

// Running restream children by channel id. Children are started from one long-lived thread of
// the registry (the death signal is bound to the thread that starts a child); one waiting task
// per child removes its entry when the child ends. Safe for use from any thread.
class RestreamRegistry {
public:
    RestreamRegistry();
    // Ends every child and joins every thread of the registry.
    ~RestreamRegistry();
    RestreamRegistry(const RestreamRegistry&) = delete;
    RestreamRegistry& operator=(const RestreamRegistry&) = delete;

    // Starts the command as the child of `id`, ending a child that id already has. Returns the
    // new child's pid, or why it could not start (also once the registry has stopped). Refused
    // with Conflict, and nothing started, when the quota's owner or the registry as a whole
    // already runs as many children as it allows (a child replaced by this one not counted);
    // children being started count, so many requests at once cannot pass together.
    [[nodiscard]] Result<pid_t> start(const std::string& id, ChildCommand command,
                                      RestreamQuota quota = {});
    // Ends the child running for `id`, if any (its entry goes once it is reaped).
    void end(const std::string& id);
    // The pid of the child running for `id`, or -1.
    pid_t running(const std::string& id) const;
    size_t size() const;
    // Ends every child, waits until all are reaped, and refuses later starts. Runs from the
    // server's stop hooks; calling it again changes nothing.
    void stop();

private:
    struct Entry {
        std::string owner;
        uint64_t serial = 0;
        std::unique_ptr<ChildProcess> child;
        std::thread waiter;
    };
    struct Job {
        std::string id;
        std::string owner;
        ChildCommand command;
        bool done = false;
        Result<pid_t> result = 0;
    };

    void launcherLoop();
    void launch(Job& job);  // on the launcher thread, with mu_ not held
    void waitFor(std::string id, uint64_t serial, ChildProcess* child);
    void reapEnded(std::unique_lock<std::mutex>& lock);
    // Why the quota refuses a new child for `id`, or "" when it admits one. With mu_ held.
    std::string overQuotaLocked(const std::string& id, const RestreamQuota& quota) const;
    // The children gauge of /metrics, after running_ changed. With mu_ held.
    void countedLocked() const;

    std::mutex stopMu_;  // held through stop(), so that the launcher is joined once
    mutable std::mutex mu_;
    std::condition_variable cv_;            // wakes the launcher and the callers of start()
    std::map<std::string, Entry> running_;  // guarded by mu_
    std::vector<Entry> replaced_;           // guarded by mu_: ended for a newer child, not reaped
    std::vector<Entry> ended_;              // guarded by mu_: waiter done, to be joined
    std::deque<Job*> jobs_;                 // guarded by mu_
    Job* launching_ = nullptr;              // guarded by mu_: taken from jobs_, being started
    uint64_t nextSerial_ = 1;               // guarded by mu_
    bool stopping_ = false;                 // guarded by mu_
    StopHookId stopHook_ = 0;
    std::thread launcher_;
};

// Ends ffmpeg processes of this user that still write under `liveDir` (left by a server that was
// killed): any whose arguments name a path beneath it, relative paths taken from the process's
// working directory, unless its parent runs this same program (a server still serving them).
// Returns how many were ended.
int endStrayRestreams(const std::string& liveDir);

// At start-up: ends strays under data/live, then makes the registry (with its launcher thread).
std::shared_ptr<RestreamRegistry> startLiveRestreams();

// Starts restreaming the channel's source (as judged: what ffmpeg opens) into
// data/live/<id>/index.m3u8 and returns what the player should use: "/livehls/<id>/index.m3u8",
// or `shown` (the source as typed) when ffmpeg is missing or does not start (the log line says
// why). Fails only when the quota refuses, with the message to show.
[[nodiscard]] Result<std::string> startLiveRestream(RestreamRegistry& registry,
                                                    const std::string& id, const std::string& shown,
                                                    const RestreamTarget& target,
                                                    const RestreamQuota& quota);
