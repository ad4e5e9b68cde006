#include "iptv/hls_cache.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/strings.h"
#include "iptv/relay_core.h"

namespace {

using Clock = std::chrono::steady_clock;

// Read-only once published through AnswerPtr, so threads can send it without a lock, and a
// sender's pointer keeps it alive after the cache has dropped it.
struct Answer {
    int status = 200;
    Headers headers;
    std::string body;
    Clock::time_point expires;
    // The flat 512 gives even an empty answer a weight, so the byte bound also limits how many
    // small answers pile up.
    size_t cost() const { return body.size() + 512; }
};
using AnswerPtr = std::shared_ptr<const Answer>;

// A relayed answer held in memory up to a bound, for every request waiting on it.
class CaptureStream : public ResponseStream {
public:
    // `done` gets the answer, or null when it outgrew the bound.
    CaptureStream(size_t limit, std::function<void(std::shared_ptr<Answer>)> done)
        : limit_(limit), done_(std::move(done)) {}
    void start(int status, Headers headers) override {
        std::scoped_lock lock(mu_);
        answer_->status = status;
        answer_->headers = std::move(headers);
    }
    void write(std::vector<SharedBytes> pieces, std::function<void(bool)> sent) override {
        std::function<void()> closed;
        bool ok = true;
        {
            std::scoped_lock lock(mu_);
            for (const auto& p : pieces) {
                if (!overflow_ && answer_->body.size() + p.length > limit_) {
                    overflow_ = true;
                    closed.swap(closed_);  // nothing more is wanted of the upstream
                }
                if (overflow_) {
                    ok = false;
                    break;
                }
                answer_->body.append(p.view());
            }
        }
        if (closed) {
            closed();
        }
        if (sent) {
            sent(ok);
        }
    }
    void end() override {
        std::function<void(std::shared_ptr<Answer>)> done;
        std::shared_ptr<Answer> answer;
        {
            std::scoped_lock lock(mu_);
            done.swap(done_);
            if (!overflow_) {
                answer = answer_;
            }
        }
        if (done) {
            done(std::move(answer));
        }
    }
    void onClose(std::function<void()> closed) override {
        std::scoped_lock lock(mu_);
        closed_ = std::move(closed);
    }

private:
    const size_t limit_;
    std::mutex mu_;
    std::shared_ptr<Answer> answer_ = std::make_shared<Answer>();  // guarded by mu_
    bool overflow_ = false;                                        // guarded by mu_
    std::function<void(std::shared_ptr<Answer>)> done_;            // guarded by mu_
    std::function<void()> closed_;                                 // guarded by mu_
};

// A request waiting for a fetch of its address: its answer, and its own upstream request for
// when the fetch cannot be shared.
struct Waiter {
    std::shared_ptr<ResponseStream> out;
    ClientRequest req;
    IPTVRelayStart relay;
};

}  // namespace

class IPTVHLSCache::Cache : public std::enable_shared_from_this<Cache> {
public:
    void remember(const std::string& url) {
        std::scoped_lock lock(mu_);
        auto now = Clock::now();
        // A repeated address gets a later expiry here but also a second queue entry; pruneKnown()
        // sorts out the stale one.
        known_[url] = now + kIPTVKnownHLSKeep;
        knownOrder_.emplace_back(url, now + kIPTVKnownHLSKeep);
        pruneKnown(now);
    }

    bool known(const std::string& url) {
        std::scoped_lock lock(mu_);
        auto it = known_.find(url);
        // The expiry is checked here because pruning runs only in remember(), so an outdated entry
        // may still be in the map.
        return it != known_.end() && it->second > Clock::now();
    }

    void serve(const Request& r, ResponseWriter& w, const std::string& url,
               const std::function<ClientRequest()>& upstream, const IPTVRelayStart& relay,
               const size_t capBytes) {
        const std::string key = url + '\n' + r.headers.get("Range");
        std::shared_ptr<BlockingStream> blocking;
        std::shared_ptr<ResponseStream> out;
        bool mine = false;
        {
            std::scoped_lock lock(mu_);
            if (AnswerPtr a = cached(key)) {
                send(w, *a);
                return;
            }
            out = detachOrBlock(w, blocking);
            auto [it, fresh] = flights_.try_emplace(key);
            it->second.push_back(Waiter{out, upstream(), relay});
            mine = fresh;
        }
        if (mine) {
            // One fetch for this request and those that come while it runs. It is nobody's in
            // particular, so a leaving viewer does not end it for the others.
            ClientRequest req = upstream();
            req.ctx = Context();
            auto capture = std::make_shared<CaptureStream>(
                std::max<size_t>(capBytes / 4, kIPTVPlaylistMax + kIPTVHeadBytes),
                [weak = weak_from_this(), key, capBytes](std::shared_ptr<Answer> a) {
                    if (auto self = weak.lock()) {
                        self->landed(key, std::move(a), capBytes);
                    }
                });
            relay(req, capture, nullptr, nullptr);
        }
        if (blocking) {
            blocking->wait(r.ctx);
        }
    }

