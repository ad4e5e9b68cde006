// HttpClient::start on an event loop of the server's kind: the outcomes a blocking send has
// (redirects, the address guard, timeouts, failures), every callback on the loop's thread, and
// cancellation of a waiting or paused transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <future>
#include <string>
#include <thread>

#include "http/client.h"
#include "http/conn/asio_loop.h"
#include "support/eventually.h"
#include "support/loopback_origin.h"

namespace {

// One io_context on a thread of its own, ended the way the server ends its loops.
class LoopThread {
public:
    LoopThread() {
        // Started in the body and not in an initialiser, when io_ and loop_ are already built,
        // because the new thread uses both at once.
        thread_ = std::thread([this] {
            {
                // Keeps run() from returning while there is nothing to do. The inner block
                // releases it before ended() is called, which happens on the loop's own thread
                // once no handler can run there any more.
                auto busy = boost::asio::make_work_guard(io_);
                io_.run();
            }
            loop_.ended();
        });
    }
    // stop() makes run() return even though the work guard is still held. The join must come
    // before the members are destroyed, since the thread uses them and a joinable std::thread ends
    // the program when destroyed.
    ~LoopThread() {
        io_.stop();
        thread_.join();
    }
    EventLoop& loop() { return loop_; }

private:
    boost::asio::io_context io_{1};
    // Built from io_, so it has to be declared after it; it is then also destroyed first.
    AsioLoop loop_{io_};
    std::thread thread_;
};

// Flattens a success or an error into one line, so that two results can be compared whole and a
// mismatch can be read.
std::string outcome(const Result<ClientResponse>& r) {
    if (!r) {
        return "error " + std::to_string(static_cast<int>(r.error().code)) + ": " +
               r.error().message;
    }
    return std::to_string(r->status) + " " + r->url + " [" + r->body + "]";
}

int refusedPort() {
    // The port number is read before the origin is destroyed at the return, so the caller gets a
    // port that was just given up.
    LoopbackOrigin gone([](const std::string&) { return std::string(); });
    return gone.port();  // nothing listens there once it is gone
}

struct LoopRun {
    Result<ClientResponse> result = fail(ErrorCode::Internal, "no outcome");
    std::string streamed;
    bool offLoop = false;  // a callback ran off the loop's thread
};

// The request through start() on the loop, the body streamed when `stream` says so.
LoopRun onLoop(const HttpClient& client, EventLoop& loop, ClientRequest req, bool stream) {
    auto run = std::make_shared<LoopRun>();
    std::promise<void> over;
    req.loop = &loop;
    if (stream) {
        req.onHead = [run, &loop](const ClientResponseHead&) {
            run->offLoop |= !loop.inLoop();
            return true;
        };
        req.onBody = [run, &loop](std::string_view chunk) {
            run->offLoop |= !loop.inLoop();
            run->streamed.append(chunk);
            return true;
        };
    }
    auto t = client.start(std::move(req), [run, &loop, &over](Result<ClientResponse> r) {
        run->offLoop |= !loop.inLoop();
        run->result = std::move(r);
        // Comes last because it releases the waiting thread, which then reads the run without a
        // lock. It also ends the need for over, which is captured by reference.
        over.set_value();
    });
    over.get_future().wait();
    return *run;
}

TEST(ClientOnLoop, SameOutcomesAsABlockingSendWithEveryCallbackOnTheLoop) {
    LoopbackOrigin origin([](const std::string& target) {
        if (target == "/ok") {
            return LoopbackOrigin::answer(200, "hello");
        }
        if (target == "/hop") {
            return LoopbackOrigin::redirect("/ok");
        }
        if (target == "/loop") {
            return LoopbackOrigin::redirect("/loop");
        }
        if (target == "/elsewhere") {
            // Loopback too, but not the address the guard allows.
            return LoopbackOrigin::redirect("http://127.0.0.2/ok");
        }
        // The sleep is longer than the 300 and 400 ms timeouts of the rows that use it, so the
        // time limit is reached first.
        if (target == "/hang") {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        return LoopbackOrigin::answer(200, std::string(300 << 10, 'x'));
    });
    LoopThread thread;
    HttpClient client(HttpClient::Options{.pool = true, .cookies = true});
    AddressPolicy loopbackOne;
    loopbackOne.allowed.push_back(*IpAddress::parse("127.0.0.1"));
    struct Case {
        const char* name;
        std::string url;
        int maxHops = 10;
        std::chrono::milliseconds timeout{0};
        std::chrono::milliseconds headerTimeout{0};
        std::optional<AddressPolicy> guard;
    } cases[] = {
        {"answer", origin.url("/ok"), 10, {}, {}, {}},
        {"large body", origin.url("/big"), 10, {}, {}, {}},
        {"redirect", origin.url("/hop"), 10, {}, {}, {}},
        {"too many redirects", origin.url("/loop"), 3, {}, {}, {}},
        {"no head in time", origin.url("/hang"), 10, {}, std::chrono::milliseconds(300), {}},
        {"no answer in time", origin.url("/hang"), 10, std::chrono::milliseconds(400), {}, {}},
        {"refused", "http://127.0.0.1:" + std::to_string(refusedPort()) + "/x", 10, {}, {}, {}},
        {"guarded address", origin.url("/ok", "127.1"), 10, {}, {}, AddressPolicy::strict()},
        {"guarded redirect", origin.url("/elsewhere"), 10, {}, {}, loopbackOne},
        {"guard allows", origin.url("/hop"), 10, {}, {}, loopbackOne},
    };
    for (const auto& c : cases) {
        for (bool stream : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ""));
            ClientRequest req;
            req.url = c.url;
            req.redirects.maxHops = c.maxHops;
            req.timeout = c.timeout;
            req.headerTimeout = c.headerTimeout;
            req.addressGuard = c.guard;
            std::string streamed;
            if (stream) {
                req.onBody = [&streamed](std::string_view chunk) {
                    streamed.append(chunk);
                    return true;
                };
            }
            std::string blocking = outcome(client.send(req));
            // Drops the callback that appends to the local string, so that the loop run cannot add
            // to the blocking result. onLoop sets its own callbacks when the body is to be
            // streamed.
            req.onBody = nullptr;
            LoopRun run = onLoop(client, thread.loop(), req, stream);
            EXPECT_EQ(outcome(run.result), blocking);
            EXPECT_EQ(run.streamed, streamed);
            EXPECT_FALSE(run.offLoop);
        }
    }
}

