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
#include "iptv/proxy.h"

namespace {

using Clock = std::chrono::steady_clock;

// A captured answer: what relayIPTV would have sent, held in memory up to a bound.
class CaptureWriter : public ResponseWriter {
public:
    explicit CaptureWriter(size_t limit) : limit_(limit) {}
    Headers& header() override { return headers_; }
    void writeHeader(int status) override {
        if (!wrote_) {
            wrote_ = true;
            status_ = status;
        }
    }
    bool write(std::string_view data) override {
        writeHeader(200);
        if (body_.size() + data.size() > limit_) {
            overflow_ = true;
            return false;
        }
        body_.append(data);
        return true;
    }
    bool flush() override { return !overflow_; }

    int status() const { return wrote_ ? status_ : 200; }
    bool overflow() const { return overflow_; }
    Headers& headers() { return headers_; }
    std::string& body() { return body_; }

private:
    size_t limit_;
    Headers headers_;
    std::string body_;
    int status_ = 200;
    bool wrote_ = false;
    bool overflow_ = false;
};

struct Answer {
    int status = 200;
    Headers headers;
    std::string body;
    Clock::time_point expires;
    size_t cost() const { return body.size() + 512; }
};
using AnswerPtr = std::shared_ptr<const Answer>;

struct Flight {
    std::mutex mu;
    std::condition_variable done;
    bool finished = false;  // guarded by mu
    AnswerPtr answer;       // guarded by mu: null when the fetch could not be shared
};

class HLSCoalescer {
public:
    static HLSCoalescer& shared() {
        static HLSCoalescer* c = new HLSCoalescer();  // request threads may use it until exit
        return *c;
    }

    void remember(const std::string& url) {
        std::scoped_lock lock(mu_);
        auto now = Clock::now();
        known_[url] = now + kIPTVKnownHLSKeep;
        knownOrder_.emplace_back(url, now + kIPTVKnownHLSKeep);
        pruneKnown(now);
    }

    bool known(const std::string& url) {
        std::scoped_lock lock(mu_);
        auto it = known_.find(url);
        return it != known_.end() && it->second > Clock::now();
    }

    void serve(const Request& r, ResponseWriter& w, const std::string& url,
               const std::function<ClientRequest()>& upstream) {
        const std::string key = url + '\n' + r.headers.get("Range");
        std::shared_ptr<Flight> flight;
        bool mine = false;
        {
            std::scoped_lock lock(mu_);
            if (AnswerPtr a = cached(key)) {
                send(w, *a);
                return;
            }
            auto& slot = flights_[key];
            if (!slot) {
                slot = std::make_shared<Flight>();
                mine = true;
            }
            flight = slot;
        }
        if (!mine) {
            AnswerPtr a;
            {
                auto woken = r.ctx.onCancel([flight] {
                    std::scoped_lock lock(flight->mu);
                    flight->done.notify_all();
                });
                std::unique_lock lock(flight->mu);
                flight->done.wait(lock, [&] { return flight->finished || r.ctx.cancelled(); });
                a = flight->answer;
            }
            if (a) {
                send(w, *a);
            } else if (!r.ctx.cancelled()) {
                // An answer too big to hold, or a failure: a fetch of its own.
                relayIPTV(upstream(), w, false, false);
            }
            return;
        }
        const ClientRequest req = upstream();
        // The fetch of this request is shared with those that come while it runs.
        const size_t capBytes = iptvSegmentCacheBytes();
        CaptureWriter cap(std::max<size_t>(capBytes / 4, kIPTVPlaylistMax + kIPTVHeadBytes));
        relayIPTV(req, cap, false, false);
        AnswerPtr answer;
        if (!cap.overflow() && !r.ctx.cancelled()) {
            auto a = std::make_shared<Answer>();
            a->status = cap.status();
            a->headers = cap.headers();
            a->body = std::move(cap.body());
            a->expires = Clock::now() + keepFor(*a);
            answer = std::move(a);
        }
        {
            std::scoped_lock lock(mu_);
            flights_.erase(key);
            if (answer && answer->expires > Clock::now()) {
                store(key, answer, capBytes);
            }
        }
        {
            std::scoped_lock lock(flight->mu);
            flight->finished = true;
            flight->answer = answer;
        }
        flight->done.notify_all();
        if (answer) {
            send(w, *answer);
        } else if (cap.overflow() && !r.ctx.cancelled()) {
            relayIPTV(req, w, false, false);
        } else if (!r.ctx.cancelled()) {
            writeText(w, 502, "stream unreachable");
        }
    }

