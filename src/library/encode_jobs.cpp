/*
 * Runs encodes on worker threads fed by a job queue, either a private file or one shared between
 * processes. Each worker in work() claims a job, enters it in running_, lets run() encode it and,
 * unless the store is on disk, upload the output, and has finishRun() report the end to the queue.
 * Another thread renews the leases and cancels runs that were lost or told to end. mu_ guards
 * running_, added_, stopping_ and the threads; it is not held while jobs are read or changed in
 * the queue, so a slow queue does not block the rest. load() belongs before start().
 */
#include "library/encode_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>
#include <tuple>

#include "common/log.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "library/encode_job_file.h"
#include "media/encoder.h"
#include "storage/disk_objects.h"
#include "storage/object_store.h"

namespace fs = std::filesystem;

namespace {

bool isURL(const std::string& s) { return startsWith(s, "http://") || startsWith(s, "https://"); }

// Copies one output file into the store; its reference.
Result<std::string> putFile(const Context& ctx, const ObjectStore& store, const std::string& path,
                            const std::string& key) {
    // O_CLOEXEC keeps the descriptor from being inherited by programs started while the file is
    // open.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(ErrorCode::Internal, "open " + path + ": " + std::strerror(errno));
    }
    FileBody body(std::move(fd), "read");
    return store.Put(ctx, key, body);
}

}  // namespace

namespace {

// Names this process as a lease holder, in the form host:pid:random, such as box:412:0000beef. The
// random part tells apart two processes that get the same host name and pid, for instance after a
// restart.
std::string newHolder() {
    // Zero-filled and passed one byte short, so even a cut-off host name ends in a zero.
    char host[256] = {};
    (void)::gethostname(host, sizeof host - 1);
    std::random_device rd;
    return fmt::format("{}:{}:{:08x}", host, ::getpid(), rd());
}

}  // namespace

// file_ and queue_ point to the same object; file_ is kept as well because load() is not part of
// the queue interface. Members are initialised in the order the class declares them, so file_ has
// to be declared before queue_.
EncodeJobs::EncodeJobs(std::shared_ptr<FFmpegEncoder> encoder, StoreFor stores, std::string file)
    : encoder_(std::move(encoder)),
      stores_(std::move(stores)),
      file_(std::make_shared<EncodeJobFile>(std::move(file))),
      queue_(file_),
      lease_(std::chrono::seconds(30)),
      holder_(newHolder()) {}

// file_ stays null here, which makes load() do nothing.
EncodeJobs::EncodeJobs(std::shared_ptr<FFmpegEncoder> encoder, StoreFor stores,
                       std::shared_ptr<EncodeQueue> queue, std::chrono::seconds lease)
    : encoder_(std::move(encoder)),
      stores_(std::move(stores)),
      queue_(std::move(queue)),
      lease_(lease),
      holder_(newHolder()) {}

// A std::thread destroyed while still joinable ends the program, so the threads are joined first.
EncodeJobs::~EncodeJobs() { stop(); }

Status EncodeJobs::load() { return file_ ? file_->load() : Status{}; }

// Needs a stop() before it is called again: assigning to renewer_ while its thread is joinable
// would terminate the program. New threads wait for mu_ until all of them are in place.
void EncodeJobs::start(int workers) {
    std::scoped_lock lock(mu_);
    stopping_ = false;
    for (int i = 0; i < workers; ++i) {
        threads_.emplace_back([this] { work(); });
    }
    renewer_ = std::thread([this] { renewLeases(); });
}

// The threads are moved out under the lock but joined without it, since they need mu_ themselves
// to see stopping_ and leave. A second call finds none left. Runs cancelled here go back to
// waiting in finishRun().
void EncodeJobs::stop() {
    std::vector<std::thread> threads;
    {
        std::scoped_lock lock(mu_);
        stopping_ = true;
        for (auto& [id, running] : running_) {
            running.ctx.cancel();
        }
        threads.swap(threads_);
        if (renewer_.joinable()) {
            threads.push_back(std::move(renewer_));
        }
    }
    wake_.notify_all();
    tick_.notify_all();
    for (auto& t : threads) {
        t.join();
    }
}

