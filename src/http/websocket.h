// WebSocket connections taken over from an HTTP request (any origin). They
// are served on the server's event loops: an open connection costs buffers,
// not threads, unless a handler chooses to block in readMessage(). Idle
// connections get pings; a peer that answers nothing is dropped.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "http/request.h"
#include "http/response.h"

class WebSocket {
public:
    virtual ~WebSocket() = default;

    // Completes the upgrade. When the request is not a valid WebSocket
    // upgrade, answers 400 itself and fails.
    [[nodiscard]] static Result<std::unique_ptr<WebSocket>> accept(const Request& r,
                                                                   ResponseWriter& w);

    // Blocks until a whole message arrives; fails once the connection is closed.
    // The calling handler holds one of the workers' threads meanwhile; listen() holds none.
    [[nodiscard]] virtual Result<std::string> readMessage() = 0;

    struct Events {
        // Each whole message, on the event loop: it must not block (sendText is fine).
        std::function<void(std::string message)> onMessage;
        // Once, when the connection has ended for any reason.
        std::function<void()> onClose;
    };
    // Switches to event delivery and returns a handle that keeps working
    // after this object and the handler are gone: the connection then lives
    // until either side closes it, and the handler can return at once,
    // giving its thread back. Messages not yet read are delivered first.
    // Call it at most once, instead of readMessage().
    virtual std::shared_ptr<WebSocket> listen(Events events) = 0;
    // Queues a text message and returns at once; false once closed. A peer
    // that stops reading is disconnected when its bounded queue is full,
    // never stalling the sender. Callable from any thread.
    virtual bool sendText(std::string message) = 0;
    // Starts the closing handshake; readMessage() then fails.
    virtual void close() = 0;
};

// What the process allows messages that are still arriving. A message larger
// than 4 MiB always closes its connection with 1009.
struct WebSocketLimits {
    // A message must be whole this long after its first bytes arrived, else its
    // connection is closed with 1008.
    std::chrono::milliseconds messageTimeout = std::chrono::seconds(30);
    // Bytes buffered for unfinished messages, all connections together. Past
    // it, the connection whose unfinished message began last is closed with 1009.
    size_t maxUnfinishedBytes = size_t{64} << 20;
};

// Replaces the limits (tests shorten them); connections already open keep
// their message timeout.
void setWebSocketLimits(const WebSocketLimits& limits);
// Bytes buffered for unfinished messages now, all connections together.
size_t webSocketUnfinishedBytes();
