#include "iptv/recordings.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "accounts/sessions.h"
#include "common/files.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "iptv/ts_packets.h"

namespace {

int64_t nowSeconds() { return timeShiftNowMs() / 1000; }

bool active(const Recording& r) {
    return r.State == kRecordingScheduled || r.State == kRecordingRunning;
}

bool overlaps(const Recording& a, const Recording& b) {
    return a.Start < b.Stop && b.Start < a.Stop;
}

}  // namespace

Recordings::Recordings(std::string dir, std::shared_ptr<RecordingBook> book, std::string holder,
                       RecordingLimits limits, TimeShift::Pull pull, Publish publish, Guide guide)
    : book_(std::move(book)),
      holder_(std::move(holder)),
      dir_(dir + "/recordings"),
      limits_(limits),
      pull_(std::move(pull)),
      publish_(std::move(publish)),
      guide_(std::move(guide)) {}

Recordings::~Recordings() { stop(); }

Status Recordings::load() {
    auto all = book_->all();
    if (!all) {
        return fail(all.error());
    }
    std::scoped_lock lock(mu_);
    all_ = std::move(*all);
    return {};
}

Status Recordings::saveLocked(const std::string& id) const {
    auto it = all_.find(id);
    return it == all_.end() ? Status{} : book_->put(it->second);
}

// With a shared book: what other processes scheduled, cancelled or recorded since the last
// pass. A recording running here keeps its own progress and takes an earlier stop (a cancel).
void Recordings::refreshLocked() {
    if (!book_->shared()) {
        return;
    }
    auto fresh = book_->all();
    if (!fresh) {
        logf("recordings: {}", fresh.error().message);
        return;
    }
    for (auto it = all_.begin(); it != all_.end();) {
        it = fresh->count(it->first) || running_.count(it->first) ? std::next(it) : all_.erase(it);
    }
    for (auto& [id, r] : *fresh) {
        if (running_.count(id)) {
            all_[id].Stop = std::min(all_[id].Stop, r.Stop);
        } else {
            all_[id] = std::move(r);
        }
    }
}

void Recordings::start() {
    std::scoped_lock lock(mu_);
    if (started_ || stopping_) {
        return;
    }
    started_ = true;
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    scheduler_ = std::thread([this] { schedulerLoop(); });
}

void Recordings::stop() {
    std::map<std::string, std::thread> threads;
    std::vector<std::thread> done;
    {
        std::scoped_lock lock(mu_);
        if (stopping_) {
            return;
        }
        stopping_ = true;
        for (auto& [id, ctx] : running_) {
            (void)id;
            ctx.cancel();
        }
    }
    wake_.notify_all();
    if (scheduler_.joinable()) {
        scheduler_.join();
    }
    {
        std::scoped_lock lock(mu_);
        threads = std::move(threads_);
        done = std::move(done_);
    }
    for (auto& [id, t] : threads) {
        (void)id;
        t.join();
    }
    for (auto& t : done) {
        t.join();
    }
}

Status Recordings::checkLocked(const Recording& r) const {
    if (r.Every) {
        if (trimSpace(r.Title).empty()) {
            return fail(ErrorCode::Invalid, "A repeated recording needs a programme title");
        }
    } else {
        if (r.Stop <= r.Start) {
            return fail(ErrorCode::Invalid, "A recording must end after it starts");
        }
        if (r.Stop <= nowSeconds()) {
            return fail(ErrorCode::Invalid, "That programme has already ended");
        }
        if (r.Stop - r.Start > limits_.longest) {
            return fail(ErrorCode::Invalid, fmt::format("A recording can last at most {} hours",
                                                        limits_.longest / 3600));
        }
    }
    int mine = 0;
    for (const auto& [id, other] : all_) {
        (void)id;
        if (other.Owner == r.Owner && (active(other) || other.State == kRecordingRule)) {
            ++mine;
        }
        if (other.Owner == r.Owner && other.Channel == r.Channel && !r.Every && active(other) &&
            other.Start == r.Start && other.Stop == r.Stop) {
            return fail(ErrorCode::Conflict, "This recording is already scheduled");
        }
    }
    if (mine >= limits_.perMember) {
        return fail(ErrorCode::Conflict,
                    fmt::format("You can schedule at most {} recordings", limits_.perMember));
    }
    if (!r.Every) {
        // The most recordings running together at any moment of this one: counted at each start
        // inside it, where the number can only grow.
        std::vector<int64_t> moments{r.Start};
        for (const auto& [id, other] : all_) {
            (void)id;
            if (active(other) && overlaps(other, r) && other.Start > r.Start) {
                moments.push_back(other.Start);
            }
        }
        for (int64_t t : moments) {
            int together = 1;
            for (const auto& [id, other] : all_) {
                (void)id;
                if (active(other) && other.Start <= t && t < other.Stop) {
                    ++together;
                }
            }
            if (together > limits_.atOnce) {
                return fail(ErrorCode::Conflict,
                            fmt::format("At most {} recordings can run at the same time, and {} "
                                        "are already scheduled then",
                                        limits_.atOnce, together - 1));
            }
        }
    }
    return {};
}