// The record is stored before added_ goes up, so a worker that sees the new count can already
// claim the job.
Status EncodeJobs::add(const std::string& id, const std::string& source, const std::string& owner) {
    EncodeRecord r;
    r.ID = id;
    r.Source = source;
    r.Owner = owner;
    r.State = kEncodeWaiting;
    if (auto saved = queue_->put(r); !saved) {
        return saved;
    }
    {
        std::scoped_lock lock(mu_);
        ++added_;
    }
    wake_.notify_one();
    return {};
}

// Records a failure that never reached an encoder. There is no source and nothing to claim, so no
// worker is woken.
Status EncodeJobs::markFailed(const std::string& id, const std::string& reason) {
    EncodeRecord r;
    r.ID = id;
    r.State = kEncodeFailed;
    r.Error = reason;
    return queue_->put(r);
}

// The queue is asked first and may refuse. A run in this process is then stopped at once, while
// one in another process learns of it at its next renewal.
Status EncodeJobs::cancel(const std::string& id) {
    if (auto asked = queue_->cancel(id); !asked) {
        return asked;
    }
    std::scoped_lock lock(mu_);
    if (auto it = running_.find(id); it != running_.end()) {
        it->second.toldToEnd = true;
        it->second.ctx.cancel();  // the worker records the end
    }
    return {};
}

Status EncodeJobs::retry(const std::string& id) {
    if (auto again = queue_->retry(id); !again) {
        return again;
    }
    {
        std::scoped_lock lock(mu_);
        ++added_;
    }
    wake_.notify_one();
    return {};
}

bool EncodeJobs::working() const {
    std::scoped_lock lock(mu_);
    return !threads_.empty() && !stopping_;
}

// The caller holds mu_. Local figures are fresher than the queue's, which change only with a
// renewal; the holder check keeps them off a record that another process has taken over.
EncodeRecord EncodeJobs::withProgress(EncodeRecord r) const {
    if (auto it = running_.find(r.ID); it != running_.end() && r.Holder == holder_) {
        r.Done = it->second.done;
        r.SecondsLeft = it->second.secondsLeft;
    }
    return r;
}

// A queue error is logged and looks to the caller like an unknown id.
std::optional<EncodeRecord> EncodeJobs::get(const std::string& id) const {
    auto found = queue_->get(id);
    if (!found) {
        logf("encodes: {}", found.error().message);
        return std::nullopt;
    }
    if (!*found) {
        return std::nullopt;
    }
    std::scoped_lock lock(mu_);
    return withProgress(std::move(**found));
}

std::vector<EncodeRecord> EncodeJobs::all() const {
    auto jobs = queue_->all();
    if (!jobs) {
        logf("encodes: {}", jobs.error().message);
        return {};
    }
    std::scoped_lock lock(mu_);
    for (auto& r : *jobs) {
        r = withProgress(std::move(r));
    }
    return std::move(*jobs);
}

// Estimates the time left by assuming a steady pace: 30 seconds for a quarter of the work gives 30
// * 0.75 / 0.25 = 90 seconds more. A call for a run already removed from running_ is ignored.
void EncodeJobs::progress(const std::string& id, double done,
                          std::chrono::steady_clock::time_point began) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::scoped_lock lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) {
        return;
    }
    it->second.done = done;
    // Too early a guess swings wildly: wait for the first hundredth.
    it->second.secondsLeft = done >= 0.01 ? elapsed * (1 - done) / done : -1;
}

