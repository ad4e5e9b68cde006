// Work kept in order per key and done off the caller's thread: the jobs of one key run one after
// another in the order they were posted, on one of a few worker threads; jobs of other keys run
// beside them. For event-loop callbacks that must make blocking calls (a remote store) without
// holding up the loop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class OrderedWork {
public:
    // `workers` threads, started with the first job; at most `maxQueued` jobs wait per key
    // (later ones are refused while the key is that far behind).
    explicit OrderedWork(size_t workers = 2, size_t maxQueued = 256);
    // Drops the jobs still waiting and joins the workers (see stop()).
    ~OrderedWork();
    OrderedWork(const OrderedWork&) = delete;
    OrderedWork& operator=(const OrderedWork&) = delete;

    // Queues the job behind the key's earlier ones; false when it was refused (stopped, or
    // the key's queue is full).
    bool post(const std::string& key, std::function<void()> job);
    // Lets the jobs under way finish, drops the waiting ones, joins the workers; later posts
    // are refused.
    void stop();
    // Jobs waiting or under way, over every key.
    size_t pending() const;

private:
    struct Queue {
        std::deque<std::function<void()>> jobs;
        bool running = false;  // a worker has the key: nobody else takes its jobs
    };
    void work();

    const size_t workerCount_;
    const size_t maxQueued_;
    mutable std::mutex mu_;
    std::condition_variable wake_;
    std::map<std::string, Queue> queues_;  // keys with jobs waiting or under way
    std::deque<std::string> ready_;        // keys with jobs and no worker, oldest first
    size_t pending_ = 0;
    bool stopped_ = false;
    std::vector<std::thread> workers_;
};
