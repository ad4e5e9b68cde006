// Slow request bodies against a small worker pool: bodies within their route's limit are read
// on the event loop, uploads are long-lived and capped per client network.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "http/conn/upload_slots.h"
#include "http/router.h"
#include "loopback_clients.h"
#include "support/test_server.h"

namespace {

using namespace conntest;

// A page, a sign-in form, files that take no body and an upload that reads its body to the end.
class Site {
public:
    Site() {
        // As in the program, "/" takes every path no other route does, and no body.
        router_.handle("/",
                       [](const Request& r, ResponseWriter& w) {
                           writeText(w, r.path == "/" ? 200 : 404, "page");
                       },
                       {BodyKind::None});
        router_.handle("/login",
                       [](const Request& r, ResponseWriter& w) {
                           writeText(w, 200, "hello " + r.formValue("user"));
                       },
                       {BodyKind::Form});
        router_.handle("/files/",
                       [](const Request&, ResponseWriter& w) { writeText(w, 200, "file"); },
                       {BodyKind::None});
        router_.handle("/upload",
                       [this](const Request& r, ResponseWriter& w) {
                           ++uploading;
                           char buf[4096];
                           size_t total = 0;
                           while (auto n = r.body->read(buf, sizeof buf)) {
                               if (*n == 0) {
                                   break;
                               }
                               total += *n;
                           }
                           --uploading;
                           writeText(w, 200, "stored " + std::to_string(total));
                       },
                       {BodyKind::Upload});
    }

    Handler handler() {
        return [this](const Request& r, ResponseWriter& w) { router_.serve(r, w); };
    }

    // A pool of four short workers: a few clients holding one each would stop the site.
    ServerOptions options() {
        ServerOptions o;
        o.maxWorkers = 4;
        o.ioThreads = 2;
        o.stopGrace = 3s;
        o.bodyLimit = [this](std::string_view path) { return router_.limitFor(cleanPath(path)); };
        return o;
    }

