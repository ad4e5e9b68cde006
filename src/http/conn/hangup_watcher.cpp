/*
 * A single thread waits in epoll for hang-ups and cancels the context registered for that
 * connection. watch() and unwatch() change the map and the epoll set from other threads; the map
 * is shared under mu, and the key stored in an event leads back to its entry. An eventfd
 * registered under kWakeKey ends the thread. If setup fails, epfd stays invalid and both calls do
 * nothing.
 */
#include "http/conn/hangup_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/log.h"
#include "common/unique_fd.h"

namespace {
constexpr uint64_t kWakeKey = 0;  // connection ids start at 1
}  // namespace

struct HangupWatcher::Impl {
    UniqueFd epfd;
    UniqueFd wake;
    std::mutex mu;
    std::unordered_map<uint64_t, Context> watched;  // guarded by mu
    std::thread thread;

    void run() {
        epoll_event events[64];
        while (true) {
            int n = ::epoll_wait(epfd.get(), events, 64, -1);
            // After EINTR n is -1, so the loop below is skipped and the wait starts again.
            if (n < 0 && errno != EINTR) {
                return;
            }
            for (int i = 0; i < n; ++i) {
                uint64_t key = events[i].data.u64;
                if (key == kWakeKey) {
                    return;
                }
                Context ctx;
                {
                    std::scoped_lock lock(mu);
                    auto it = watched.find(key);
                    if (it == watched.end()) {
                        continue;  // a connection already done with
                    }
                    // Copied so that cancel() runs without mu and cannot hold up watch() and
                    // unwatch().
                    ctx = it->second;
                }
                ctx.cancel();
            }
        }
    }
};

HangupWatcher::HangupWatcher() : impl_(std::make_unique<Impl>()) {
    impl_->epfd = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    impl_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl_->epfd.valid() || !impl_->wake.valid()) {
        logf("http: epoll or eventfd failed; disconnects are noticed on write only");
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
        uint64_t one = 1;
        (void)!::write(impl_->wake.get(), &one, sizeof one);
        impl_->thread.join();
    }
}

void HangupWatcher::watch(uint64_t connId, int fd, const Context& ctx) {
    if (!impl_->epfd.valid()) {
        return;
    }
    {
        // Stored before the descriptor is armed: an event that comes at once must find its
        // context.
        std::scoped_lock lock(impl_->mu);
        impl_->watched.insert_or_assign(connId, ctx);
    }
    // Only a hang-up wakes us: data from a pipelining client must stay unread.
    epoll_event ev{};
    // One event disarms the entry; otherwise a closed peer would wake the thread again and again
    // until unwatch().
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = connId;
    // A connection served back to back stays registered: re-arm it.
    if (::epoll_ctl(impl_->epfd.get(), EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
        ::epoll_ctl(impl_->epfd.get(), EPOLL_CTL_MOD, fd, &ev);
    }
}

void HangupWatcher::unwatch(uint64_t connId, int fd) {
    if (!impl_->epfd.valid()) {
        return;
    }
    ::epoll_ctl(impl_->epfd.get(), EPOLL_CTL_DEL, fd, nullptr);
    std::scoped_lock lock(impl_->mu);
    impl_->watched.erase(connId);
}