Result<Recording> Recordings::schedule(Recording r) {
    auto token = newToken();
    if (!token) {
        return fail(token.error());
    }
    r.ID = "r" + token->substr(0, 10);
    r.State = r.Every ? kRecordingRule : kRecordingScheduled;
    std::unique_lock lock(mu_);
    if (auto ok = checkLocked(r); !ok) {
        return fail(ok.error());
    }
    if (auto added = book_->add(r); !added) {
        return fail(added.error());
    }
    all_[r.ID] = r;
    if (r.Every) {
        expandRulesLocked(nowSeconds());
    }
    lock.unlock();
    wake_.notify_all();
    return r;
}

Status Recordings::cancel(const std::string& owner, const std::string& id) {
    std::scoped_lock lock(mu_);
    auto it = all_.find(id);
    if (it == all_.end() || it->second.Owner != owner) {
        return fail(ErrorCode::NotFound, "No such recording");
    }
    Recording& r = it->second;
    if (r.State == kRecordingRunning) {
        r.Stop = std::min(r.Stop, nowSeconds());  // ends now and keeps what it has
        if (auto ctx = running_.find(id); ctx != running_.end()) {
            ctx->second.cancel();
        }
    } else if (r.State == kRecordingScheduled || r.State == kRecordingRule) {
        r.State = kRecordingCancelled;
    } else {
        return fail(ErrorCode::Invalid, "This recording has already ended");
    }
    return saveLocked(id);
}

Status Recordings::remove(const std::string& owner, const std::string& id) {
    std::scoped_lock lock(mu_);
    auto it = all_.find(id);
    if (it == all_.end() || it->second.Owner != owner) {
        return fail(ErrorCode::NotFound, "No such recording");
    }
    if (it->second.State == kRecordingRunning) {
        return fail(ErrorCode::Invalid, "Cancel the recording before you delete it");
    }
    if (auto erased = book_->erase(id); !erased) {
        return erased;
    }
    all_.erase(it);
    std::error_code ec;
    std::filesystem::remove(dir_ + "/" + id + ".ts", ec);
    return {};
}

std::vector<Recording> Recordings::of(const std::string& owner) const {
    std::vector<Recording> out;
    std::scoped_lock lock(mu_);
    for (const auto& [id, r] : all_) {
        (void)id;
        if (r.Owner == owner) {
            out.push_back(r);
        }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Recording& a, const Recording& b) { return a.Start < b.Start; });
    return out;
}

std::optional<Recording> Recordings::get(const std::string& id) const {
    std::scoped_lock lock(mu_);
    auto it = all_.find(id);
    return it == all_.end() ? std::nullopt : std::optional<Recording>(it->second);
}

std::vector<Recording> Recordings::overlapping(const Recording& r) const {
    std::vector<Recording> out;
    std::scoped_lock lock(mu_);
    for (const auto& [id, other] : all_) {
        if (id != r.ID && other.Owner == r.Owner && active(other) && active(r) &&
            overlaps(other, r)) {
            out.push_back(other);
        }
    }
    return out;
}

// Each airing of a rule's programme in the guide becomes a recording of its own, once: its id
// is made of the rule's and the airing's start, so processes sharing a book make it once too.
void Recordings::expandRulesLocked(int64_t now) {
    if (!guide_) {
        return;
    }
    std::vector<Recording> rules;
    for (const auto& [id, r] : all_) {
        (void)id;
        if (r.State == kRecordingRule) {
            rules.push_back(r);
        }
    }
    for (const Recording& rule : rules) {
        for (const Airing& a : guide_(rule.Channel)) {
            if (toLower(trimSpace(a.Title)) != toLower(trimSpace(rule.Title)) || a.Stop <= now) {
                continue;
            }
            Recording r = rule;
            r.ID = rule.ID + "a" + std::to_string(a.Start);
            r.Every = false;
            r.State = kRecordingScheduled;
            r.Start = a.Start - limits_.marginBefore;
            r.Stop = a.Stop + limits_.marginAfter;
            bool known = all_.count(r.ID) > 0;
            for (const auto& [id, other] : all_) {
                (void)id;
                if (!other.Every && other.Owner == r.Owner && other.Channel == r.Channel &&
                    other.Start == r.Start) {
                    known = true;
                }
            }
            if (known) {
                continue;
            }
            if (auto ok = checkLocked(r); !ok) {
                logf("recordings: {} at {} not scheduled: {}", r.Title, r.Start,
                     ok.error().message);
                continue;
            }
            auto added = book_->add(r);
            if (!added) {
                logf("recordings: {}", added.error().message);
            } else if (*added) {
                all_[r.ID] = r;
            }
        }
    }
}

