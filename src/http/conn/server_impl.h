// The server's state, shared by the parts of the connection layer: the
// async reader and dispatch (server.cpp) and the inline file path
// (inline_files.cpp). Internal to the connection layer.
#pragma once

#include <atomic>
#include <boost/asio.hpp>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "http/conn/body_preread.h"
#include "http/conn/conn_writer.h"
#include "http/conn/connection.h"
#include "http/conn/event_loops.h"
#include "http/conn/hangup_watcher.h"
#include "http/conn/request_parse.h"
#include "http/conn/server.h"
#include "http/conn/upload_slots.h"
#include "http/conn/worker_pool.h"

using Clock = std::chrono::steady_clock;

// A request whose header was read, on its way to its handler.
struct Incoming {
    RequestParser parser;
    Request request;
    PreReadBody body;           // the body as the event loop read it, when it did
    int64_t maxBody = 0;        // the limit of the route it reaches, once admitted
    bool continueSent = false;  // the loop answered "Expect: 100-continue"
    UploadSlots::Slot upload;   // held while an upload runs
};

// What becomes of a request once its header is read.
enum class Admission {
    Run,       // to a worker now: no body, an upload, a body already read or too large
    ReadBody,  // the event loop reads the body first
    Refuse,    // answered with the refusal, then closed
};

// A closing answer: its status line and the text of its body.
struct Refusal {
    Refusal(std::string s = {}, std::string m = {}) : status(std::move(s)), message(std::move(m)) {}
    std::string status;
    std::string message;  // "" for the status line itself
};

struct Server::Impl {
    explicit Impl(ServerOptions o);

    // Declared in destruction order, last first: the pool's threads are
    // joined before the watcher they use, and both before the event loops
    // whose sockets they hold.
    ServerOptions options;
    HeaderLimits limits;
    // Held by requests in coroutine frames and worker tasks: outlive both.
    BodyBudget bodyBudget;
    UploadSlots uploads;
    EventLoops loops;
    tcp::acceptor acceptor;
    Handler handler;
    HangupWatcher watcher;
    WorkerPool pool;
    WorkerPool uploadPool;  // uploads only: bodies that may take hours

    std::atomic<bool> stopped{false};
    std::atomic<uint64_t> nextConnId{1};
    std::atomic<size_t> inFlight{0};
    std::mutex stopMu;
    std::condition_variable stopCv;
    std::thread stopper;  // waits out the grace period; joined by serve()

    void beginStop();
    void exchangeStarted() { ++inFlight; }
    void exchangeEnded();

    // Accepts with close-on-exec, hands each socket to a loop.
    asio::awaitable<void> acceptLoop();
    // Once a second, refuses the requests that waited for a worker past their deadline.
    asio::awaitable<void> refuseLateLoop();
    void startConnection(int fd);
    // Reads requests on the event loop until one needs a worker.
    asio::awaitable<void> readRequest(std::shared_ptr<Connection> c);
    // Sends a closing error answer, then drops the client's input for a moment.
    asio::awaitable<void> answerAndClose(std::shared_ptr<Connection> c, Refusal refusal);
    // Decides how a request whose header was just read goes on: takes an upload's place, or
    // decodes the part of the body already buffered. Never blocks.
    Admission admit(Connection& c, Incoming& in, Refusal& refusal);
    // Reads the rest of a body on the loop; false when the connection was answered or lost.
    asio::awaitable<bool> readBody(std::shared_ptr<Connection> c, Incoming& in);
    // Reads the body, then hands the request to a worker.
    asio::awaitable<void> readBodyThenServe(std::shared_ptr<Connection> c,
                                            std::unique_ptr<Incoming> in);
    // Hands the request to a worker (an upload to the upload pool); a pool with no room
    // answers 503 "Server busy" from the loop.
    void dispatch(std::shared_ptr<Connection> c, std::unique_ptr<Incoming> in);
    // Sends bytes from the loop, waiting at most clientTimeout for a client
    // that does not take them.
    asio::awaitable<bool> sendFromLoop(const std::shared_ptr<Connection>& c, std::string_view data);
    // Answers a request on the event loop (handlers that never block).
    asio::awaitable<bool> serveInline(std::shared_ptr<Connection> c, RequestParser& p, Request& r);
    bool runsInline(const RequestParser& p) const;

    // Serves requests of one connection on a worker for as long as they come
    // back to back, then hands the connection back to the async reader.
    void serveConnection(std::shared_ptr<Connection> c, std::unique_ptr<Incoming> in);
    // Answers one request; false when the connection is closed or taken over.
    bool runExchange(Connection& c, Incoming& in);
    // Runs the handler; an exception is logged and answered with 500.
    void invoke(const Request& r, ConnWriter& w);
    void resume(std::shared_ptr<Connection> c);
    // From a worker: gives the connection back to its loop to wait for the next request.
    void awaitNextRequest(std::shared_ptr<Connection> c);
    void closeConnection(Connection& c);
};

// Sets the deadline of the connection's async operations (Clock::time_point::max()
// for none). When it passes, the pending operation is cancelled and
// c->timedOut set. Cheap when the deadline only moves later.
void setDeadline(const std::shared_ptr<Connection>& c, Clock::time_point at);
