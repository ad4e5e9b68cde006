// An EventLoop over one of the server's io_contexts. Internal to the connection layer.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <functional>
#include <mutex>
#include <vector>

#include "http/event_loop.h"

class AsioLoop : public EventLoop {
public:
    explicit AsioLoop(boost::asio::io_context& io) : io_(io) {}
    ~AsioLoop() override { ended(); }

    void post(std::function<void()> job) override;
    bool inLoop() const override;
    std::unique_ptr<LoopSocketWatch> watch(int fd, std::function<void(int events)> ready) override;
    std::unique_ptr<LoopTimer> timer() override;
    bool atEnd(std::function<void()> last) override;

    // Runs what waits for the end, once; on the loop's thread after its run() returned (or
    // with no loop thread left).
    void ended();

private:
    boost::asio::io_context& io_;  // not touched once ended (it may be gone)
    std::mutex mu_;
    std::atomic<bool> ended_{false};           // set under mu_
    std::vector<std::function<void()>> last_;  // guarded by mu_
};