void Recordings::schedulerLoop() {
    std::unique_lock lock(mu_);
    int64_t rulesAt = 0;
    int64_t renewedMs = timeShiftNowMs();
    const int64_t renewEveryMs = std::max<int64_t>(1000, limits_.lease.count() * 1000 / 3);
    while (!stopping_) {
        const int64_t now = nowSeconds();
        refreshLocked();
        if (now - rulesAt >= 60) {
            expandRulesLocked(now);
            rulesAt = now;
        }
        if (timeShiftNowMs() - renewedMs >= renewEveryMs) {
            renewedMs = timeShiftNowMs();
            renewLeasesLocked();
        }
        startDueLocked(now);
        std::vector<std::thread> finished = std::move(done_);
        done_.clear();
        lock.unlock();
        for (auto& t : finished) {
            t.join();
        }
        lock.lock();
        wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stopping_; });
    }
}

// Starts the recordings that are due, and those left running by a process that stopped; with a
// shared book only those whose lease this process takes.
void Recordings::startDueLocked(int64_t now) {
    for (auto& [id, r] : all_) {
        if (running_.count(id)) {
            continue;
        }
        const bool due = r.State == kRecordingScheduled && now >= r.Start;
        const bool resumed = r.State == kRecordingRunning;  // left running by a stopped process
        if (!due && !resumed) {
            continue;
        }
        if (r.State == kRecordingScheduled && now >= r.Stop) {
            r.State = kRecordingFailed;
            r.Error = "The server was not running when this programme was on";
            (void)saveLocked(id);  // logged at the next save that fails
            continue;
        }
        auto taken = book_->take(id, holder_, limits_.lease);
        if (!taken || !*taken) {
            if (!taken) {
                logf("recordings: {}: {}", id, taken.error().message);
            }
            continue;  // another process records it, or the book cannot say now
        }
        r.State = kRecordingRunning;
        if (auto saved = saveLocked(id); !saved) {
            logf("recordings: {}", saved.error().message);
        }
        Context ctx;
        running_[id] = ctx;
        if (auto old = threads_.find(id); old != threads_.end()) {
            done_.push_back(std::move(old->second));
            threads_.erase(old);
        }
        threads_[id] = std::thread([this, id = id, resumed, ctx] { record(id, resumed, ctx); });
    }
}

// Keeps this process's hold on the recordings it runs; one another process has taken over (this
// one was cut off from the book longer than the lease) ends here without a title.
void Recordings::renewLeasesLocked() {
    for (auto& [id, ctx] : running_) {
        auto renewed = book_->renew(id, holder_, limits_.lease);
        if (!renewed) {
            logf("recordings: {}: {}", id, renewed.error().message);  // records on meanwhile
        } else if (!*renewed && !lost_.count(id)) {
            logf("recordings: {}: another process has taken it over", id);
            lost_.insert(id);
            ctx.cancel();
        }
    }
}