    std::atomic<int> uploading{0};  // upload handlers reading their bodies now

private:
    Router router_;
};

const std::string kLogin =
    "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";

HttpReply probe(int port) {
    return parseReply(
        rawExchange(port, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 10000));
}

bool contains(const std::string& bytes, std::string_view what) {
    return bytes.find(what) != std::string::npos;
}

// Each way a body can come slowly: a client holds it back after `start` and sends `rest` later.
struct SlowKind {
    const char* name;
    std::string start;
    std::string rest;
};

std::vector<SlowKind> slowKinds() {
    return {
        {"small length", kLogin + "Content-Length: 10\r\n\r\nuse", "r=alice"},
        {"large length",
         kLogin + "Content-Length: 100010\r\n\r\nuser=alice&p=", std::string(100000 - 3, 'p')},
        {"chunked", kLogin + "Transfer-Encoding: chunked\r\n\r\n4\r\nuser\r\n",
         "6\r\n=alice\r\n0\r\n\r\n"},
        {"100-continue", kLogin + "Expect: 100-continue\r\nContent-Length: 10\r\n\r\n",
         "user=alice"},
        {"second on a connection",
         "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + kLogin + "Content-Length: 10\r\n\r\nuse", "r=alice"},
    };
}

TEST(SlowBodies, FiveHundredFromOneAddressHoldNoWorker) {
    Site site;
    Served s(site.handler(), site.options());
    auto kinds = slowKinds();
    std::vector<UniqueFd> slow;
    for (size_t i = 0; i < 500; ++i) {
        slow.push_back(connectTo(s.port()));
        sendText(slow.back().get(), kinds[i % kinds.size()].start);
    }
    // Pages keep answering while all of them are connected.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(probe(s.port()).status, 200) << "probe " << i;
    }
    // Each kind, once its body is complete, reaches the handler whole.
    for (size_t k = 0; k < kinds.size(); ++k) {
        int fd = slow[k].get();
        if (contains(kinds[k].start, "100-continue")) {
            Received interim =
                readUntil(fd, [](const std::string& b) { return contains(b, "\r\n\r\n"); });
            EXPECT_TRUE(contains(interim.bytes, "HTTP/1.1 100 Continue")) << interim.bytes;
        }
        sendText(fd, kinds[k].rest);
        Received got = readUntil(fd, [](const std::string& b) { return contains(b, "alice"); });
        EXPECT_TRUE(contains(got.bytes, "hello alice")) << kinds[k].name << ": " << got.bytes;
    }
}

// The client deadline runs between reads: a body trickled over longer than it is served; one
// that stops is answered 408 and closed, however it is framed.
TEST(SlowBodies, DeadlineRunsBetweenReadsThen408) {
    Site site;
    ServerOptions o = site.options();
    o.clientTimeout = 1s;
    Served s(site.handler(), o);

    UniqueFd trickled = connectTo(s.port());
    sendText(trickled.get(), kLogin + "Content-Length: 23\r\n\r\nuser=alice&p=");
    for (char c : std::string("0123456789")) {
        std::this_thread::sleep_for(200ms);  // ten gaps: longer in all than the deadline
        sendText(trickled.get(), std::string_view(&c, 1));
    }
    Received got =
        readUntil(trickled.get(), [](const std::string& b) { return contains(b, "alice"); });
    EXPECT_TRUE(contains(got.bytes, "hello alice")) << got.bytes;

    struct Case {
        const char* name;
        std::string request;
        size_t answers;
    } cases[] = {
        {"length", kLogin + "Content-Length: 20\r\n\r\nuser", 1},
        {"chunked", kLogin + "Transfer-Encoding: chunked\r\n\r\n4\r\nuser\r\n", 1},
        {"second on a connection",
         "GET / HTTP/1.1\r\nHost: x\r\n\r\n" + kLogin + "Content-Length: 20\r\n\r\nuser", 2},
    };
    for (const auto& c : cases) {
        UniqueFd fd = connectTo(s.port());
        sendText(fd.get(), c.request);
        Received stalled = readUntilClosed(fd.get());
        EXPECT_TRUE(stalled.closed) << c.name;
        EXPECT_EQ(countAnswers(stalled.bytes), c.answers) << c.name << ": " << stalled.bytes;
        EXPECT_TRUE(contains(stalled.bytes, "HTTP/1.1 408 ")) << c.name << ": " << stalled.bytes;
    }
}

// A body no route takes is not waited for: the answer comes at once and closes the connection,
// which a body sent whole with its header keeps.
TEST(SlowBodies, UnwantedBodiesAreNotWaitedFor) {
    EXPECT_EQ(Router().limitFor("/nowhere").kind, BodyKind::None);  // no route takes it
    Site site;
    ServerOptions o = site.options();
    o.clientTimeout = 60s;
    Served s(site.handler(), o);
    const std::string next = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        size_t answers;
    } cases[] = {
        {"the catch-all route",
         "POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc" + next, 404, 1},
        {"a route without bodies",
         "POST /files/a HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc" + next, 200, 1},
        {"whole with its header",
         "POST /files/a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" + next, 200, 2},
    };
    for (const auto& c : cases) {
        UniqueFd fd = connectTo(s.port());
        sendText(fd.get(), c.request);
        Received got = readUntil(fd.get(), [&](const std::string& b) {
            return countAnswers(b) == c.answers && contains(b, c.answers == 1 ? "\n\n" : "page");
        });
        EXPECT_EQ(parseReply(got.bytes).status, c.status) << c.name << ": " << got.bytes;
        EXPECT_EQ(countAnswers(got.bytes), c.answers) << c.name << ": " << got.bytes;
        if (c.answers == 1) {
            EXPECT_TRUE(readUntilClosed(fd.get()).closed) << c.name;
        }
    }
}

// Opens an upload that sends a little of its body and waits; the answer, when one comes at
// once, is a refusal.
UniqueFd startUpload(int port, const char* source, const std::string& extraHeader = "") {
    UniqueFd fd = connectTo(port, source);
    sendText(fd.get(), "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n" +
                           extraHeader + "\r\nabc");
    return fd;
}

