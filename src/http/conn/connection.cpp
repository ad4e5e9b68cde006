/*
 * Gives blocking-style I/O with a time limit, plus the fixed pieces of an answer. sendAll() tries
 * the send first and turns to waitReady() only when the socket takes no more, so a client that
 * keeps reading costs no poll.
 */
#include "http/conn/connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "http/http_date.h"

bool waitReady(int fd, short events, std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so a poll restarted after EINTR waits only for the time left.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    pollfd p{fd, events, 0};
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() < 0) {
            return false;
        }
        int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (n > 0) {
            // poll also reports POLLERR and POLLHUP unasked; if neither comes with a requested
            // event, the result is false.
            return (p.revents & events) != 0;
        }
        if (n == 0) {
            return false;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

bool sendAll(int fd, std::chrono::milliseconds timeout, std::string_view a, std::string_view b,
             std::string_view c) {
    std::string_view parts[3] = {a, b, c};
    while (!parts[0].empty() || !parts[1].empty() || !parts[2].empty()) {
        iovec iov[3];
        int cnt = 0;
        for (auto part : parts) {
            if (!part.empty()) {
                iov[cnt++] = {const_cast<char*>(part.data()), part.size()};
            }
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(cnt);
        // MSG_DONTWAIT keeps this call from blocking whatever the descriptor's mode, and
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // Only time spent waiting on a client that does not read counts.
                if (!waitReady(fd, POLLOUT, timeout)) {
                    return false;
                }
                continue;
            }
            return false;
        }
        size_t done = static_cast<size_t>(n);
        // A send may stop anywhere: with pieces of 10, 100 and 2 bytes and 60 sent, the first is
        // emptied, the second keeps 50 and the third is untouched.
        for (auto& part : parts) {
            size_t taken = std::min(done, part.size());
            part.remove_prefix(taken);
            done -= taken;
        }
    }
    return true;
}

std::string closingAnswer(std::string_view status, std::string_view body) {
    std::string msg = "HTTP/1.1 ";
    msg.append(status);
    msg.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n");
    // The extra byte is the newline added after the body: "bad" is announced as 4.
    msg.append("Content-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n");
    msg.append(body);
    msg.push_back('\n');
    return msg;
}

bool bodyAllowedForStatus(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// Cached per thread, so no lock is needed; the reference stays valid on the calling thread, but a
// later call there may change the text.
const std::string& currentDate() {
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        cachedAt = now;
        cached = formatHTTPDate(now);
    }
    return cached;
}