// Writes the channel into the recording's file until its stop; a lost stream is asked for again
// and the time without it counted as a gap.
void Recordings::record(std::string id, bool resumed, Context ctx) {
    std::string url;
    {
        std::scoped_lock lock(mu_);
        Recording& r = all_[id];
        url = r.URL;
    }
    const std::string path = dir_ + "/" + id + ".ts";
    if (resumed) {
        // The last bytes that reached the file: its checkpoint, or the file itself when the
        // process was killed after it.
        std::error_code ec;
        auto written = std::filesystem::last_write_time(path, ec);
        std::scoped_lock lock(mu_);
        Recording& r = all_[id];
        int64_t lastMs = r.LastMs;
        if (!ec) {
            auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
            lastMs = std::max<int64_t>(
                lastMs, std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
        } else if (r.Bytes > 0) {
            // What was recorded so far is on the disk of another process, which stopped: this
            // title holds the rest, and its gap runs from the start.
            r.Bytes = 0;
            lastMs = r.Start * 1000;
        }
        if (lastMs > 0) {
            r.Gaps += 1;
            r.GapSeconds += std::max<int64_t>(1, std::min(nowSeconds(), r.Stop) - lastMs / 1000);
        }
    }
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    // A file cut off mid-packet by a crash continues on a packet boundary.
    if (fd.valid()) {
        off_t size = ::lseek(fd.get(), 0, SEEK_END);
        if (size > 0 && size % static_cast<off_t>(kTSPacket) != 0) {
            (void)::ftruncate(fd.get(), size - size % static_cast<off_t>(kTSPacket));
        }
    }
    int64_t lastSave = 0;  // the first bytes are saved at once: a resumed recording knows them
    bool writeFailed = !fd.valid();
    auto stopAt = [&] {
        std::scoped_lock lock(mu_);
        return all_[id].Stop;
    };
    while (!writeFailed && !ctx.cancelled() && nowSeconds() < stopAt()) {
        WholePackets packets;
        const int64_t began = timeShiftNowMs();
        Status pulled = pull_(url, ctx, [&](std::string_view piece) {
            const bool written = packets.feed(piece, [&](std::string_view bytes) {
                for (size_t done = 0; done < bytes.size();) {
                    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
                    if (n <= 0) {
                        writeFailed = true;
                        return false;
                    }
                    done += static_cast<size_t>(n);
                }
                const int64_t now = timeShiftNowMs();
                std::scoped_lock lock(mu_);
                Recording& r = all_[id];
                r.Bytes += static_cast<int64_t>(bytes.size());
                r.LastMs = now;
                if (now - lastSave >= limits_.checkpointMs && !lost_.count(id)) {
                    lastSave = now;
                    (void)saveLocked(id);  // a checkpoint; the next one tries again
                }
                return true;
            });
            return written && nowSeconds() < stopAt();
        });
        if (ctx.cancelled() || writeFailed || nowSeconds() >= stopAt()) {
            break;
        }
        // The stream ended or failed early: ask again shortly, the pause counted as a gap.
        if (!pulled) {
            logf("recordings: {}: {}", id, pulled.error().message);
        }
        const bool waited = ctx.waitFor(std::chrono::seconds(2));
        std::scoped_lock lock(mu_);
        Recording& r = all_[id];
        r.Gaps += 1;
        r.GapSeconds += std::max<int64_t>(1, (timeShiftNowMs() - std::max(began, r.LastMs)) / 1000);
        if (waited) {
            break;
        }
    }
    bool stopping = false;
    {
        std::scoped_lock lock(mu_);
        if (lost_.erase(id) > 0) {
            // Another process goes on with it and makes the title; what is here is of no use.
            fd.reset();
            std::error_code ec;
            std::filesystem::remove(path, ec);
            running_.erase(id);
            return;
        }
        stopping = stopping_;
        if (writeFailed) {
            Recording& r = all_[id];
            r.State = kRecordingFailed;
            r.Error = "The recording could not be written to disk";
        }
        (void)saveLocked(id);
        // At the orderly stop a recording under way stays running, and its lease is let go:
        // the next process to start (or another sharing the book) goes on with it.
        if (stopping) {
            (void)book_->release(id, holder_);
        }
    }
    if (!stopping && !writeFailed) {
        finish(id);
    }
    std::scoped_lock lock(mu_);
    running_.erase(id);
}

void Recordings::finish(const std::string& id) {
    Recording r;
    {
        std::scoped_lock lock(mu_);
        r = all_[id];
    }
    const std::string path = dir_ + "/" + id + ".ts";
    Result<std::string> video =
        r.Bytes > 0 ? publish_(r, path)
                    : Result<std::string>(
                          fail(ErrorCode::Unavailable, "Nothing was received from the channel"));
    std::scoped_lock lock(mu_);
    Recording& kept = all_[id];
    if (video) {
        kept.State = kRecordingFinished;
        kept.VideoID = *video;
        std::error_code ec;
        std::filesystem::remove(path, ec);
    } else {
        kept.State = kRecordingFailed;
        kept.Error = video.error().message;
        logf("recordings: {}: {}", id, kept.Error);
    }
    if (auto saved = saveLocked(id); !saved) {
        logf("recordings: {}", saved.error().message);
    }
    (void)book_->release(id, holder_);
}
