// Accepting, reading request headers on the event loops, handing requests to
// workers, and the orderly stop.
#include "http/conn/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>

#include "common/client_address.h"
#include "common/cpus.h"
#include "common/log.h"
#include "common/strings.h"
#include "http/conn/conn_body.h"
#include "http/conn/server_impl.h"

namespace bhttp = boost::beast::http;

namespace {

// How long a worker waits for the next request of a connection whose requests
// come back to back (see nextHeaderNow).
constexpr auto kLinger = std::chrono::milliseconds(10);
// The connection buffer holds a header block and this much read past it.
constexpr size_t kReadAhead = 128 * 1024;
// A header buffer grown past this is given back once the request is read.
constexpr size_t kKeepBuffer = 16 * 1024;
// After an error answer, input still arriving is dropped this long, or this much.
constexpr auto kLingerClose = std::chrono::seconds(2);
constexpr size_t kLingerBytes = 256 * 1024;

// One loop per CPU the process may use (at most 4): loops beyond that only take turns on the
// same CPU, and every turn shows in the latency tail.
int ioThreadCount(const ServerOptions& options) {
    if (options.ioThreads > 0) {
        return options.ioThreads;
    }
    return std::clamp(usableCPUs(), 1, 4);
}

// Room to read into: what the buffer already holds spare, at least 512 bytes
// (idle connections stay small), within the buffer's limit.
size_t readRoom(const beast::flat_buffer& b) {
    size_t spare = b.capacity() - b.size();
    size_t want = std::clamp<size_t>(spare, 512, 16 * 1024);
    return std::min(want, b.max_size() - b.size());
}

std::string_view bufferText(const beast::flat_buffer& b) {
    auto data = b.data();
    return {static_cast<const char*>(data.data()), data.size()};
}

std::string formatRemote(const tcp::endpoint& ep) {
    return ep.address().is_v6() ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                : ep.address().to_string() + ":" + std::to_string(ep.port());
}

// The serving server for requestOrderlyStop(); signals reach it through
// Asio's signal handling.
std::atomic<bool> signalsWanted{false};
// The serving server's state, for requestOrderlyStopAfter().
std::mutex servingMu;
Server::Impl* serving = nullptr;  // guarded by servingMu

}  // namespace

namespace {

void armDeadlineLocked(const std::shared_ptr<Connection>& c, Clock::time_point at) {
    c->deadline = at;
    c->timedOut = false;
    if (at == Clock::time_point::max() || (c->timerArmed && c->timer.expiry() <= at)) {
        return;  // the pending wait fires first and looks at c->deadline then
    }
    uint64_t gen = ++c->timerGeneration;
    c->timerArmed = true;
    c->timer.expires_at(at);
    // The wait holds the connection weakly: a connection closed meanwhile is
    // freed at once, its timer with it.
    c->timer.async_wait([weak = std::weak_ptr<Connection>(c), gen](beast::error_code ec) {
        auto conn = weak.lock();
        if (!conn) {
            return;
        }
        std::scoped_lock lock(conn->deadlineMu);
        if (gen != conn->timerGeneration) {
            return;  // re-armed meanwhile
        }
        conn->timerArmed = false;
        if (ec || conn->deadline == Clock::time_point::max()) {
            return;
        }
        if (Clock::now() >= conn->deadline) {
            conn->timedOut = true;
            beast::error_code ignored;
            conn->socket.cancel(ignored);
            return;
        }
        armDeadlineLocked(conn, conn->deadline);
    });
}

}  // namespace

void setDeadline(const std::shared_ptr<Connection>& c, Clock::time_point at) {
    std::scoped_lock lock(c->deadlineMu);
    armDeadlineLocked(c, at);
}

Server::Impl::Impl(ServerOptions o)
    : options(std::move(o)),
      limits{options.maxRequestLine, options.maxFieldLine, options.maxHeaderBytes},
      bodyBudget(options.maxBufferedBodies),
      uploads(options.maxUploadsPerNetwork),
      loops(ioThreadCount(options)),
      acceptor(loops.first()),
      pool({.threads = options.maxWorkers,
            .maxQueued = options.maxQueued,
            .maxWait = options.queueWait}),
      uploadPool({.threads = options.maxUploads, .maxQueued = 0, .maxWait = options.queueWait}) {}