    size_t used() {
        std::scoped_lock lock(mu_);
        return used_;
    }

private:
    // The fetch of `key` is over: every request that waited gets its answer, or, when it was
    // too big to hold, a fetch of its own.
    void landed(const std::string& key, std::shared_ptr<Answer> a, size_t capBytes) {
        AnswerPtr answer;
        if (a) {
            a->expires = Clock::now() + keepFor(*a);
            answer = std::move(a);
        }
        std::vector<Waiter> waiting;
        {
            std::scoped_lock lock(mu_);
            if (auto it = flights_.find(key); it != flights_.end()) {
                waiting.swap(it->second);
                flights_.erase(it);
            }
            if (answer && answer->expires > Clock::now()) {
                store(key, answer, capBytes);
            }
        }
        for (auto& wt : waiting) {
            if (answer) {
                send(*wt.out, answer);
            } else {
                wt.relay(wt.req, std::move(wt.out), nullptr, nullptr);
            }
        }
    }

    static Headers answerHeaders(const Answer& a) {
        Headers h;
        for (const char* name :
             {"Content-Type", "Content-Range", "Accept-Ranges", "Cache-Control",
              "X-Accel-Buffering", "Access-Control-Allow-Origin", "X-Content-Type-Options"}) {
            if (std::string v = a.headers.get(name); !v.empty()) {
                h.set(name, v);
            }
        }
        h.set("Content-Length", std::to_string(a.body.size()));
        return h;
    }

    // The answer in one gathered send, its bytes shared with the cache and the other waiters.
    static void send(ResponseStream& out, const AnswerPtr& a) {
        out.start(a->status, answerHeaders(*a));
        if (!a->body.empty()) {
            std::shared_ptr<const std::string> body(a, &a->body);
            out.write({SharedBytes{body, 0, body->size()}}, nullptr);
        }
        out.end();
    }

    // Playlists: half their target duration, a second without one. Segments: a while, when
    // the answer is a success.
    static Clock::duration keepFor(const Answer& a) {
        // A failure is passed to those already waiting but not kept, so the next request tries
        // upstream again.
        if (a.status != 200 && a.status != 206) {
            return Clock::duration::zero();
        }
        if (a.headers.get("Content-Type") != "application/vnd.apple.mpegurl") {
            return kIPTVSegmentKeep;
        }
        static constexpr std::string_view tag = "#EXT-X-TARGETDURATION:";
        size_t at = a.body.find(tag);
        if (at == std::string::npos) {
            return kIPTVMasterKeep;  // a master playlist: its variants do not move
        }
        long long secs = 0;
        std::string_view rest = std::string_view(a.body).substr(at + tag.size());
        rest = rest.substr(0, rest.find_first_of("\r\n"));
        if (!parseInt64(trimSpace(rest), secs) || secs <= 0) {
            return Clock::duration::zero();
        }
        // Seconds times 500 gives half the duration in milliseconds: 6 becomes 3000. The clamp to
        // 3600 limits the keep time to 30 minutes and keeps the product from overflowing.
        return std::chrono::milliseconds(std::min<long long>(secs, 3600) * 500);
    }

    static void send(ResponseWriter& w, const Answer& a) {
        const Headers h = answerHeaders(a);
        for (const auto& [name, value] : h.entries()) {
            w.header().set(name, value);
        }
        w.writeHeader(a.status);
        // Flushed per 32 KiB piece; the last goes out as the handler ends.
        std::string_view body = a.body;
        while (!body.empty()) {
            std::string_view piece = body.substr(0, kIPTVRelayChunk);
            body.remove_prefix(piece.size());
            if (!w.write(piece) || (!body.empty() && !w.flush())) {
                return;
            }
        }
    }