// A third of the lease between renewals: two may fail before another process takes a job over.
void EncodeJobs::renewLeases() {
    // A lease of 30 seconds is renewed every 10; one of a single second would give 333 ms and is
    // held at the floor of 500 ms.
    const auto every = std::max<std::chrono::milliseconds>(
        std::chrono::milliseconds(500),
        std::chrono::duration_cast<std::chrono::milliseconds>(lease_) / 3);
    std::unique_lock lock(mu_);
    while (!stopping_) {
        // Waking early does no harm, it only renews sooner.
        tick_.wait_for(lock, every);
        if (stopping_) {
            return;
        }
        // Copied so that the lock can be dropped during the queue calls. Runs may end meanwhile,
        // which is why each id is looked up again afterwards.
        std::vector<std::tuple<std::string, double, double>> held;
        for (const auto& [id, r] : running_) {
            held.emplace_back(id, r.done, r.secondsLeft);
        }
        lock.unlock();
        for (const auto& [id, done, left] : held) {
            auto answer = queue_->renew(id, holder_, lease_, done, left);
            const auto now = std::chrono::steady_clock::now();
            std::scoped_lock relock(mu_);
            auto it = running_.find(id);
            if (it == running_.end()) {
                continue;
            }
            Running& running = it->second;
            if (!answer) {
                logf("encode {}: renewing its lease: {}", id, answer.error().message);
                // The next renewal may get through in time. Two failed in a row, and the lease
                // may run out before a third: another process may then take the job, and two
                // must not run it at once.
                if (now - running.renewed < lease_ * 2 / 3) {
                    continue;
                }
                answer = EncodeLease::Lost;
            }
            running.renewed = now;
            // Which flag is set decides what finishRun() does: a lost job is left alone, one told
            // to end is recorded as cancelled.
            if (*answer != EncodeLease::Held) {
                (*answer == EncodeLease::Lost ? running.lost : running.toldToEnd) = true;
                running.ctx.cancel();
            }
        }
        lock.lock();
    }
}

void EncodeJobs::work() {
    for (;;) {
        uint64_t heard = 0;
        {
            std::scoped_lock lock(mu_);
            if (stopping_) {
                return;
            }
            // Read before the claim, so that a job added between an empty claim and the wait is
            // not missed: if 4 was heard and added_ is 5 by then, the wait returns at once.
            heard = added_;
        }
        auto claimed = queue_->claim(holder_, lease_);
        if (!claimed || !*claimed) {
            if (!claimed) {
                logf("encodes: taking a job: {}", claimed.error().message);
            }
            std::unique_lock lock(mu_);
            auto ready = [&] { return stopping_ || added_ != heard; };
            if (queue_->shared() || !claimed) {
                // Jobs added by other processes are not heard of: look again now and then.
                wake_.wait_for(lock, std::chrono::seconds(2), ready);
            } else {
                // In a private queue new work comes only from add() or retry() in this process,
                // and both wake a worker, so no timeout is needed.
                wake_.wait(lock, ready);
            }
            continue;
        }
        EncodeRecord job = std::move(**claimed);
        Context ctx;
        {
            std::scoped_lock lock(mu_);
            Running& running = running_[job.ID];
            // The copy in running_ is what stop(), cancel() and the renewer cancel, and it has to
            // reach the ctx that run() is given.
            running.ctx = ctx;
            running.renewed = std::chrono::steady_clock::now();
            // stop() may have gone through running_ after the claim but before this entry existed;
            // without this check it would then wait for the whole encode.
            if (stopping_) {
                ctx.cancel();
            }
        }
        finishRun(job, run(job, ctx));
    }
}

// The order of the checks matters, because a lost job, a cancelled one and a stopping process all
// cancel the same context. The flags are therefore tested first, and a bare cancellation is taken
// as the process stopping. A result that arrived in spite of a cancellation is not recorded.
void EncodeJobs::finishRun(const EncodeRecord& job, const Result<EncodeRecord>& result) {
    Running ran;
    {
        std::scoped_lock lock(mu_);
        ran = running_[job.ID];
        // Removed before the end is reported, so the renewer does not pick the finished job up
        // again.
        running_.erase(job.ID);
    }
    if (ran.lost) {
        logf("encode {}: another worker has taken it over", job.ID);
        return;
    }
    EncodeRecord end;
    if (ran.toldToEnd) {
        end.State = kEncodeFailed;
        end.Error = "Cancelled";
    } else if (ran.ctx.cancelled()) {
        end.State = kEncodeWaiting;  // the process is stopping: the next start takes it up
    } else if (!result) {
        end.State = kEncodeFailed;
        end.Error = result.error().message;
        logf("encode {}: {}", job.ID, end.Error);
    } else {
        end = *result;
        end.State = kEncodeReady;
    }
    if (auto saved = queue_->finish(job.ID, holder_, end); !saved) {
        logf("encodes: {}", saved.error().message);
    }
}

