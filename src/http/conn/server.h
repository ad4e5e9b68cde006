// The HTTP/1.1 server: accepts connections, reads requests and runs the
// handler for each on a worker thread (handlers may block).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/client_address.h"
#include "common/result.h"
#include "http/handler.h"

struct ServerOptions {
    // Header limits: a longer request line gets 414, a longer header line or
    // a larger header block 431 (and the connection is closed).
    size_t maxRequestLine = 8 * 1024;
    size_t maxFieldLine = 32 * 1024;
    size_t maxHeaderBytes = 64 * 1024;

    // Inactivity deadlines. Only time spent waiting on the client counts: a
    // handler may work for as long as it needs, and a stream may run for
    // hours while bytes move.
    // From a connection's start, or the first byte of a request, to the end
    // of the request header (slow or silent clients are closed).
    std::chrono::milliseconds headerTimeout = std::chrono::seconds(60);
    // A keep-alive connection waiting for its next request.
    std::chrono::milliseconds idleTimeout = std::chrono::minutes(5);
    // Blocked on the client: a request body that does not come, an answer the
    // client does not take. The exchange ends and the connection is closed.
    std::chrono::milliseconds clientTimeout = std::chrono::seconds(60);

    // Threads for handlers (which may block); more requests wait in a queue of at most
    // maxQueued, each for at most queueWait. A request past either is answered 503 "Server busy".
    size_t maxWorkers = 256;
    size_t maxQueued = 4096;
    std::chrono::milliseconds queueWait = std::chrono::seconds(10);
    // Uploads (BodyKind::Upload) run on threads of their own, at most this many at once (and
    // maxUploadsPerNetwork from one network), so that bodies taking hours never hold the
    // handlers' threads; one more is answered 503 "Server busy".
    size_t maxUploads = 64;
    // Event-loop threads; 0 picks one per CPU the process may use (affinity mask and cgroup
    // quota), at most 4.
    int ioThreads = 0;
    // Body-less GET/HEAD requests whose target this accepts are answered on
    // the event loop instead of a worker: only for handlers that never block
    // (static files). Their output is sent without blocking the loop.
    std::function<bool(std::string_view target)> runInline;
    // The body limit of the route a request path reaches (Router::limitFor). A body within it
    // is read whole on the event loop before a worker is taken, so that a client sending it
    // slowly costs a buffer, not a thread: clientTimeout applies between reads, then 408. A
    // body for BodyKind::None is not waited for. Unset, every path has the default limit.
    std::function<BodyLimit(std::string_view path)> bodyLimit;
    // Body bytes the event loops hold, all connections together; a body that would pass it is
    // answered 503.
    int64_t maxBufferedBodies = int64_t{256} << 20;
    // Uploads (BodyKind::Upload) at once from one client network (an IPv4 /24, an IPv6 /64);
    // more are answered 429.
    size_t maxUploadsPerNetwork = 4;
    // The proxies whose X-Forwarded-For names the client an upload is counted for, asked per
    // upload (the setting applies live); unset: loopback and the private ranges.
    std::function<std::vector<IPRange>()> trustedProxies;

    // SIGTERM and SIGINT begin an orderly stop (see Server::serve).
    bool stopOnSignals = false;
    // How long an orderly stop waits for requests in flight.
    std::chrono::milliseconds stopGrace = std::chrono::seconds(10);
    // Called once when the orderly stop begins (on the thread that began it), so that handlers
    // in long waits can be answered at once instead of at the end of the grace period.
    std::function<void()> onStop;
};

class Server {
public:
    // Binds host:port. Fails with a "listen tcp …" message for a bad port or a
    // port that cannot be bound. Raises the process's soft descriptor limit
    // to its hard limit.
    [[nodiscard]] static Result<std::unique_ptr<Server>> listen(const std::string& host,
                                                                const std::string& port,
                                                                Handler handler,
                                                                ServerOptions options = {});
    // Waits for running handlers to return.
    ~Server();

    uint16_t port() const;
    // Serves until stop() (or, with stopOnSignals, SIGTERM or SIGINT). The
    // stop is orderly: no new connection is accepted, requests in flight get
    // up to stopGrace to finish (their answers close the connection), then
    // serve() returns. Idle connections are dropped.
    [[nodiscard]] Status serve();
    // Begins the orderly stop; returns at once. Callable from any thread.
    void stop();
    // Requests whose header was read and whose answer is not finished.
    size_t requestsInFlight() const;
    // Worker threads alive now.
    size_t workerThreads() const;
    // Body bytes the event loops hold now, read ahead of their handlers.
    int64_t bufferedBodyBytes() const;

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Stops the process the way SIGTERM does (after a self-update): the serving
// Server stops in order, and the program then runs its stop hooks and exits 0.
void requestOrderlyStop();
// The same after `delay`, timed on the serving Server's event loop (a stop that comes first
// drops the timer). Without a serving Server it does nothing.
void requestOrderlyStopAfter(std::chrono::milliseconds delay);
