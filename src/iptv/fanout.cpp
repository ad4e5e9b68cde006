#include "iptv/fanout.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/metrics.h"
#include "http/handler.h"
#include "http/untrusted_content.h"
#include "iptv/relay_core.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kChannelsGauge = "tarvix_iptv_channels_watched";
constexpr const char* kViewersGauge = "tarvix_iptv_viewers";

// The gauges after the viewers of a live stream went from `before` to `after`.
void countViewers(int before, int after) {
    metrics::add(kViewersGauge, {}, after - before);
    if ((before > 0) != (after > 0)) {
        metrics::add(kChannelsGauge, {}, after > 0 ? 1 : -1);
    }
}

bool syncAt(std::string_view s, size_t i) { return static_cast<unsigned char>(s[i]) == 0x47; }

// A run of whole packets as read from upstream, never changed once made.
constexpr uint64_t kNoKey = UINT64_MAX;

struct Block {
    uint64_t start = 0;  // offset of its first byte in the stream
    std::shared_ptr<const std::string> bytes;
    uint64_t lastKey = kNoKey;  // offset of its last packet that opens a keyframe
    uint64_t end() const { return start + bytes->size(); }
};

enum class Phase {
    Pending,  // waiting for the upstream's head and first bytes
    Live,     // shared: bytes go to the ring
    Private,  // not shareable: the first request gets it alone
    Ended,
};

struct Stream;

// One viewer of a shared stream, fed from the ring by write completions: no thread waits for
// it.
struct Viewer {
    std::shared_ptr<ResponseStream> out;
    uint64_t pos = 0;
    bool busy = false;  // guarded by the stream's mu: a write is on its way
    bool gone = false;  // guarded by the stream's mu
};

// A request that came while the first answer of its address was still undecided.
struct Waiter {
    std::shared_ptr<ResponseStream> out;
    ClientRequest req;
    IPTVRelayStart relay;  // for an answer of its own
};

struct Stream : std::enable_shared_from_this<Stream> {
    std::string url;
    std::string label;
    Context upstream;  // cancelled to end the upstream transfer

    std::mutex mu;
    Phase phase = Phase::Pending;                   // guarded by mu
    std::string contentType;                        // guarded by mu
    std::deque<Block> ring;                         // guarded by mu
    uint64_t begin = 0, end = 0;                    // guarded by mu: the offsets the ring holds
    int viewers = 0;                                // guarded by mu
    Clock::time_point idleSince;                    // guarded by mu
    std::vector<std::shared_ptr<Viewer>> watching;  // guarded by mu
    std::vector<Waiter> waiting;                    // guarded by mu

    std::string carry;                      // transfer thread only: a packet not yet whole
    std::string pending;                    // transfer thread only: packets not yet handed out
    size_t pendingKey = std::string::npos;  // transfer thread only: last keyframe in pending
};

// Host and path without user, password or query.
std::string labelOf(const std::string& url) {
    std::string_view u = url;
    if (size_t s = u.find("://"); s != std::string_view::npos) {
        u.remove_prefix(s + 3);
    }
    u = u.substr(0, u.find_first_of("?#"));
    size_t slash = u.find('/');
    std::string_view authority = u.substr(0, slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        u.remove_prefix(at + 1);
    }
    return std::string(u);
}

}  // namespace

// Lock order: the hub's mu_ before any stream's mu.
class IPTVLiveHub::Hub : public std::enable_shared_from_this<Hub> {
public:
    void serve(const Request& r, ResponseWriter& w, ClientRequest req,
               const IPTVRelayStart& relay) {
        std::shared_ptr<BlockingStream> blocking;
        auto out = detachOrBlock(w, blocking);
        start(std::move(out), std::move(req), relay);
        if (blocking) {
            blocking->wait(r.ctx);
        }
    }

    IPTVLiveUse use() {
        IPTVLiveUse u;
        std::scoped_lock lock(mu_);
        for (const auto& [url, s] : byURL_) {
            std::scoped_lock sl(s->mu);
            if (s->phase == Phase::Live && s->viewers > 0) {
                ++u.channels;
                u.viewers += s->viewers;
                u.byChannel.push_back({s->label, s->viewers});
            }
        }
        return u;
    }

    // Waits until every shared stream has ended.
    void waitIdle() {
        std::unique_lock lock(mu_);
        ended_.wait(lock, [&] { return running_ == 0; });
    }

