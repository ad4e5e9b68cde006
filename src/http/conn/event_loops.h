// The server's event loops: one io_context per thread, each owning the
// connections it accepted, so that serving a connection never wakes another
// thread. The caller of run() drives the first loop; the others get threads
// of their own, joined when run() returns. Internal to the connection layer.
#pragma once

#include <boost/asio.hpp>
#include <memory>
#include <thread>
#include <vector>

#include "http/conn/asio_loop.h"

class EventLoops {
public:
    explicit EventLoops(int count);
    ~EventLoops();

    boost::asio::io_context& first() { return *loops_.front(); }
    // The loop for the next connection, round robin (accepting loop only).
    boost::asio::io_context& next() { return *loops_[next_++ % loops_.size()]; }
    // The EventLoop over one of the loops.
    std::shared_ptr<EventLoop> adapterOf(const boost::asio::io_context& io);

    // Runs every loop until stop(); returns once all their threads ended.
    void run();
    // Makes run() return; callable from any thread.
    void stop();

private:
    std::vector<std::unique_ptr<boost::asio::io_context>> loops_;
    std::vector<std::shared_ptr<AsioLoop>> adapters_;  // one per loop, in the same order
    size_t next_ = 0;
    std::vector<std::thread> threads_;
};
