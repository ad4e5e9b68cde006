#include "http/context.h"

struct Context::Subscription::State {
    std::mutex mu;
    std::condition_variable cv;
    bool cancelled = false;                          // guarded by mu
    long nextId = 1;                                 // guarded by mu
    std::map<long, std::function<void()>> onCancel;  // guarded by mu
};

Context::Context() : state_(std::make_shared<Subscription::State>()) {}

bool Context::cancelled() const {
    std::scoped_lock lock(state_->mu);
    return state_->cancelled;
}

void Context::cancel() const {
    std::map<long, std::function<void()>> callbacks;
    {
        std::scoped_lock lock(state_->mu);
        if (state_->cancelled) {
            return;
        }
        state_->cancelled = true;
        callbacks.swap(state_->onCancel);
    }
    state_->cv.notify_all();
    for (auto& [id, fn] : callbacks) {
        fn();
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

Context::Subscription::~Subscription() {
    if (auto state = state_.lock()) {
        std::scoped_lock lock(state->mu);
        state->onCancel.erase(id_);
    }
}