void Server::Impl::beginStop() {
    if (stopped.exchange(true)) {
        return;
    }
    if (options.onStop) {
        options.onStop();
    }
    asio::post(loops.first(), [this] {
        beast::error_code ignored;
        acceptor.close(ignored);
    });
    stopper = std::thread([this] {
        std::unique_lock lock(stopMu);
        auto until = Clock::now() + options.stopGrace;
        while (inFlight.load() > 0 && Clock::now() < until) {
            stopCv.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(50)));
        }
        if (inFlight.load() > 0) {
            logf("http: stopping with {} requests still running", inFlight.load());
        }
        loops.stop();
    });
}

void Server::Impl::exchangeEnded() {
    if (--inFlight == 0 && stopped) {
        std::scoped_lock lock(stopMu);
        stopCv.notify_all();
    }
}

asio::awaitable<void> Server::Impl::acceptLoop() {
    asio::steady_timer backoff(loops.first());
    while (!stopped) {
        auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || stopped) {
                co_return;
            }
            continue;
        }
        // accept4 opens each socket close-on-exec, so no child process inherits one.
        while (!stopped) {
            int fd =
                ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                startConnection(fd);
                continue;
            }
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors or memory: wait a little instead of spinning.
                backoff.expires_after(std::chrono::milliseconds(20));
                co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            }
            break;
        }
    }
}

asio::awaitable<void> Server::Impl::refuseLateLoop() {
    asio::steady_timer tick(loops.first());
    while (!stopped) {
        tick.expires_after(std::chrono::seconds(1));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
        pool.refuseLate();
        uploadPool.refuseLate();
    }
}

void Server::Impl::startConnection(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Keepalive probes find peers that vanished without a word (a switched-off
    // TV) on connections that wait for hours, such as WebSockets.
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int idle = 120, interval = 30, count = 4;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    auto& loop = loops.next();
    tcp::socket socket(loop);
    beast::error_code ec;
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    socket.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    auto c = std::make_shared<Connection>(std::move(socket), nextConnId++,
                                          options.maxHeaderBytes + kReadAhead);
    c->loop = loops.adapterOf(loop);
    auto ep = c->socket.remote_endpoint(ec);
    if (!ec) {
        c->remoteAddr = formatRemote(ep);
    }
    asio::post(loop, [this, c = std::move(c)]() mutable { resume(std::move(c)); });
}

void Server::Impl::resume(std::shared_ptr<Connection> c) {
    auto executor = c->socket.get_executor();
    asio::co_spawn(executor, readRequest(std::move(c)), asio::detached);
}

namespace {

// Starts a read of more bytes into the connection buffer within `deadline`;
// the caller commits what arrives (commitRead). Not a coroutine of its own,
// so that an idle connection waits in one coroutine frame, not two.
auto readMore(const std::shared_ptr<Connection>& c, Clock::time_point deadline) {
    size_t room = readRoom(c->buffer);
    setDeadline(c, deadline);
    // An empty buffer sequence would complete at once: a full buffer then
    // reads as a failure, like a closed connection.
    return c->socket.async_read_some(c->buffer.prepare(room), asio::as_tuple(asio::use_awaitable));
}

// Takes the outcome of readMore; false when the client closed, failed or
// missed the deadline.
bool commitRead(Connection& c, const beast::error_code& ec, size_t n) {
    c.deadline = Clock::time_point::max();
    if (ec || n == 0) {
        return false;
    }
    c.buffer.commit(n);
    return true;
}

}  // namespace

asio::awaitable<bool> Server::Impl::sendFromLoop(const std::shared_ptr<Connection>& c,
                                                 std::string_view data) {
    int fd = c->socket.native_handle();
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            data.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            setDeadline(c, Clock::now() + options.clientTimeout);
            auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_write,
                                                      asio::as_tuple(asio::use_awaitable));
            c->deadline = Clock::time_point::max();
            if (ec) {
                co_return false;
            }
            continue;
        }
        co_return false;
    }
    co_return true;
}

