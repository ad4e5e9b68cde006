// Hostile and unlucky clients against the connection server, over real
// loopback sockets: oversized headers, smuggling attempts, slow and silent
// clients, and the writer and cancellation faults they used to reach.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include "common/unique_fd.h"
#include "http/conn/server.h"
#include "http/websocket.h"
#include "loopback_clients.h"
#include "support/missing_dependency.h"
#include "support/test_server.h"

namespace {

using namespace conntest;

// The path goes into the body, so a smuggled request that got served would show up by its name.
void answerOK(const Request& r, ResponseWriter& w) { writeText(w, 200, "ok " + r.path); }

TEST(Hardening, HostileRequestsGetOneAnswerAndAClosedConnection) {
    Served s(answerOK);
    std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
    // 0 and an empty line end a chunked body. A server that took one of these requests as chunked
    // would find the GET behind it as a request of its own and answer twice.
    std::string body = "0\r\n\r\n" + smuggled;
    std::string manyRanges = "bytes=0-0";
    for (int i = 1; i < 10000; ++i) {
        manyRanges += "," + std::to_string(i * 2) + "-" + std::to_string(i * 2);
    }
    struct Case {
        std::string name;
        std::string request;
        int status;
    } cases[] = {
        {"64 KiB field value",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n", 431},
        {"64 KiB field name",
         "GET / HTTP/1.1\r\nHost: x\r\n" + std::string(64 * 1024, 'n') + ": v\r\n\r\n", 431},
        {"10,000 ranges", "GET / HTTP/1.1\r\nHost: x\r\nRange: " + manyRanges + "\r\n\r\n", 431},
        {"many fields",
         "GET / HTTP/1.1\r\nHost: x\r\n" +
             [] {
                 std::string f;
                 for (int i = 0; i < 4000; ++i) {
                     // About 30 bytes a field, some 120 KB in total: no single field is large, so
                     // the sum or the number of fields has to bring the refusal.
                     f += "X-" + std::to_string(i) + ": vvvvvvvvvvvvvvvvvvvv\r\n";
                 }
                 return f;
             }() +
             "\r\n",
         431},
        {"long request line", "GET /" + std::string(9000, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n",
         414},
        {"obsolete line folding", "GET / HTTP/1.1\r\nHost: x\r\nX-A: one\r\n two\r\n\r\n", 400},
        {"bare LF", "GET / HTTP/1.1\nHost: x\n\n", 400},
        {"xchunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n" + body,
         400},
        {"chunked, identity",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + body, 400},
        {"gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n" + body, 400},
        {"gzip, chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + body, 501},
        {"chunked twice",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n" +
             body,
         400},
        {"coding then length",
         "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n" +
             body,
         400},
        {"length then chunked",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n" +
             body,
         400},
        {"chunked in HTTP/1.0",
         "POST / HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 400},
        {"two lengths",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n" + body,
         400},
    };
    for (const auto& c : cases) {
        UniqueFd fd = connectTo(s.port());
        sendText(fd.get(), c.request);
        Received got = readUntilClosed(fd.get());
        EXPECT_TRUE(got.closed) << c.name;
        EXPECT_EQ(countAnswers(got.bytes), 1u) << c.name << ": " << got.bytes.substr(0, 200);
        EXPECT_EQ(parseReply(got.bytes).status, c.status) << c.name;
        EXPECT_EQ(got.bytes.find("smuggled"), std::string::npos) << c.name;
    }
    // Behind a good request on the same connection, read by the worker that
    // served the first: the same single refusal.
    UniqueFd fd = connectTo(s.port());
    // cases[9] is the row named gzip. It is picked by position, so a row added above it shifts the
    // choice, and the status 400 below has to match the row.
    sendText(fd.get(), "GET /first HTTP/1.1\r\nHost: x\r\n\r\n" + cases[9].request);
    Received got = readUntilClosed(fd.get());
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(countAnswers(got.bytes), 2u) << got.bytes;
    EXPECT_NE(got.bytes.find("HTTP/1.1 400 "), std::string::npos);
    EXPECT_EQ(got.bytes.find("smuggled"), std::string::npos);
    // Still serving everyone else.
    EXPECT_EQ(httpGet(s.port(), "/after").body, "ok /after\n");
}

TEST(Hardening, ChunkedBodiesStillWork) {
    Served s([](const Request& r, ResponseWriter& w) {
        std::string body;
        char buf[256];
        while (auto n = r.body->read(buf, sizeof buf)) {
            if (*n == 0) {
                break;
            }
            body.append(buf, *n);
        }
        writeText(w, 200, body);
    });
    UniqueFd fd = connectTo(s.port());
    // Two chunks of 3 and 2 bytes give abcde; the extension after the 2 is ignored. The trailer
    // has to be consumed with the body, or the GET behind it would be read from the wrong place.
    // That GET asks for the close that ends readUntilClosed.
    sendText(fd.get(),
             "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"
             "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    Received got = readUntilClosed(fd.get());
    EXPECT_EQ(countAnswers(got.bytes), 2u);
    EXPECT_NE(got.bytes.find("abcde\n"), std::string::npos);
}

// A slowloris client trickling a header, a silent one and an idle keep-alive
// one are all closed by their deadlines while others are served meanwhile.
TEST(Hardening, SlowSilentAndIdleConnectionsAreClosed) {
    Served s(answerOK);
    UniqueFd silent = connectTo(s.port());
    UniqueFd idle = connectTo(s.port());
    sendText(idle.get(), "GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    UniqueFd slow = connectTo(s.port());
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        // The header is left without its final empty line, so the server cannot start on the
        // request. With a byte sent each 100 ms the connection does not fall quiet, and a deadline
        // that restarted with each read would not end it.
        std::string head = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Pad: ";
        sendText(slow.get(), head);
        while (!done) {
            if (::send(slow.get(), "a", 1, MSG_NOSIGNAL) <= 0) {
                return;
            }
            std::this_thread::sleep_for(100ms);
        }
    });
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(httpGet(s.port(), "/other").status, 200);  // not held up by the slow ones
    }
    Received slowGot = readUntilClosed(slow.get());
    // Joined before slow goes out of scope, since the thread sends on its descriptor.
    done = true;
    trickle.join();
    EXPECT_TRUE(slowGot.closed);
    EXPECT_EQ(parseReply(slowGot.bytes).status, 408);
    Received silentGot = readUntilClosed(silent.get());
    EXPECT_TRUE(silentGot.closed);
    // Nothing was asked here, so it is closed without an answer, whereas the half-sent header gets
    // a 408.
    EXPECT_TRUE(silentGot.bytes.empty());
    Received idleGot = readUntilClosed(idle.get());
    EXPECT_TRUE(idleGot.closed);
    EXPECT_EQ(countAnswers(idleGot.bytes), 1u);
}

// A client that does not read its answer, or does not send the body of an
// upload (which streams to its handler), ends the exchange after the client
// deadline; the handler learns of it.
TEST(Hardening, StalledClientsEndTheExchange) {
    auto writeOutcome = std::make_shared<std::promise<bool>>();
    auto readOutcome = std::make_shared<std::promise<std::string>>();
    ServerOptions o = quickOptions();
    o.bodyLimit = [](std::string_view path) {
        return path == "/upload" ? BodyLimit{BodyKind::Upload} : BodyLimit{};
    };
    Served s(
        [=](const Request& r, ResponseWriter& w) {
            if (r.path == "/big") {
                std::string chunk(1 << 20, 'x');
                bool ok = true;
                for (int i = 0; i < 256 && ok; ++i) {
                    ok = w.write(chunk);
                }
                writeOutcome->set_value(ok);
                return;
            }
            char buf[4096];
            std::string outcome = "complete";
            while (true) {
                auto n = r.body->read(buf, sizeof buf);
                if (!n) {
                    outcome = n.error().message;
                    break;
                }
                if (*n == 0) {
                    break;
                }
            }
            readOutcome->set_value(outcome);
            writeText(w, 400, outcome);
        },
        o);
    UniqueFd reader = connectTo(s.port());
    int small = 4096;
    ::setsockopt(reader.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendText(reader.get(), "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
    auto wrote = writeOutcome->get_future();
    ASSERT_EQ(wrote.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(wrote.get());

    UniqueFd sender = connectTo(s.port());
    sendText(sender.get(), "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n" +
                               std::string(100000, 'b'));
    auto read = readOutcome->get_future();
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
    EXPECT_NE(read.get().find("timed out"), std::string::npos);
    EXPECT_TRUE(readUntilClosed(sender.get()).closed);
}

TEST(Hardening, WriterFaults) {
    Served s([](const Request& r, ResponseWriter& w) {
        if (r.path == "/small-then-large") {
            w.header().set("Content-Length", std::to_string(10 + 20000));
            w.write(std::string(10, 's'));
            w.write(std::string(20000, 'L'));
            return;
        }
        if (r.path == "/says-close") {
            // As a refusal of an unread body does: the next bytes are not a request.
            w.header().set("Connection", "close");
            writeText(w, 413, "too large");
            return;
        }
        if (r.path == "/throw-after-header") {
            w.header().set("Content-Type", "text/html");
            w.writeHeader(200);
            throw std::runtime_error("handler failed");
        }
        writeText(w, 200, "next");
    });
    struct Case {
        std::string path;
        int status;
        bool keepAlive;
    } cases[] = {
        {"/small-then-large", 200, true},
        {"/throw-after-header", 500, false},
        {"/says-close", 413, false},
    };
    for (const auto& c : cases) {
        UniqueFd fd = connectTo(s.port());
        sendText(fd.get(), "GET " + c.path +
                               " HTTP/1.1\r\nHost: x\r\n\r\nGET /next HTTP/1.1\r\nHost: "
                               "x\r\nConnection: close\r\n\r\n");
        Received got = readUntilClosed(fd.get());
        HttpReply first = parseReply(got.bytes);
        EXPECT_EQ(first.status, c.status) << c.path;
        EXPECT_EQ(countAnswers(got.bytes), c.keepAlive ? 2u : 1u)
            << c.path << got.bytes.size() << " closed=" << got.closed
            << " tail=" << got.bytes.substr(got.bytes.size() > 200 ? got.bytes.size() - 200 : 0);
        EXPECT_EQ(got.bytes.find("handler failed"), std::string::npos) << c.path;
    }
}

// A HEAD answer tells the length a GET would have, or none when nobody knows it (a live
// stream), and never carries bytes of a body, not even a chunked body's end.
TEST(Hardening, HeadAnswersTellNoWrongLength) {
    Served s([](const Request& r, ResponseWriter& w) {
        if (r.path == "/page") {
            writeText(w, 200, "hello");  // a GET sends 6 bytes
            return;
        }
        if (r.path == "/flushed") {
            w.header().set("Content-Type", "video/mp2t");
            w.writeHeader(200);
            w.flush();
            return;
        }
        w.header().set("Content-Type", "video/mp2t");  // /live: no length, nothing written
        w.writeHeader(200);
    });
    struct Case {
        std::string path;
        std::string length;  // "" for none
    } cases[] = {{"/page", "6"}, {"/live", ""}, {"/flushed", ""}};
    for (const auto& c : cases) {
        UniqueFd fd = connectTo(s.port());
        sendText(fd.get(), "HEAD " + c.path +
                               " HTTP/1.1\r\nHost: x\r\n\r\nGET /page HTTP/1.1\r\nHost: "
                               "x\r\nConnection: close\r\n\r\n");
        Received got = readUntilClosed(fd.get());
        HttpReply head = parseReply(got.bytes);
        EXPECT_EQ(head.status, 200) << c.path;
        EXPECT_EQ(head.headers.get("Content-Length"), c.length) << c.path;
        // The second answer starts right after the first one's header block.
        size_t end = got.bytes.find("\r\n\r\n");
        ASSERT_NE(end, std::string::npos) << c.path;
        EXPECT_EQ(got.bytes.compare(end + 4, 9, "HTTP/1.1 "), 0)
            << c.path << ": " << got.bytes.substr(end + 4, 40);
        EXPECT_EQ(countAnswers(got.bytes), 2u) << c.path;
    }
}

// Clients hang up on many short requests while long ones run on connections
// that may get the same descriptor numbers: only hang-ups cancel.
TEST(Hardening, HangUpsCancelOnlyTheirOwnRequest) {
    // Declared before the server, so that it outlives the handlers that count into it.
    std::atomic<int> wronglyCancelled{0};
    Served s([&](const Request& r, ResponseWriter& w) {
        if (r.path == "/long") {
            w.writeHeader(200);
            w.flush();
            // waitFor returns true on cancellation and false when the time is up, and these
            // clients stay connected until their answer is complete.
            if (r.ctx.waitFor(300ms)) {
                ++wronglyCancelled;
            }
            w.write("done");
            return;
        }
        w.writeHeader(200);
        w.flush();
        r.ctx.waitFor(20ms);
    });
    std::vector<std::thread> longOnes;
    for (int i = 0; i < 4; ++i) {
        longOnes.emplace_back([&] {
            for (int j = 0; j < 5; ++j) {
                std::string got = rawExchange(
                    s.port(), "GET /long HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
                EXPECT_NE(got.find("done"), std::string::npos);
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        // fd closes at the end of each pass without the answer being read, which hangs up on the
        // handler and frees the number for reuse.
        UniqueFd fd = connectTo(s.port());
        sendText(fd.get(), "GET /short HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    for (auto& t : longOnes) {
        t.join();
    }
    EXPECT_EQ(wronglyCancelled.load(), 0);
}

// Past its ceiling of threads a request waits in the queue; past the queue's bound it is
// answered 503 "Server busy" at once, and the waiting one runs once a thread frees.
TEST(Hardening, RequestsPastTheWorkersAndTheQueueAreAnsweredBusy) {
    auto release = std::make_shared<std::promise<void>>();
    auto entered = std::make_shared<std::promise<void>>();
    ServerOptions o = quickOptions();
    o.maxWorkers = 1;
    o.maxQueued = 1;
    o.queueWait = 60s;
    Served s(
        [=](const Request& r, ResponseWriter& w) {
            if (r.path == "/block") {
                entered->set_value();
                release->get_future().wait();
            }
            writeText(w, 200, "ok");
        },
        o);
    UniqueFd blocking = connectTo(s.port());
    sendText(blocking.get(), "GET /block HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    entered->get_future().wait();
    UniqueFd queued = connectTo(s.port());
    sendText(queued.get(), "GET /queued HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    ASSERT_TRUE(waitFor([&] { return s.server().requestsInFlight() == 2; }));
    auto busy = httpGet(s.port(), "/busy");
    EXPECT_EQ(busy.status, 503);
    EXPECT_NE(busy.body.find("Server busy"), std::string::npos) << busy.body;
    EXPECT_EQ(s.server().workerThreads(), 1u);
    release->set_value();
    EXPECT_EQ(parseReply(readUntilClosed(blocking.get()).bytes).status, 200);
    EXPECT_EQ(parseReply(readUntilClosed(queued.get()).bytes).status, 200);
}

TEST(Hardening, SubscriptionDestructorWaitsForARunningCallback) {
    Context ctx;
    std::atomic<bool> started{false}, finished{false};
    auto sub = std::make_unique<Context::Subscription>(ctx.onCancel([&] {
        started = true;
        std::this_thread::sleep_for(200ms);
        finished = true;
    }));
    std::thread canceller([&] { ctx.cancel(); });
    // Without this wait reset() could remove the callback before it has begun, and finished would
    // stay false.
    while (!started) {
        std::this_thread::yield();
    }
    sub.reset();  // must not return while the callback still runs
    // The callback writes to locals of this test, so a destructor that returned early could leave
    // it writing to memory that is gone.
    EXPECT_TRUE(finished.load());
    canceller.join();
}

TEST(Hardening, SocketsAreNotInheritedByChildren) {
    Served s([](const Request&, ResponseWriter& w) {
        std::string out;
        // The shell and ls inherit what the server leaves open across exec, and ls shows a socket
        // as a link to socket:[number]. The request's own connection is open meanwhile, so there
        // is at least one that could leak.
        if (FILE* p = ::popen("ls -l /proc/self/fd 2>&1", "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
                out.append(buf, n);
            }
            ::pclose(p);
        }
        writeText(w, 200, out);
    });
    HttpReply r = httpGet(s.port(), "/");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.find("socket:"), std::string::npos) << r.body;
}

// Stop: no new connections, the request in flight finishes (its answer
// closes the connection), then serve() returns.
TEST(Hardening, StopLetsTheRequestInFlightFinish) {
    auto entered = std::make_shared<std::promise<void>>();
    auto s = Server::listen(
        "127.0.0.1", "0",
        [entered](const Request&, ResponseWriter& w) {
            entered->set_value();
            std::this_thread::sleep_for(300ms);
            writeText(w, 200, "finished");
        },
        quickOptions());
    ASSERT_TRUE(s.has_value());
    Server& server = **s;
    std::thread serving([&] { (void)server.serve(); });
    int port = server.port();
    UniqueFd fd = connectTo(port);
    sendText(fd.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // Makes sure the handler is running; an earlier stop() could find no request to wait for. Its
    // 300 ms lie well within the 3 s of stopGrace.
    entered->get_future().wait();
    server.stop();
    Received got = readUntilClosed(fd.get());
    serving.join();
    EXPECT_TRUE(got.closed);
    HttpReply reply = parseReply(got.bytes);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "finished\n");
    EXPECT_EQ(reply.headers.get("Connection"), "close");
    EXPECT_EQ(server.requestsInFlight(), 0u);
}

// The stop a handler asks for (after a self-update), at once or on a timer of the event loop,
// is the same orderly stop: its own answer still goes out whole.
TEST(Hardening, RequestedStopIsOrderly) {
    for (bool timed : {false, true}) {
        ServerOptions o = quickOptions();
        o.stopOnSignals = true;
        auto s = Server::listen(
            "127.0.0.1", "0",
            [timed](const Request&, ResponseWriter& w) {
                writeText(w, 200, "updated");
                if (timed) {
                    requestOrderlyStopAfter(50ms);
                } else {
                    requestOrderlyStop();
                }
            },
            o);
        ASSERT_TRUE(s.has_value());
        std::thread serving([&] { (void)(*s)->serve(); });
        HttpReply r;
        std::thread client([&] {
            // The signal goes to the server's threads, not into this client's poll().
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            pthread_sigmask(SIG_BLOCK, &term, nullptr);
            r = httpGet((*s)->port(), "/update");
        });
        client.join();
        serving.join();  // serve() returns: the stop happened
        EXPECT_EQ(r.status, 200) << timed;
        EXPECT_EQ(r.body, "updated\n") << timed;
    }
}

// WebSocket members served on the event loops hold no worker thread.
TEST(Hardening, ListeningWebSocketsHoldNoThread) {
    struct Members {
        std::mutex mu;
        std::vector<std::shared_ptr<WebSocket>> all;  // guarded by mu
    };
    // Shared, so the handler's copy and the test look at the same list. These handles keep the
    // sockets alive after the handlers return.
    auto held = std::make_shared<Members>();
    Served s([held](const Request& r, ResponseWriter& w) {
        auto ws = WebSocket::accept(r, w);
        if (!ws) {
            return;
        }
        // The callbacks need the handle that listen() has yet to return, so they share a slot that
        // is filled afterwards. It holds a weak pointer because a strong one would let the socket
        // own itself through its callbacks and stay alive for good.
        auto weak = std::make_shared<std::weak_ptr<WebSocket>>();
        auto handle = (*ws)->listen({.onMessage =
                                         [weak](std::string m) {
                                             if (auto self = weak->lock()) {
                                                 self->sendText("echo:" + m);
                                             }
                                         },
                                     .onClose = [weak] { weak->reset(); }});
        *weak = handle;
        // The handler returns; the connection stays open on the event loop.
        std::scoped_lock lock(held->mu);
        held->all.push_back(handle);
    });
    std::vector<UniqueFd> members;
    for (int i = 0; i < 40; ++i) {
        UniqueFd fd = connectTo(s.port());
        sendText(
            fd.get(),
            "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
        char buf[512];
        ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        ASSERT_GT(n, 12);
        EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 101");
        members.push_back(std::move(fd));
    }
    // A masked text frame "hi" from the last member is echoed.
    const unsigned char frame[] = {0x81, 0x82, 1, 2, 3, 4, 'h' ^ 1, 'i' ^ 2};
    // 0x81 marks a final text frame and 0x82 a masked payload of 2 bytes. Each letter is XORed
    // with its mask byte, h with 1 and i with 2. The length is 8: two header bytes, four mask
    // bytes, two payload bytes.
    sendText(members.back().get(), std::string_view(reinterpret_cast<const char*>(frame), 8));
    char buf[64];
    ssize_t n = ::recv(members.back().get(), buf, sizeof buf, 0);
    // A server frame has no mask, so the reply is 2 header bytes and the 7 of echo:hi.
    ASSERT_GE(n, 9);
    EXPECT_EQ(std::string(buf + 2, static_cast<size_t>(n) - 2), "echo:hi");
    EXPECT_LT(s.server().workerThreads(), 10u);
    // A handler may still be on its way to storing its member after the client saw the
    // upgrade: wait for all 40 before letting them go, ahead of the server and its event loops.
    for (;;) {
        // The lock is let go at the end of each pass, which lets a late handler get in. held was
        // declared before the server and would outlive it, so its sockets are dropped by hand.
        std::scoped_lock lock(held->mu);
        if (held->all.size() == members.size()) {
            held->all.clear();
            break;
        }
    }
}

// The program gives the connection layer its routes' body limits: uploads are counted per client
// network (a visitor's is refused unread, and its body is still being skipped).
TEST(Hardening, ProgramCapsUploadsPerNetwork) {
    if (::access(TARVIX_BINARY, X_OK) != 0) {
        MISSING_DEPENDENCY("no server binary");
    }
    TestServer server;
    ASSERT_TRUE(server.start());
    const std::string upload =
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=B\r\n"
        "Content-Length: 1000000\r\n\r\n--B\r\n";
    std::vector<UniqueFd> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(connectTo(server.port()));
        sendText(held.back().get(), upload);
        Received answer = readUntil(held.back().get(), [](const std::string& b) {
            return b.find("\r\n\r\n") != std::string::npos;
        });
        EXPECT_EQ(parseReply(answer.bytes).status, 303) << answer.bytes;
    }
    UniqueFd fifth = connectTo(server.port());
    sendText(fifth.get(), upload);
    EXPECT_EQ(parseReply(readUntilClosed(fifth.get()).bytes).status, 429);
}

// The process itself: SIGTERM while an answer is still being taken by a slow
// client lets it finish, then the program exits 0.
TEST(Hardening, SigtermWithARequestInFlightExitsZero) {
    if (::access(TARVIX_BINARY, X_OK) != 0) {
        MISSING_DEPENDENCY("no server binary");
    }
    ServerSetup setup;
    setup.files["static/big.bin"] = std::string(8 << 20, 'z');
    TestServer server(setup);
    ASSERT_TRUE(server.start());
    UniqueFd fd = connectTo(server.port());
    int small = 16384;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendText(fd.get(), "GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[4096];
    ASSERT_GT(::recv(fd.get(), buf, sizeof buf, 0), 0);  // the answer has begun
    std::thread stopping([&] { server.stop(); });
    std::this_thread::sleep_for(200ms);
    Received rest = readUntilClosed(fd.get());
    stopping.join();
    EXPECT_TRUE(rest.closed);
    EXPECT_GE(rest.bytes.size(), (8u << 20) - sizeof buf);
    EXPECT_EQ(server.waitExit(0), 0);
}

}  // namespace
