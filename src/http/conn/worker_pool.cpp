#include "http/conn/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/log.h"

namespace {
constexpr size_t kKeepIdle = 4;
constexpr auto kIdleTimeout = std::chrono::seconds(30);
}  // namespace

struct WorkerPool::State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> tasks;  // guarded by mu
    size_t idle = 0;                                    // guarded by mu
    size_t threads = 0;                                 // guarded by mu
    bool stopping = false;                              // guarded by mu
};

namespace {

void workerLoop(std::shared_ptr<WorkerPool::State> s) {
    std::unique_lock lock(s->mu);
    while (true) {
        ++s->idle;
        bool got =
            s->cv.wait_for(lock, kIdleTimeout, [&] { return !s->tasks.empty() || s->stopping; });
        --s->idle;
        if (!got && s->threads > kKeepIdle) {
            break;
        }
        if (s->tasks.empty()) {
            if (s->stopping) {
                break;
            }
            continue;
        }
        auto task = std::move(s->tasks.front());
        s->tasks.pop_front();
        lock.unlock();
        task();
        task = nullptr;  // destroy what the task held before taking the lock again
        lock.lock();
    }
    --s->threads;
}

}  // namespace

WorkerPool::WorkerPool() : state_(std::make_shared<State>()) {}

WorkerPool::~WorkerPool() {
    std::scoped_lock lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
}

void WorkerPool::post(std::move_only_function<void()> task) {
    std::unique_lock lock(state_->mu);
    state_->tasks.push_back(std::move(task));
    if (state_->idle >= state_->tasks.size()) {
        lock.unlock();
        state_->cv.notify_one();
        return;
    }
    ++state_->threads;
    lock.unlock();
    try {
        std::thread(workerLoop, state_).detach();
    } catch (const std::system_error& e) {
        // Out of threads: the queued task runs when a worker frees up.
        std::scoped_lock relock(state_->mu);
        --state_->threads;
        logf("http: cannot start worker thread: {}", e.what());
    }
}
