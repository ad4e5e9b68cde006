#include "iptv/fanout.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "iptv/hls_cache.h"
#include "iptv/proxy.h"
#include "relay_fixture.h"
#include "support/loopback_listen.h"
#include "support/loopback_origin.h"
#include "support/recording_writer.h"

namespace {

// Packet n of the test stream: PID 0x100, its number in the first payload bytes, and every
// 50th packet opening a keyframe.
std::string packet(uint32_t n) {
    std::string p(kTSPacket, '\xff');
    p[0] = '\x47';
    p[1] = '\x01';
    p[2] = '\x00';
    size_t at = 4;
    if (n % 50 == 0) {
        // 0x30 announces an adaptation field followed by payload, 0x10 below payload alone; the
        // low four bits are the continuity counter, which wraps at 16. Packet 50 gets 0x32, and
        // its number starts at byte 6 because the field takes bytes 4 and 5.
        p[3] = static_cast<char>(0x30 | (n & 0xf));
        p[4] = '\x01';  // adaptation field of one byte: its flags
        p[5] = '\x40';  // random access
        at = 6;
    } else {
        p[3] = static_cast<char>(0x10 | (n & 0xf));
    }
    for (int i = 0; i < 4; ++i) {
        // Big-endian, and the cast keeps one byte of each shift: 300 becomes 00 00 01 2c.
        p[at + i] = static_cast<char>(n >> (24 - 8 * i));
    }
    return p;
}

uint32_t numberOf(std::string_view p) {
    size_t at = (static_cast<unsigned char>(p[3]) & 0x20) ? 6 : 4;
    uint32_t n = 0;
    for (int i = 0; i < 4; ++i) {
        n = (n << 8) | static_cast<unsigned char>(p[at + i]);
    }
    return n;
}

// What a viewer received: whole packets, each in sync, numbered one after another, from a
// keyframe on. Empty when it is such a stream; else what is wrong.
std::string checkStream(const std::string& body) {
    if (body.empty() || body.size() % kTSPacket != 0) {
        return "not whole packets: " + std::to_string(body.size()) + " bytes";
    }
    std::string_view all = body;
    // Without an adaptation field, byte 5 is the second byte of the number, so this bit stays
    // clear below packet 4,194,304, more than three minutes into the stream at the origin's pace.
    if ((static_cast<unsigned char>(all[5]) & 0x40) == 0) {
        return "does not start at a keyframe";
    }
    uint32_t first = numberOf(all);
    for (size_t i = 0; i < all.size(); i += kTSPacket) {
        std::string_view p = all.substr(i, kTSPacket);
        if (p[0] != '\x47') {
            return "out of sync at " + std::to_string(i);
        }
        // Counted from the first number, not from zero, since a viewer may join at a later
        // keyframe: if the body starts at 50, the packet at byte 376 must be 52. Repeated or
        // swapped packets fail here too.
        if (numberOf(p) != first + i / kTSPacket) {
            return "packet missing before byte " + std::to_string(i);
        }
    }
    return "";
}

// An origin of an endless live MPEG-TS stream (no length), paced, at /live.ts, sent in bursts
// of `burst` packets; any other target gets a finite stream of 10,000 packets with its length.
class LiveTSOrigin {
public:
    explicit LiveTSOrigin(uint32_t burst = 20) : burst_(burst) {}
    ~LiveTSOrigin() { stopping_ = true; }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port()) + path;
    }
    int port() const { return connections_.port(); }
    int connections() const { return connections_.accepted(); }
    int openNow() {
        std::scoped_lock lock(mu_);
        return open_;
    }
    void waitAllClosed() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return open_ == 0; });
    }
    std::vector<std::string> heads() {
        std::scoped_lock lock(mu_);
        return heads_;
    }

