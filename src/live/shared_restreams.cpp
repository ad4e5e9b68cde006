/*
 * Keeps each shared channel's restream running in one process and its HLS files available to the
 * others through the bucket. A request takes the channel's lease and starts the child, then queues
 * the id for a keeper thread. About once a second that thread renews the leases it holds, uploads
 * new output and looks for expired leases to resume. Stopping joins the keeper before the leases
 * are released, because the map of held channels has no lock and belongs to that thread. Requests
 * for files are answered locally when the child runs here, otherwise from the bucket.
 */
#include "live/shared_restreams.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "app/app.h"
#include "app/record_access.h"
#include "common/files.h"
#include "common/log.h"
#include "common/stop_hooks.h"
#include "common/strings.h"
#include "http/client.h"
#include "http/http_error.h"
#include "http/sniff.h"
#include "http/untrusted_content.h"
#include "live/pages.h"
#include "live/source_guard.h"
#include "storage/object_store.h"
#include "store/interfaces.h"
#include "store/restream_leases.h"

namespace {

using Clock = std::chrono::steady_clock;

// The pause between keeper rounds. It also sets the margin in keep(), which gives a channel up two
// ticks before its lease would lapse.
constexpr std::chrono::seconds kTick{1};

// A name ffmpeg gives the files of one channel: no folder, nothing hidden.
bool safeName(std::string_view name) {
    // Refusing a leading dot rules out "..", and refusing the slash keeps a name inside its folder
    // or key prefix; "index.m3u8" passes.
    return !name.empty() && name[0] != '.' &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) {
               // The lambda takes unsigned char because std::isalnum is undefined for negative
               // values, which a plain char can hold for bytes above 127.
               return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.';
           });
}

// The segment names a playlist lists, in order.
std::vector<std::string> segmentsOf(const std::string& playlist) {
    std::vector<std::string> out;
    std::istringstream in(playlist);
    for (std::string line; std::getline(in, line);) {
        std::string name(trimSpace(line));
        if (!name.empty() && name[0] != '#' && safeName(name)) {
            out.push_back(std::move(name));
        }
    }
    return out;
}

// Put takes this key as it is, while Resolve and Remove are given it with "s3:" in front.
std::string bucketKey(const std::string& id, const std::string& name) {
    return "live/" + id + "/" + name;
}

// An object of the bucket by its presigned (or public) URL.
Result<ClientResponse> fetchObject(const HttpClient& client, const std::string& url) {
    ClientRequest q;
    q.url = url;
    // Short because the keeper thread waits here while resuming a channel, and the leases it holds
    // are not renewed meanwhile.
    q.timeout = std::chrono::seconds(5);
    q.maxBodyBytes = 1 << 20;
    return client.send(q);
}

// A restream this process holds, and what of its output the bucket has.
struct Held {
    // Counts from construction, so a channel that has just joined gets the full grace period in
    // keep() before its first renewal.
    Clock::time_point renewed = Clock::now();
    std::set<std::string> uploaded;
    std::vector<std::string> listed;  // the segments of the playlist uploaded last
    // The text uploaded last. It is set only after a successful upload, so a failed one is tried
    // again on the next tick.
    std::string playlist;
};

}  // namespace

class RestreamSharing {
public:
    RestreamSharing(App& app, std::shared_ptr<RestreamLeases> leases, std::string holder)
        : app_(app), leases_(std::move(leases)), holder_(std::move(holder)) {
        // Added after the registry's hook, so it runs first: the leases are handed over before
        // the children end, which would otherwise read as restreams whose source ended.
        stopHook_ = addStopHook([this] { stop(); });
        thread_ = std::thread([this] { run(); });
    }
    ~RestreamSharing() {
        removeStopHook(stopHook_);
        stop();
    }
    RestreamSharing(const RestreamSharing&) = delete;
    RestreamSharing& operator=(const RestreamSharing&) = delete;

    // Called from request threads, so it leaves held_ alone and passes the id through added_. The
    // lease is taken before the child starts, so that two processes asked at once do not both run
    // ffmpeg for the channel.
    Result<std::string> start(const std::string& id, const std::string& shown,
                              const RestreamPlan& plan) {
        auto taken = leases_->take(id, holder_, kRestreamLeaseFor);
        if (!taken) {
            return fail(taken.error());
        }
        if (!*taken) {
            return "/livehls/" + id + "/index.m3u8";  // another process restreams it
        }
        auto started = startLiveRestream(*app_.restreams, id, shown, plan.target, plan.quota);
        // Success alone does not prove that a child runs: without a working ffmpeg the call
        // succeeds and returns the typed source. The lease is then finished, as there is no
        // restream to keep.
        if (started && app_.restreams->running(id) >= 0) {
            std::scoped_lock lock(mu_);
            added_.push_back(id);
        } else {
            logIfFailed(leases_->finish(id, holder_));
        }
        return started;
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        while (!stopping_) {
            for (std::string& id : added_) {
                // emplace leaves an existing entry in place, so a channel restarted while still
                // held keeps its record of what the bucket has.
                held_.emplace(std::move(id), Held{});
            }
            added_.clear();
            // tick() does database, disk and bucket work, so the lock is dropped to let start()
            // queue ids and stop() set its flag meanwhile.
            lock.unlock();
            tick();
            lock.lock();
            cv_.wait_for(lock, kTick, [this] { return stopping_; });
        }
    }

