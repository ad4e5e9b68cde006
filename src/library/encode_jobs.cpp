#include "library/encode_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "media/encoder.h"
#include "storage/disk_objects.h"
#include "storage/object_store.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

class FileBody : public BodyReader {
public:
    explicit FileBody(UniqueFd fd) : fd_(std::move(fd)) {}
    Result<size_t> read(char* buf, size_t n) override {
        for (;;) {
            ssize_t got = ::read(fd_.get(), buf, n);
            if (got >= 0) {
                return static_cast<size_t>(got);
            }
            if (errno != EINTR) {
                return fail(ErrorCode::Internal, std::string("read: ") + std::strerror(errno));
            }
        }
    }

private:
    UniqueFd fd_;
};

json toJSON(const EncodeRecord& r) {
    return {{"id", r.ID},        {"source", r.Source}, {"owner", r.Owner},
            {"state", r.State},  {"error", r.Error},   {"playback", r.Playback},
            {"hls", r.HLS},      {"poster", r.Poster}, {"seconds", r.Seconds},
            {"queued", r.Queued}};
}

// Fields of the wrong type read as missing: the file may have been edited by hand.
std::string textOf(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <class Number>
Number numberOf(const json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_number() ? it->get<Number>() : Number{0};
}

EncodeRecord fromJSON(const json& j) {
    EncodeRecord r;
    r.ID = textOf(j, "id");
    r.Source = textOf(j, "source");
    r.Owner = textOf(j, "owner");
    r.State = textOf(j, "state");
    r.Error = textOf(j, "error");
    r.Playback = textOf(j, "playback");
    r.HLS = textOf(j, "hls");
    r.Poster = textOf(j, "poster");
    r.Seconds = numberOf<double>(j, "seconds");
    r.Queued = numberOf<int64_t>(j, "queued");
    return r;
}

bool isURL(const std::string& s) { return startsWith(s, "http://") || startsWith(s, "https://"); }

// Copies one output file into the store; the reference, or the URL to keep for an owner's bucket.
Result<std::string> putFile(const Context& ctx, const ObjectStore& store, const std::string& path,
                            const std::string& key, bool resolveNow) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(ErrorCode::Internal, "open " + path + ": " + std::strerror(errno));
    }
    FileBody body(std::move(fd));
    auto ref = store.Put(ctx, key, body);
    if (!ref || !resolveNow) {
        return ref;
    }
    auto url = store.Resolve(ctx, *ref);
    return (url && !url->empty()) ? *url : *ref;
}

}  // namespace

EncodeJobs::EncodeJobs(std::shared_ptr<FFmpegEncoder> encoder, StoreFor stores, std::string file)
    : encoder_(std::move(encoder)), stores_(std::move(stores)), file_(std::move(file)) {}

EncodeJobs::~EncodeJobs() { stop(); }

Status EncodeJobs::load() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        return {};  // no jobs yet
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json doc = json::parse(text, nullptr, false);
    std::scoped_lock lock(mu_);
    if (!doc.is_object() || !doc.contains("jobs") || !doc["jobs"].is_object()) {
        auto aside = moveFileAside(file_);
        logf("encodes: {} is damaged{}; starting with no jobs", file_,
             aside ? ", kept as " + *aside : "");
        return {};
    }
    for (const auto& [id, j] : doc["jobs"].items()) {
        if (!j.is_object()) {
            continue;
        }
        EncodeRecord r = fromJSON(j);
        r.ID = id;
        if (r.State == kEncodePreparing) {
            r.State = kEncodeWaiting;  // the process that ran it stopped
        }
        if (r.State != kEncodeWaiting && r.State != kEncodeReady && r.State != kEncodeFailed) {
            continue;
        }
        nextQueued_ = std::max(nextQueued_, r.Queued + 1);
        jobs_[id] = std::move(r);
    }
    return saveLocked();
}

Status EncodeJobs::saveLocked() const {
    json jobs = json::object();
    for (const auto& [id, r] : jobs_) {
        jobs[id] = toJSON(r);
    }
    return writeFileAtomic(file_, json{{"jobs", jobs}}.dump(1));
}