// Encodes the source and returns only the output fields; finishRun() sets the state. The video
// file must reach the store or the job fails, while the poster and the playlists may be missing
// from a job that succeeds.
Result<EncodeRecord> EncodeJobs::run(const EncodeRecord& job, const Context& ctx) {
    std::shared_ptr<ObjectStore> store = stores_(job.Owner);
    if (!store) {
        return fail(ErrorCode::Unavailable, "the storage that holds this file cannot be reached");
    }
    const bool onDisk = dynamic_cast<const DiskObjects*>(store.get()) != nullptr;
    std::string source = job.Source;
    // Web addresses and paths under kMediaPrefix go to the encoder as they are; other references
    // have to be resolved by the store first.
    if (!isURL(source) && !startsWith(source, kMediaPrefix)) {
        auto url = store->Resolve(ctx, source);  // "s3:key": a link the download can open
        if (!url) {
            return tl::unexpected(url.error());
        }
        source = *url;
    }
    const auto began = std::chrono::steady_clock::now();
    auto encoded = encoder_->Encode(ctx, EncodeJob{job.ID, source, ladder_},
                                    [&](double done) { progress(job.ID, done, began); });
    if (!encoded) {
        return tl::unexpected(encoded.error());
    }
    EncodeRecord out;
    out.Seconds = encoded->Duration.count();
    if (onDisk) {
        // The files stay where the encoder wrote them, served under /media/encoded/.
        out.Playback = encoded->PlaybackURL;
        out.HLS = encoded->MasterURL.empty() ? encoded->HLSURL : encoded->MasterURL;
        out.Poster = encoded->ThumbURL;
        return out;
    }
    // Into the bucket, beside the source; the local copy goes once it is there.
    const std::string dir = (fs::path(encoder_->WorkDir) / job.ID).string();
    // Keys depend only on the job id, so job "a1" gives "encoded/a1/720.mp4" and a repeated run
    // uses the same names.
    const std::string prefix = "encoded/" + job.ID + "/";
    auto mp4 = putFile(ctx, *store, dir + "/720.mp4", prefix + "720.mp4");
    if (!mp4) {
        return tl::unexpected(mp4.error());
    }
    out.Playback = *mp4;
    if (!encoded->ThumbURL.empty()) {
        // A failed upload leaves Poster empty and the job goes on.
        if (auto poster = putFile(ctx, *store, dir + "/poster.jpg", prefix + "poster.jpg")) {
            out.Poster = *poster;
        }
    }
    if (!encoded->HLSURL.empty()) {
        // Segments before the playlists naming them, the master last: a player never finds a
        // name whose file is not there yet.
        bool whole = true;
        std::vector<std::string> playlists;
        std::error_code ec;
        // If the folder cannot be opened the loop has no entries; uploading the playlist below
        // then fails and HLS stays empty.
        for (const auto& e : fs::directory_iterator(dir + "/hls", ec)) {
            const std::string name = e.path().filename().string();
            if (endsWith(name, ".m3u8")) {
                playlists.push_back(name);
            } else if (!putFile(ctx, *store, e.path().string(), prefix + "hls/" + name)) {
                whole = false;
            }
        }
        const std::string played = encoded->MasterURL.empty() ? "index.m3u8" : "master.m3u8";
        std::erase(playlists, played);
        // Added even if the folder did not contain it, so a missing main playlist shows up as a
        // failed upload.
        playlists.push_back(played);
        for (const std::string& name : playlists) {
            auto put = putFile(ctx, *store, dir + "/hls/" + name, prefix + "hls/" + name);
            if (!put) {
                whole = false;
            } else if (name == played && whole) {
                // Set only when every segment and playlist got through; a single failure leaves
                // HLS empty and Playback as the one way to play the title.
                out.HLS = *put;
            }
        }
    }
    std::error_code ec;
    // The error code form does not throw when the folder cannot be removed, so a failed cleanup
    // does not fail the job.
    fs::remove_all(dir, ec);
    return out;
}
