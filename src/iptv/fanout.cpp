#include "iptv/fanout.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/metrics.h"
#include "common/stop_hooks.h"
#include "http/handler.h"
#include "http/untrusted_content.h"
#include "iptv/proxy.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether a packet opens a random-access point (a keyframe): the adaptation field's
// random_access_indicator.
bool randomAccess(const char* p) {
    auto b = [&](int i) { return static_cast<unsigned char>(p[i]); };
    return ((b(3) >> 4) & 0x2) != 0 && b(4) > 0 && (b(5) & 0x40) != 0;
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

struct Stream {
    std::string url;
    std::string label;
    Context upstream;  // cancelled to end the upstream transfer
    std::thread pump;  // moved to the hub's finished list when it ends

    std::mutex mu;
    std::condition_variable cv;
    Phase phase = Phase::Pending;  // guarded by mu
    bool writerFree = false;       // guarded by mu: the pump is done with the first writer
    bool wasLive = false;          // guarded by mu: the answer was shared (it may have ended since)
    std::string contentType;       // guarded by mu
    std::deque<Block> ring;        // guarded by mu
    uint64_t begin = 0, end = 0;   // guarded by mu: the offsets the ring holds
    int viewers = 0;               // guarded by mu
    Clock::time_point idleSince;   // guarded by mu

    std::string carry;                      // pump thread only: bytes of a packet not yet whole
    std::string pending;                    // pump thread only: whole packets not yet handed out
    size_t pendingKey = std::string::npos;  // pump thread only: last keyframe in pending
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

class LiveHub {
public:
    static LiveHub& shared() {
        // Never destroyed: request threads may reach it while the process exits. Its threads
        // end at the orderly stop.
        static LiveHub* hub = [] {
            auto* h = new LiveHub();
            addStopHook([h] { h->stop(); });
            metrics::gaugeFn("tarvix_iptv_channels_watched",
                             "Shared IPTV streams with at least one viewer.", {},
                             [] { return static_cast<double>(iptvLiveUse().channels); });
            metrics::gaugeFn("tarvix_iptv_viewers", "Viewers of shared IPTV streams.", {},
                             [] { return static_cast<double>(iptvLiveUse().viewers); });
            metrics::gaugeFn("tarvix_iptv_upstream_connections",
                             "Upstream transfers of the stream proxy open now.", {},
                             [] { return static_cast<double>(IPTVUpstreamCount::open()); });
            return h;
        }();
        return *hub;
    }

    void serve(const Request& r, ResponseWriter& w, ClientRequest req) {
        std::shared_ptr<Stream> s;
        bool mine = false;
        {
            std::unique_lock lock(mu_);
            if (stopping_) {
                lock.unlock();
                relayIPTV(req, w, false, false, nullptr);
                return;
            }
            startJanitor();
            auto it = byURL_.find(req.url);
            if (it != byURL_.end()) {
                s = it->second;
                std::unique_lock sl(s->mu);
                if (s->phase == Phase::Live) {
                    ++s->viewers;  // before the janitor can end it
                    uint64_t from = joinAt(*s);
                    sl.unlock();
                    lock.unlock();
                    view(*s, r, w, from);
                    return;
                }
            } else {
                s = std::make_shared<Stream>();
                s->url = req.url;
                s->label = labelOf(req.url);
                byURL_[req.url] = s;
                mine = true;
                req.ctx = s->upstream;
                ++running_;
                s->pump =
                    std::thread([this, s, req = std::move(req), &w]() mutable { pump(s, req, w); });
            }
        }
        if (mine) {
            first(s, r, w);
            return;
        }
        // Another request's answer is on its way: shared if it is a live stream.
        {
            auto woken = r.ctx.onCancel([s] {
                std::scoped_lock lock(s->mu);
                s->cv.notify_all();
            });
            std::unique_lock lock(s->mu);
            s->cv.wait(lock, [&] { return s->phase != Phase::Pending || r.ctx.cancelled(); });
            if (r.ctx.cancelled()) {
                return;
            }
            if (s->phase == Phase::Live) {
                ++s->viewers;
                uint64_t from = joinAt(*s);
                lock.unlock();
                view(*s, r, w, from);
                return;
            }
        }
        relayIPTV(req, w, false, false, nullptr);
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
        u.upstreams = IPTVUpstreamCount::open();
        return u;
    }

    // Waits until every shared stream has ended and joins the threads behind them.
    void waitIdle() {
        {
            std::unique_lock lock(mu_);
            ended_.wait(lock, [&] { return running_ == 0; });
        }
        joinFinished();
    }

    void stop() {
        std::vector<std::shared_ptr<Stream>> all;
        {
            std::unique_lock lock(mu_);
            stopping_ = true;
            for (auto& [url, s] : byURL_) {
                all.push_back(s);
            }
            byURL_.clear();
        }
        for (auto& s : all) {
            s->upstream.cancel();
            std::scoped_lock lock(s->mu);
            s->cv.notify_all();
        }
        {
            std::scoped_lock lock(mu_);
            all = lingering_;
        }
        for (auto& s : all) {
            s->upstream.cancel();
        }
        std::thread janitor;
        {
            std::unique_lock lock(mu_);
            wake_.notify_all();
            ended_.wait(lock, [&] { return running_ == 0; });
            janitor.swap(janitor_);
        }
        if (janitor.joinable()) {
            janitor.join();
        }
        joinFinished();
    }

private:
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

    // The request that started the stream: its own answer when the stream is not shared,
    // else the first viewer from the first byte.
    void first(const std::shared_ptr<Stream>& s, const Request& r, ResponseWriter& w) {
        auto leaving = r.ctx.onCancel([s] {
            bool shared = false;
            {
                std::scoped_lock lock(s->mu);
                shared = s->phase == Phase::Live;
                s->cv.notify_all();
            }
            if (!shared) {
                s->upstream.cancel();  // nobody else has it yet
            }
        });
        std::unique_lock lock(s->mu);
        s->cv.wait(lock, [&] { return s->phase != Phase::Pending || s->writerFree; });
        if (s->phase == Phase::Private) {
            markLongLived();  // the pump relays this request's answer, perhaps for hours
        }
        s->cv.wait(lock, [&] { return s->writerFree; });
        // A shared stream that ended before this viewer woke still holds its bytes: they are
        // this viewer's answer. Otherwise the pump answered it.
        if (!s->wasLive) {
            return;
        }
        ++s->viewers;
        lock.unlock();
        leaving = Context::Subscription();
        view(*s, r, w, 0);
    }

    // Relays the shared stream from `pos` until the viewer leaves, falls behind the buffer or
    // the stream ends. The caller counted the viewer in.
    void view(Stream& s, const Request& r, ResponseWriter& w, uint64_t pos) {
        std::string contentType;
        {
            std::scoped_lock lock(s.mu);
            contentType = s.contentType;
        }
        w.header().set("Content-Type", contentType);
        markUntrustedContent(w.header());
        w.header().set("X-Accel-Buffering", "no");
        w.header().set("Access-Control-Allow-Origin", "*");
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(200);
        markLongLived();  // a live stream holds this thread for hours
        auto woken = r.ctx.onCancel([&s] {
            std::scoped_lock lock(s.mu);
            s.cv.notify_all();
        });
        std::vector<std::pair<std::shared_ptr<const std::string>, size_t>> out;
        std::unique_lock lock(s.mu);
        for (;;) {
            s.cv.wait(lock,
                      [&] { return pos < s.end || s.phase == Phase::Ended || r.ctx.cancelled(); });
            if (r.ctx.cancelled() || pos < s.begin || pos >= s.end) {
                break;  // gone, too far behind, or the stream ended
            }
            auto it = std::partition_point(s.ring.begin(), s.ring.end(),
                                           [&](const Block& b) { return b.end() <= pos; });
            size_t taken = 0;
            for (; it != s.ring.end() && taken < kIPTVRelayChunk; ++it) {
                size_t from = static_cast<size_t>(pos + taken - it->start);
                out.emplace_back(it->bytes, from);
                taken += it->bytes->size() - from;
            }
            pos += taken;
            lock.unlock();
            bool ok = true;
            for (const auto& [bytes, from] : out) {
                ok = ok && w.write(std::string_view(*bytes).substr(from));
            }
            ok = ok && w.flush();
            out.clear();
            lock.lock();
            if (!ok) {
                break;
            }
        }
        if (--s.viewers == 0) {
            s.idleSince = Clock::now();
            lock.unlock();
            std::scoped_lock hubLock(mu_);
            wake_.notify_all();
        }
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
                if (randomAccess(data.data() + i)) {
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
        s.cv.notify_all();
    }

    void pump(std::shared_ptr<Stream> s, ClientRequest req, ResponseWriter& w) {
        IPTVRelayHooks hooks;
        hooks.share = [&](const ClientResponseHead& head, const std::string& kind) {
            bool live = kind == "ts" && head.status == 200 &&
                        head.headers.get("Content-Length").empty() &&
                        head.headers.get("Content-Range").empty() && !s->upstream.cancelled();
            {
                std::scoped_lock lock(mu_);
                std::scoped_lock sl(s->mu);
                if (live) {
                    s->phase = Phase::Live;
                    s->wasLive = true;
                    s->writerFree = true;
                    s->idleSince = Clock::now();
                    s->contentType = head.headers.get("Content-Type");
                    if (s->contentType.empty()) {
                        s->contentType = "video/mp2t";
                    }
                } else {
                    s->phase = Phase::Private;
                    if (auto it = byURL_.find(s->url); it != byURL_.end() && it->second == s) {
                        byURL_.erase(it);  // a finite answer is never shared
                    }
                }
            }
            s->cv.notify_all();
            return live;
        };
        hooks.shared = [&](std::string_view chunk) {
            append(*s, chunk);
            return !s->upstream.cancelled();
        };
        relayIPTV(req, w, false, false, &hooks);
        publish(*s);  // what is left when the upstream ended
        {
            std::scoped_lock lock(mu_);
            if (auto it = byURL_.find(s->url); it != byURL_.end() && it->second == s) {
                byURL_.erase(it);
            }
            std::erase(lingering_, s);
            std::scoped_lock sl(s->mu);
            s->phase = Phase::Ended;
            s->writerFree = true;
            finished_.push_back(std::move(s->pump));
            --running_;
        }
        s->cv.notify_all();
        wake_.notify_all();
        ended_.notify_all();
    }

    // Under mu_.
    void startJanitor() {
        if (!janitor_.joinable()) {
            janitor_ = std::thread([this] { janitor(); });
        }
    }

    // Ends streams whose last viewer left long enough ago, and joins finished pumps.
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
            std::vector<std::thread> done;
            done.swap(finished_);
            if (!done.empty()) {
                lock.unlock();
                for (auto& t : done) {
                    t.join();
                }
                lock.lock();
                continue;
            }
            wake_.wait_until(lock, next);
        }
    }

    void joinFinished() {
        std::vector<std::thread> done;
        {
            std::scoped_lock lock(mu_);
            done.swap(finished_);
        }
        for (auto& t : done) {
            t.join();
        }
    }

    // Lock order: mu_ before any stream's mu.
    std::mutex mu_;
    std::condition_variable wake_;                                    // the janitor's
    std::condition_variable ended_;                                   // a pump ended
    std::unordered_map<std::string, std::shared_ptr<Stream>> byURL_;  // guarded by mu_
    std::vector<std::shared_ptr<Stream>> lingering_;  // guarded by mu_: ended, pump running
    std::vector<std::thread> finished_;               // guarded by mu_
    int running_ = 0;                                 // guarded by mu_: pumps running
    bool stopping_ = false;                           // guarded by mu_
    std::thread janitor_;                             // guarded by mu_
};

}  // namespace

void serveLiveShared(const Request& r, ResponseWriter& w, ClientRequest req) {
    LiveHub::shared().serve(r, w, std::move(req));
}

IPTVLiveUse iptvLiveUse() { return LiveHub::shared().use(); }

void waitLiveSharedIdle() { LiveHub::shared().waitIdle(); }

void startLiveShared() { LiveHub::shared(); }