private:
    void serve(int c) {
        {
            std::scoped_lock lock(mu_);
            ++open_;
        }
        const std::string head = readHead(c);
        {
            std::scoped_lock lock(mu_);
            heads_.push_back(head);
        }
        if (head.starts_with("GET /live.ts ")) {
            if (sendAll(c,
                        "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n"
                        "Connection: close\r\n\r\n")) {
                // A burst a millisecond at most: ~3.7 MB/s for 20 packets.
                for (uint32_t n = 0; !stopping_; n += burst_) {
                    std::string burst;
                    for (uint32_t k = 0; k < burst_; ++k) {
                        burst += packet(n + k);
                    }
                    if (!sendAll(c, burst)) {
                        break;
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        } else if (!head.empty()) {
            std::string body;
            for (uint32_t n = 0; n < 10000; ++n) {
                body += packet(n);
            }
            sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        }
        // Closed: wait for the peer to go, so that "open" means the proxy still holds it.
        char ch;
        while (::read(c, &ch, 1) > 0) {
        }
        std::scoped_lock lock(mu_);
        --open_;
        changed_.notify_all();
    }

    uint32_t burst_;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::condition_variable changed_;
    int open_ = 0;
    std::vector<std::string> heads_;
    LoopbackConnections connections_{[this](int c) { serve(c); }};  // last: goes first
};

// A viewer that leaves once it has `limit` bytes.
class Viewer : public RecordingWriter {
public:
    explicit Viewer(size_t limit) : limit_(limit) {}
    bool write(std::string_view data) override {
        // Checked before recording, so the body may pass the limit by part of one write. Refusing
        // the write is how the handler learns that the viewer has left; with SIZE_MAX that does
        // not happen.
        if (body().size() >= limit_) {
            return false;
        }
        return RecordingWriter::write(data);
    }

private:
    size_t limit_;
};

// A viewer that stops reading at its first bytes until released; then it takes everything, or
// leaves.
class StalledViewer : public RecordingWriter {
public:
    bool write(std::string_view data) override {
        // Waiting gives up mu_, which lets waitStalled and release in while the handler's thread
        // is held here. released_ is never reset, so later writes do not wait.
        std::unique_lock lock(mu_);
        stalled_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return !leave_ && RecordingWriter::write(data);
    }
    void waitStalled() {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return stalled_; });
    }
    void release(bool leave = false) {
        std::scoped_lock lock(mu_);
        released_ = true;
        leave_ = leave;
        changed_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable changed_;
    bool stalled_ = false;
    bool released_ = false;
    bool leave_ = false;
};

class IPTVShared : public ::testing::Test {
protected:
    void TearDown() override {
        relay_->waitLiveIdle();  // no stream outlives the test
    }

    void watch(const std::string& url, RecordingWriter& w, const std::string& range = "") {
        Request r = makeRequest("GET", "/iptv/stream?u=" + queryEscape(url));
        if (!range.empty()) {
            r.headers.set("Range", range);
        }
        handleIPTVStream(*relay_, r, w);
    }

    // `n` viewers watching at once, each leaving after 256 KiB.
    std::vector<std::unique_ptr<Viewer>> watchTogether(const std::string& url, int n,
                                                       const std::string& range = "") {
        std::vector<std::unique_ptr<Viewer>> viewers;
        std::vector<std::thread> threads;
        for (int i = 0; i < n; ++i) {
            viewers.push_back(std::make_unique<Viewer>(256 << 10));
        }
        for (int i = 0; i < n; ++i) {
            threads.emplace_back([&, i] { watch(url, *viewers[i], range); });
        }
        for (auto& t : threads) {
            t.join();
        }
        return viewers;
    }

    TestRelay relay_;
};

TEST_F(IPTVShared, TenViewersShareOneUpstream) {
    LiveTSOrigin origin;
    auto viewers = watchTogether(origin.url("/live.ts"), 10);
    EXPECT_EQ(origin.connections(), 1);
    for (const auto& v : viewers) {
        EXPECT_EQ(v->status(), 200);
        EXPECT_EQ(v->sentHeaders().get("Content-Type"), "video/mp2t");
        EXPECT_EQ(checkStream(v->body()), "");
    }
    // Counted while watched; the upstream is still open after the last viewer left.
    EXPECT_EQ(origin.openNow(), 1);
    EXPECT_EQ(relay_->liveUse().viewers, 0);
}

TEST_F(IPTVShared, StalledViewerIsDroppedWhileOthersGoOn) {
    LiveTSOrigin origin;
    StalledViewer stalled;
    std::thread slow([&] { watch(origin.url("/live.ts"), stalled); });
    stalled.waitStalled();
    // The others read more than the shared buffer holds past the stalled viewer.
    std::vector<std::unique_ptr<Viewer>> viewers;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        viewers.push_back(std::make_unique<Viewer>(kIPTVLiveBufferBytes + (2 << 20)));
    }
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] { watch(origin.url("/live.ts"), *viewers[i]); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& v : viewers) {
        EXPECT_EQ(checkStream(v->body()), "");
        EXPECT_GT(v->body().size(), kIPTVLiveBufferBytes);
    }
    // Released, it takes whatever comes: only being dropped ends its answer.
    stalled.release();
    slow.join();
    EXPECT_EQ(checkStream(stalled.body()), "");
    EXPECT_LT(stalled.body().size(), kIPTVLiveBufferBytes);
    EXPECT_EQ(origin.connections(), 1);
}