asio::awaitable<void> Server::Impl::answerAndClose(std::shared_ptr<Connection> c, Refusal refusal) {
    std::string msg =
        closingAnswer(refusal.status, refusal.message.empty() ? refusal.status : refusal.message);
    if (!co_await sendFromLoop(c, msg)) {
        co_return;
    }
    // Lingering close: what the client is still sending is read and dropped
    // for a moment, since closing with unread input resets the connection and
    // can destroy our answer before the client reads it.
    beast::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto until = Clock::now() + kLingerClose;
    char scratch[4096];
    for (size_t dropped = 0; dropped < kLingerBytes;) {
        setDeadline(c, until);
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(scratch),
                                                          asio::as_tuple(asio::use_awaitable));
        c->deadline = Clock::time_point::max();
        if (ec || n == 0) {
            break;
        }
        dropped += n;
    }
}

namespace {

// The answer to a body the loop could not take.
Refusal bodyRefusal(PreReadBody::Step step) {
    return {step == PreReadBody::Step::Malformed ? "400 Bad Request" : "503 Service Unavailable"};
}

}  // namespace

bool Server::Impl::runsInline(const RequestParser& p) const {
    const auto& msg = p.get();
    return options.runInline && p.is_done() &&
           (msg.method() == bhttp::verb::get || msg.method() == bhttp::verb::head) &&
           options.runInline(msg.target());
}

asio::awaitable<void> Server::Impl::readRequest(std::shared_ptr<Connection> c) {
    while (!stopped || c->requests == 0) {
        if (c->buffer.size() == 0 && c->buffer.capacity() > kKeepBuffer) {
            c->buffer.shrink_to_fit();  // a large header is not kept for the idle time
        }
        // A new connection gets the header deadline from its start; a kept-alive
        // one the idle deadline until the next request begins.
        bool started = c->buffer.size() > 0 || c->requests == 0;
        auto deadline = Clock::now() + (started ? options.headerTimeout : options.idleTimeout);
        HeaderScanner scanner(limits);
        auto state = scanner.scan(bufferText(c->buffer));
        while (state == HeaderScanner::State::NeedMore) {
            auto [ec, n] = co_await readMore(c, deadline);
            if (!commitRead(*c, ec, n)) {
                if (c->timedOut && c->buffer.size() > 0) {
                    co_await answerAndClose(c, {"408 Request Timeout"});
                }
                co_return;  // closed, failed, or silent past its deadline
            }
            if (!started) {
                started = true;
                deadline = Clock::now() + options.headerTimeout;
            }
            state = scanner.scan(bufferText(c->buffer));
        }
        if (state == HeaderScanner::State::Rejected) {
            co_await answerAndClose(c, {scanner.rejection()});
            co_return;
        }
        c->buffer.consume(scanner.skip());
        auto in = std::make_unique<Incoming>();
        Refusal refusal{
            parseHeaderBlock(in->parser, bufferText(c->buffer).substr(0, scanner.headerBytes()))};
        if (refusal.status.empty()) {
            c->buffer.consume(scanner.headerBytes());
            in->request.remoteAddr = c->remoteAddr;
            refusal.status = fillRequest(in->parser, in->request);
        }
        if (!refusal.status.empty()) {
            co_await answerAndClose(c, std::move(refusal));
            co_return;
        }
        if (runsInline(in->parser)) {
            exchangeStarted();
            bool again = co_await serveInline(c, in->parser, in->request);
            exchangeEnded();
            if (!again) {
                co_return;
            }
            continue;
        }
        Admission admission = admit(*c, *in, refusal);
        if (admission == Admission::Refuse) {
            in.reset();  // what it holds goes before the lingering close
            co_await answerAndClose(c, std::move(refusal));
            co_return;
        }
        if (admission == Admission::ReadBody) {
            bool read = co_await readBody(c, *in);
            if (!read) {
                co_return;
            }
        }
        dispatch(std::move(c), std::move(in));
        co_return;
    }
}

