// Cancellation shared between a request and the work it starts: fires when the
// client disconnects (or the server gives up on the connection).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

class Context {
public:
    class Subscription;

    Context();
    // A context that is never cancelled (background work).
    static Context background() { return Context(); }

    bool cancelled() const;
    void cancel() const;
    // Sleeps up to `d`; returns true when the context was cancelled meanwhile.
    bool waitFor(std::chrono::milliseconds d) const;
    // Runs `fn` once on cancellation (at once when already cancelled). The
    // callback is dropped when the Subscription goes away; if it is running
    // on another thread at that moment, the Subscription's destructor waits
    // for it to return, so it never runs on state its owner has freed.
    [[nodiscard]] Subscription onCancel(std::function<void()> fn) const;

    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();

    private:
        friend class Context;
        struct State;
        void reset();
        std::weak_ptr<State> state_;
        long id_ = 0;
    };

private:
    std::shared_ptr<Subscription::State> state_;
};
