// A tiny HTTP origin on 127.0.0.1 for tests of outbound requests: the test decides the raw
// answer to each request target. Keeps connections open when the answer does not close them.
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
#include <thread>
#include <vector>

#include "support/loopback_listen.h"

class LoopbackOrigin {
public:
    // Returns the whole answer (status line, headers, body) for a request target.
    using Handler = std::function<std::string(const std::string& target)>;
    // The same, also given the request head (request line and header lines).
    using HeadHandler =
        std::function<std::string(const std::string& target, const std::string& head)>;

    explicit LoopbackOrigin(Handler handler)
        : LoopbackOrigin(
              HeadHandler([h = std::move(handler)](const std::string& target, const std::string&) {
                  return h(target);
              })) {}

    explicit LoopbackOrigin(HeadHandler handler) : handler_(std::move(handler)) {
        fd_ = listenOnLoopback(16, port_);
        if (fd_ < 0) {
            return;
        }
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackOrigin() {
        stopping_ = true;
        ::shutdown(fd_, SHUT_RDWR);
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
        ::close(fd_);
    }
    LoopbackOrigin(const LoopbackOrigin&) = delete;
    LoopbackOrigin& operator=(const LoopbackOrigin&) = delete;

    int port() const { return port_; }
    // An address of this origin under another host text ("127.0.0.1", "foo.localhost").
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port_) + path;
    }
    int connections() const { return connections_.load(); }
    std::vector<std::string> targets() const {
        std::scoped_lock lock(mu_);
        return targets_;
    }
    // The request heads as received (request line and header lines).
    std::vector<std::string> heads() const {
        std::scoped_lock lock(mu_);
        return heads_;
    }

    // A complete answer with a body; `extra` holds further header lines ending in CRLF.
    static std::string answer(int status, const std::string& body, const std::string& extra = "",
                              bool close = false) {
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
               (close ? "Connection: close\r\n" : "") + "\r\n" + body;
    }
    static std::string redirect(const std::string& location) {
        return answer(302, "", "Location: " + location + "\r\n");
    }

private:
    void acceptLoop() {
        for (;;) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            if (stopping_) {
                ::close(c);
                return;
            }
            ++connections_;
            std::scoped_lock lock(mu_);
            open_.push_back(c);
            workers_.emplace_back([this, c] { serve(c); });
        }
    }

    void serve(int c) {
        std::string buf;
        char chunk[4096];
        for (;;) {
            size_t end;
            while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
                ssize_t n = ::read(c, chunk, sizeof chunk);
                if (n <= 0) {
                    return;  // the destructor closes it
                }
                buf.append(chunk, static_cast<size_t>(n));
            }
            std::string head = buf.substr(0, end);
            buf.erase(0, end + 4);
            size_t sp = head.find(' ');
            std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
            {
                std::scoped_lock lock(mu_);
                targets_.push_back(target);
                heads_.push_back(head);
            }
            std::string out = handler_(target, head);
            size_t off = 0;
            while (off < out.size()) {
                ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                off += static_cast<size_t>(n);
            }
            if (out.find("Connection: close\r\n") != std::string::npos) {
                ::shutdown(c, SHUT_WR);
            }
        }
    }

    HeadHandler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mu_;
    std::vector<std::string> targets_;
    std::vector<std::string> heads_;
    std::vector<int> open_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};
