// One accepted connection and the blocking I/O helpers the worker side uses
// on it. Internal to the connection layer.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/metrics.h"
#include "http/event_loop.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct Connection : std::enable_shared_from_this<Connection> {
    Connection(tcp::socket s, uint64_t connId, size_t bufferLimit)
        : socket(std::move(s)), timer(socket.get_executor()), buffer(bufferLimit), id(connId) {
        metrics::add("tarvix_http_open_connections", {}, 1);
    }
    ~Connection() { metrics::add("tarvix_http_open_connections", {}, -1); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    tcp::socket socket;
    // Deadline of the async read or write in progress, and the timer that
    // enforces it (see setDeadline). The event loop owns them, except that a
    // worker handing the connection back sets the idle deadline, meanwhile
    // the timer's last wait may end on the loop: deadlineMu orders the two.
    std::mutex deadlineMu;
    asio::steady_timer timer;
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    uint64_t timerGeneration = 0;
    bool timerArmed = false;
    bool timedOut = false;
    // Bytes read past the current position; bounded, so no client can make it
    // grow past the header limit plus one read.
    beast::flat_buffer buffer;
    std::string remoteAddr;
    // The event loop that owns the socket; held, so that a stream outliving the server still
    // tells a loop, one that has ended.
    std::shared_ptr<EventLoop> loop;
    const uint64_t id;      // never reused, unlike the descriptor number
    uint64_t requests = 0;  // requests answered so far
    // The last request came within moments of the answer before it (worker side).
    bool backToBack = false;
};

// Waits until `fd` is ready for `events` (POLLIN, POLLOUT). False when the
// peer did not make it ready within `timeout` or the socket failed.
bool waitReady(int fd, short events, std::chrono::milliseconds timeout);

// Sends the pieces in order, gathered into as few sends as the socket takes; false when the
// client is gone or took nothing for `timeout`.
bool sendAll(int fd, std::chrono::milliseconds timeout, std::string_view a, std::string_view b = {},
             std::string_view c = {});

// An error answer that ends the connection: "400 Bad Request" and the like.
std::string closingAnswer(std::string_view status, std::string_view body);

// "HTTP/1.1 100 Continue" and other interim answers have no body, nor do 204 and 304.
bool bodyAllowedForStatus(int status);

// The cached Date header value of this second.
const std::string& currentDate();