TEST_F(IPTVShared, UpstreamKeptForZappingBackThenClosed) {
    LiveTSOrigin origin;
    Viewer first(64 << 10);
    watch(origin.url("/live.ts"), first);
    EXPECT_EQ(checkStream(first.body()), "");
    EXPECT_EQ(origin.openNow(), 1);
    // Zapping back within the grace time: the same upstream, starting at a keyframe.
    Viewer back(64 << 10);
    watch(origin.url("/live.ts"), back);
    EXPECT_EQ(checkStream(back.body()), "");
    EXPECT_EQ(origin.connections(), 1);
    // Nobody comes back: the proxy closes it.
    origin.waitAllClosed();
    EXPECT_EQ(origin.connections(), 1);
    EXPECT_EQ(relay_->liveUse().channels, 0);
}

// Bursts of 17 packets put the blocks handed to viewers out of step with the keyframes (every
// 50th packet): a viewer joining a running stream starts at a keyframe, not where the newest
// block happens to end.
TEST_F(IPTVShared, LateViewersStartAtAKeyframe) {
    LiveTSOrigin origin(17);
    Viewer first(256 << 10);
    watch(origin.url("/live.ts"), first);
    EXPECT_EQ(checkStream(first.body()), "");
    for (int i = 0; i < 3; ++i) {
        Viewer late(64 << 10);
        watch(origin.url("/live.ts"), late);
        EXPECT_EQ(late.status(), 200);
        EXPECT_EQ(checkStream(late.body()), "") << "viewer " << i;
    }
    EXPECT_EQ(origin.connections(), 1);
}

// Players ask for "bytes=0-" on a live stream: that is the whole stream, shared.
TEST_F(IPTVShared, PlayersAskingFromByteZeroShareOneUpstream) {
    LiveTSOrigin origin;
    auto viewers = watchTogether(origin.url("/live.ts"), 4, "bytes=0-");
    EXPECT_EQ(origin.connections(), 1);
    for (const auto& v : viewers) {
        EXPECT_EQ(v->status(), 200);
        EXPECT_EQ(checkStream(v->body()), "");
    }
    // A file with a length asked for the same way is its viewer's alone, as asked.
    Viewer film(SIZE_MAX);
    watch(origin.url("/film.ts"), film, "bytes=0-");
    EXPECT_EQ(film.body().size(), 10000 * kTSPacket);
    EXPECT_EQ(origin.connections(), 2);
    EXPECT_NE(origin.heads().back().find("Range: bytes=0-"), std::string::npos);
}