Admission Server::Impl::admit(Connection& c, Incoming& in, Refusal& refusal) {
    if (in.parser.is_done()) {
        return Admission::Run;  // no body
    }
    const Request& r = in.request;
    BodyLimit limit = options.bodyLimit ? options.bodyLimit(r.path) : BodyLimit{};
    if (limit.kind == BodyKind::Upload) {
        const auto trusted =
            options.trustedProxies ? options.trustedProxies() : parseTrustedProxies("");
        std::string client = clientAddress(r.remoteAddr, r.headers.get("X-Forwarded-For"), trusted);
        in.upload = uploads.take(clientNetwork(client));
        if (!in.upload) {
            refusal = {"429 Too Many Requests",
                       "Too many uploads at once from your network. Wait for one to finish."};
            return Admission::Refuse;
        }
        return Admission::Run;
    }
    in.maxBody = bodyLimitBytes(limit);
    if (r.contentLength > in.maxBody) {
        return Admission::Run;  // refused by its handler unread
    }
    auto step = in.body.feed(c.buffer, in.parser, in.maxBody, bodyBudget);
    // A body no handler reads is not waited for: its answer closes the connection unless the
    // body came whole with the header.
    bool unwanted = limit.kind == BodyKind::None;
    if (step == PreReadBody::Step::Done || (step == PreReadBody::Step::NeedMore && unwanted)) {
        return Admission::Run;
    }
    if (step == PreReadBody::Step::NeedMore) {
        return Admission::ReadBody;
    }
    refusal = bodyRefusal(step);
    return Admission::Refuse;
}

asio::awaitable<bool> Server::Impl::readBody(std::shared_ptr<Connection> c, Incoming& in) {
    // A 100-continue client waits for our word; the handler will not need to give it.
    if (in.request.proto == "HTTP/1.1" &&
        equalsFold(in.request.headers.get("Expect"), "100-continue")) {
        in.continueSent = true;
        if (!co_await sendFromLoop(c, "HTTP/1.1 100 Continue\r\n\r\n")) {
            co_return false;
        }
    }
    while (true) {
        // The deadline runs between reads: a slow body is fine, a stopped one is not.
        auto [ec, n] = co_await readMore(c, Clock::now() + options.clientTimeout);
        if (!commitRead(*c, ec, n)) {
            in.body.clear();  // what it holds goes before the lingering close
            if (c->timedOut) {
                co_await answerAndClose(c, {"408 Request Timeout"});
            }
            co_return false;
        }
        auto step = in.body.feed(c->buffer, in.parser, in.maxBody, bodyBudget);
        if (step == PreReadBody::Step::Done) {
            co_return true;
        }
        if (step != PreReadBody::Step::NeedMore) {
            in.body.clear();
            co_await answerAndClose(c, bodyRefusal(step));
            co_return false;
        }
    }
}

asio::awaitable<void> Server::Impl::readBodyThenServe(std::shared_ptr<Connection> c,
                                                      std::unique_ptr<Incoming> in) {
    bool read = co_await readBody(c, *in);
    if (read) {
        dispatch(std::move(c), std::move(in));
    }
}

void Server::Impl::dispatch(std::shared_ptr<Connection> c, std::unique_ptr<Incoming> in) {
    exchangeStarted();
    WorkerPool& to = in->upload ? uploadPool : pool;
    to.post([this, c = std::move(c), in = std::move(in)](bool admitted) mutable {
        if (admitted) {
            serveConnection(std::move(c), std::move(in));
            return;
        }
        in.reset();  // the upload's place goes before the answer
        exchangeEnded();
        auto executor = c->socket.get_executor();
        asio::co_spawn(executor,
                       answerAndClose(std::move(c), {"503 Service Unavailable", "Server busy"}),
                       asio::detached);
    });
}

void Server::Impl::invoke(const Request& r, ConnWriter& w) {
    try {
        handler(r, w);
        return;
    } catch (const std::exception& e) {
        logf("http: panic serving {}: {}", r.remoteAddr, e.what());
    } catch (...) {
        logf("http: panic serving {}: unknown exception", r.remoteAddr);
    }
    // Nothing sent yet: whatever the handler set up is replaced by a 500.
    if (w.discardUnsent()) {
        writeText(w, 500, "500 Internal Server Error");
    }
    w.forceClose();
}

