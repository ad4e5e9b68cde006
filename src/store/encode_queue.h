// Where the jobs of background encodes are kept: one record per title, taken by one worker at a
// time. A job file serves one process; a database table serves several, each job held under a
// lease its worker renews, so that a job whose process died is taken over once the lease ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

struct EncodeRecord {
    std::string ID;      // the title's id
    std::string Source;  // what was uploaded: a stored reference or URL
    // The member whose own bucket holds the source and gets the result; "" for the site's store.
    std::string Owner;
    std::string State;        // "waiting", "preparing", "ready" or "failed"
    std::string Error;        // why it failed
    std::string Playback;     // ready: the 720p MP4, a reference or URL
    std::string HLS;          // ready: the playlist to play: the ladder's master, or the 720p's
    std::string Poster;       // ready: the grabbed frame, when there is one
    double Seconds = 0;       // the source's length, once probed
    double Done = 0;          // preparing: the share encoded, 0 to 1
    double SecondsLeft = -1;  // preparing: the estimate, -1 before there is one
    int64_t Queued = 0;       // order of arrival
    std::string Holder;       // the worker that has it now, or ran it last ("" for none yet)
    int Runs = 0;             // how many times a worker has taken it up
};

inline constexpr const char* kEncodeWaiting = "waiting";
inline constexpr const char* kEncodePreparing = "preparing";
inline constexpr const char* kEncodeReady = "ready";
inline constexpr const char* kEncodeFailed = "failed";

// What a worker hears when it renews the lease of the job it runs.
enum class EncodeLease {
    Held,         // go on
    CancelAsked,  // someone cancelled it: end it and record it as cancelled
    Lost,         // another worker has it now: end it and record nothing
};

class EncodeQueue {
public:
    virtual ~EncodeQueue() = default;

    // A new job for a title, waiting, replacing any earlier one of that id; or, with a state of
    // "failed", the record of an encode that failed where it ran.
    [[nodiscard]] virtual Status put(const EncodeRecord& job) = 0;
    // The oldest waiting job (or one whose holder's lease has run out), now preparing under
    // `holder` for `lease`; nothing when none is waiting.
    [[nodiscard]] virtual Result<std::optional<EncodeRecord>> claim(const std::string& holder,
                                                                    std::chrono::seconds lease) = 0;
    // Extends the lease of a job `holder` runs, saving how far it is.
    [[nodiscard]] virtual Result<EncodeLease> renew(const std::string& id,
                                                    const std::string& holder,
                                                    std::chrono::seconds lease, double done,
                                                    double secondsLeft) = 0;
    // How a job `holder` ran ended: `end.State` is waiting (handed back), ready or failed. Does
    // nothing when the job is no longer `holder`'s.
    [[nodiscard]] virtual Status finish(const std::string& id, const std::string& holder,
                                        const EncodeRecord& end) = 0;
    // A waiting job ends as failed ("Cancelled"); a preparing one is asked to end (its worker
    // hears it at its next renewal).
    [[nodiscard]] virtual Status cancel(const std::string& id) = 0;
    // A failed job waits again, after every other.
    [[nodiscard]] virtual Status retry(const std::string& id) = 0;

    [[nodiscard]] virtual Result<std::optional<EncodeRecord>> get(const std::string& id) const = 0;
    [[nodiscard]] virtual Result<std::vector<EncodeRecord>> all() const = 0;  // oldest first

    // Whether other processes add and take jobs too: idle workers then look again now and then
    // instead of waiting to hear of a new job from this process.
    virtual bool shared() const = 0;
};
