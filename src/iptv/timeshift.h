// Time-shift windows of live MPEG-TS channels: what the shared stream of a watched channel
// brought in the last minutes, kept on disk under data/timeshift/ so that a viewer can pause,
// rewind and return to live. One writer per channel, however many watch.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/result.h"
#include "http/context.h"

struct TimeShiftLimits {
    std::chrono::minutes window{30};         // TIMESHIFT_MINUTES
    int64_t maxBytes = int64_t{2048} << 20;  // TIMESHIFT_MB, every channel together
    std::chrono::seconds segment{10};        // one file per this much of the stream
    // A writer keeps reading this long after the last viewer's request (a paused player asks
    // for the window every few seconds, so it counts as watching).
    std::chrono::seconds keepWriting{60};
};

// Unix milliseconds, the clock of every window.
int64_t timeShiftNowMs();

// The window of one channel: files of whole packets, each with the arrival times of its
// keyframes, the oldest removed as the window moves on.
class TimeShiftWindow {
public:
    TimeShiftWindow(std::string dir, TimeShiftLimits limits);
    ~TimeShiftWindow();  // removes the folder
    TimeShiftWindow(const TimeShiftWindow&) = delete;
    TimeShiftWindow& operator=(const TimeShiftWindow&) = delete;

    // Appends packets that arrived at `nowMs` (whole 188-byte packets as the fan-out hands them).
    [[nodiscard]] Status append(std::string_view packets, int64_t nowMs);
    // Drops what is older than the window, and the oldest file when `force` (the disk bound).
    // Returns the bytes freed.
    int64_t trim(int64_t nowMs, bool force);
    // Ends the window: readers at the live edge see the end.
    void close();

    struct Span {
        int64_t fromMs = 0;  // the oldest moment kept
        int64_t toMs = 0;    // the newest
    };
    std::optional<Span> span() const;
    int64_t bytes() const;
    int64_t oldestMs() const;  // 0 when empty

    // A position in the window: the keyframe at or before `atMs`; nullopt when `atMs` is older
    // than the window or later than its newest byte.
    struct Position {
        uint64_t segment = 0;
        int64_t offset = 0;
        int64_t ms = 0;
    };
    std::optional<Position> find(int64_t atMs) const;
    // Reads from `pos` on, advancing it; waits at the live edge until more arrives, the window
    // closes (0) or the context ends. Fails when the position fell out of the window.
    [[nodiscard]] Result<size_t> read(Position& pos, char* buf, size_t n, const Context& ctx);
    // The same without waiting: 0 at the live edge (or once the window closed: see closed()).
    [[nodiscard]] Result<size_t> readNow(Position& pos, char* buf, size_t n);
    bool closed() const;
    // Runs `grown` once, on the writer's thread, when more arrives or the window closes (at once
    // when it is closed already).
    void whenGrown(std::function<void()> grown);

private:
    struct Segment {
        uint64_t number = 0;
        std::string path;
        int64_t startMs = 0;
        int64_t lastMs = 0;
        int64_t bytes = 0;
        std::vector<std::pair<int64_t, int64_t>> keyframes;  // arrival ms, byte offset
    };
    Segment* segmentLocked(uint64_t number);

    std::string dir_;
    TimeShiftLimits limits_;
    mutable std::mutex mu_;
    std::condition_variable grew_;
    std::vector<std::function<void()>> waiting_;  // guarded by mu_: whenGrown callbacks
    std::deque<Segment> segments_;                // guarded by mu_, oldest first
    uint64_t nextNumber_ = 1;                     // guarded by mu_
    int fd_ = -1;          // guarded by mu_: the newest segment, open for appending
    int64_t bytes_ = 0;    // guarded by mu_
    bool closed_ = false;  // guarded by mu_
};

// Every channel's window, its writer and its viewers' last request.
class TimeShift {
public:
    // Reads the live stream of an address and hands its bytes over until the callback answers
    // false, the stream ends or the context is cancelled.
    using Pull = std::function<Status(const std::string& url, const Context& ctx,
                                      const std::function<bool(std::string_view)>& bytes)>;

    TimeShift(std::string dir, TimeShiftLimits limits, Pull pull);
    ~TimeShift();  // stops
    TimeShift(const TimeShift&) = delete;
    TimeShift& operator=(const TimeShift&) = delete;

    // A viewer asked for the address: its writer starts unless it runs.
    void watch(const std::string& url);
    // The channel's window, when one is kept (watch() was called within the window's length).
    std::shared_ptr<TimeShiftWindow> window(const std::string& url);
    // Ends the writers and joins their threads; the files are removed.
    void stop();

    const TimeShiftLimits& limits() const { return limits_; }

private:
    struct Channel {
        std::shared_ptr<TimeShiftWindow> window;
        int64_t lastWatchMs = 0;
        bool writing = false;
        Context ctx;
        std::thread writer;
    };
    void write(const std::string& url, std::shared_ptr<TimeShiftWindow> window, Context ctx);
    void sweepLocked(int64_t nowMs);
    void boundLocked();
    void sweepEvery();

    std::string dir_;
    TimeShiftLimits limits_;
    Pull pull_;
    std::mutex mu_;
    std::map<std::string, Channel> channels_;  // guarded by mu_
    uint64_t nextDir_ = 1;                     // guarded by mu_
    std::vector<std::thread> retired_;         // guarded by mu_: writers told to end
    bool stopping_ = false;                    // guarded by mu_
    std::condition_variable stopped_;
    std::thread sweeper_;  // trims and drops windows every few seconds, joins retired writers
};

// The JSON the player asks for: {"from":unix s,"to":unix s,"now":unix s}; {"now":…} alone when
// no window is kept.
std::string timeShiftSpanJSON(const std::optional<TimeShiftWindow::Span>& span, int64_t nowMs);
