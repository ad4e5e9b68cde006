// The orderly stop of the real binary with a long request in flight: the request is answered,
// every handler and thread ends, and the process returns from main with status 0 (under the
// sanitizers, with nothing leaked).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "support/tcp_queues.h"
#include "support/test_server.h"

namespace {

// Everything the server sends on the connection until it closes it (or 30 s of silence).
std::string readToClose(int fd) {
    timeval tv{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) {
            return got;
        }
        got.append(buf, static_cast<size_t>(n));
    }
}

int localPort(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

TEST(OrderlyStop, PairingWaitInFlightIsAnsweredAndTheProcessExits0) {
    TestServer s;
    ASSERT_TRUE(s.start()) << s.stderrText();
    std::smatch wait;
    const std::string screen = s.get("/tv/pair").body;
    ASSERT_TRUE(std::regex_search(screen, wait, std::regex("data-pair-wait=\"([^\"]+)\"")));

    // The TV's wait for its code (held up to 25 s, longer than the stop's grace period).
    const std::string body = "w=" + wait[1].str();
    const std::string request =
        "POST /api/pair/wait HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    int fd = connectLoopback(s.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // The server has read the whole request: its handler is waiting.
    bool taken = false;
    for (int i = 0; i < 2000 && !taken; ++i) {
        taken = unreadBytesAt(s.port(), localPort(fd)) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(taken);

    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    HttpReply answer = parseReply(readToClose(fd));
    ::close(fd);
    EXPECT_EQ(answer.status, 200) << answer.raw;
    EXPECT_EQ(answer.body, "{\"state\":\"waiting\"}");
    EXPECT_EQ(s.waitExit(30000), 0) << s.stderrText();
    EXPECT_EQ(s.stderrText().find("requests still running"), std::string::npos) << s.stderrText();
}

// An endless live MPEG-TS stream on 127.0.0.1: each connection gets a few packets every
// millisecond until it hangs up.
class EndlessTSOrigin {
public:
    EndlessTSOrigin() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] {
            while (!stopping_) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) {
                    return;
                }
                streams_.emplace_back([this, c] { stream(c); });
            }
        });
    }
    ~EndlessTSOrigin() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        for (auto& t : streams_) {
            t.join();
        }
        ::close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/live.ts"; }

private:
    void stream(int c) {
        char request[4096];
        (void)::recv(c, request, sizeof request, 0);
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\n\r\n";
        std::string packets(7 * 188, '\0');
        for (size_t i = 0; i < packets.size(); i += 188) {
            packets[i] = '\x47';
        }
        while (!stopping_ && ::send(c, out.data(), out.size(), MSG_NOSIGNAL) > 0) {
            out = packets;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ::close(c);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::vector<std::thread> streams_;  // acceptor thread only, until it is joined
};

TEST(OrderlyStop, LiveStreamViewerIsEndedAtTheStartOfTheStop) {
    EndlessTSOrigin origin;
    ServerSetup setup;
    setup.env = {{"TARVIX_ALLOW_PRIVATE_UPSTREAMS", "127.0.0.1"}};
    TestServer s(setup);
    ASSERT_TRUE(s.start()) << s.stderrText();
    int fd = connectLoopback(s.port());
    ASSERT_GE(fd, 0);
    const std::string request =
        "GET /iptv/stream?u=" + queryEscape(origin.url()) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Watching: the answer's head and a first piece of the stream came.
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < 8192) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        ASSERT_GT(n, 0) << got;
        got.append(buf, static_cast<size_t>(n));
    }
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);

    // The stream never ends on its own: the stop ends it, and does not wait its grace period out.
    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    got += readToClose(fd);
    ::close(fd);
    EXPECT_TRUE(got.ends_with("\r\n0\r\n\r\n")) << "the answer was cut, not ended";
    EXPECT_EQ(s.waitExit(30000), 0) << s.stderrText();
    EXPECT_EQ(s.stderrText().find("requests still running"), std::string::npos) << s.stderrText();
}

}  // namespace
