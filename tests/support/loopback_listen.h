// A listening socket on 127.0.0.1 for the tests' own origins, and the connections it takes, each
// served on a thread of its own.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// Listens on 127.0.0.1 at a port the system picks, which goes to `port`; -1 (and a test
// failure) when it cannot.
inline int listenOnLoopback(int backlog, int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "cannot listen on 127.0.0.1";
        if (fd >= 0) {
            ::close(fd);
        }
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// Sends all of data; false when the peer went first.
inline bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// A request head read a byte at a time up to its blank line (what came when the peer went).
inline std::string readHead(int fd) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(fd, &ch, 1) == 1) {
        head += ch;
    }
    return head;
}

// Takes connections on a port of 127.0.0.1 and runs `serve` for each on a thread of its own.
// The destructor stops taking them, shuts down those still open (so that a `serve` blocked on
// its socket returns), joins the threads and closes the sockets: declared after whatever
// `serve` uses, so that it goes first.
class LoopbackConnections {
public:
    explicit LoopbackConnections(std::function<void(int fd)> serve, int backlog = 64)
        : serve_(std::move(serve)) {
        fd_ = listenOnLoopback(backlog, port_);
        if (fd_ >= 0) {
            acceptor_ = std::thread([this] { acceptLoop(); });
        }
    }
    ~LoopbackConnections() {
        stopping_ = true;
        if (fd_ >= 0) {
            ::shutdown(fd_, SHUT_RDWR);
        }
        if (acceptor_.joinable()) {
            acceptor_.join();
        }
        {
            std::scoped_lock lock(mu_);
            for (int c : open_) {
                ::shutdown(c, SHUT_RDWR);
            }
        }
        for (auto& t : workers_) {
            t.join();
        }
        for (int c : open_) {
            ::close(c);
        }
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    LoopbackConnections(const LoopbackConnections&) = delete;
    LoopbackConnections& operator=(const LoopbackConnections&) = delete;

    int port() const { return port_; }
    // Connections taken so far.
    int accepted() const { return accepted_.load(); }

private:
    void acceptLoop() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0 || stopping_) {
                if (c >= 0) {
                    ::close(c);
                }
                return;
            }
            ++accepted_;
            std::scoped_lock lock(mu_);
            open_.push_back(c);
            workers_.emplace_back([this, c] { serve_(c); });
        }
    }

    std::function<void(int fd)> serve_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::vector<int> open_;  // guarded by mu_
    std::thread acceptor_;
    std::vector<std::thread> workers_;  // guarded by mu_ until the acceptor is joined
};