// The server has answered (or closed): bytes or an end are waiting to be read.
bool answered(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Uploads are long-lived: they leave the short workers alone, and at most four run at once from
// one client network; a fifth is answered 429 while other networks still upload.
TEST(SlowBodies, UploadsAreLongLivedAndCappedPerNetwork) {
    Site site;
    ServerOptions o = site.options();
    o.maxWorkers = 1;
    o.clientTimeout = 60s;
    Served s(site.handler(), o);
    std::vector<UniqueFd> held;
    for (int i = 0; i < 4; ++i) {
        held.push_back(startUpload(s.port(), "127.0.0.1"));
    }
    ASSERT_TRUE(waitFor([&] { return site.uploading == 4; }));
    EXPECT_EQ(probe(s.port()).status, 200);

    for (const char* source : {"127.0.0.1", "127.0.0.200"}) {
        UniqueFd refused = startUpload(s.port(), source);
        Received got = readUntilClosed(refused.get());
        EXPECT_EQ(parseReply(got.bytes).status, 429) << source;
        EXPECT_TRUE(contains(got.bytes, "Too many uploads")) << got.bytes;
    }
    // Another network, by its own address or as the trusted proxy on loopback names it.
    held.push_back(startUpload(s.port(), "127.0.1.1"));
    held.push_back(startUpload(s.port(), "127.0.0.1", "X-Forwarded-For: 192.0.2.10\r\n"));
    ASSERT_TRUE(waitFor([&] { return site.uploading == 6; }));

    // An upload that ends gives its place back.
    held.front().reset();
    ASSERT_TRUE(waitFor([&] { return site.uploading == 5; }));
    bool admitted = false;
    for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
        // Refused at once while the place is not back yet, else running.
        UniqueFd next = startUpload(s.port(), "127.0.0.1");
        ASSERT_TRUE(waitFor([&] { return site.uploading == 6 || answered(next.get()); }));
        admitted = site.uploading == 6;
        if (admitted) {
            held.push_back(std::move(next));
        }
    }
    EXPECT_TRUE(admitted);
}

// What the loops hold of bodies is capped for all connections together: past it, 503.
TEST(SlowBodies, BodiesTheLoopsHoldAreCapped) {
    Site site;
    ServerOptions o = site.options();
    o.maxBufferedBodies = 128 * 1024;
    o.clientTimeout = 60s;
    Served s(site.handler(), o);
    const std::string head = kLogin + "Content-Length: 100013\r\n\r\nuser=alice&p=";
    UniqueFd first = connectTo(s.port());
    sendText(first.get(), head + std::string(40000, 'p'));
    ASSERT_TRUE(waitFor([&] { return s.server().bufferedBodyBytes() == 40013; }));
    UniqueFd second = connectTo(s.port());
    sendText(second.get(), head + std::string(100000, 'p'));
    Received refused = readUntilClosed(second.get());
    EXPECT_EQ(parseReply(refused.bytes).status, 503) << refused.bytes;
    // The first still goes through once whole.
    sendText(first.get(), std::string(60000, 'p'));
    Received got =
        readUntil(first.get(), [](const std::string& b) { return contains(b, "alice"); });
    EXPECT_TRUE(contains(got.bytes, "hello alice")) << got.bytes;
    EXPECT_TRUE(waitFor([&] { return s.server().bufferedBodyBytes() == 0; }));
}

TEST(SlowBodies, ClientNetworks) {
    struct Case {
        const char* address;
        const char* network;
    } cases[] = {
        {"192.0.2.1", "192.0.2.0/24"},
        {"192.0.2.254", "192.0.2.0/24"},
        {"::ffff:192.0.2.9", "192.0.2.0/24"},
        {"198.51.100.7", "198.51.100.0/24"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"[2001:db8:1:2::9]", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"not an address", "not an address"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clientNetwork(c.address), c.network) << c.address;
    }
}

}  // namespace
