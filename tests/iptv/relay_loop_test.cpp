// The direct relay through the real server over loopback: the upstream transfer runs on the
// event loop of the viewer's connection, pauses while the viewer reads nothing and goes on when
// it reads again, and ends when the viewer leaves mid-stream.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "http/conn/server.h"
#include "iptv/relay_core.h"
#include "support/eventually.h"
#include "support/loopback_listen.h"

namespace {

constexpr size_t kBody = 64 << 20;

char patternAt(size_t i) { return static_cast<char>((i * 7 + i / 4093) % 251); }

int tcpSocket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }

sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

// One answer of kBody patterned bytes with its length, sent by blocking sends of 64 KiB: what
// it has handed to the kernel stops growing while the relay reads nothing.
class PatternOrigin {
public:
    PatternOrigin() {
        fd_ = listenOnLoopback(4, port_);
        if (fd_ < 0) {
            return;
        }
        thread_ = std::thread([this] { serveOne(); });
    }
    ~PatternOrigin() {
        ::shutdown(fd_, SHUT_RDWR);
        if (int c = conn_.load(); c >= 0) {
            ::shutdown(c, SHUT_RDWR);
        }
        thread_.join();
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/big.bin"; }
    size_t sent() const { return sent_.load(); }
    // The connection failed or closed under a send.
    bool cutOff() const { return cut_.load(); }

private:
    void serveOne() {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            return;
        }
        conn_ = c;
        char req[4096];
        (void)::recv(c, req, sizeof req, 0);
        std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: " +
            std::to_string(kBody) + "\r\nConnection: close\r\n\r\n";
        (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
        std::string piece(64 << 10, '\0');
        for (size_t at = 0; at < kBody;) {
            size_t n = std::min(piece.size(), kBody - at);
            for (size_t i = 0; i < n; ++i) {
                piece[i] = patternAt(at + i);
            }
            ssize_t sent = ::send(c, piece.data(), n, MSG_NOSIGNAL);
            if (sent <= 0) {
                cut_ = true;
                break;
            }
            at += static_cast<size_t>(sent);
            sent_ = at;
        }
        conn_ = -1;
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> conn_{-1};
    std::atomic<size_t> sent_{0};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

// Where the relay's callbacks ran, as seen from them.
struct Seen {
    std::atomic<int> head{0};        // the head and kind, told once
    std::atomic<int> headOnLoop{0};  // ... on the viewer's loop thread
    std::atomic<int> finished{0};    // the transfer over
    std::atomic<int> finishedOnLoop{0};
};

class RelayLoop : public ::testing::Test {
protected:
    void SetUp() override {
        ServerOptions options;
        options.ioThreads = 2;
        auto listening = Server::listen(
            "127.0.0.1", "0", [this](const Request&, ResponseWriter& w) { relay(w); }, options);
        ASSERT_TRUE(listening) << listening.error().message;
        server_ = std::move(*listening);
        serving_ = std::thread([this] { (void)server_->serve(); });
    }
    void TearDown() override {
        if (server_) {
            server_->stop();
            serving_.join();
        }
    }

    void relay(ResponseWriter& w) {
        std::shared_ptr<ResponseStream> out = w.detach();
        ASSERT_TRUE(out);
        ASSERT_NE(out->loop(), nullptr);
        EventLoop* loop = out->loop();
        auto hooks = std::make_shared<IPTVRelayHooks>();
        hooks->share = [this, loop](const ClientResponseHead&, const std::string&) {
            ++seen_.head;
            seen_.headOnLoop += loop->inLoop();
            return false;  // relayed as it is
        };
        ClientRequest req;
        req.url = origin_.url();
        core_.start(req, out, false, false, hooks, [this, loop] {
            ++seen_.finished;
            seen_.finishedOnLoop += loop->inLoop();
        });
    }

    // A viewer of the stream, its request sent and its answer head read.
    int viewer() {
        int fd = tcpSocket();
        sockaddr_in addr = loopback(server_->port());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ADD_FAILURE() << "cannot connect";
            return fd;
        }
        // HTTP/1.0: the body comes unframed, ended by the close.
        std::string req = "GET /big HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        std::string head;
        char c;
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) {
            head.push_back(c);
        }
        EXPECT_TRUE(head.starts_with("HTTP/1.0 200")) << head;
        return fd;
    }

    // Reads up to `limit` body bytes, checking each against the pattern; the bytes read.
    static size_t readBody(int fd, size_t from, size_t limit, bool& intact) {
        std::string buf(256 << 10, '\0');
        size_t at = from;
        while (at < limit) {
            ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), limit - at), 0);
            if (n <= 0) {
                break;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[static_cast<size_t>(i)] != patternAt(at + static_cast<size_t>(i))) {
                    intact = false;
                }
            }
            at += static_cast<size_t>(n);
        }
        return at - from;
    }

    PatternOrigin origin_;
    IPTVRelayCore core_;  // declared before the server, which goes first
    Seen seen_;
    std::unique_ptr<Server> server_;
    std::thread serving_;
};

TEST_F(RelayLoop, StalledViewerPausesTheUpstreamOnItsLoopAndGetsEveryByteAfter) {
    int fd = viewer();
    // The viewer reads nothing: the origin's sends stop once the relay has paused, far short
    // of the whole body.
    size_t last = 0;
    ASSERT_TRUE(eventually([&] {
        size_t now = origin_.sent();
        bool still = now > 0 && now == last;
        last = now;
        if (still) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
        return still && origin_.sent() == now;
    }));
    EXPECT_LT(origin_.sent(), kBody / 2);
    EXPECT_EQ(core_.upstreamsOpen(), 1);

    bool intact = true;
    EXPECT_EQ(readBody(fd, 0, kBody, intact), kBody);
    EXPECT_TRUE(intact);
    ASSERT_TRUE(eventually([&] { return seen_.finished.load() == 1; }));
    EXPECT_EQ(seen_.head.load(), 1);
    EXPECT_EQ(seen_.headOnLoop.load(), 1) << "the upstream's callbacks ran off the viewer's loop";
    EXPECT_EQ(seen_.finishedOnLoop.load(), 1);
    ::close(fd);
}

TEST_F(RelayLoop, ViewerLeavingMidStreamEndsTheUpstream) {
    int fd = viewer();
    bool intact = true;
    EXPECT_EQ(readBody(fd, 0, 4 << 20, intact), size_t{4 << 20});
    EXPECT_TRUE(intact);
    ::close(fd);
    ASSERT_TRUE(eventually([&] { return core_.upstreamsOpen() == 0; }));
    ASSERT_TRUE(eventually([&] { return origin_.cutOff(); }));
    EXPECT_LT(origin_.sent(), kBody);
    EXPECT_EQ(seen_.finished.load(), 1);
    EXPECT_EQ(seen_.finishedOnLoop.load(), 1);
}

}  // namespace
