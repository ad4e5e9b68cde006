// The orderly stop of the real binary with a long request in flight: the request is answered,
// every handler and thread ends, and the process returns from main with status 0 (under the
// sanitizers, with nothing leaked).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <thread>

#include "common/strings.h"
#include "support/clip_origin.h"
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

TEST(OrderlyStop, LiveStreamViewerIsEndedAtTheStartOfTheStop) {
    // A clip of bare MPEG-TS packets, sent over and over.
    std::string clip(400 * 188, '\0');
    for (size_t i = 0; i < clip.size(); i += 188) {
        clip[i] = '\x47';
    }
    ClipOrigin origin(clip);
    ServerSetup setup;
    setup.env = {{"TARVIX_ALLOW_PRIVATE_UPSTREAMS", "127.0.0.1"}};
    TestServer s(setup);
    ASSERT_TRUE(s.start()) << s.stderrText();
    int fd = connectLoopback(s.port());
    ASSERT_GE(fd, 0);
    const std::string request = "GET /iptv/stream?u=" + queryEscape(origin.url("/live/one.ts")) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    // Watching: the answer's head and a first piece of the stream came.
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos || got.size() < 4096) {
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
