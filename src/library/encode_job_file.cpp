/*
 * Holds the encode jobs in a map in memory and rewrites the whole JSON file when a job is added,
 * claimed, finished, retried or cancelled while waiting. load() comes first, since it fills the
 * map and sets the next queue number. After that a record goes from put() to claim(), which names
 * a holder; that holder calls renew() while it works and finish() at the end. Both check state and
 * holder, so a worker that no longer owns the job cannot change it. Methods that change something
 * take mu_ exclusively, while get() and all() share it.
 */
#include "library/encode_job_file.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/log.h"
#include "store/json_fields.h"

using nlohmann::json;

namespace {

// Done and SecondsLeft are left out on purpose: they describe a run in progress, which does not
// survive a restart.
json toJSON(const EncodeRecord& r) {
    return {{"id", r.ID},         {"source", r.Source}, {"owner", r.Owner},
            {"state", r.State},   {"error", r.Error},   {"playback", r.Playback},
            {"hls", r.HLS},       {"poster", r.Poster}, {"seconds", r.Seconds},
            {"queued", r.Queued}, {"holder", r.Holder}, {"runs", r.Runs}};
}

EncodeRecord fromJSON(const json& j) {
    EncodeRecord r;
    r.ID = jsonText(j, "id");
    r.Source = jsonText(j, "source");
    r.Owner = jsonText(j, "owner");
    r.State = jsonText(j, "state");
    r.Error = jsonText(j, "error");
    r.Playback = jsonText(j, "playback");
    r.HLS = jsonText(j, "hls");
    r.Poster = jsonText(j, "poster");
    r.Seconds = jsonNumber<double>(j, "seconds");
    r.Queued = jsonNumber<int64_t>(j, "queued");
    r.Holder = jsonText(j, "holder");
    r.Runs = jsonNumber<int>(j, "runs");
    return r;
}

// The preparing state is not listed because load() has already turned it into waiting when it
// asks.
bool knownState(const std::string& s) {
    return s == kEncodeWaiting || s == kEncodeReady || s == kEncodeFailed;
}

}  // namespace

Status EncodeJobFile::load() {
    std::ifstream in(file_, std::ios::binary);
    if (!in) {
        return {};  // no jobs yet
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // With exceptions off, malformed text gives a discarded value, which is not an object, so it
    // takes the same path as a file of the wrong shape.
    json doc = json::parse(text, nullptr, false);
    std::scoped_lock lock(mu_);
    if (!doc.is_object() || !doc.contains("jobs") || !doc["jobs"].is_object()) {
        // Moved away before anything is saved, because the next saveLocked() would write over it.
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
        // The key in "jobs" wins over the "id" inside the record, so map key and ID agree.
        r.ID = id;
        if (r.State == kEncodePreparing) {
            r.State = kEncodeWaiting;  // the process that ran it stopped
        }
        // A record skipped here also disappears from the file, because load() ends by writing the
        // map back.
        if (!knownState(r.State)) {
            continue;
        }
        // New jobs must sort after the loaded ones: with Queued values 4 and 9 on file, the next
        // job gets 10.
        nextQueued_ = std::max(nextQueued_, r.Queued + 1);
        jobs_[id] = std::move(r);
    }
    return saveLocked();
}

// The caller holds mu_, as the whole map is read here.
Status EncodeJobFile::saveLocked() const {
    json jobs = json::object();
    for (const auto& [id, r] : jobs_) {
        jobs[id] = toJSON(r);
    }
    return writeFileAtomic(file_, json{{"jobs", jobs}}.dump(1));
}

// Replaces any record with the same id, whatever its state, and puts the job at the back of the
// queue. If the save fails, the earlier record is restored or the new one removed; the queue
// number used up leaves a gap, which is harmless since only the order counts.
Status EncodeJobFile::put(const EncodeRecord& job) {
    std::scoped_lock lock(mu_);
    auto earlier = jobs_.find(job.ID);
    std::optional<EncodeRecord> kept;
    if (earlier != jobs_.end()) {
        kept = earlier->second;
    }
    EncodeRecord& r = jobs_[job.ID];
    r = job;
    r.Queued = nextQueued_++;
    // A cancel asked of the earlier run must not end the new one.
    cancelAsked_.erase(job.ID);
    if (auto saved = saveLocked(); !saved) {
        if (kept) {
            r = *kept;
        } else {
            jobs_.erase(job.ID);
        }
        return saved;
    }
    return {};
}

// Takes the waiting job with the lowest queue number: of 3 and 7, the 3. The lease length is
// ignored, because jobs here never pass to another holder by running out of time.
Result<std::optional<EncodeRecord>> EncodeJobFile::claim(const std::string& holder,
                                                         std::chrono::seconds) {
    std::scoped_lock lock(mu_);
    EncodeRecord* best = nullptr;
    for (auto& [id, r] : jobs_) {
        if (r.State == kEncodeWaiting && (best == nullptr || r.Queued < best->Queued)) {
            best = &r;
        }
    }
    if (best == nullptr) {
        return std::optional<EncodeRecord>();
    }
    best->State = kEncodePreparing;
    best->Holder = holder;
    best->Done = 0;
    // Minus one stands for no estimate yet; zero would read as nearly done.
    best->SecondsLeft = -1;
    ++best->Runs;
    (void)saveLocked();
    // Returns a copy, since the record in the map may only be touched under mu_.
    return std::optional<EncodeRecord>(*best);
}

Result<EncodeLease> EncodeJobFile::renew(const std::string& id, const std::string& holder,
                                         std::chrono::seconds, double done, double secondsLeft) {
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.State != kEncodePreparing || it->second.Holder != holder) {
        return EncodeLease::Lost;
    }
    it->second.Done = done;  // not saved: a restart begins the encode again
    it->second.SecondsLeft = secondsLeft;
    // The request stays in cancelAsked_ until finish() or put() clears it, so each renewal in
    // between gives the same answer.
    return cancelAsked_.count(id) > 0 ? EncodeLease::CancelAsked : EncodeLease::Held;
}

