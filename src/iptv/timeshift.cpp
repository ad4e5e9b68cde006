/*
 * Keeps the recent part of live streams as numbered files on disk and lets viewers read from a
 * past keyframe up to the live edge. A writer thread pulls a watched channel and appends whole
 * packets to its window, which wakes blocked readers and runs waiting callbacks; a viewer looks a
 * moment up with find() and reads on from that position. A sweeper thread ages the windows, drops
 * channels without recent requests and joins retired writers. TimeShift::mu_ guards the channels
 * and each window has its own mutex; where both are held, TimeShift::mu_ comes first.
 */
#include "iptv/timeshift.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "common/log.h"
#include "iptv/ts_packets.h"

int64_t timeShiftNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

TimeShiftWindow::TimeShiftWindow(std::string dir, TimeShiftLimits limits)
    : dir_(std::move(dir)), limits_(limits) {
    // File numbers start at 1 again, so leftovers in the folder are cleared first. Errors are
    // ignored here; an unusable folder shows up when append() cannot open its file.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    std::filesystem::create_directories(dir_, ec);
}

TimeShiftWindow::~TimeShiftWindow() {
    // Windows are shared, so this runs when the last holder lets go, which may be a viewer still
    // reading after the channel was dropped.
    close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

Status TimeShiftWindow::append(std::string_view packets, int64_t nowMs) {
    std::unique_lock lock(mu_);
    if (closed_) {
        return fail(ErrorCode::Unavailable, "the window is closed");
    }
    const int64_t segmentMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(limits_.segment).count();
    // The age is checked only between appends, so one call's packets stay in one file. With 10 s
    // segments, a file started at 100000 ms still takes packets at 109999 and a new one starts at
    // 110000.
    if (segments_.empty() || nowMs - segments_.back().startMs >= segmentMs) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        Segment s;
        s.number = nextNumber_++;
        s.path = fmt::format("{}/{}.ts", dir_, s.number);
        s.startMs = nowMs;
        fd_ = ::open(s.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // No segment has been recorded yet, so the next append tries to open a file again.
        if (fd_ < 0) {
            return fail(ErrorCode::Internal, fmt::format("time-shift: cannot write {}", s.path));
        }
        segments_.push_back(std::move(s));
    }
    Segment& s = segments_.back();
    // Keyframes are where a rewound viewer starts; without any, the first packet of a file is.
    for (size_t i = 0; i + kTSPacket <= packets.size(); i += kTSPacket) {
        if ((packets[i] == '\x47' && tsRandomAccess(packets.data() + i)) ||
            (s.bytes == 0 && i == 0)) {
            // The offset counts from the start of the file: with 1880 bytes already there, a
            // keyframe in the third packet of this call (i = 376) is stored at 2256.
            s.keyframes.emplace_back(nowMs, s.bytes + static_cast<int64_t>(i));
        }
    }
    // write() may take only part of the data, so the loop goes on from what was accepted.
    for (size_t done = 0; done < packets.size();) {
        ssize_t n = ::write(fd_, packets.data() + done, packets.size() - done);
        if (n <= 0) {
            return fail(ErrorCode::Internal, fmt::format("time-shift: cannot write {}", s.path));
        }
        done += static_cast<size_t>(n);
    }
    // The size grows only after all packets are written; read() goes by it and so does not touch
    // bytes still being written.
    s.bytes += static_cast<int64_t>(packets.size());
    s.lastMs = nowMs;
    bytes_ += static_cast<int64_t>(packets.size());
    // The list is taken out under the lock and run after it is released: a callback may call
    // readNow() or whenGrown(), which lock mu_ themselves. One that registers again waits for the
    // next append.
    std::vector<std::function<void()>> waiting = std::move(waiting_);
    waiting_.clear();
    lock.unlock();
    grew_.notify_all();
    for (auto& grown : waiting) {
        grown();
    }
    return {};
}

// Age is judged by a file's last packet, so a file goes only when all of it is older than the
// window. With `force`, one file may go regardless of age; once bytes have been freed, only age
// removes more. A result of 0 tells boundLocked() that nothing could be freed.
int64_t TimeShiftWindow::trim(int64_t nowMs, bool force) {
    std::scoped_lock lock(mu_);
    const int64_t windowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(limits_.window).count();
    int64_t freed = 0;
    // The newest file is kept while it is written; a window is never emptied by age alone.
    while (segments_.size() > 1 &&
           (segments_.front().lastMs < nowMs - windowMs || (force && freed == 0))) {
        std::error_code ec;
        std::filesystem::remove(segments_.front().path, ec);
        freed += segments_.front().bytes;
        bytes_ -= segments_.front().bytes;
        segments_.pop_front();
    }
    return freed;
}

void TimeShiftWindow::close() {
    std::vector<std::function<void()>> waiting;
    {
        std::scoped_lock lock(mu_);
        // The files stay, so readers can still finish what is kept; only the live edge turns into
        // an end. Calling this twice does no harm.
        closed_ = true;
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        waiting = std::move(waiting_);
        waiting_.clear();
    }
    grew_.notify_all();
    for (auto& grown : waiting) {
        grown();
    }
}

bool TimeShiftWindow::closed() const {
    std::scoped_lock lock(mu_);
    return closed_;
}

// Checking closed_ and queueing happen under one lock, so a close() in between cannot leave a
// callback waiting forever. On a closed window it runs on the caller's thread, after the lock is
// released.
void TimeShiftWindow::whenGrown(std::function<void()> grown) {
    {
        std::scoped_lock lock(mu_);
        if (!closed_) {
            waiting_.push_back(std::move(grown));
            return;
        }
    }
    grown();
}

Result<size_t> TimeShiftWindow::readNow(Position& pos, char* buf, size_t n) {
    Context now;
    now.cancel();  // at the live edge read() then answers 0 at once
    return read(pos, buf, n, now);
}

std::optional<TimeShiftWindow::Span> TimeShiftWindow::span() const {
    std::scoped_lock lock(mu_);
    if (segments_.empty() || segments_.front().keyframes.empty()) {
        return std::nullopt;
    }
    // The span starts at the first keyframe, the earliest moment find() accepts.
    return Span{segments_.front().keyframes.front().first, segments_.back().lastMs};
}

int64_t TimeShiftWindow::bytes() const {
    std::scoped_lock lock(mu_);
    return bytes_;
}

int64_t TimeShiftWindow::oldestMs() const {
    std::scoped_lock lock(mu_);
    return segments_.empty() ? 0 : segments_.front().startMs;
}

std::optional<TimeShiftWindow::Position> TimeShiftWindow::find(int64_t atMs) const {
    std::scoped_lock lock(mu_);
    if (segments_.empty() || segments_.front().keyframes.empty() ||
        atMs < segments_.front().keyframes.front().first || atMs > segments_.back().lastMs) {
        return std::nullopt;
    }
    std::optional<Position> best;
    for (const Segment& s : segments_) {
        for (const auto& [ms, offset] : s.keyframes) {
            // Files and their keyframes are in order of arrival, so the first later one ends the
            // search. With keyframes at 1000, 3000 and 5000, asking for 4200 gives the one at
            // 3000.
            if (ms > atMs) {
                return best;
            }
            best = Position{s.number, offset, ms};
        }
    }
    return best;
}

TimeShiftWindow::Segment* TimeShiftWindow::segmentLocked(uint64_t number) {
    for (Segment& s : segments_) {
        if (s.number == number) {
            return &s;
        }
    }
    return nullptr;
}

// Loops until it has bytes, an end or a failure. The segment is looked up again on each round
// because trim() may have removed it while the lock was released in the wait.
Result<size_t> TimeShiftWindow::read(Position& pos, char* buf, size_t n, const Context& ctx) {
    std::unique_lock lock(mu_);
    while (true) {
        Segment* s = segmentLocked(pos.segment);
        if (!s) {
            return fail(ErrorCode::NotFound, "that moment is no longer kept");
        }
        if (pos.offset < s->bytes) {
            // The path and length are copied because `s` may dangle once the lock is released.
            // Disk reads happen without the lock so that a slow one does not hold up the writer.
            const std::string path = s->path;
            const size_t want = std::min<int64_t>(static_cast<int64_t>(n), s->bytes - pos.offset);
            lock.unlock();
            int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ssize_t got = fd < 0 ? -1 : ::pread(fd, buf, want, pos.offset);
            if (fd >= 0) {
                ::close(fd);
            }
            if (got <= 0) {
                // The file may have been trimmed between the unlock and the open, which is
                // reported like a position that was already gone.
                return fail(ErrorCode::NotFound, "that moment is no longer kept");
            }
            pos.offset += got;
            return static_cast<size_t>(got);
        }
        // This file is read to its end and a newer one exists, so reading goes on at the start of
        // the next.
        if (s->number != segments_.back().number) {
            pos.segment = s->number + 1;
            pos.offset = 0;
            continue;
        }
        if (closed_ || ctx.cancelled()) {
            return size_t{0};
        }
        // Cancelling `ctx` does not signal grew_, so the wait is cut into half seconds to notice
        // it.
        grew_.wait_for(lock, std::chrono::milliseconds(500));
    }
}

TimeShift::TimeShift(std::string dir, TimeShiftLimits limits, Pull pull)
    : dir_(std::move(dir)), limits_(limits), pull_(std::move(pull)) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);  // a window from an earlier run is of no use
    sweeper_ = std::thread([this] { sweepEvery(); });
}

