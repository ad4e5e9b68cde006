/*
 * Cancels a request's context when its client hangs up. watch() normally just records the
 * connection in a map; a single thread wakes at intervals, arms an epoll registration for entries
 * that have none yet, and cancels the context of those epoll reports. unwatch() removes both the
 * entry and its registration. One mutex guards the map and the epoll calls made for its entries.
 */
#include "http/conn/hangup_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/log.h"
#include "common/unique_fd.h"

namespace {
constexpr uint64_t kWakeKey = 0;  // connection ids start at 1
// How often handlers still running are put in the epoll set, and how long the
// watcher sleeps while none is watched.
constexpr int kTickMs = 100;
constexpr int kIdleTickMs = 500;

struct Watched {
    Context ctx;
    int fd = -1;
    bool registered = false;  // in the epoll set, armed
};
}  // namespace

struct HangupWatcher::Impl {
    UniqueFd epfd;
    UniqueFd wake;
    std::mutex mu;
    std::unordered_map<uint64_t, Watched> watched;  // guarded by mu
    std::atomic<uint64_t> calls{0};
    std::thread thread;

    // Only a hang-up wakes us: data from a pipelining client must stay unread.
    // Called with mu held, so that unwatch() cannot close the descriptor meanwhile.
    void registerLocked(uint64_t connId, Watched& w) {
        epoll_event ev{};
        // One-shot, because a hang-up is a lasting condition: without it epoll_wait would return
        // at once, again and again, until unwatch().
        ev.events = EPOLLRDHUP | EPOLLONESHOT;
        ev.data.u64 = connId;
        ++calls;
        int op = w.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        // EEXIST means the descriptor is already in the set although the entry is not marked so;
        // modifying it then gives it this connection's key.
        if (::epoll_ctl(epfd.get(), op, w.fd, &ev) != 0 && errno == EEXIST) {
            ++calls;
            ::epoll_ctl(epfd.get(), EPOLL_CTL_MOD, w.fd, &ev);
        }
        w.registered = true;
    }

    // Returns the next sleep. watch() does not wake the thread, so a handler that starts during an
    // idle sleep may wait up to about 500 ms to be registered, later ones about 100 ms.
    int registerWaiting() {
        std::scoped_lock lock(mu);
        for (auto& [id, w] : watched) {
            if (!w.registered) {
                registerLocked(id, w);
            }
        }
        return watched.empty() ? kIdleTickMs : kTickMs;
    }

    void run() {
        epoll_event events[64];
        int timeout = kIdleTickMs;
        while (true) {
            int n = ::epoll_wait(epfd.get(), events, 64, timeout);
            // An interrupted wait returns -1, which skips the event loop below and goes on to the
            // registrations.
            if (n < 0 && errno != EINTR) {
                return;
            }
            for (int i = 0; i < n; ++i) {
                uint64_t key = events[i].data.u64;
                if (key == kWakeKey) {
                    return;
                }
                // The context is copied under the lock and cancelled after its release, so
                // whatever the cancellation sets off does not run with mu held.
                Context ctx;
                {
                    std::scoped_lock lock(mu);
                    auto it = watched.find(key);
                    if (it == watched.end()) {
                        continue;  // a connection already done with
                    }
                    ctx = it->second.ctx;
                }
                ctx.cancel();
            }
            timeout = registerWaiting();
        }
    }
};

HangupWatcher::HangupWatcher() : impl_(std::make_unique<Impl>()) {
    impl_->epfd = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    impl_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl_->epfd.valid() || !impl_->wake.valid()) {
        logf("http: epoll or eventfd failed; disconnects are noticed on write only");
        // An invalid epfd is the mark for watching being off: watch() and unwatch() return early,
        // and with no thread started the destructor has nothing to join.
        impl_->epfd.reset();
        return;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeKey;
    ::epoll_ctl(impl_->epfd.get(), EPOLL_CTL_ADD, impl_->wake.get(), &ev);
    impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
}

HangupWatcher::~HangupWatcher() {
    if (impl_->thread.joinable()) {
        // Adding to the eventfd's counter makes it readable, which ends the wait in run() with
        // kWakeKey, so the join need not wait for the tick.
        uint64_t one = 1;
        (void)!::write(impl_->wake.get(), &one, sizeof one);
        impl_->thread.join();
    }
}

void HangupWatcher::watch(uint64_t connId, int fd, const Context& ctx) {
    if (!impl_->epfd.valid()) {
        return;
    }
    std::scoped_lock lock(impl_->mu);
    Watched& w = impl_->watched[connId];
    w.ctx = ctx;
    w.fd = fd;
    // A new entry is not registered and is left to the next tick.
    if (w.registered) {
        // Served back to back after a long handler: re-arm the one-shot registration.
        impl_->registerLocked(connId, w);
    }
}

void HangupWatcher::unwatch(uint64_t connId, int fd) {
    if (!impl_->epfd.valid()) {
        return;
    }
    std::scoped_lock lock(impl_->mu);
    auto it = impl_->watched.find(connId);
    if (it == impl_->watched.end()) {
        return;
    }
    if (it->second.registered) {
        ++impl_->calls;
        ::epoll_ctl(impl_->epfd.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    // An event already fetched for this connection finds no entry in run() and is dropped.
    impl_->watched.erase(it);
}

uint64_t HangupWatcher::registrations() const { return impl_->calls.load(); }
