/*
 * Creates the loops, at least one even for a count of zero or less, each with its adapter, and
 * runs them until stop(). An adapter gets ended() on its loop's thread once that loop has
 * returned, and again from the destructor, which stops and joins first so that no loop is still
 * running.
 */
#include "http/conn/event_loops.h"

namespace asio = boost::asio;

EventLoops::EventLoops(int count) {
    for (int i = 0; i < std::max(count, 1); ++i) {
        loops_.push_back(std::make_unique<asio::io_context>(1));
        adapters_.push_back(std::make_shared<AsioLoop>(*loops_.back()));
    }
}

EventLoops::~EventLoops() {
    stop();
    for (auto& t : threads_) {
        if (t.joinable()) {
            t.join();
        }
    }
    // Loops that never ran let go of what they hold before they go.
    for (auto& a : adapters_) {
        a->ended();
    }
}

std::shared_ptr<EventLoop> EventLoops::adapterOf(const asio::io_context& io) {
    for (size_t i = 0; i < loops_.size(); ++i) {
        if (loops_[i].get() == &io) {
            return adapters_[i];
        }
    }
    return nullptr;
}

void EventLoops::run() {
    for (size_t i = 1; i < loops_.size(); ++i) {
        auto& loop = *loops_[i];
        auto& adapter = *adapters_[i];
        // The captures refer to the heap-allocated loop and adapter, not to this iteration's
        // variables, so they outlive it.
        threads_.emplace_back([&loop, &adapter] {
            {
                auto busy = asio::make_work_guard(loop);  // idle until connections arrive
                loop.run();
            }
            adapter.ended();
        });
    }
    {
        auto busy = asio::make_work_guard(first());
        first().run();
    }
    adapters_.front()->ended();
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