    // Under mu_.
    AnswerPtr cached(const std::string& key) {
        auto it = byKey_.find(key);
        if (it == byKey_.end()) {
            return nullptr;
        }
        if (it->second->answer->expires <= Clock::now()) {
            drop(it);
            return nullptr;
        }
        // Moves the entry to the front as most recently used; splice keeps list iterators valid,
        // so byKey_ needs no update.
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->answer;
    }

    struct Slot {
        std::string key;
        AnswerPtr answer;
    };
    using Lru = std::list<Slot>;

    // Under mu_.
    void drop(std::unordered_map<std::string, Lru::iterator>::iterator it) {
        // The cost has to be read before the list node goes, and the map entry goes last because
        // it holds the iterator to that node.
        used_ -= it->second->answer->cost();
        lru_.erase(it->second);
        byKey_.erase(it);
    }

    // Under mu_: keeps the newest answers within the byte bound.
    void store(const std::string& key, AnswerPtr answer, size_t capBytes) {
        // The old answer goes first, even when the new one turns out too big to keep.
        if (auto it = byKey_.find(key); it != byKey_.end()) {
            drop(it);
        }
        if (answer->cost() > capBytes) {
            return;
        }
        used_ += answer->cost();
        lru_.push_front(Slot{key, std::move(answer)});
        byKey_[key] = lru_.begin();
        // Evicts from the least recently used end. The new answer sits in front and fits the bound
        // by itself, so it survives.
        while (used_ > capBytes && !lru_.empty()) {
            drop(byKey_.find(lru_.back().key));
        }
    }

    // Under mu_: forgets expired addresses, and the oldest past a count.
    void pruneKnown(Clock::time_point now) {
        static constexpr size_t kMaxKnown = 20000;
        // Every entry gets the same keep time, so the queue is in expiry order and looking at its
        // front is enough. The count is of queue entries, repeats included.
        while (!knownOrder_.empty() &&
               (knownOrder_.front().second <= now || knownOrder_.size() > kMaxKnown)) {
            const auto& [url, expires] = knownOrder_.front();
            // Erases only if this entry set the current expiry. An address remembered at minute 0
            // and again at minute 1 expires at minute 11, so its first entry, due at minute 10,
            // leaves it in place.
            if (auto it = known_.find(url); it != known_.end() && it->second == expires) {
                known_.erase(it);
            }
            knownOrder_.pop_front();
        }
    }

    std::mutex mu_;
    std::unordered_map<std::string, Clock::time_point> known_;          // guarded by mu_
    std::deque<std::pair<std::string, Clock::time_point>> knownOrder_;  // guarded by mu_
    std::unordered_map<std::string, std::vector<Waiter>> flights_;      // guarded by mu_
    Lru lru_;                                                           // guarded by mu_
    // Points into lru_; both must change together, and used_ with them, as store() and drop() do.
    std::unordered_map<std::string, Lru::iterator> byKey_;              // guarded by mu_
    size_t used_ = 0;                                                   // guarded by mu_
};

IPTVHLSCache::IPTVHLSCache() : cache_(std::make_shared<Cache>()) {}

IPTVHLSCache::~IPTVHLSCache() = default;

void IPTVHLSCache::rememberPlaylist(std::string_view requested, std::string_view final,
                                    std::string_view rewritten) {
    Cache& c = *cache_;
    c.remember(std::string(requested));
    if (final != requested) {
        c.remember(std::string(final));
    }
    static constexpr std::string_view marker = "/iptv/stream?u=";
    size_t pos = 0;
    while ((pos = rewritten.find(marker, pos)) != std::string_view::npos) {
        pos += marker.size();
        size_t end = rewritten.find_first_of("\"\r\n", pos);
        std::string url;
        if (queryUnescape(rewritten.substr(pos, end == std::string_view::npos ? end : end - pos),
                          url)) {
            c.remember(url);
        }
    }
}

bool IPTVHLSCache::known(const std::string& url) const { return cache_->known(url); }

void IPTVHLSCache::serve(const Request& r, ResponseWriter& w, const std::string& url,
                         const std::function<ClientRequest()>& upstream,
                         const IPTVRelayStart& start, size_t capBytes) {
    cache_->serve(r, w, url, upstream, start, capBytes);
}

size_t IPTVHLSCache::used() const { return cache_->used(); }

size_t iptvSegmentCacheBytes(long long settingMB) {
    const long long mb = settingMB < 0 ? static_cast<long long>(kIPTVSegmentCacheMB) : settingMB;
    return static_cast<size_t>(std::min<long long>(mb, 1 << 20)) << 20;
}