TEST(ClientOnLoop, CancellationEndsAWaitingAndAPausedTransfer) {
    LoopbackOrigin origin([](const std::string& target) {
        if (target == "/hang") {
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        }
        return LoopbackOrigin::answer(200, std::string(8 << 20, 'x'));
    });
    LoopThread thread;
    HttpClient client;
    for (std::string path : {"/hang", "/big"}) {
        SCOPED_TRACE(path);
        ClientRequest req;
        req.url = origin.url(path);
        req.loop = &thread.loop();
        // Written on the loop's thread and read on the test's, hence atomic. It is set after
        // pause() has returned, so the test cancels a transfer that is already paused.
        std::atomic<bool> paused{false};
        std::shared_ptr<ClientTransfer> held;
        req.onBody = [&](std::string_view) {
            held->pause();  // nothing more is read: only the cancellation ends it
            paused = true;
            return true;
        };
        std::promise<Result<ClientResponse>> done;
        // Started from the loop, so that `held` is set before the first piece comes.
        thread.loop().post([&] {
            held = client.start(
                req, [&done](Result<ClientResponse> r) { done.set_value(std::move(r)); });
        });
        ASSERT_TRUE(
            eventually([&] { return origin.targets().size() == (path == "/hang" ? 1u : 2u); }));
        if (path == "/big") {
            ASSERT_TRUE(eventually([&] { return paused.load(); }));
        }
        // The transfer was started with req as an argument, yet cancelling through the test's own
        // req reaches it. The get() below also keeps the locals captured by reference alive until
        // the outcome is in.
        req.ctx.cancel();
        auto r = done.get_future().get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "GET " + origin.url(path) + ": request cancelled");
    }
}

}  // namespace
