#include "http/conn/asio_loop.h"

#include <poll.h>

namespace asio = boost::asio;

namespace {

// Asio watches descriptors edge-triggered: a socket already ready when a wait starts would
// not be told of until its state changes again, so each wait asks the socket first.
int readyNow(int fd, int events) {
    pollfd p{fd, 0, 0};
    if ((events & kLoopReadable) != 0) {
        p.events |= POLLIN;
    }
    if ((events & kLoopWritable) != 0) {
        p.events |= POLLOUT;
    }
    if (::poll(&p, 1, 0) <= 0) {
        return 0;
    }
    int ready = 0;
    // An error or a hang-up is told as both: the reader or the writer then finds out.
    if ((p.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
        ready |= kLoopReadable;
    }
    if ((p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
        ready |= kLoopWritable;
    }
    return ready & events;
}

class AsioWatch : public LoopSocketWatch {
public:
    AsioWatch(asio::io_context& io, int fd, std::function<void(int)> ready)
        : state_(std::make_shared<State>(io, fd, std::move(ready))) {}
    ~AsioWatch() override {
        state_->wanted = 0;
        boost::system::error_code ignored;
        state_->descriptor.cancel(ignored);
        (void)state_->descriptor.release();  // the socket stays its owner's
    }

    void want(int events) override {
        state_->wanted = events;
        arm(state_);
    }

private:
    struct State {
        State(asio::io_context& io, int socket, std::function<void(int)> r)
            : descriptor(io), fd(socket), ready(std::move(r)) {
            // A socket the loop cannot watch fails its waits at once: its owner then finds
            // out on its own.
            boost::system::error_code ignored;
            descriptor.assign(socket, ignored);
        }
        asio::posix::stream_descriptor descriptor;
        const int fd;
        std::function<void(int)> ready;
        int wanted = 0;
        int waiting = 0;    // directions with a wait under way
        bool told = false;  // a readiness found by asking is on its way
    };

    static void arm(const std::shared_ptr<State>& s) {
        int missing = s->wanted & ~s->waiting;
        if (missing == 0 || s->told) {
            return;
        }
        if (int now = readyNow(s->fd, s->wanted); now != 0) {
            s->told = true;
            asio::post(s->descriptor.get_executor(), [weak = std::weak_ptr<State>(s), now] {
                if (auto st = weak.lock()) {
                    st->told = false;
                    tell(st, now);
                }
            });
            return;
        }
        for (int dir : {kLoopReadable, kLoopWritable}) {
            if ((missing & dir) == 0) {
                continue;
            }
            s->waiting |= dir;
            auto kind = dir == kLoopReadable ? asio::posix::descriptor_base::wait_read
                                             : asio::posix::descriptor_base::wait_write;
            s->descriptor.async_wait(
                kind, [weak = std::weak_ptr<State>(s), dir](boost::system::error_code ec) {
                    auto st = weak.lock();
                    if (!st) {
                        return;
                    }
                    st->waiting &= ~dir;
                    if (ec == asio::error::operation_aborted) {
                        return;
                    }
                    tell(st, ec ? (kLoopReadable | kLoopWritable) : dir);
                });
        }
    }

    static void tell(const std::shared_ptr<State>& s, int events) {
        events &= s->wanted;
        if (events != 0) {
            s->ready(events);  // may drop the watch; `s` keeps its state
        }
        if (s->wanted != 0) {
            arm(s);
        }
    }

    std::shared_ptr<State> state_;
};

class AsioTimer : public LoopTimer {
public:
    explicit AsioTimer(asio::io_context& io) : timer_(io) {}
    void after(std::chrono::milliseconds delay, std::function<void()> fire) override {
        timer_.expires_after(delay);
        timer_.async_wait([fire = std::move(fire)](boost::system::error_code ec) {
            if (!ec) {
                fire();
            }
        });
    }
    void cancel() override { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

}  // namespace

void AsioLoop::post(std::function<void()> job) {
    std::scoped_lock lock(mu_);
    if (!ended_) {
        asio::post(io_, std::move(job));
    }
}

bool AsioLoop::inLoop() const { return !ended_ && io_.get_executor().running_in_this_thread(); }

std::unique_ptr<LoopSocketWatch> AsioLoop::watch(int fd, std::function<void(int)> ready) {
    return std::make_unique<AsioWatch>(io_, fd, std::move(ready));
}

std::unique_ptr<LoopTimer> AsioLoop::timer() { return std::make_unique<AsioTimer>(io_); }

bool AsioLoop::atEnd(std::function<void()> last) {
    std::scoped_lock lock(mu_);
    if (ended_) {
        return false;
    }
    last_.push_back(std::move(last));
    return true;
}

void AsioLoop::ended() {
    std::vector<std::function<void()>> last;
    {
        std::scoped_lock lock(mu_);
        ended_ = true;
        last.swap(last_);
    }
    for (auto& f : last) {
        f();
    }
}
