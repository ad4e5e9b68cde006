// Raw loopback clients for the connection-server suites: servers owned by a
// test, sockets that send as told, and reads bounded by a limit.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/unique_fd.h"
#include "http/conn/server.h"

namespace conntest {

using namespace std::chrono_literals;

// Deadlines short enough for a test, long enough for a loaded machine.
inline ServerOptions quickOptions() {
    ServerOptions o;
    o.headerTimeout = 1s;
    o.idleTimeout = 1s;
    o.clientTimeout = 1s;
    o.stopGrace = 3s;
    o.ioThreads = 2;
    return o;
}

// A server owned by the test: stopped and joined at the end.
class Served {
public:
    explicit Served(Handler h, ServerOptions o = quickOptions()) {
        auto s = Server::listen("127.0.0.1", "0", std::move(h), std::move(o));
        EXPECT_TRUE(s.has_value());
        server_ = std::move(*s);
        thread_ = std::thread([this] { (void)server_->serve(); });
    }
    ~Served() {
        server_->stop();
        thread_.join();
    }
    int port() const { return server_->port(); }
    Server& server() { return *server_; }

private:
    std::unique_ptr<Server> server_;
    std::thread thread_;
};

// A connection from `source` (a loopback address; "" for the default), with socket buffers of
// the sizes given (0 for the system's).
inline UniqueFd connectTo(int port, const char* source = "", int receiveBuffer = 0,
                          int sendBuffer = 0) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Set before connecting, so that the window offered matches.
    if (receiveBuffer > 0) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    if (sendBuffer > 0) {
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    }
    if (*source != '\0') {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &from.sin_addr);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

inline void sendText(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

struct Received {
    std::string bytes;
    bool closed = false;  // the server closed the connection
};

// Reads until the server closes, `enough` says the bytes so far suffice, or `limit` passes (a
// bound, not a measure).
template <class Enough>
Received readUntil(int fd, Enough enough, std::chrono::milliseconds limit = 10s) {
    Received out;
    auto until = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (std::chrono::steady_clock::now() < until && !enough(out.bytes)) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            continue;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            out.closed = true;
            return out;
        }
        out.bytes.append(buf, static_cast<size_t>(n));
    }
    return out;
}

inline Received readUntilClosed(int fd, std::chrono::milliseconds limit = 10s) {
    return readUntil(
        fd, [](const std::string&) { return false; }, limit);
}

// Waits for a condition, at most `limit`; whether it holds.
inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         !done() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

inline size_t countAnswers(const std::string& bytes) {
    size_t n = 0;
    for (size_t at = bytes.find("HTTP/1."); at != std::string::npos;
         at = bytes.find("HTTP/1.", at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace conntest
