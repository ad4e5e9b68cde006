// A growable pool of threads for handlers, which may block for a long time
// (uploads being encoded, hour-long proxied streams): a task never waits for
// another to finish; idle threads beyond a few leave after a while.
#pragma once

#include <functional>
#include <memory>

class WorkerPool {
public:
    WorkerPool();
    ~WorkerPool();
    void post(std::move_only_function<void()> task);

    struct State;

private:
    std::shared_ptr<State> state_;
};