    void endAll() {
        std::vector<std::shared_ptr<Stream>> all;
        {
            std::unique_lock lock(mu_);
            stopping_ = true;
            for (auto& [url, s] : byURL_) {
                all.push_back(s);
            }
            byURL_.clear();
            all.insert(all.end(), lingering_.begin(), lingering_.end());
            wake_.notify_all();
        }
        for (auto& s : all) {
            s->upstream.cancel();
        }
    }

    void stop() {
        endAll();
        std::thread janitor;
        {
            std::unique_lock lock(mu_);
            ended_.wait(lock, [&] { return running_ == 0; });
            janitor.swap(janitor_);
        }
        if (janitor.joinable()) {
            janitor.join();
        }
    }

private:
    void start(std::shared_ptr<ResponseStream> out, ClientRequest req,
               const IPTVRelayStart& relay) {
        std::unique_lock lock(mu_);
        if (stopping_) {
            lock.unlock();
            relay(req, std::move(out), nullptr, nullptr);
            return;
        }
        startJanitor();
        if (auto it = byURL_.find(req.url); it != byURL_.end()) {
            std::shared_ptr<Stream> s = it->second;
            std::unique_lock sl(s->mu);
            if (s->phase == Phase::Live) {
                auto v = join(*s, std::move(out), joinAt(*s));
                sl.unlock();
                lock.unlock();
                kick(s, v);
                return;
            }
            // Another request's answer is on its way: shared if it is a live stream.
            s->waiting.push_back(Waiter{std::move(out), std::move(req), relay});
            return;
        }
        auto s = std::make_shared<Stream>();
        s->url = req.url;
        s->label = labelOf(req.url);
        byURL_[req.url] = s;
        req.ctx = s->upstream;
        ++running_;
        lock.unlock();
        auto hooks = std::make_shared<IPTVRelayHooks>();
        hooks->share = [this, s, out](const ClientResponseHead& head, const std::string& kind) {
            return share(s, out, head, kind);
        };
        hooks->shared = [this, s](std::string_view chunk) {
            append(*s, chunk);
            return !s->upstream.cancelled();
        };
        relay(req, out, hooks, [this, s] { ended(s); });
    }

    // Under s.mu: counts a viewer in and sends it the answer's head.
    std::shared_ptr<Viewer> join(Stream& s, std::shared_ptr<ResponseStream> out, uint64_t from) {
        auto v = std::make_shared<Viewer>();
        v->out = std::move(out);
        v->pos = from;
        ++s.viewers;
        countViewers(s.viewers - 1, s.viewers);
        s.watching.push_back(v);
        Headers h;
        h.set("Content-Type", s.contentType);
        markUntrustedContent(h);
        h.set("X-Accel-Buffering", "no");
        h.set("Access-Control-Allow-Origin", "*");
        h.set("Cache-Control", "no-store");
        v->out->start(200, std::move(h));
        // A viewer that hangs up at the live edge, with no write on its way, leaves here.
        // The connection's loop may tell this after the hub went: it is held weakly.
        v->out->onClose([hub = weak_from_this(), weak = s.weak_from_this(), v] {
            auto self = hub.lock();
            auto stream = weak.lock();
            if (self && stream) {
                std::scoped_lock lock(stream->mu);
                self->leave(*stream, *v);
            }
        });
        return v;
    }

    // Whether the first answer is a live stream to share; the first request and those that
    // came meanwhile become its viewers, else they each get an answer of their own.
    bool share(const std::shared_ptr<Stream>& s, const std::shared_ptr<ResponseStream>& first,
               const ClientResponseHead& head, const std::string& kind) {
        bool live = kind == "ts" && head.status == 200 &&
                    head.headers.get("Content-Length").empty() &&
                    head.headers.get("Content-Range").empty() && !s->upstream.cancelled();
        std::vector<std::shared_ptr<Viewer>> joined;
        std::vector<Waiter> alone;
        {
            std::scoped_lock lock(mu_);
            std::scoped_lock sl(s->mu);
            if (live) {
                s->phase = Phase::Live;
                s->idleSince = Clock::now();
                s->contentType = head.headers.get("Content-Type");
                if (s->contentType.empty()) {
                    s->contentType = "video/mp2t";
                }
                joined.push_back(join(*s, first, 0));
                for (auto& w : s->waiting) {
                    joined.push_back(join(*s, std::move(w.out), 0));
                }
                s->waiting.clear();
            } else {
                s->phase = Phase::Private;
                if (auto it = byURL_.find(s->url); it != byURL_.end() && it->second == s) {
                    byURL_.erase(it);  // a finite answer is never shared
                }
                alone.swap(s->waiting);
            }
        }
        for (auto& w : alone) {
            w.relay(w.req, std::move(w.out), nullptr, nullptr);
        }
        return live;
    }

