#include "http/conn/hangup_watcher.h"

#include <sys/epoll.h>

#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "common/log.h"

struct HangupWatcher::Impl {
    int epfd = -1;
    std::mutex mu;
    std::unordered_map<int, Context> watched;  // guarded by mu
};

HangupWatcher& HangupWatcher::instance() {
    static HangupWatcher* watcher = new HangupWatcher();  // lives for the whole process
    return *watcher;
}

HangupWatcher::HangupWatcher() : impl_(new Impl()) {
    impl_->epfd = ::epoll_create1(EPOLL_CLOEXEC);
    if (impl_->epfd < 0) {
        logf("http: epoll_create1 failed; disconnects are noticed on write only");
        return;
    }
    std::thread([this] { run(); }).detach();
}

void HangupWatcher::watch(int fd, const Context& ctx) {
    if (impl_->epfd < 0) {
        return;
    }
    {
        std::scoped_lock lock(impl_->mu);
        impl_->watched.insert_or_assign(fd, ctx);
    }
    // Only a hang-up wakes us: data from a pipelining client must stay unread.
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.fd = fd;
    // A connection served back to back stays registered: re-arm it.
    if (::epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, fd, &ev) != 0 && errno == EEXIST) {
        ::epoll_ctl(impl_->epfd, EPOLL_CTL_MOD, fd, &ev);
    }
}

void HangupWatcher::unwatch(int fd) {
    if (impl_->epfd < 0) {
        return;
    }
    ::epoll_ctl(impl_->epfd, EPOLL_CTL_DEL, fd, nullptr);
    std::scoped_lock lock(impl_->mu);
    impl_->watched.erase(fd);
}

void HangupWatcher::run() {
    epoll_event events[64];
    while (true) {
        int n = ::epoll_wait(impl_->epfd, events, 64, -1);
        for (int i = 0; i < n; ++i) {
            Context ctx;
            {
                std::scoped_lock lock(impl_->mu);
                auto it = impl_->watched.find(events[i].data.fd);
                if (it == impl_->watched.end()) {
                    continue;
                }
                ctx = it->second;
            }
            ctx.cancel();
        }
    }
}
