// The event loop that serves a connection, as the HTTP client sees it: work posted to its
// thread, a socket watched for readiness, a timer. The server's connection layer implements it
// (http/conn/asio_loop.h); the client runs the transfers of a stream on the loop of the
// connection that the stream is sent to, so that its pieces need no hop between threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

// Readiness of a watched socket, as a bit mask.
inline constexpr int kLoopReadable = 1;
inline constexpr int kLoopWritable = 2;

// A socket (not owned) watched on its loop. Loop thread only, its destructor included.
class LoopSocketWatch {
public:
    virtual ~LoopSocketWatch() = default;
    // What to be told of from now on (kLoopReadable | kLoopWritable; 0 for nothing). The
    // watch's callback then runs on the loop each time the socket is ready for some of it,
    // never inside this call.
    virtual void want(int events) = 0;
};

// One timer of a loop. Loop thread only, its destructor included.
class LoopTimer {
public:
    virtual ~LoopTimer() = default;
    // Runs `fire` on the loop after `delay` (never inside this call), in place of what was
    // set before.
    virtual void after(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
    virtual void cancel() = 0;
};

class EventLoop {
public:
    virtual ~EventLoop() = default;
    // Runs `job` on the loop's thread, later. A loop that has ended drops it unrun.
    virtual void post(std::function<void()> job) = 0;
    // Whether the caller runs on the loop's thread.
    virtual bool inLoop() const = 0;
    // Loop thread only.
    virtual std::unique_ptr<LoopSocketWatch> watch(int fd,
                                                   std::function<void(int events)> ready) = 0;
    virtual std::unique_ptr<LoopTimer> timer() = 0;
    // Runs `last` once on the loop's thread when the loop has stopped for good, before its
    // watches and timers go: the place to let go of them. False when the loop has ended
    // already (then nothing may be started on it).
    virtual bool atEnd(std::function<void()> last) = 0;
};