TEST_F(IPTVShared, FiniteAnswersAndRangesAreNeverShared) {
    LiveTSOrigin origin;
    // A file with a length: each viewer gets all of it from its own request.
    std::vector<std::unique_ptr<Viewer>> viewers;
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
        viewers.push_back(std::make_unique<Viewer>(SIZE_MAX));
    }
    for (int i = 0; i < 3; ++i) {
        threads.emplace_back([&, i] { watch(origin.url("/film.ts"), *viewers[i]); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& v : viewers) {
        EXPECT_EQ(v->body().size(), 10000 * kTSPacket);
        EXPECT_EQ(checkStream(v->body()), "");
    }
    EXPECT_EQ(origin.connections(), 3);

    // A range request beside a shared live stream gets an upstream request of its own.
    StalledViewer holder;
    std::thread hold([&] { watch(origin.url("/live.ts"), holder); });
    holder.waitStalled();
    // Shown on the dashboard: one stream, its viewer, its upstream; no query or credentials.
    IPTVLiveUse use = relay_->liveUse();
    EXPECT_EQ(use.channels, 1);
    EXPECT_EQ(use.viewers, 1);
    EXPECT_GE(use.upstreams, 1);
    ASSERT_EQ(use.byChannel.size(), 1u);
    EXPECT_EQ(use.byChannel[0].label, "127.0.0.1:" + std::to_string(origin.port()) + "/live.ts");
    Viewer ranged(64 << 10);
    watch(origin.url("/live.ts"), ranged, "bytes=188-");
    EXPECT_EQ(origin.connections(), 5);
    auto heads = origin.heads();
    ASSERT_EQ(heads.size(), 5u);
    EXPECT_NE(heads[4].find("Range: bytes=188-"), std::string::npos) << heads[4];
    holder.release(true);
    hold.join();
}

TEST_F(IPTVShared, ConcurrentSegmentFetchesBecomeOneRequest) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    const std::string segment = packet(0) + packet(1) + packet(2);
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        if (target == "/live.m3u8") {
            return LoopbackOrigin::answer(200, "#EXTM3U\n#EXT-X-TARGETDURATION:600\nseg1.ts\n");
        }
        if (target == "/master.m3u8") {
            return LoopbackOrigin::answer(200, "#EXTM3U\nlive.m3u8\n");
        }
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return release; });
        return LoopbackOrigin::answer(200, segment, "Content-Type: video/mp2t\r\n");
    });
    auto count = [&](const std::string& target) {
        int n = 0;
        for (const auto& t : origin.targets()) {
            n += t == target;
        }
        return n;
    };
    RecordingWriter master;
    watch(origin.url("/master.m3u8"), master);
    ASSERT_EQ(master.status(), 200);
    RecordingWriter playlist;
    watch(origin.url("/live.m3u8"), playlist);
    ASSERT_NE(playlist.body().find(queryEscape(origin.url("/seg1.ts"))), std::string::npos);

    std::vector<std::unique_ptr<RecordingWriter>> viewers;
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) {
        viewers.push_back(std::make_unique<RecordingWriter>());
    }
    for (int i = 0; i < 10; ++i) {
        threads.emplace_back([&, i] { watch(origin.url("/seg1.ts"), *viewers[i]); });
    }
    while (count("/seg1.ts") == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    {
        std::scoped_lock lock(mu);
        release = true;
    }
    cv.notify_all();
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& v : viewers) {
        EXPECT_EQ(v->status(), 200);
        EXPECT_EQ(v->body(), segment);
    }
    EXPECT_EQ(count("/seg1.ts"), 1);

    // The Range header is part of the key.
    RecordingWriter ranged;
    watch(origin.url("/seg1.ts"), ranged, "bytes=0-187");
    EXPECT_EQ(count("/seg1.ts"), 2);
    EXPECT_NE(origin.heads().back().find("Range: bytes=0-187"), std::string::npos);

    // A media playlist is kept (for half its target duration).
    RecordingWriter again;
    watch(origin.url("/live.m3u8"), again);
    EXPECT_EQ(again.body(), playlist.body());
    EXPECT_EQ(count("/live.m3u8"), 1);
    EXPECT_GT(relay_->segmentCacheUsed(), 0u);
}

TEST(IPTVSegmentCache, SizeSetting) {
    struct Case {
        const char* value;
        size_t bytes;
    };
    for (const auto& c : std::vector<Case>{{nullptr, 64u << 20},
                                           {"8", 8u << 20},
                                           {"0", 0},
                                           {"-3", 64u << 20},
                                           {"lots", 64u << 20}}) {
        EnvVars vars;
        if (c.value) {
            vars["IPTV_SEGMENT_CACHE_MB"] = c.value;
        }
        EXPECT_EQ(iptvSegmentCacheBytes(readSettings(vars).iptvSegmentCacheMB), c.bytes)
            << (c.value ? c.value : "unset");
    }
}

}  // namespace
