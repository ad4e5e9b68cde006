/*
 * Each key has its own queue, and ready_ lists the keys waiting for a worker. A worker takes a
 * key, runs its jobs until none is left, then erases the key, so two workers never share one. mu_
 * guards this state and is released while a job runs.
 */
#include "common/ordered_work.h"

#include <utility>

OrderedWork::OrderedWork(size_t workers, size_t maxQueued)
    : workerCount_(workers == 0 ? 1 : workers), maxQueued_(maxQueued) {}

OrderedWork::~OrderedWork() { stop(); }

bool OrderedWork::post(const std::string& key, std::function<void()> job) {
    {
        std::lock_guard lock(mu_);
        if (stopped_) {
            return false;
        }
        Queue& q = queues_[key];
        if (q.jobs.size() >= maxQueued_) {
            return false;
        }
        q.jobs.push_back(std::move(job));
        ++pending_;
        // A key already being worked is not listed again: its worker finds the new job when it
        // retakes the lock.
        if (!q.running && q.jobs.size() == 1) {
            ready_.push_back(key);
        }
        // Threads start on demand, no more than there are keys queued, since one key can keep only
        // one worker busy.
        if (workers_.size() < workerCount_ && workers_.size() < queues_.size()) {
            workers_.emplace_back([this] { work(); });
        }
    }
    wake_.notify_one();
    return true;
}

void OrderedWork::work() {
    std::unique_lock lock(mu_);
    while (true) {
        wake_.wait(lock, [this] { return stopped_ || !ready_.empty(); });
        if (stopped_) {
            return;
        }
        std::string key = std::move(ready_.front());
        ready_.pop_front();
        // Map references survive inserts of other keys, so q stays valid while the lock is
        // released for a job.
        Queue& q = queues_[key];
        q.running = true;
        while (!q.jobs.empty() && !stopped_) {
            auto job = std::move(q.jobs.front());
            q.jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;  // what the job held goes before the lock is taken again
            lock.lock();
            --pending_;
        }
        q.running = false;
        queues_.erase(key);  // the Queue reference is not used past here
    }
}

void OrderedWork::stop() {
    std::vector<std::thread> workers;
    std::map<std::string, Queue> dropped;
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
        // Taken out under the lock but joined outside it, because a worker needs mu_ to finish.
        workers = std::move(workers_);
        workers_.clear();
    }
    wake_.notify_all();
    for (auto& t : workers) {
        t.join();
    }
    {
        std::lock_guard lock(mu_);
        dropped = std::move(queues_);
        queues_.clear();
        ready_.clear();
        pending_ = 0;
    }
    // The waiting jobs (and whatever they hold) go outside the lock.
}

size_t OrderedWork::pending() const {
    std::lock_guard lock(mu_);
    return pending_;
}
