// The threads that run handlers, which may block (an upload being encoded, a
// proxied stream that lasts hours). Short handlers share a ceiling of threads
// and wait in a queue beyond it; a handler that declares itself long-lived
// (markLongLived() in http/handler.h) leaves the ceiling, and a new thread
// takes its place for the queue. Idle threads beyond a few leave after a
// while. Every thread is owned and joined: the destructor waits for running
// handlers to return.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

class WorkerPool {
public:
    explicit WorkerPool(size_t ceiling = 256);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void post(std::move_only_function<void()> task);
    // Threads alive now (all classes).
    size_t threads() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};