    // The upstream transfer is over: viewers get what is left, then the end.
    void ended(const std::shared_ptr<Stream>& s) {
        publish(*s);
        std::vector<std::shared_ptr<Viewer>> viewers;
        std::vector<Waiter> alone;
        {
            std::scoped_lock lock(mu_);
            if (auto it = byURL_.find(s->url); it != byURL_.end() && it->second == s) {
                byURL_.erase(it);
            }
            std::erase(lingering_, s);
            std::scoped_lock sl(s->mu);
            if (s->phase == Phase::Live) {
                countViewers(s->viewers, 0);
            }
            s->phase = Phase::Ended;
            viewers = s->watching;
            alone.swap(s->waiting);
            --running_;
        }
        for (auto& w : alone) {
            w.relay(w.req, std::move(w.out), nullptr, nullptr);
        }
        for (auto& v : viewers) {
            kick(s, v);
        }
        wake_.notify_all();
        ended_.notify_all();
    }

    // Sends the viewer what the ring holds past its position, when no write of its is on the
    // way; its write's completion calls again. Ends the answer of a viewer too far behind the
    // buffer, or at the end of the stream.
    void kick(const std::shared_ptr<Stream>& s, const std::shared_ptr<Viewer>& v) {
        std::vector<SharedBytes> pieces;
        bool over = false;
        {
            std::scoped_lock lock(s->mu);
            if (v->busy || v->gone) {
                return;
            }
            if (v->pos < s->begin || (v->pos >= s->end && s->phase == Phase::Ended)) {
                over = true;
            } else if (v->pos < s->end) {
                auto it = std::partition_point(s->ring.begin(), s->ring.end(),
                                               [&](const Block& b) { return b.end() <= v->pos; });
                size_t taken = 0;
                for (; it != s->ring.end() && taken < kIPTVLiveSend; ++it) {
                    size_t from = static_cast<size_t>(v->pos + taken - it->start);
                    pieces.push_back(SharedBytes{it->bytes, from, it->bytes->size() - from});
                    taken += it->bytes->size() - from;
                }
                v->pos += taken;
                v->busy = true;
            }
            if (over) {
                leave(*s, *v);
            }
        }
        if (over) {
            v->out->end();
            return;
        }
        if (pieces.empty()) {
            return;  // at the live edge: the next block calls again
        }
        // The completion holds the stream: a viewer still drains it after its upstream ended.
        v->out->write(std::move(pieces), [hub = weak_from_this(), stream = s, v](bool ok) {
            auto self = hub.lock();
            if (!self) {
                return;
            }
            {
                std::scoped_lock lock(stream->mu);
                v->busy = false;
                if (!ok) {
                    self->leave(*stream, *v);
                }
            }
            if (ok) {
                self->kick(stream, v);
            }
        });
    }

    // Under s.mu: the viewer leaves.
    void leave(Stream& s, Viewer& v) {
        if (v.gone) {
            return;
        }
        v.gone = true;
        std::erase_if(s.watching, [&](const auto& w) { return w.get() == &v; });
        --s.viewers;
        if (s.phase == Phase::Live) {
            countViewers(s.viewers + 1, s.viewers);
        }
        if (s.viewers == 0) {
            s.idleSince = Clock::now();
            wake_.notify_all();  // the janitor ends the stream after the linger
        }
    }

    // Under mu_ and s.mu: where a new viewer starts. The newest keyframe in the younger half
    // of the buffer when there is one, so that the picture starts at once; else the live edge,
    // a packet boundary.
    static uint64_t joinAt(const Stream& s) {
        for (auto it = s.ring.rbegin(); it != s.ring.rend(); ++it) {
            if (s.end - it->end() > kIPTVLiveBufferBytes / 2) {
                break;
            }
            if (it->lastKey != kNoKey && s.end - it->lastKey <= kIPTVLiveBufferBytes / 2) {
                return it->lastKey;
            }
        }
        return s.end;
    }

