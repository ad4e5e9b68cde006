#include "http/conn/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "common/log.h"

namespace {
constexpr size_t kKeepIdle = 4;
constexpr auto kIdleTimeout = std::chrono::seconds(10);

using TimePoint = std::chrono::steady_clock::time_point;

struct Queued {
    WorkerPool::Task task;
    TimePoint since;
};
}  // namespace

struct WorkerPool::State {
    explicit State(WorkerPoolOptions o) : options(std::move(o)) {}
    const WorkerPoolOptions options;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<Queued> tasks;           // oldest first; guarded by mu
    size_t idle = 0;                    // guarded by mu
    size_t threads = 0;                 // guarded by mu
    bool stopping = false;              // guarded by mu
    std::list<std::thread> running;     // guarded by mu
    std::vector<std::thread> finished;  // guarded by mu; joined later

    void startThreadLocked();
    // Moves the tasks that waited past maxWait into `late`, to be refused outside the lock.
    void takeLateLocked(std::vector<Task>& late);
    void loop(std::list<std::thread>::iterator self);
};

namespace {
void refuseAll(std::vector<WorkerPool::Task>& late) {
    for (auto& task : late) {
        task(false);
    }
    late.clear();
}
}  // namespace

void WorkerPool::State::startThreadLocked() {
    ++threads;
    running.emplace_front();
    auto it = running.begin();
    try {
        *it = std::thread([this, it] { loop(it); });
    } catch (const std::system_error& e) {
        // Out of threads: the queued task runs when a worker frees up.
        running.erase(it);
        --threads;
        logf("http: cannot start worker thread: {}", e.what());
    }
}

void WorkerPool::State::takeLateLocked(std::vector<Task>& late) {
    TimePoint oldest = options.now() - options.maxWait;
    while (!tasks.empty() && tasks.front().since < oldest) {
        late.push_back(std::move(tasks.front().task));
        tasks.pop_front();
    }
}

void WorkerPool::State::loop(std::list<std::thread>::iterator self) {
    std::vector<Task> late;
    std::unique_lock lock(mu);
    while (true) {
        ++idle;
        bool got = cv.wait_for(lock, kIdleTimeout, [&] { return !tasks.empty() || stopping; });
        --idle;
        if (!got && threads > kKeepIdle) {
            break;
        }
        takeLateLocked(late);
        if (!late.empty()) {
            lock.unlock();
            refuseAll(late);
            lock.lock();
            continue;
        }
        if (tasks.empty()) {
            if (stopping) {
                break;
            }
            continue;
        }
        auto task = std::move(tasks.front().task);
        tasks.pop_front();
        lock.unlock();
        task(true);
        task = nullptr;  // destroy what the task held before taking the lock again
        lock.lock();
    }
    --threads;
    // A thread cannot join itself: the next post() or the destructor does.
    finished.push_back(std::move(*self));
    running.erase(self);
    cv.notify_all();
}

WorkerPool::WorkerPool(WorkerPoolOptions options) {
    if (options.threads == 0) {
        options.threads = 1;
    }
    state_ = std::make_shared<State>(std::move(options));
}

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

size_t WorkerPool::queued() const {
    std::scoped_lock lock(state_->mu);
    return state_->tasks.size();
}

void WorkerPool::refuseLate() {
    std::vector<Task> late;
    {
        std::scoped_lock lock(state_->mu);
        state_->takeLateLocked(late);
    }
    refuseAll(late);
}

void WorkerPool::post(Task task) {
    std::vector<std::thread> done;
    std::vector<Task> late;
    {
        std::scoped_lock lock(state_->mu);
        done.swap(state_->finished);
        state_->takeLateLocked(late);
        const auto& o = state_->options;
        size_t room = o.maxQueued + state_->idle + (o.threads - state_->threads);
        if (state_->tasks.size() >= room) {
            late.push_back(std::move(task));  // no room: refused at once
        } else {
            state_->tasks.push_back({std::move(task), state_->options.now()});
            if (state_->idle >= state_->tasks.size()) {
                state_->cv.notify_one();
            } else if (state_->threads < o.threads) {
                state_->startThreadLocked();
            }
            // Else the task waits in the queue for a running one to end.
        }
    }
    refuseAll(late);
    for (auto& t : done) {
        t.join();
    }
}
