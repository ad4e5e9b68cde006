// Notices clients that hang up while their handler runs, so the request's
// context is cancelled and outgoing work (downloads, child processes) stops.
// Owned by the server, which joins its thread. Registrations are keyed by
// connection, never by descriptor number: a number freed by one connection
// and taken by the next can never cancel the wrong request.
#pragma once

#include <cstdint>
#include <memory>

#include "http/context.h"

class HangupWatcher {
public:
    HangupWatcher();
    ~HangupWatcher();
    HangupWatcher(const HangupWatcher&) = delete;
    HangupWatcher& operator=(const HangupWatcher&) = delete;

    // Cancels `ctx` when the peer of `fd` closes or resets the connection
    // `connId`; watching the same connection again replaces its context.
    void watch(uint64_t connId, int fd, const Context& ctx);
    // Stops watching; must be called before the descriptor is closed.
    void unwatch(uint64_t connId, int fd);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