TimeShift::~TimeShift() { stop(); }

void TimeShift::watch(const std::string& url) {
    std::scoped_lock lock(mu_);
    if (stopping_) {
        return;
    }
    const int64_t now = timeShiftNowMs();
    // Sweeping comes before the lookup: a channel unwatched for longer than the window is dropped
    // and starts again with an empty one. It also needs every entry to have a window, which the
    // new entry gets below under the same lock.
    sweepLocked(now);
    Channel& c = channels_[url];
    c.lastWatchMs = now;
    if (!c.window) {
        c.window =
            std::make_shared<TimeShiftWindow>(fmt::format("{}/{}", dir_, nextDir_++), limits_);
    }
    if (!c.writing) {
        if (c.writer.joinable()) {
            // Assigning to a thread that is still joinable would end the program, so the old one
            // is handed to the sweeper to join.
            retired_.push_back(std::move(c.writer));  // it has returned or is returning
        }
        c.writing = true;
        c.ctx = Context();
        c.writer = std::thread([this, url, w = c.window, ctx = c.ctx] { write(url, w, ctx); });
    }
}

std::shared_ptr<TimeShiftWindow> TimeShift::window(const std::string& url) {
    std::scoped_lock lock(mu_);
    auto it = channels_.find(url);
    return it == channels_.end() ? nullptr : it->second.window;
}