void EncodeJobs::start(int workers) {
    std::scoped_lock lock(mu_);
    stopping_ = false;
    for (int i = 0; i < workers; ++i) {
        threads_.emplace_back([this] { work(); });
    }
}

void EncodeJobs::stop() {
    std::vector<std::thread> threads;
    {
        std::scoped_lock lock(mu_);
        stopping_ = true;
        for (auto& [id, ctx] : running_) {
            ctx.cancel();
        }
        threads.swap(threads_);
    }
    wake_.notify_all();
    for (auto& t : threads) {
        t.join();
    }
}

Status EncodeJobs::add(const std::string& id, const std::string& source, const std::string& owner) {
    {
        std::scoped_lock lock(mu_);
        EncodeRecord r;
        r.ID = id;
        r.Source = source;
        r.Owner = owner;
        r.State = kEncodeWaiting;
        r.Queued = nextQueued_++;
        jobs_[id] = std::move(r);
        if (auto saved = saveLocked(); !saved) {
            jobs_.erase(id);
            return saved;
        }
    }
    wake_.notify_one();
    return {};
}

Status EncodeJobs::markFailed(const std::string& id, const std::string& reason) {
    std::scoped_lock lock(mu_);
    EncodeRecord r;
    r.ID = id;
    r.State = kEncodeFailed;
    r.Error = reason;
    r.Queued = nextQueued_++;
    jobs_[id] = std::move(r);
    return saveLocked();
}

Status EncodeJobs::cancel(const std::string& id) {
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
        return fail(ErrorCode::NotFound, "no such job");
    }
    if (auto running = running_.find(id); running != running_.end()) {
        cancelled_.insert(id);
        running->second.cancel();
        return {};  // the worker records the end
    }
    if (it->second.State != kEncodeWaiting) {
        return fail(ErrorCode::Invalid, "the job is not waiting");
    }
    it->second.State = kEncodeFailed;
    it->second.Error = "Cancelled";
    return saveLocked();
}

Status EncodeJobs::retry(const std::string& id) {
    {
        std::scoped_lock lock(mu_);
        auto it = jobs_.find(id);
        if (it == jobs_.end() || it->second.Source.empty()) {
            return fail(ErrorCode::NotFound, "no job to retry");
        }
        if (it->second.State != kEncodeFailed) {
            return fail(ErrorCode::Invalid, "only a failed job is tried again");
        }
        it->second.State = kEncodeWaiting;
        it->second.Error.clear();
        it->second.Queued = nextQueued_++;
        if (auto saved = saveLocked(); !saved) {
            return saved;
        }
    }
    wake_.notify_one();
    return {};
}

bool EncodeJobs::working() const {
    std::scoped_lock lock(mu_);
    return !threads_.empty() && !stopping_;
}

std::optional<EncodeRecord> EncodeJobs::get(const std::string& id) const {
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::vector<EncodeRecord> EncodeJobs::all() const {
    std::vector<EncodeRecord> out;
    {
        std::scoped_lock lock(mu_);
        for (const auto& [id, r] : jobs_) {
            out.push_back(r);
        }
    }
    std::sort(out.begin(), out.end(),
              [](const EncodeRecord& a, const EncodeRecord& b) { return a.Queued < b.Queued; });
    return out;
}

void EncodeJobs::progress(const std::string& id, double done,
                          std::chrono::steady_clock::time_point began) {
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
        return;
    }
    it->second.Done = done;
    // Too early a guess swings wildly: wait for the first hundredth.
    it->second.SecondsLeft = done >= 0.01 ? elapsed * (1 - done) / done : -1;
}

