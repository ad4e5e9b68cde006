// WebSocket connections taken over from an HTTP request (any origin).
#pragma once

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
    [[nodiscard]] virtual Result<std::string> readMessage() = 0;
    // Queues a text message and returns at once. A peer that stops reading
    // is disconnected when its queue grows too long, never stalling the sender.
    virtual bool sendText(std::string message) = 0;
    // Starts the closing handshake; readMessage() then fails.
    virtual void close() = 0;
};