Status EncodeJobFile::finish(const std::string& id, const std::string& holder,
                             const EncodeRecord& end) {
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end() || it->second.State != kEncodePreparing || it->second.Holder != holder) {
        // A late report from a worker that lost the job is dropped and still counts as success.
        return {};
    }
    EncodeRecord& r = it->second;
    // The state may also be waiting, when a worker hands the job back. Queued is untouched, so the
    // job keeps its place in line.
    r.State = end.State;
    r.Error = end.Error;
    if (end.State == kEncodeReady) {
        r.Playback = end.Playback;
        r.HLS = end.HLS;
        r.Poster = end.Poster;
        r.Seconds = end.Seconds;
    }
    r.Done = 0;
    r.SecondsLeft = -1;
    cancelAsked_.erase(id);
    return saveLocked();
}

// A waiting job fails at once. One being prepared is only marked, and its worker ends it through
// finish(); any other state is refused.
Status EncodeJobFile::cancel(const std::string& id) {
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
        return fail(ErrorCode::NotFound, "no such job");
    }
    if (it->second.State == kEncodePreparing) {
        cancelAsked_.insert(id);
        return {};
    }
    if (it->second.State != kEncodeWaiting) {
        return fail(ErrorCode::Invalid, "the job is not waiting");
    }
    it->second.State = kEncodeFailed;
    it->second.Error = "Cancelled";
    return saveLocked();
}

Status EncodeJobFile::retry(const std::string& id) {
    std::scoped_lock lock(mu_);
    auto it = jobs_.find(id);
    // Without a source there is nothing to encode, so such a record is reported as not found.
    if (it == jobs_.end() || it->second.Source.empty()) {
        return fail(ErrorCode::NotFound, "no job to retry");
    }
    if (it->second.State != kEncodeFailed) {
        return fail(ErrorCode::Invalid, "only a failed job is tried again");
    }
    it->second.State = kEncodeWaiting;
    it->second.Error.clear();
    it->second.Queued = nextQueued_++;
    return saveLocked();
}

Result<std::optional<EncodeRecord>> EncodeJobFile::get(const std::string& id) const {
    std::shared_lock lock(mu_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
        return std::optional<EncodeRecord>();
    }
    return std::optional<EncodeRecord>(it->second);
}

Result<std::vector<EncodeRecord>> EncodeJobFile::all() const {
    std::vector<EncodeRecord> out;
    {
        std::shared_lock lock(mu_);
        for (const auto& [id, r] : jobs_) {
            out.push_back(r);
        }
    }
    // Sorted after the lock is released, on the copies, so writers do not wait for it.
    std::sort(out.begin(), out.end(),
              [](const EncodeRecord& a, const EncodeRecord& b) { return a.Queued < b.Queued; });
    return out;
}