namespace {

enum class Next { Parsed, Async, Closed, Rejected };

// Reads the next request header without blocking for long: only a complete
// header on the socket is taken here; anything else goes back to the async
// reader, which also applies the deadlines. A worker waits (kLinger) only for a
// connection whose last request came back to back with the answer before it:
// such a client sends the next one at once, and serving it here saves two
// hand-offs; a poller's next request comes a second later and is not waited for.
Next nextHeaderNow(Connection& c, RequestParser& p, const HeaderLimits& limits,
                   std::string& rejection) {
    int fd = c.socket.native_handle();
    if (c.buffer.size() == 0) {
        if (c.backToBack) {
            pollfd pfd{fd, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(kLinger.count())) <= 0) {
                c.backToBack = false;
                return Next::Async;
            }
        }
        size_t room = readRoom(c.buffer);
        auto space = c.buffer.prepare(room);
        ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
        if (n == 0) {
            return Next::Closed;
        }
        if (n < 0) {
            return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Next::Async
                                                                               : Next::Closed;
        }
        c.buffer.commit(static_cast<size_t>(n));
    }
    HeaderScanner scanner(limits);
    if (scanner.scan(bufferText(c.buffer)) != HeaderScanner::State::Complete) {
        return Next::Async;  // the async reader rescans, answers or waits
    }
    c.buffer.consume(scanner.skip());
    rejection = parseHeaderBlock(p, bufferText(c.buffer).substr(0, scanner.headerBytes()));
    if (!rejection.empty()) {
        return Next::Rejected;
    }
    c.buffer.consume(scanner.headerBytes());
    return Next::Parsed;
}

}  // namespace

