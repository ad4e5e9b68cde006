// A local origin of a real MPEG-TS stream made by ffmpeg, and a plain-socket reader of a
// stream, for tests of the stream proxy against the real binary.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "support/loopback_listen.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

// Runs a command and gives its standard output and exit status.
inline std::pair<std::string, int> run(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) {
        return {"", -1};
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int status = ::pclose(p);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// An MPEG-TS clip made by ffmpeg (4 seconds unless told): a test picture and a tone.
inline std::string makeClip(const TempDir& dir, int seconds = 4) {
    const std::string path = dir.file("clip.ts");
    auto [out, rc] =
        run("ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i "
            "sine=frequency=440:sample_rate=22050 -t " +
            std::to_string(seconds) +
            " -c:v mpeg2video -g 10 -b:v 200k -c:a mp2 "
            "-b:a 64k -f mpegts '" +
            path + "' 2>&1");
    EXPECT_EQ(rc, 0) << out;
    return readFile(path);
}

// An origin on 127.0.0.1: /live/<name>.ts is an endless live stream (the clip over and over at
// about its own rate, no length), any other path the body set for it.
class ClipOrigin {
public:
    // `seconds`: the clip's length, which paces the live stream at the clip's own rate.
    explicit ClipOrigin(std::string clip, int seconds = 4)
        : clip_(std::move(clip)), seconds_(seconds) {}
    ~ClipOrigin() { stopping_ = true; }
    ClipOrigin(const ClipOrigin&) = delete;
    ClipOrigin& operator=(const ClipOrigin&) = delete;

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(connections_.port()) + path;
    }
    void set(const std::string& path, std::string body, std::string type) {
        std::scoped_lock lock(mu_);
        bodies_[path] = {std::move(body), std::move(type)};
    }
    // Requests received for a path.
    int requests(const std::string& path) {
        std::scoped_lock lock(mu_);
        return requests_[path];
    }
    // The most live streams of a path that were being sent at the same moment.
    int mostAtOnce(const std::string& path) {
        std::scoped_lock lock(mu_);
        return most_[path];
    }

private:
    void serve(int c) {
        const std::string head = readHead(c);
        size_t sp = head.find(' ');
        if (sp == std::string::npos) {
            return;
        }
        const std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        std::pair<std::string, std::string> body;
        bool known = false;
        {
            std::scoped_lock lock(mu_);
            ++requests_[path];
            if (auto it = bodies_.find(path); it != bodies_.end()) {
                body = it->second;
                known = true;
            }
        }
        if (path.starts_with("/live/") && path.ends_with(".ts")) {
            {
                std::scoped_lock lock(mu_);
                most_[path] = std::max(most_[path], ++open_[path]);
            }
            struct Closed {
                ClipOrigin& origin;
                const std::string& path;
                ~Closed() {
                    std::scoped_lock lock(origin.mu_);
                    --origin.open_[path];
                }
            } closed{*this, path};
            if (!sendAll(
                    c,
                    "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n")) {
                return;
            }
            // A fifth of a second of the clip every 200 ms.
            const size_t piece =
                (clip_.size() / (5 * static_cast<size_t>(seconds_)) / 188 + 1) * 188;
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
    int seconds_ = 4;
    std::atomic<bool> stopping_{false};
    std::mutex mu_;
    std::map<std::string, std::pair<std::string, std::string>> bodies_;
    std::map<std::string, int> requests_;
    std::map<std::string, int> open_;  // live streams being sent now
    std::map<std::string, int> most_;
    LoopbackConnections connections_{[this](int c) { serve(c); }};  // last: goes first
};

// Streams an address with a plain socket until the server ends it or `stop` is set; keeps the
// status and the number of body bytes read.
class Reader {
public:
    Reader(int port, const std::string& target) {
        thread_ = std::thread([this, port, target] {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(static_cast<uint16_t>(port));
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            timeval tv{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
                ::close(fd);
                ended_ = true;
                return;
            }
            std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            std::string head;
            char buf[16384];
            while (!stop_) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                    break;
                }
                if (n < 0) {
                    continue;
                }
                std::scoped_lock lock(mu_);
                if (status_ == 0) {
                    head.append(buf, static_cast<size_t>(n));
                    if (head.find("\r\n\r\n") != std::string::npos) {
                        status_ = std::atoi(head.c_str() + 9);
                        bytes_ += head.size() - head.find("\r\n\r\n") - 4;
                    }
                } else {
                    bytes_ += static_cast<size_t>(n);
                }
            }
            ::close(fd);
            ended_ = true;
        });
    }
    ~Reader() {
        stop_ = true;
        thread_.join();
    }
    int status() {
        std::scoped_lock lock(mu_);
        return status_;
    }
    size_t bytes() {
        std::scoped_lock lock(mu_);
        return bytes_;
    }
    bool ended() const { return ended_; }
    // Waits (bounded) until `ok` holds.
    template <class F>
    bool waitFor(F ok) {
        for (int i = 0; i < 300 && !ok(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return ok();
    }

private:
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::mutex mu_;
    int status_ = 0;
    size_t bytes_ = 0;
};
