#include "http/conn/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"
#include "http/handler.h"

namespace {
constexpr size_t kKeepIdle = 4;
constexpr auto kIdleTimeout = std::chrono::seconds(10);
}  // namespace

struct WorkerPool::State {
    explicit State(size_t c) : ceiling(c) {}
    const size_t ceiling;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::move_only_function<void()>> tasks;  // guarded by mu
    size_t idle = 0;                                    // guarded by mu
    size_t shortThreads = 0;                            // threads inside the ceiling; guarded by mu
    size_t threads = 0;                                 // all threads; guarded by mu
    bool stopping = false;                              // guarded by mu
    std::list<std::thread> running;                     // guarded by mu
    std::vector<std::thread> finished;                  // guarded by mu; joined later

    void startThreadLocked();
    void loop(std::list<std::thread>::iterator self);
};

namespace {

// The pool and the slot of the task running on this thread, for markLongLived().
struct CurrentTask {
    WorkerPool::State* pool = nullptr;
    bool longLived = false;
};
thread_local CurrentTask current;

void leaveCeiling(void*) {
    if (current.pool == nullptr || current.longLived) {
        return;
    }
    current.longLived = true;
    auto* s = current.pool;
    std::scoped_lock lock(s->mu);
    --s->shortThreads;
    if (!s->tasks.empty() && s->idle == 0 && s->shortThreads < s->ceiling) {
        s->startThreadLocked();
    }
}

}  // namespace

void WorkerPool::State::startThreadLocked() {
    ++threads;
    ++shortThreads;
    running.emplace_front();
    auto it = running.begin();
    try {
        *it = std::thread([this, it] { loop(it); });
    } catch (const std::system_error& e) {
        // Out of threads: the queued task runs when a worker frees up.
        running.erase(it);
        --threads;
        --shortThreads;
        logf("http: cannot start worker thread: {}", e.what());
    }
}

void WorkerPool::State::loop(std::list<std::thread>::iterator self) {
    detail::setLongLivedHook(&leaveCeiling, nullptr);
    std::unique_lock lock(mu);
    while (true) {
        ++idle;
        bool got = cv.wait_for(lock, kIdleTimeout, [&] { return !tasks.empty() || stopping; });
        --idle;
        if (!got && threads > kKeepIdle) {
            break;
        }
        if (tasks.empty()) {
            if (stopping) {
                break;
            }
            continue;
        }
        auto task = std::move(tasks.front());
        tasks.pop_front();
        lock.unlock();
        current = {this, false};
        task();
        task = nullptr;  // destroy what the task held before taking the lock again
        bool wasLong = current.longLived;
        current = {};
        lock.lock();
        if (wasLong) {
            // Back from a long task: rejoin the ceiling only if there is room.
            ++shortThreads;
            if (shortThreads > ceiling) {
                break;
            }
        }
    }
    --threads;
    --shortThreads;
    // A thread cannot join itself: the next post() or the destructor does.
    finished.push_back(std::move(*self));
    running.erase(self);
    cv.notify_all();
}

WorkerPool::WorkerPool(size_t ceiling)
    : state_(std::make_shared<State>(ceiling == 0 ? 1 : ceiling)) {}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
    state_->cv.wait(lock, [&] { return state_->threads == 0; });
    auto done = std::move(state_->finished);
    lock.unlock();
    for (auto& t : done) {
        t.join();
    }
}

size_t WorkerPool::threads() const {
    std::scoped_lock lock(state_->mu);
    return state_->threads;
}

void WorkerPool::post(std::move_only_function<void()> task) {
    std::vector<std::thread> done;
    {
        std::scoped_lock lock(state_->mu);
        done.swap(state_->finished);
        state_->tasks.push_back(std::move(task));
        if (state_->idle >= state_->tasks.size()) {
            state_->cv.notify_one();
        } else if (state_->shortThreads < state_->ceiling) {
            state_->startThreadLocked();
        }
        // Else the task waits in the queue for a short handler to end.
    }
    for (auto& t : done) {
        t.join();
    }
}