    void stop() {
        {
            std::scoped_lock lock(mu_);
            if (stopping_) {
                return;
            }
            stopping_ = true;
        }
        cv_.notify_all();
        // Joined with mu_ released, since run() needs that lock to see stopping_ and leave. From
        // here on no other thread uses held_.
        thread_.join();
        std::scoped_lock lock(mu_);
        // Ids queued after the keeper's last round have a lease too, and would otherwise keep it
        // until it expired.
        for (const std::string& id : added_) {
            held_.emplace(id, Held{});
        }
        for (const auto& [id, held] : held_) {
            // Released, not finished: the source is still live, and another process may take the
            // channel over at once.
            logIfFailed(leases_->release(id, holder_));
        }
    }

    void tick() {
        for (auto it = held_.begin(); it != held_.end();) {
            it = keep(it->first, it->second) ? std::next(it) : held_.erase(it);
        }
        auto expired = leases_->expired();
        if (!expired) {
            logf("live restream: {}", expired.error().message);
            return;
        }
        for (const std::string& id : *expired) {
            // A held channel can show up as expired when its renewals fail. keep() decides about
            // those, so they are not resumed a second time here.
            if (!held_.contains(id)) {
                resume(id);
            }
        }
    }

    // Renews and mirrors a held restream; false once this process holds it no longer.
    bool keep(const std::string& id, Held& held) {
        if (app_.restreams->running(id) < 0) {
            logf("live restream {}: its source ended", id);
            logIfFailed(leases_->finish(id, holder_));
            return false;
        }
        auto renewed = leases_->renew(id, holder_, kRestreamLeaseFor);
        // Three outcomes: true renews, false means the lease is lost, and an error means the
        // database gave no answer. Errors are tolerated until more than 8 seconds (10 - 2 * 1)
        // have passed since the last success, which ends the child about two seconds before
        // another process may take the lease.
        if (renewed && *renewed) {
            held.renewed = Clock::now();
        } else if (renewed || Clock::now() - held.renewed > kRestreamLeaseFor - 2 * kTick) {
            // Lost, or soon to be taken over while the database cannot be reached: two children
            // must never write the same channel.
            logf("live restream {}: lease lost, restream ended here", id);
            app_.restreams->end(id);
            return false;
        }
        mirror(id, held);
        return true;
    }

    // Uploads the segments the playlist lists that the bucket lacks, then the playlist, then
    // removes the segments that left the list before the last one.
    void mirror(const std::string& id, Held& held) {
        auto store = objects(app_);
        const std::string dir = std::string(kLiveDir) + "/" + id + "/";
        const std::string playlist = readFileBytes(dir + "index.m3u8").value_or("");
        // An empty text also stands for a file ffmpeg has not written yet. An unchanged playlist
        // lists no new segments, so the round ends without any upload.
        if (!store || playlist.empty() || playlist == held.playlist) {
            return;
        }
        const Context& ctx = Context::background();
        std::vector<std::string> listed = segmentsOf(playlist);
        // Segments go up before the playlist so that players reading from the bucket are not
        // pointed at one still on its way.
        for (const std::string& name : listed) {
            if (held.uploaded.contains(name)) {
                continue;
            }
            const auto data = readFileBytes(dir + name);
            if (!data) {
                // Not recorded as uploaded, so it is tried again when a later playlist still lists
                // it.
                continue;
            }
            BytesBody body(*data);
            if (auto put = store->Put(ctx, bucketKey(id, name), body); !put) {
                logf("live restream {}: upload {}: {}", id, name, put.error().message);
                return;
            }
            held.uploaded.insert(name);
        }
        BytesBody body(playlist);
        if (auto put = store->Put(ctx, bucketKey(id, "index.m3u8"), body); !put) {
            logf("live restream {}: upload the playlist: {}", id, put.error().message);
            return;
        }
        held.playlist = playlist;
        for (auto it = held.uploaded.begin(); it != held.uploaded.end();) {
            // A segment must be missing from both the new list and the one before it, since
            // players may still be working from the older playlist. If the lists run 1-8, 2-9,
            // 3-10, segment 1 survives the second upload and is removed after the third, while 2
            // still stays.
            const bool stale =
                std::find(listed.begin(), listed.end(), *it) == listed.end() &&
                std::find(held.listed.begin(), held.listed.end(), *it) == held.listed.end();
            if (stale) {
                logIfFailed(store->Remove(ctx, "s3:" + bucketKey(id, *it)));
                it = held.uploaded.erase(it);
            } else {
                ++it;
            }
        }
        // Replaced only after the sweep, which needs the previous list.
        held.listed = std::move(listed);
    }