void EncodeJobs::work() {
    for (;;) {
        EncodeRecord job;
        Context ctx;
        {
            std::unique_lock lock(mu_);
            auto next = [&] {
                const EncodeRecord* best = nullptr;
                for (const auto& [id, r] : jobs_) {
                    if (r.State == kEncodeWaiting && running_.count(id) == 0 &&
                        (best == nullptr || r.Queued < best->Queued)) {
                        best = &r;
                    }
                }
                return best;
            };
            wake_.wait(lock, [&] { return stopping_ || next() != nullptr; });
            if (stopping_) {
                return;
            }
            EncodeRecord& picked = jobs_[next()->ID];
            picked.State = kEncodePreparing;
            picked.Done = 0;
            picked.SecondsLeft = -1;
            // The job runs either way; a restart before the next save finds it waiting again.
            if (auto saved = saveLocked(); !saved) {
                logf("encodes: {}", saved.error().message);
            }
            job = picked;
            running_.emplace(job.ID, ctx);
        }
        auto result = run(job, ctx);

        std::scoped_lock lock(mu_);
        running_.erase(job.ID);
        const bool toldToEnd = cancelled_.erase(job.ID) > 0;
        auto it = jobs_.find(job.ID);
        if (it == jobs_.end()) {
            continue;
        }
        EncodeRecord& r = it->second;
        if (ctx.cancelled() && !toldToEnd) {
            r.State = kEncodeWaiting;  // the process is stopping: the next start takes it up
        } else if (toldToEnd) {
            r.State = kEncodeFailed;
            r.Error = "Cancelled";
        } else if (!result) {
            r.State = kEncodeFailed;
            r.Error = result.error().message;
            logf("encode {}: {}", job.ID, r.Error);
        } else {
            const EncodeRecord& done = *result;
            r.State = kEncodeReady;
            r.Playback = done.Playback;
            r.HLS = done.HLS;
            r.Poster = done.Poster;
            r.Seconds = done.Seconds;
        }
        r.Done = 0;
        r.SecondsLeft = -1;
        if (auto saved = saveLocked(); !saved) {
            logf("encodes: {}", saved.error().message);
        }
    }
}

Result<EncodeRecord> EncodeJobs::run(const EncodeRecord& job, const Context& ctx) {
    std::shared_ptr<ObjectStore> store = stores_(job.Owner);
    if (!store) {
        return fail(ErrorCode::Unavailable, "the storage that holds this file cannot be reached");
    }
    const bool onDisk = dynamic_cast<const DiskObjects*>(store.get()) != nullptr;
    std::string source = job.Source;
    if (!isURL(source) && !startsWith(source, kMediaPrefix)) {
        auto url = store->Resolve(ctx, source);  // "s3:key": a link the download can open
        if (!url) {
            return tl::unexpected(url.error());
        }
        source = *url;
    }
    const auto began = std::chrono::steady_clock::now();
    auto encoded = encoder_->Encode(ctx, EncodeJob{job.ID, source},
                                    [&](double done) { progress(job.ID, done, began); });
    if (!encoded) {
        return tl::unexpected(encoded.error());
    }
    EncodeRecord out;
    out.Seconds = encoded->Duration.count();
    if (onDisk) {
        // The files stay where the encoder wrote them, served under /media/encoded/.
        out.Playback = encoded->PlaybackURL;
        out.HLS = encoded->HLSURL;
        out.Poster = encoded->ThumbURL;
        return out;
    }
    // Into the bucket, beside the source; the local copy goes once it is there.
    const std::string dir = (fs::path(encoder_->WorkDir) / job.ID).string();
    const std::string prefix = "encoded/" + job.ID + "/";
    const bool resolveNow = !job.Owner.empty();
    auto mp4 = putFile(ctx, *store, dir + "/720.mp4", prefix + "720.mp4", resolveNow);
    if (!mp4) {
        return tl::unexpected(mp4.error());
    }
    out.Playback = *mp4;
    if (!encoded->ThumbURL.empty()) {
        if (auto poster =
                putFile(ctx, *store, dir + "/poster.jpg", prefix + "poster.jpg", resolveNow)) {
            out.Poster = *poster;
        }
    }
    if (!encoded->HLSURL.empty()) {
        bool whole = true;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir + "/hls", ec)) {
            const std::string name = e.path().filename().string();
            if (name != "index.m3u8" &&
                !putFile(ctx, *store, e.path().string(), prefix + "hls/" + name, false)) {
                whole = false;
            }
        }
        auto playlist =
            putFile(ctx, *store, dir + "/hls/index.m3u8", prefix + "hls/index.m3u8", resolveNow);
        if (whole && playlist) {
            out.HLS = *playlist;
        }
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
    return out;
}