    size_t used() {
        std::scoped_lock lock(mu_);
        return used_;
    }

private:
    // Playlists: half their target duration, a second without one. Segments: a while, when
    // the answer is a success.
    static Clock::duration keepFor(const Answer& a) {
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
        return std::chrono::milliseconds(std::min<long long>(secs, 3600) * 500);
    }

    static void send(ResponseWriter& w, const Answer& a) {
        for (const char* name :
             {"Content-Type", "Content-Range", "Accept-Ranges", "Cache-Control",
              "X-Accel-Buffering", "Access-Control-Allow-Origin", "X-Content-Type-Options"}) {
            if (std::string v = a.headers.get(name); !v.empty()) {
                w.header().set(name, v);
            }
        }
        w.header().set("Content-Length", std::to_string(a.body.size()));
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
        used_ -= it->second->answer->cost();
        lru_.erase(it->second);
        byKey_.erase(it);
    }

    // Under mu_: keeps the newest answers within the byte bound.
    void store(const std::string& key, AnswerPtr answer, size_t capBytes) {
        if (auto it = byKey_.find(key); it != byKey_.end()) {
            drop(it);
        }
        if (answer->cost() > capBytes) {
            return;
        }
        used_ += answer->cost();
        lru_.push_front(Slot{key, std::move(answer)});
        byKey_[key] = lru_.begin();
        while (used_ > capBytes && !lru_.empty()) {
            drop(byKey_.find(lru_.back().key));
        }
    }

    // Under mu_: forgets expired addresses, and the oldest past a count.
    void pruneKnown(Clock::time_point now) {
        static constexpr size_t kMaxKnown = 20000;
        while (!knownOrder_.empty() &&
               (knownOrder_.front().second <= now || knownOrder_.size() > kMaxKnown)) {
            const auto& [url, expires] = knownOrder_.front();
            if (auto it = known_.find(url); it != known_.end() && it->second == expires) {
                known_.erase(it);
            }
            knownOrder_.pop_front();
        }
    }

    std::mutex mu_;
    std::unordered_map<std::string, Clock::time_point> known_;          // guarded by mu_
    std::deque<std::pair<std::string, Clock::time_point>> knownOrder_;  // guarded by mu_
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by mu_
    Lru lru_;                                                           // guarded by mu_
    std::unordered_map<std::string, Lru::iterator> byKey_;              // guarded by mu_
    size_t used_ = 0;                                                   // guarded by mu_
};

}  // namespace

void rememberHLSPlaylist(std::string_view requested, std::string_view final,
                         std::string_view rewritten) {
    auto& c = HLSCoalescer::shared();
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

bool isKnownHLS(const std::string& url) { return HLSCoalescer::shared().known(url); }

void serveHLSCoalesced(const Request& r, ResponseWriter& w, const std::string& url,
                       const std::function<ClientRequest()>& upstream) {
    HLSCoalescer::shared().serve(r, w, url, upstream);
}

size_t iptvSegmentCacheBytes() {
    long long mb = 0;
    std::string v = getEnv("IPTV_SEGMENT_CACHE_MB");
    if (v.empty() || !parseInt64(trimSpace(v), mb) || mb < 0) {
        mb = kIPTVSegmentCacheMB;
    }
    return static_cast<size_t>(std::min<long long>(mb, 1 << 20)) << 20;
}

size_t iptvSegmentCacheUsed() { return HLSCoalescer::shared().used(); }
