// Notices clients that hang up while their handler runs, so the request's
// context is cancelled and outgoing work (downloads, child processes) stops.
// Owned by the server, which joins its thread. Registrations are keyed by
// connection, never by descriptor number: a number freed by one connection
// and taken by the next can never cancel the wrong request.
//
// Most handlers end within a millisecond, so a connection is only put in the
// watcher's epoll set when its handler is still running at the watcher's next
// tick (at most kTick later): a short request costs a map entry, no system call.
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
    // `connId` while it is watched (noticed from the next tick on); watching the
    // same connection again replaces its context.
    void watch(uint64_t connId, int fd, const Context& ctx);
    // Stops watching; must be called before the descriptor is closed.
    void unwatch(uint64_t connId, int fd);

    // epoll_ctl calls made so far (for tests of the short path).
    uint64_t registrations() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};
