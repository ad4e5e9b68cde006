// Notices clients that hang up while their handler runs, so the request's
// context is cancelled and outgoing work (downloads, child processes) stops.
#pragma once

#include "http/context.h"

class HangupWatcher {
public:
    static HangupWatcher& instance();
    // Cancels `ctx` when the peer of `fd` closes or resets the connection;
    // watching the same descriptor again replaces its context.
    void watch(int fd, const Context& ctx);
    // Stops watching; must be called before the descriptor is closed.
    void unwatch(int fd);

private:
    HangupWatcher();
    void run();
    struct Impl;
    Impl* impl_;
};