// Body of a writer thread. The pull ends when the callback answers false: on data that is not
// MPEG-TS, on a failed append, on stop, or once nobody has asked for the channel for keepWriting.
// The window outlives the writer, so with the default limits a viewer returning after five minutes
// finds the old part and watch() starts a new writer on it.
void TimeShift::write(const std::string& url, std::shared_ptr<TimeShiftWindow> window,
                      Context ctx) {
    WholePackets packets;
    Status pulled = pull_(url, ctx, [&](std::string_view piece) {
        return packets.feed(piece, [&](std::string_view bytes) {
            if (bytes[0] != '\x47') {
                logf("time-shift: {} is not an MPEG-TS stream", url);
                return false;
            }
            if (auto appended = window->append(bytes, timeShiftNowMs()); !appended) {
                logf("time-shift: {}", appended.error().message);
                return false;
            }
            std::scoped_lock lock(mu_);
            boundLocked();
            auto it = channels_.find(url);
            // The channel may have been dropped and created again under the same address;
            // comparing windows keeps an old writer from living on the new channel's requests.
            return !stopping_ && it != channels_.end() && it->second.window == window &&
                   timeShiftNowMs() - it->second.lastWatchMs <
                       std::chrono::duration_cast<std::chrono::milliseconds>(limits_.keepWriting)
                           .count();
        });
    });
    // An error after cancellation is the expected way to end and is not logged.
    if (!pulled && !ctx.cancelled()) {
        logf("time-shift: {}", pulled.error().message);
    }
    std::scoped_lock lock(mu_);
    auto it = channels_.find(url);
    // Only the writer of the current window may clear the flag; otherwise a late one would let
    // watch() start a second writer.
    if (it != channels_.end() && it->second.window == window) {
        it->second.writing = false;
    }
}