    // Takes over a channel whose holder stopped renewing and restreams it here.
    void resume(const std::string& id) {
        // Checked before taking the lease, so that a process without ffmpeg does not hold a
        // channel it cannot run.
        if (findInPath("ffmpeg").empty()) {
            return;  // another process may have it
        }
        auto taken = leases_->take(id, holder_, kRestreamLeaseFor);
        // Several processes may see the same expired lease; the one whose take() succeeds goes on.
        if (!taken || !*taken) {
            return;
        }
        auto channel = liveStore(app_)->getLive(id);
        auto owner =
            channel ? app_.users->get(channel->Owner) : Result<User>(fail(channel.error()));
        // Planned afresh from the current settings, owner and source, so a resumed channel passes
        // the same source check and quota as a new one. An error from either lookup is carried
        // along into plan.
        auto plan = owner ? planRestream(*app_.settings(), *owner, channel->Source)
                          : Result<RestreamPlan>(fail(owner.error()));
        if (!plan) {
            logf("live restream {}: not resumed: {}", id, plan.error().message);
            logIfFailed(leases_->finish(id, holder_));
            return;
        }
        // Has to come before the child starts, because ffmpeg reads the existing playlist when it
        // opens its output.
        Held held = continueFromBucket(id);
        auto started =
            startLiveRestream(*app_.restreams, id, channel->Source, plan->target, plan->quota);
        if (!started || app_.restreams->running(id) < 0) {
            logf("live restream {}: not resumed here", id);
            // Released so that another process can try: the quota counts the children of this
            // process, and one with room may succeed.
            logIfFailed(leases_->release(id, holder_));
            return;
        }
        logf("live restream {}: resumed here", id);
        held_.emplace(id, std::move(held));
    }

    // Puts the playlist the bucket has into this process's folder, so that ffmpeg, which appends
    // to it, numbers on from the last holder's segments instead of starting again at zero.
    Held continueFromBucket(const std::string& id) {
        // Each early return hands back an empty record, and the restream then starts without the
        // earlier numbering.
        Held held;
        auto store = objects(app_);
        if (!store) {
            return held;
        }
        auto url = store->Resolve(Context::background(), "s3:" + bucketKey(id, "index.m3u8"));
        if (!url || !startsWith(*url, "http")) {
            return held;
        }
        auto got = fetchObject(*app_.outbound, *url);
        if (!got || got->status != 200) {
            return held;
        }
        const std::string dir = std::string(kLiveDir) + "/" + id;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        std::ofstream(dir + "/index.m3u8", std::ios::binary | std::ios::trunc) << got->body;
        held.listed = segmentsOf(got->body);
        // The last holder's segments are in the bucket but not in this folder. Marking them
        // uploaded keeps mirror() from looking for them here and lets it remove them once they
        // leave the list.
        held.uploaded.insert(held.listed.begin(), held.listed.end());
        return held;
    }

    void logIfFailed(const Status& status) {
        if (!status) {
            logf("live restream: {}", status.error().message);
        }
    }

    App& app_;
    const std::shared_ptr<RestreamLeases> leases_;
    const std::string holder_;
    std::map<std::string, Held> held_;  // the keeper thread's own
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> added_;  // guarded by mu_: started by requests, not yet kept
    bool stopping_ = false;           // guarded by mu_
    StopHookId stopHook_ = 0;
    std::thread thread_;
};

