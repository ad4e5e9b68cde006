/*
 * Runs at least one io_context, each on its own thread: run() drives the first on the caller's
 * thread and blocks until stop() ends them all.
 */
#include "http/conn/event_loops.h"

namespace asio = boost::asio;

EventLoops::EventLoops(int count) {
    for (int i = 0; i < std::max(count, 1); ++i) {
        loops_.push_back(std::make_unique<asio::io_context>(1));
    }
}

EventLoops::~EventLoops() {
    stop();
    // Threads remain here only when run() did not get through its own joins, for example after an
    // exception.
    for (auto& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
}

void EventLoops::run() {
    for (size_t i = 1; i < loops_.size(); ++i) {
        auto& loop = *loops_[i];
        threads_.emplace_back([&loop] {
            auto busy = asio::make_work_guard(loop);  // idle until connections arrive
            loop.run();
        });
    }
    {
        auto busy = asio::make_work_guard(first());
        first().run();
    }
    for (auto& t : threads_) {
        t.join();
    }
    threads_.clear();
}

void EventLoops::stop() {
    for (auto& loop : loops_) {
        loop->stop();
    }
}