// Drops the windows nobody watched for their length and the writers nobody needs.
void TimeShift::sweepLocked(int64_t nowMs) {
    const int64_t windowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(limits_.window).count();
    for (auto it = channels_.begin(); it != channels_.end();) {
        Channel& c = it->second;
        c.window->trim(nowMs, false);
        if (nowMs - c.lastWatchMs > windowMs) {
            c.ctx.cancel();
            // This runs the window's waiting callbacks with TimeShift::mu_ held, so they must not
            // call watch(), window() or stop().
            c.window->close();
            if (c.writer.joinable()) {
                // The thread cannot be joined here: a writer takes mu_ before it returns, and the
                // caller holds it.
                retired_.push_back(std::move(c.writer));
            }
            it = channels_.erase(it);
        } else {
            ++it;
        }
    }
}

// Keeps every window together within the disk bound, the oldest bytes going first.
void TimeShift::boundLocked() {
    while (true) {
        int64_t total = 0;
        TimeShiftWindow* oldest = nullptr;
        for (auto& [url, c] : channels_) {
            total += c.window->bytes();
            if (!oldest || c.window->oldestMs() < oldest->oldestMs()) {
                oldest = c.window.get();
            }
        }
        // Each round frees at least some bytes or stops, so the loop ends even when the chosen
        // window is down to the file being written. The totals are taken afresh because the next
        // oldest bytes may belong to another channel.
        if (total <= limits_.maxBytes || !oldest || oldest->trim(timeShiftNowMs(), true) == 0) {
            return;
        }
    }
}

void TimeShift::sweepEvery() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
        sweepLocked(timeShiftNowMs());
        std::vector<std::thread> ended = std::move(retired_);
        retired_.clear();
        // Joined without the lock, since the ending writers need mu_ to finish.
        lock.unlock();
        for (auto& t : ended) {
            t.join();
        }
        lock.lock();
        // The predicate makes stop() wake this at once and keeps an early notification from being
        // missed.
        stopped_.wait_for(lock, std::chrono::seconds(5), [this] { return stopping_; });
    }
}

void TimeShift::stop() {
    std::vector<std::thread> ended;
    {
        std::scoped_lock lock(mu_);
        if (stopping_) {
            return;
        }
        // Set under the lock before anything is joined: from here on watch() starts no writer, so
        // the threads gathered below are the last ones.
        stopping_ = true;
        for (auto& [url, c] : channels_) {
            (void)url;
            c.ctx.cancel();
            c.window->close();
            if (c.writer.joinable()) {
                ended.push_back(std::move(c.writer));
            }
        }
    }
    stopped_.notify_all();
    if (sweeper_.joinable()) {
        // The sweeper goes first; after it, no other thread takes from retired_, and what is left
        // there can be joined here.
        sweeper_.join();
    }
    std::vector<std::thread> retired;
    {
        std::scoped_lock lock(mu_);
        retired = std::move(retired_);
        retired_.clear();
    }
    for (auto& t : ended) {
        t.join();
    }
    for (auto& t : retired) {
        t.join();
    }
    std::scoped_lock lock(mu_);
    // Windows go only after their writers have ended; one that a viewer still holds keeps its
    // folder until released.
    channels_.clear();
}

// Milliseconds are cut down to whole seconds, not rounded: 1700000012999 is written as 1700000012.
// Doubled braces in the format print as single ones.
std::string timeShiftSpanJSON(const std::optional<TimeShiftWindow::Span>& span, int64_t nowMs) {
    if (!span) {
        return fmt::format("{{\"now\":{}}}", nowMs / 1000);
    }
    return fmt::format("{{\"from\":{},\"to\":{},\"now\":{}}}", span->fromMs / 1000,
                       span->toMs / 1000, nowMs / 1000);
}
