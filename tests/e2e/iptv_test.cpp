// The stream proxy and the guide endpoint through the real server.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/strings.h"
#include "support/loopback_origin.h"
#include "support/test_server.h"

namespace {

// Puts the server between a local origin and a client, and checks that media passes through
// unchanged while playlists come back with their addresses turned into proxy addresses. A second
// test shows that a client which stops reading does not block others. tsBytes supplies the media:
// 0x47, the MPEG transport stream sync byte, at every 188th position, and a changing pattern
// between, so lost or shifted data shows up in a comparison.
std::string tsBytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        s[i] = (i % 188 == 0) ? '\x47' : static_cast<char>(i * 13);
    }
    return s;
}

class IPTVServer : public ServerSuite<IPTVServer> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.env["TARVIX_ALLOW_PRIVATE_UPSTREAMS"] = "127.0.0.1";
        return s;
    }

protected:
    // The whole address is escaped, so its own '?' and '&' stay inside u.
    static std::string stream(const std::string& url) {
        return "/iptv/stream?u=" + queryEscape(url);
    }
};

TEST_F(IPTVServer, RelaysAndRewrites) {
    // Declared before the origin because the handler refers to it, and so destroyed after it.
    const std::string ts = tsBytes(3 << 20);
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        if (target == "/live/master.m3u8") {
            return LoopbackOrigin::answer(200,
                                          "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv/a.m3u8\n");
        }
        return LoopbackOrigin::answer(200, ts, "Content-Type: video/mp2t\r\n");
    });
    auto relay = server().get(stream(origin.url("/ch.ts")));
    EXPECT_EQ(relay.status, 200);
    EXPECT_EQ(relay.headers.get("Content-Type"), "video/mp2t");
    EXPECT_EQ(relay.headers.get("Transfer-Encoding"), "chunked");
    // Not EXPECT_EQ, which would print 3 MiB on a failure; the size is shown instead.
    EXPECT_TRUE(relay.body == ts) << relay.body.size();

    auto list = server().get(stream(origin.url("/live/master.m3u8")));
    EXPECT_EQ(list.status, 200);
    // The relative v/a.m3u8 is resolved against /live/master.m3u8 and becomes /live/v/a.m3u8. The
    // expected text ends in two newlines, although the source ends in one.
    EXPECT_EQ(list.body, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n/iptv/stream?u=" +
                             queryEscape(origin.url("/live/v/a.m3u8")) + "\n\n");
    EXPECT_EQ(server().get(stream("http://localhost:1/x")).status, 400);
    EXPECT_EQ(server().get("/iptv/epg.json?ch=nope").status, 404);
}

// A viewer who stops reading holds only its own relay: others are served meanwhile.
TEST_F(IPTVServer, StalledViewerStallsNobodyElse) {
    // 64 MiB is meant to be far more than the socket buffers hold, so the relay really gets stuck.
    const std::string big = tsBytes(64 << 20);
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        if (target == "/small.ts") {
            return LoopbackOrigin::answer(200, big.substr(0, 188 * 10));
        }
        return LoopbackOrigin::answer(200, big);
    });
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A small receive buffer fills quickly. It is set before connect so that it already applies
    // when the connection is made.
    int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string req = "GET " + stream(origin.url("/big.ts")) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
    char first[1024];
    ASSERT_GT(::recv(fd, first, sizeof first, 0), 0);  // the relay has started; never read again
    // The stalled socket stays open throughout these requests and is closed only after them. Each
    // must bring the full 188 * 10 = 1880 bytes.
    for (int i = 0; i < 3; ++i) {
        auto other = server().get(stream(origin.url("/small.ts")));
        EXPECT_EQ(other.status, 200);
        EXPECT_EQ(other.body.size(), 1880u);
    }
    ::close(fd);
}

}  // namespace
