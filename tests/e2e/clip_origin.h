// An origin on 127.0.0.1 for the IPTV tests of the real binary: endless live streams made of a
// clip, and fixed bodies.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// An origin on 127.0.0.1: /live/<name>.ts is an endless live stream (the clip over and over at
// about its own rate, no length), any other path the body set for it.
class ClipOrigin {
public:
    // Binding with port 0 lets the kernel pick a free port, and getsockname() reads it back into
    // port_ for url(). The accept thread starts last, in the body rather than the initialiser
    // list, because acceptLoop() uses members declared after acceptor_, such as mu_ and fds_.
    explicit ClipOrigin(std::string clip) : clip_(std::move(clip)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    // The order matters. stopping_ is set before the listening socket is shut down, so the accept
    // loop sees it on waking. Joining the acceptor first means no new worker can be added while
    // the rest runs. Shutting the connections down then wakes workers blocked in read() or send(),
    // and the descriptors are closed only after the joins, so no worker can touch a reused number.
    ~ClipOrigin() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        acceptor_.join();
        {
            std::scoped_lock lock(mu_);
            for (int c : fds_) {
                ::shutdown(c, SHUT_RDWR);
            }
        }
        for (auto& t : workers_) {
            t.join();
        }
        for (int c : fds_) {
            ::close(c);
        }
        ::close(fd_);
    }
    ClipOrigin(const ClipOrigin&) = delete;
    ClipOrigin& operator=(const ClipOrigin&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void set(const std::string& path, std::string body, std::string type) {
        std::scoped_lock lock(mu_);
        bodies_[path] = {std::move(body), std::move(type)};
    }
    // Requests received for a path.
    int requests(const std::string& path) {
        // The lookup inserts a zero for a path not seen yet, so the method cannot be const.
        // serve() counts before it answers, so a client that holds a reply has already been
        // counted.
        std::scoped_lock lock(mu_);
        return requests_[path];
    }

private:
    void acceptLoop() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0 || stopping_) {
                // A connection taken while stopping is closed here because it never reaches fds_,
                // which the destructor closes.
                if (c >= 0) {
                    ::close(c);
                }
                return;
            }
            std::scoped_lock lock(mu_);
            fds_.push_back(c);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    static bool sendAll(int c, std::string_view data) {
        while (!data.empty()) {
            // send() may take only part of the data, so the loop drops what went out and tries
            // again. MSG_NOSIGNAL turns a client that hung up into an error return instead of a
            // SIGPIPE that would end the test process.
            ssize_t n = ::send(c, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) {
                return false;
            }
            data.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }

    void serve(int c) {
        std::string head;
        char ch;
        // Reads byte by byte up to the blank line that ends the headers; a request body is left
        // unread. A client that closes early ends the loop with a partial head.
        while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) {
            head += ch;
        }
        size_t sp = head.find(' ');
        if (sp == std::string::npos) {
            return;
        }
        // The path is what lies between the first two spaces. For "GET /live/a.ts HTTP/1.1" they
        // are at 3 and 14, so 14 - 3 - 1 = 10 characters are taken. A query string stays part of
        // the path.
        const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        std::pair<std::string, std::string> body;
        bool known = false;
        {
            std::scoped_lock lock(mu_);
            ++requests_[path];
            if (auto it = bodies_.find(path); it != bodies_.end()) {
                // Copied so that the sending below runs without the lock and a slow client cannot
                // hold up set() or other workers.
                body = it->second;
                known = true;
            }
        }
        if (path.starts_with("/live/") && path.ends_with(".ts")) {
            if (!sendAll(
                    c,
                    "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n")) {
                return;
            }
            // The clip lasts 4 s: a twentieth of it every 200 ms.
            const size_t piece = (clip_.size() / 20 / 188 + 1) * 188;
            // piece is rounded up to whole 188-byte transport stream packets: a clip of 1,000,000
            // bytes gives (50000 / 188 + 1) * 188 = 50008. The twentieth piece is the shorter
            // rest, as substr() stops at the end, and then at returns to 0.
            for (size_t at = 0; !stopping_;) {
                if (!sendAll(c, std::string_view(clip_).substr(at, piece))) {
                    return;
                }
                at += piece;
                if (at >= clip_.size()) {
                    at = 0;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            return;
        }
        if (!known) {
            sendAll(c, "HTTP/1.1 404 X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return;
        }
        sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: " + body.second +
                       "\r\nContent-Length: " + std::to_string(body.first.size()) +
                       "\r\nConnection: close\r\n\r\n" + body.first);
    }

    std::string clip_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
    // Path to body and content type, in that order; guarded by mu_, like requests_.
    std::map<std::string, std::pair<std::string, std::string>> bodies_;
    std::map<std::string, int> requests_;
};