    // Keeps whole packets, dropping bytes out of sync, and hands them out in blocks of at
    // least kIPTVLiveBlock bytes: fewer, larger writes to each viewer.
    void append(Stream& s, std::string_view chunk) {
        std::string_view data = chunk;
        if (!s.carry.empty()) {
            s.carry.append(chunk);
            data = s.carry;
        }
        auto inSync = [&](size_t i) {
            return syncAt(data, i) && (i + kTSPacket >= data.size() || syncAt(data, i + kTSPacket));
        };
        size_t i = 0;
        while (data.size() - i >= kTSPacket) {
            if (!inSync(i)) {
                ++i;
                continue;
            }
            size_t run = i;
            while (data.size() - i >= kTSPacket && inSync(i)) {
                if (tsRandomAccess(data.data() + i)) {
                    s.pendingKey = s.pending.size() + (i - run);
                }
                i += kTSPacket;
            }
            s.pending.append(data.substr(run, i - run));
        }
        std::string rest(data.substr(i));
        s.carry = std::move(rest);
        if (s.pending.size() >= kIPTVLiveBlock) {
            publish(s);
        }
    }

    // Hands the pending packets to the viewers.
    void publish(Stream& s) {
        if (s.pending.empty()) {
            return;
        }
        auto bytes = std::make_shared<const std::string>(std::move(s.pending));
        s.pending = std::string();
        s.pending.reserve(2 * kIPTVLiveBlock);
        {
            std::scoped_lock lock(s.mu);
            Block b{s.end, bytes, kNoKey};
            if (s.pendingKey != std::string::npos) {
                b.lastKey = s.end + s.pendingKey;
            }
            s.end += bytes->size();
            s.ring.push_back(std::move(b));
            while (s.ring.size() > 1 && s.end - s.ring.front().end() >= kIPTVLiveBufferBytes) {
                s.ring.pop_front();
            }
            s.begin = s.ring.front().start;
        }
        s.pendingKey = std::string::npos;
        std::vector<std::shared_ptr<Viewer>> viewers;
        {
            std::scoped_lock lock(s.mu);
            viewers = s.watching;
        }
        for (auto& v : viewers) {
            kick(s.shared_from_this(), v);
        }
    }

    // Under mu_.
    void startJanitor() {
        if (!janitor_.joinable()) {
            janitor_ = std::thread([this] { janitor(); });
        }
    }

    // Ends streams whose last viewer left long enough ago.
    void janitor() {
        std::unique_lock lock(mu_);
        while (!stopping_) {
            auto now = Clock::now();
            auto next = now + std::chrono::hours(1);
            for (auto it = byURL_.begin(); it != byURL_.end();) {
                auto s = it->second;
                std::unique_lock sl(s->mu);
                if (s->phase == Phase::Live && s->viewers == 0) {
                    auto due = s->idleSince + kIPTVLiveLinger;
                    if (due <= now) {
                        sl.unlock();
                        s->upstream.cancel();
                        lingering_.push_back(s);
                        it = byURL_.erase(it);
                        continue;
                    }
                    next = std::min(next, due);
                }
                ++it;
            }
            wake_.wait_until(lock, next);
        }
    }

    std::mutex mu_;
    std::condition_variable wake_;                                    // the janitor's
    std::condition_variable ended_;                                   // a pump ended
    std::unordered_map<std::string, std::shared_ptr<Stream>> byURL_;  // guarded by mu_
    std::vector<std::shared_ptr<Stream>> lingering_;  // guarded by mu_: ended, transfer running
    int running_ = 0;                                 // guarded by mu_: upstream transfers
    bool stopping_ = false;                           // guarded by mu_
    std::thread janitor_;                             // guarded by mu_
};

IPTVLiveHub::IPTVLiveHub() : hub_(std::make_shared<Hub>()) {
    metrics::describe(kChannelsGauge, "gauge", "Shared IPTV streams with at least one viewer.");
    metrics::describe(kViewersGauge, "gauge", "Viewers of shared IPTV streams.");
    metrics::add(kChannelsGauge, {}, 0);
    metrics::add(kViewersGauge, {}, 0);
}

IPTVLiveHub::~IPTVLiveHub() { stop(); }

void IPTVLiveHub::serve(const Request& r, ResponseWriter& w, ClientRequest req,
                        const IPTVRelayStart& start) {
    hub_->serve(r, w, std::move(req), start);
}

IPTVLiveUse IPTVLiveHub::use() const { return hub_->use(); }

void IPTVLiveHub::waitIdle() const { hub_->waitIdle(); }

void IPTVLiveHub::endAll() { hub_->endAll(); }

void IPTVLiveHub::stop() { hub_->stop(); }