namespace {

// A file of a channel another process restreams, passed on from the bucket as it arrives. Not a
// redirect: the player fetches segments with scripts, which a bucket without CORS rules refuses.
Status serveFromBucket(const HttpClient& client, const std::string& url, const std::string& name,
                       ResponseWriter& w) {
    ClientRequest q;
    q.url = url;
    q.timeout = std::chrono::seconds(20);
    // Stays 0 when no response head arrives, which tells a failed connection from an answer by the
    // bucket.
    int status = 0;
    q.onHead = [&](const ClientResponseHead& head) {
        status = head.status;
        if (status != 200) {
            // Stops before anything is written to w, so the caller can still send an error page.
            return false;
        }
        const size_t dot = name.rfind('.');
        const std::string type =
            dot == std::string::npos ? "" : mimeTypeByExtension(name.substr(dot));
        w.header().set("Content-Type", type.empty() ? "application/octet-stream" : type);
        w.header().set("X-Content-Type-Options", "nosniff");
        markUntrustedContent(w.header());  // what members' files always get
        if (std::string length = head.headers.get("Content-Length"); !length.empty()) {
            w.header().set("Content-Length", length);
        }
        // The playlist is rewritten under one name as the stream moves on, so it must be
        // revalidated; a segment may be cached for a minute.
        w.header().set("Cache-Control", endsWith(name, ".m3u8") ? "no-cache" : "max-age=60");
        w.writeHeader(200);
        return true;
    };
    q.onBody = [&](std::string_view chunk) { return w.write(chunk); };
    auto got = client.send(q);
    if (status == 200) {
        return {};  // the answer has begun; a break shows as a short body
    }
    if (!got) {
        return fail(ErrorCode::Unavailable, "live stream: " + got.error().message);
    }
    // S3 answers 403 instead of 404 for a missing object when the credentials may not list the
    // bucket, so both count as not found.
    if (status == 404 || status == 403) {
        return fail(pageNotFound());
    }
    return fail(ErrorCode::BadGateway,
                "live stream: the bucket answered " + std::to_string(status));
}

}  // namespace

Result<RestreamPlan> planRestream(const Settings& settings, const User& user,
                                  const std::string& source) {
    // Starts as the manager's plan, with the source as typed and an empty tcUrl. For other users
    // the target is replaced below by the judged one.
    RestreamPlan plan{{source, ""}, {user.Username, kRestreamsPerMember, settings.maxRestreams}};
    if (isManager(user)) {
        // 0 lifts the limit per owner; the server's total still applies.
        plan.quota.perOwner = 0;
        return plan;
    }
    auto judged = judgeRestreamSource(source, settings.upstreams);
    if (!judged) {
        return fail(judged.error().code, judged.error().code == ErrorCode::Forbidden
                                             ? std::string(kLiveSourceRefused)
                                             : kLiveSourceUnusable + judged.error().message);
    }
    plan.target = std::move(*judged);
    return plan;
}

void shareLiveRestreams(App& app, std::shared_ptr<RestreamLeases> leases) {
    auto token = newToken();
    // Zero-filled and passed one byte short, so a host name cut to fit still ends in a null byte.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    // Gives names such as "web1:4242:" plus eight token characters. The token part tells apart
    // processes with equal host name and pid, as containers can have.
    std::string holder = std::string(host) + ":" + std::to_string(::getpid()) + ":" +
                         (token ? token->substr(0, 8) : std::string());
    app.restreamSharing =
        std::make_shared<RestreamSharing>(app, std::move(leases), std::move(holder));
    logf("live restreams: shared through the database, one process each");
}

bool liveRestreamsShared(const App& app) { return app.restreamSharing != nullptr; }

Result<std::string> startChannelRestream(App& app, const std::string& id, const std::string& shown,
                                         const RestreamPlan& plan) {
    if (app.restreamSharing) {
        return app.restreamSharing->start(id, shown, plan);
    }
    return startLiveRestream(*app.restreams, id, shown, plan.target, plan.quota);
}

Handler liveFiles(App& app, Handler local) {
    // app is captured by reference and must outlive the handler.
    return [&app, local = std::move(local)](const Request& r, ResponseWriter& w) {
        std::string_view rest = r.path;
        // For "/livehls/abc/index.m3u8" nine characters go, leaving id "abc" and name
        // "index.m3u8". std::min covers shorter paths, as removing more than the view holds is
        // undefined.
        rest.remove_prefix(std::min(rest.size(), std::string_view("/livehls/").size()));
        const size_t slash = rest.find('/');
        const std::string id(rest.substr(0, slash));
        const std::string name(slash == std::string_view::npos ? "" : rest.substr(slash + 1));
        auto store = liveRestreamsShared(app) ? objects(app) : nullptr;
        // The local handler also gets names that fail safeName, so they do not become part of a
        // bucket key.
        if (!store || !safeName(id) || !safeName(name) || app.restreams->running(id) >= 0) {
            local(r, w);
            return;
        }
        auto url = store->Resolve(Context::background(), "s3:" + bucketKey(id, name));
        if (!url || !startsWith(*url, "http")) {
            answerError(r, w, pageNotFound());
            return;
        }
        answerStatus(r, w, serveFromBucket(*app.outbound, *url, name, w));
    };
}
