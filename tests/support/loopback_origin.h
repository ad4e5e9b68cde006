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

    explicit LoopbackOrigin(HeadHandler handler) : handler_(std::move(handler)) {}
    LoopbackOrigin(const LoopbackOrigin&) = delete;
    LoopbackOrigin& operator=(const LoopbackOrigin&) = delete;

    int port() const { return connections_.port(); }
    // An address of this origin under another host text ("127.0.0.1", "foo.localhost").
    std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(port()) + path;
    }
    int connections() const { return connections_.accepted(); }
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
        // Content-Length lets the client find the end of the body on a connection that stays open.
        return "HTTP/1.1 " + std::to_string(status) +
               " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra +
               (close ? "Connection: close\r\n" : "") + "\r\n" + body;
    }
    static std::string redirect(const std::string& location) {
        return answer(302, "", "Location: " + location + "\r\n");
    }

private:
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
            sendAll(c, out);
            if (out.find("Connection: close\r\n") != std::string::npos) {
                ::shutdown(c, SHUT_WR);
            }
        }
    }

    HeadHandler handler_;
    mutable std::mutex mu_;
    std::vector<std::string> targets_;
    std::vector<std::string> heads_;
    LoopbackConnections connections_{[this](int c) { serve(c); }, 16};  // last: goes first
};
