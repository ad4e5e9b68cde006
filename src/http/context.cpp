#include "http/context.h"

#include <utility>

struct Context::Subscription::State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;                          // guarded by mu
    long nextId = 1;                                 // guarded by mu
    std::map<long, std::function<void()>> onCancel;  // guarded by mu
    long running = 0;                                // callback being run; guarded by mu
    std::thread::id runner;                          // thread running it; guarded by mu
};

Context::Context() : state_(std::make_shared<Subscription::State>()) {}

bool Context::cancelled() const {
    std::scoped_lock lock(state_->mu);
    return state_->cancelled;
}

void Context::cancel() const {
    std::unique_lock lock(state_->mu);
    if (state_->cancelled) {
        return;
    }
    state_->cancelled = true;
    state_->cv.notify_all();
    // One at a time, each taken out under the lock: a Subscription destroyed
    // meanwhile either removes its callback first or waits for it to return.
    while (!state_->onCancel.empty()) {
        auto node = state_->onCancel.extract(state_->onCancel.begin());
        state_->running = node.key();
        state_->runner = std::this_thread::get_id();
        lock.unlock();
        node.mapped()();
        lock.lock();
        state_->running = 0;
        state_->cv.notify_all();
    }
}

bool Context::waitFor(std::chrono::milliseconds d) const {
    std::unique_lock lock(state_->mu);
    return state_->cv.wait_for(lock, d, [&] { return state_->cancelled; });
}

Context::Subscription Context::onCancel(std::function<void()> fn) const {
    Subscription sub;
    {
        std::scoped_lock lock(state_->mu);
        if (!state_->cancelled) {
            sub.state_ = state_;
            sub.id_ = state_->nextId++;
            state_->onCancel.emplace(sub.id_, std::move(fn));
            return sub;
        }
    }
    fn();
    return sub;
}

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        reset();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

Context::Subscription::~Subscription() { reset(); }

void Context::Subscription::reset() {
    if (auto state = state_.lock()) {
        std::unique_lock lock(state->mu);
        state->onCancel.erase(id_);
        if (state->runner != std::this_thread::get_id()) {
            state->cv.wait(lock, [&] { return state->running != id_; });
        }
    }
    state_.reset();
}
