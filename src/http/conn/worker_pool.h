// The threads that run handlers which may block (a page read from PostgreSQL, an encode, an
// upload streamed to disk). At most `threads` run at once; more wait in a queue of at most
// `maxQueued`. A task that finds the queue full, or waits past `maxWait`, is refused instead of
// run (its caller answers 503). The pool never grows past its ceiling. Idle threads beyond a few
// leave after a while. Every thread is owned and joined: the destructor waits for running tasks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

struct WorkerPoolOptions {
    size_t threads = 256;
    size_t maxQueued = 4096;
    std::chrono::milliseconds maxWait = std::chrono::seconds(10);
    // The clock for queue waits; tests inject their own.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

class WorkerPool {
public:
    // Called with true on a pool thread to run, or with false to refuse: on the posting thread
    // when the queue is full, on whichever thread finds it waited too long otherwise.
    using Task = std::move_only_function<void(bool admitted)>;

    explicit WorkerPool(WorkerPoolOptions options = {});
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(Task task);
    // Refuses the tasks that waited past maxWait, now. A post or a thread that frees up does so
    // too; this is for when neither comes (every thread held by a task that blocks).
    void refuseLate();
    // Threads alive now.
    size_t threads() const;
    // Tasks waiting for a thread now.
    size_t queued() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};