void Server::Impl::closeConnection(Connection& c) {
    watcher.unwatch(c.id, c.socket.native_handle());
    beast::error_code ignored;
    c.socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void Server::Impl::serveConnection(std::shared_ptr<Connection> c, std::unique_ptr<Incoming> in) {
    while (true) {
        bool again = runExchange(*c, *in);
        exchangeEnded();
        if (!again) {
            return;
        }
        in = std::make_unique<Incoming>();  // the last one's upload place and body go
        Refusal refusal;
        Next next = nextHeaderNow(*c, in->parser, limits, refusal.status);
        Admission admission = Admission::Run;
        if (next == Next::Parsed) {
            in->request.remoteAddr = c->remoteAddr;
            refusal.status = fillRequest(in->parser, in->request);
            if (refusal.status.empty()) {
                admission = admit(*c, *in, refusal);
            }
        }
        if (next == Next::Rejected || !refusal.status.empty()) {
            // The loop answers and lingers; this thread is free at once.
            watcher.unwatch(c->id, c->socket.native_handle());
            auto executor = c->socket.get_executor();
            asio::co_spawn(executor, answerAndClose(std::move(c), std::move(refusal)),
                           asio::detached);
            return;
        }
        if (next == Next::Parsed && admission == Admission::Run && !in->upload) {
            exchangeStarted();
            continue;
        }
        watcher.unwatch(c->id, c->socket.native_handle());
        if (next == Next::Closed) {
            return;
        }
        if (next == Next::Parsed && admission == Admission::Run) {
            dispatch(std::move(c), std::move(in));  // an upload, to its own threads
            return;
        }
        if (next == Next::Parsed) {
            // A body still to come is read on the loop, not here.
            auto executor = c->socket.get_executor();
            asio::co_spawn(executor, readBodyThenServe(std::move(c), std::move(in)),
                           asio::detached);
            return;
        }
        awaitNextRequest(std::move(c));
        return;
    }
}

void Server::Impl::awaitNextRequest(std::shared_ptr<Connection> c) {
    // The read is queued in the loop's reactor from this thread, with no post and so no
    // wake-up: the loop hears of the connection again when its next request arrives.
    bool started = c->buffer.size() > 0;
    std::scoped_lock lock(c->deadlineMu);
    armDeadlineLocked(c, Clock::now() + (started ? options.headerTimeout : options.idleTimeout));
    auto space = c->buffer.prepare(readRoom(c->buffer));
    auto since = Clock::now();
    c->socket.async_read_some(space, [this, c, since](beast::error_code ec, size_t n) mutable {
        c->backToBack = Clock::now() - since < kLinger;
        if (commitRead(*c, ec, n)) {
            resume(std::move(c));
        } else if (c->timedOut && c->buffer.size() > 0) {
            asio::co_spawn(c->socket.get_executor(),
                           answerAndClose(std::move(c), {"408 Request Timeout"}), asio::detached);
        }
    });
}

bool Server::Impl::runExchange(Connection& c, Incoming& in) {
    Request& r = in.request;
    bool expectContinue = !in.continueSent && r.proto == "HTTP/1.1" &&
                          equalsFold(r.headers.get("Expect"), "100-continue");
    ConnBody body(c, in.parser, in.body.started() ? &in.body : nullptr, expectContinue,
                  options.clientTimeout);
    r.body = &body;
    ConnWriter::Setup setup;
    setup.keepAlive = in.parser.keep_alive() && !stopped;
    setup.stopping = &stopped;
    setup.sendTimeout = options.clientTimeout;
    setup.watcher = &watcher;
    setup.resume = [this](std::shared_ptr<Connection> conn) { resume(std::move(conn)); };
    // A detached answer is in flight until it ends: the orderly stop waits for it too.
    setup.detached = [this] { exchangeStarted(); };
    setup.detachedEnded = [this] { exchangeEnded(); };
    ConnWriter w(c, r, r.ctx, setup);

    watcher.watch(c.id, c.socket.native_handle(), r.ctx);
    invoke(r, w);
    ++c.requests;
    if (w.hijacked()) {
        return false;  // the socket belongs to the hijacker now
    }
    if (body.continuePending()) {
        w.forceClose();
    }
    bool reusable = w.finish();
    if (reusable && !body.drain()) {
        reusable = false;
    }
    if (!reusable || r.ctx.cancelled() || stopped) {
        closeConnection(c);
        return false;
    }
    return true;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
    impl_->beginStop();
    impl_->loops.stop();
    if (impl_->stopper.joinable()) {
        impl_->stopper.join();
    }
}

namespace {

void raiseDescriptorLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

}  // namespace

Result<std::unique_ptr<Server>> Server::listen(const std::string& host, const std::string& port,
                                               Handler handler, ServerOptions options) {
    std::string addr = host + ":" + port;
    long long portNumber = 0;
    if (!parseInt64(port, portNumber) || portNumber < 0 || portNumber > 65535) {
        return fail(ErrorCode::Invalid, fmt::format("listen tcp: address {}: invalid port", addr));
    }
    // sendfile(2) has no MSG_NOSIGNAL: a client that hangs up must not kill the process.
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    auto impl = std::make_unique<Impl>(std::move(options));
    impl->handler = std::move(handler);
    beast::error_code ec;
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
        return fail(ErrorCode::Invalid, fmt::format("listen tcp {}: {}", addr, ec.message()));
    }
    tcp::endpoint endpoint(address, static_cast<uint16_t>(portNumber));
    auto& acceptor = impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (!ec) {
        acceptor.non_blocking(true, ec);
    }
    if (ec) {
        return fail(ErrorCode::Unavailable,
                    fmt::format("listen tcp {}: bind: {}", addr, toLower(ec.message())));
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const {
    beast::error_code ec;
    // On failure the endpoint is empty and the result is 0.
    return impl_->acceptor.local_endpoint(ec).port();
}

Status Server::serve() {
    Impl& s = *impl_;
    asio::co_spawn(s.loops.first(), s.acceptLoop(), asio::detached);
    asio::co_spawn(s.loops.first(), s.refuseLateLoop(), asio::detached);
    std::optional<asio::signal_set> signals;
    if (s.options.stopOnSignals) {
        signals.emplace(s.loops.first(), SIGTERM, SIGINT);
        signals->async_wait([&s](beast::error_code ec, int) {
            if (!ec) {
                s.beginStop();
            }
        });
        signalsWanted = true;
    }
    {
        std::scoped_lock lock(servingMu);
        serving = &s;
    }
    s.loops.run();
    {
        std::scoped_lock lock(servingMu);
        serving = nullptr;
    }
    signalsWanted = false;
    if (s.stopper.joinable()) {
        s.stopper.join();
    }
    return {};
}

void Server::stop() { impl_->beginStop(); }

size_t Server::requestsInFlight() const { return impl_->inFlight.load(); }

size_t Server::workerThreads() const { return impl_->pool.threads() + impl_->uploadPool.threads(); }

int64_t Server::bufferedBodyBytes() const { return impl_->bodyBudget.held(); }

void requestOrderlyStop() {
    if (signalsWanted) {
        ::kill(::getpid(), SIGTERM);
    }
}

void requestOrderlyStopAfter(std::chrono::milliseconds delay) {
    std::scoped_lock lock(servingMu);
    if (serving == nullptr) {
        return;
    }
    // The timer lives in its own wait: a stop that ends the loops first destroys it unfired.
    auto timer = std::make_shared<asio::steady_timer>(serving->loops.first(), delay);
    timer->async_wait([timer](beast::error_code ec) {
        if (!ec) {
            requestOrderlyStop();
        }
    });
}
