/*
 * Runs HttpClient against a small socket server in the test process and checks both what goes over
 * the wire and what the client hands back. An acceptor thread gives each connection a worker,
 * which parses a request, records it, wakes waiting tests and lets a handler chosen by path write
 * the raw answer. Recorded requests, open connections and the stop flag share one mutex and one
 * condition variable. Teardown sets the flag and shuts the sockets down before it joins the
 * threads, so that handlers left hanging on purpose can return.
 */
#include "http/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "common/unique_fd.h"

namespace {

// One request as it arrived on the wire, so tests can check which headers the client added or left
// out.
struct SeenRequest {
    std::string method;
    std::string target;
    Headers headers;
    std::string body;
};

// A loopback HTTP/1.1 server whose answers the test writes byte for byte.
// Connections are kept open for as long as the handler says so.
class LoopbackServer {
public:
    // Writes the answer to `fd`; returns false to close the connection.
    using Handler = std::function<bool(const SeenRequest&, int fd, LoopbackServer&)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listen_ = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
        // The port stays 0 from the zeroed struct, so the kernel picks a free one and getsockname
        // reads it back. Servers in tests running side by side therefore do not collide.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(listen_.get(), 16) != 0 ||
            ::getsockname(listen_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            ADD_FAILURE() << "cannot listen on loopback";
            return;
        }
        port_ = ntohs(addr.sin_port);
        // Started last, because the loop needs a socket that is already listening.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }

    ~LoopbackServer() {
        {
            std::scoped_lock lock(mu_);
            stopping_ = true;
            // A worker takes its fd off this list under mu_ before closing it, so each number here
            // still belongs to an open connection. shutdown wakes a worker blocked in read but
            // leaves the closing to that worker.
            for (int fd : open_) {
                ::shutdown(fd, SHUT_RDWR);
            }
        }
        // Wakes handlers in hang() and tests in waitRequests(). The lock is released by now, since
        // they need it to see the flag.
        cv_.notify_all();
        ::shutdown(listen_.get(), SHUT_RDWR);
        // The acceptor goes first because it is the one that adds workers; after this join the
        // vector cannot grow and is walked without the lock. Holding mu_ here would deadlock, as
        // workers take it on their way out.
        acceptor_.join();
        for (auto& t : workers_) {
            t.join();
        }
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    int connections() const { return accepted_.load(); }
    // Returns a copy made under the lock, so a test can look through it while workers go on
    // recording.
    std::vector<SeenRequest> requests() const {
        std::scoped_lock lock(mu_);
        return seen_;
    }
    // Blocks a handler until the server shuts down (a peer that never answers).
    void hang() {
        std::unique_lock lock(mu_);
        // The predicate is tested before sleeping, so a handler that gets here after the stop
        // returns at once.
        cv_.wait(lock, [&] { return stopping_; });
    }
    // Blocks until `n` requests have arrived.
    void waitRequests(size_t n) {
        std::unique_lock lock(mu_);
        // A stop ends the wait too, so on return the count may be below n.
        cv_.wait(lock, [&] { return seen_.size() >= n || stopping_; });
    }

private:
    void acceptLoop() {
        for (;;) {
            // Shutting down the listening socket makes accept fail, which is how the destructor
            // ends this loop.
            int fd = ::accept(listen_.get(), nullptr, nullptr);
            if (fd < 0) {
                return;
            }
            // The flag check and the registration happen under one lock. Otherwise a connection
            // accepted during teardown could miss the shutdown of open_, and its worker would
            // block in read and hold up the join.
            std::scoped_lock lock(mu_);
            if (stopping_) {
                ::close(fd);
                return;
            }
            ++accepted_;
            open_.push_back(fd);
            // The worker owns the fd and closes it; open_ keeps only the number.
            workers_.emplace_back([this, fd] { serve(UniqueFd(fd)); });
        }
    }

    void serve(UniqueFd fd) {
        // Lives as long as the connection, because a read may bring in bytes of the next request
        // along with the current one.
        std::string buf;
        for (;;) {
            SeenRequest req;
            if (!readRequest(fd.get(), buf, req)) {
                break;
            }
            {
                // Recorded before the handler runs, so waitRequests() can return while that
                // handler is still hanging. The cancellation test depends on this order.
                std::scoped_lock lock(mu_);
                seen_.push_back(req);
            }
            cv_.notify_all();
            if (!handler_(req, fd.get(), *this)) {
                break;
            }
        }
        // The number is removed before the fd closes on return. The other way round, the kernel
        // could give the same number to a new connection and the destructor would shut down the
        // wrong one.
        std::scoped_lock lock(mu_);
        std::erase(open_, fd.get());
    }

    // Reads up to the blank line, then as many body bytes as Content-Length says; chunked bodies
    // are not decoded. Returns false when the peer closes or a read fails before the request is
    // complete.
    static bool readRequest(int fd, std::string& buf, SeenRequest& req) {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (!readMore(fd, buf)) {
                return false;
            }
        }
        // Splitting at the newline leaves a carriage return on each line, which trimSpace takes
        // off.
        auto lines = split(std::string_view(buf).substr(0, end), '\n');
        auto first = split(trimSpace(lines[0]), ' ');
        req.method = first.at(0);
        req.target = first.at(1);
        for (size_t i = 1; i < lines.size(); ++i) {
            size_t colon = lines[i].find(':');
            req.headers.add(trimSpace(lines[i].substr(0, colon)),
                            trimSpace(std::string_view(lines[i]).substr(colon + 1)));
        }
        // The 4 covers the blank line as well, so buf now starts at the first body byte.
        buf.erase(0, end + 4);
        long long length = 0;
        parseInt64(req.headers.get("Content-Length"), length);
        while (buf.size() < static_cast<size_t>(length)) {
            if (!readMore(fd, buf)) {
                return false;
            }
        }
        req.body = buf.substr(0, length);
        // Removes just this body; what remains is the start of the next request.
        buf.erase(0, length);
        return true;
    }

    static bool readMore(int fd, std::string& buf) {
        char tmp[16384];
        ssize_t n = ::read(fd, tmp, sizeof tmp);
        // Zero means the peer closed and a negative value is an error; both end the connection.
        if (n <= 0) {
            return false;
        }
        buf.append(tmp, n);
        return true;
    }

    Handler handler_;
    UniqueFd listen_;
    int port_ = 0;
    std::thread acceptor_;
    std::atomic<int> accepted_{0};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool stopping_ = false;             // guarded by mu_
    std::vector<int> open_;             // guarded by mu_
    std::vector<std::thread> workers_;  // guarded by mu_
    std::vector<SeenRequest> seen_;     // guarded by mu_
};

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a write to a client that
// has hung up into an error return; without it SIGPIPE would end the whole test process.
bool writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        data.remove_prefix(n);
    }
    return true;
}

// Extra headers must each end in CRLF, since the blank line follows them directly. The result is
// true even if the write failed; the worker then finds the closed connection at its next read.
bool answer(int fd, int status, const std::string& body, const std::string& extra = "") {
    writeAll(fd, "HTTP/1.1 " + std::to_string(status) + " Whatever\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body);
    return true;
}

// Routes by path so one server can play several roles in a test.
LoopbackServer::Handler routes() {
    return [](const SeenRequest& r, int fd, LoopbackServer& s) {
        // Without a question mark find gives npos, and substr then takes the whole target.
        std::string path = r.target.substr(0, r.target.find('?'));
        if (path == "/echo") {
            // X-Folded continues on a second line that starts with a space; the client has to join
            // the two into "a b".
            return answer(fd, 200, r.method + " " + r.body,
                          "X-One: 1\r\nX-Folded: a\r\n b\r\nContent-Type: text/plain\r\n");
        }
        if (path == "/hop1") {
            return answer(fd, 301, "moved", "Location: /hop2\r\n");
        }
        if (path == "/hop2") {
            // An absolute Location, while /hop1 gives a relative one, so following both hops
            // covers both forms.
            return answer(fd, 302, "found", "Location: " + s.url("/echo") + "\r\n");
        }
        if (path == "/see-other") {
            return answer(fd, 303, "", "Location: /echo\r\n");
        }
        if (path == "/temporary") {
            return answer(fd, 307, "", "Location: /echo\r\n");
        }
        if (path == "/loop") {
            return answer(fd, 302, "again", "Location: /loop\r\n");
        }
        if (path == "/to-ftp") {
            return answer(fd, 302, "", "Location: ftp://127.0.0.1/x\r\n");
        }
        if (path == "/hang") {
            s.hang();
            return false;
        }
        if (path == "/trickle") {
            // Headers at once, then the body never finishes.
            writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
            s.hang();
            return false;
        }
        if (path == "/big") {
            std::string body;
            for (int i = 0; i < 200000; ++i) {
                body += static_cast<char>('a' + i % 26);
            }
            return answer(fd, 200, body);
        }
        if (path == "/gzip") {
            static const char kGzip[] =
                "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\xff\xcb\x48\xcd\xc9\xc9\xd7\x51\x48\xaf\xca"
                "\x2c\x00\x00\x4a\x9b\xb1\x5c\x0b\x00\x00\x00";
            // The length is given explicitly because the data contains zero bytes; the minus one
            // leaves out the terminator of the literal.
            return answer(fd, 200, std::string(kGzip, sizeof kGzip - 1),
                          "Content-Encoding: gzip\r\n");
        }
        if (path == "/set-cookie") {
            return answer(fd, 200, "", "Set-Cookie: jar=filled; Path=/\r\n");
        }
        return answer(fd, 404, "404 page not found\n");
    };
}

// A port that refuses connections: bound for a moment, then released.
int refusedPort() {
    // The socket never listens and closes on return, so a connect to its port is refused.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

}  // namespace

TEST(HttpClient, SendsBodiesWithExactLength) {
    LoopbackServer server(routes());
    HttpClient client;
    std::string streamed(100000, 'x');
    struct Case {
        const char* method;
        std::string body;
        bool stream;
    } cases[] = {
        {"GET", "", false},         {"DELETE", "", false},   {"POST", "", false},
        {"POST", "a=1&b=2", false}, {"PUT", streamed, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + std::string(" ") + std::to_string(c.body.size()));
        ClientRequest req;
        req.method = c.method;
        req.url = server.url("/echo");
        req.headers.set("X-Test", "yes");
        size_t offset = 0;
        if (c.stream) {
            // Announcing the length up front lets a streamed body go out with Content-Length; the
            // checks below rule out chunked transfer.
            req.bodyLength = static_cast<int64_t>(c.body.size());
            req.bodyReader = [&](char* buf, size_t n) -> Result<size_t> {
                // Hands out at most 777 bytes per call, so the client has to come back for more:
                // with a large enough buffer, 100000 bytes take 128 full reads and one of 544.
                n = std::min<size_t>({n, 777, c.body.size() - offset});
                std::copy_n(c.body.data() + offset, n, buf);
                offset += n;
                return n;
            };
        } else {
            req.body = c.body;
        }
        auto resp = client.send(req);
        ASSERT_TRUE(resp) << resp.error().message;
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->reason, "Whatever");
        EXPECT_EQ(resp->body, std::string(c.method) + " " + c.body);
        EXPECT_EQ(resp->headers.get("X-One"), "1");
        EXPECT_EQ(resp->headers.get("X-Folded"), "a b");
        EXPECT_EQ(resp->url, server.url("/echo"));

        auto seen = server.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.headers.get("X-Test"), "yes");
        // The client must not add these on its own. Chunking would leave the server without a
        // length, Expect would wait for an interim answer that it does not send, and
        // Accept-Encoding would invite compressed bodies nobody asked for.
        EXPECT_FALSE(seen.headers.has("Transfer-Encoding"));
        EXPECT_FALSE(seen.headers.has("Expect"));
        EXPECT_FALSE(seen.headers.has("Accept-Encoding"));
        if (!c.body.empty()) {
            EXPECT_EQ(seen.headers.get("Content-Length"), std::to_string(c.body.size()));
        }
    }
}

TEST(HttpClient, StreamsTheBodyAndStopsWhenTheReceiverSaysSo) {
    LoopbackServer server(routes());
    HttpClient client;

    ClientRequest req;
    req.url = server.url("/big");
    int headStatus = 0;
    std::string got;
    req.onHead = [&](const ClientResponseHead& head) {
        headStatus = head.status;
        return got.empty();  // the head comes before any body byte
    };
    req.onBody = [&](std::string_view chunk) {
        got += chunk;
        return true;
    };
    auto resp = client.send(req);
    ASSERT_TRUE(resp) << resp.error().message;
    EXPECT_EQ(headStatus, 200);
    // Chunks given to onBody are not collected a second time in the response.
    EXPECT_TRUE(resp->body.empty());
    ASSERT_EQ(got.size(), 200000u);
    EXPECT_EQ(got.substr(0, 3), "abc");

    // The old callback has to go: got is full now, so it would return false and interfere with the
    // stop tested here.
    req.onHead = nullptr;
    req.onBody = [](std::string_view) { return false; };
    auto stopped = client.send(req);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message,
              "GET " + server.url("/big") + ": stopped by the receiver of the body");

    ClientRequest bounded;
    bounded.url = server.url("/big");
    // Going over this bound is an error, not a shortened body: /big sends 200000 bytes against the
    // 1000 allowed.
    bounded.maxBodyBytes = 1000;
    auto tooBig = client.send(bounded);
    ASSERT_FALSE(tooBig);
    EXPECT_NE(tooBig.error().message.find("response body larger than 1000 bytes"),
              std::string::npos);
}

TEST(HttpClient, FailuresAndTimeouts) {
    LoopbackServer server(routes());
    HttpClient client;
    std::string refused = "http://127.0.0.1:" + std::to_string(refusedPort()) + "/x?secret=1";
    // An empty duration is zero and sets no limit of that kind: "no headers" has no overall
    // timeout and ends by its header timeout of one second. In "slow body" the headers come at
    // once, so the overall 1500 ms has to end it.
    struct Case {
        const char* name;
        std::string url;
        std::chrono::milliseconds timeout;
        std::chrono::milliseconds headerTimeout;
        std::string message;
    } cases[] = {
        {"refused", refused, {}, {}, "connect: Connection refused"},
        {"no headers",
         server.url("/hang"),
         {},
         std::chrono::seconds(1),
         "timeout awaiting response headers"},
        {"slow body", server.url("/trickle"), std::chrono::milliseconds(1500),
         std::chrono::seconds(1), "timeout: no complete response within 1500ms"},
        {"bad scheme", "ftp://127.0.0.1/x", {}, {}, "Protocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRequest req;
        req.url = c.url;
        req.timeout = c.timeout;
        req.headerTimeout = c.headerTimeout;
        req.connectTimeout = std::chrono::seconds(5);
        auto resp = client.send(req);
        ASSERT_FALSE(resp);
        EXPECT_NE(resp.error().message.find(c.message), std::string::npos) << resp.error().message;
        // Queries may carry secrets and stay out of messages.
        EXPECT_EQ(resp.error().message.find("secret"), std::string::npos);
        // A scheme the client cannot use is the caller's mistake and gives Invalid; trouble
        // reaching the server or waiting for it gives Unavailable.
        EXPECT_EQ(resp.error().code,
                  c.url.starts_with("ftp") ? ErrorCode::Invalid : ErrorCode::Unavailable);
    }
}

TEST(HttpClient, CancellationEndsAWaitingRequest) {
    LoopbackServer server(routes());
    HttpClient client;
    ClientRequest req;
    req.url = server.url("/hang");
    std::thread canceller([&] {
        // Waits until the server has the request, so the cancel hits a client that is already
        // waiting for the answer.
        server.waitRequests(1);
        req.ctx.cancel();
    });
    auto resp = client.send(req);
    // Joined before the assertions, because a failing ASSERT returns from the test and destroying
    // a thread not yet joined ends the process.
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().message, "GET " + server.url("/hang") + ": request cancelled");

    auto again = client.send(req);  // an already-cancelled context never connects
    ASSERT_FALSE(again);
    // Still one request: the second send added none.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClient, Redirects) {
    LoopbackServer server(routes());
    HttpClient client;
    // Returning an error makes the whole send fail with that message, while Stop in the next
    // lambda ends with the redirect answer itself.
    auto refuseEcho = [](const std::string& target, int) -> Result<RedirectAction> {
        if (target.ends_with("/echo")) {
            return fail(ErrorCode::Forbidden, "target not allowed");
        }
        return RedirectAction::Follow;
    };
    auto stopAtEcho = [](const std::string& target, int) -> Result<RedirectAction> {
        return target.ends_with("/echo") ? RedirectAction::Stop : RedirectAction::Follow;
    };
    struct Case {
        const char* name;
        const char* method;
        const char* path;
        // The braces below give the number of redirects allowed, whether going over it is an
        // error, and the check for each target. With 3 and true /loop fails; with 3 and false its
        // last 302 is the result.
        RedirectPolicy policy;
        int status;          // 0: an error is expected
        std::string result;  // body, or part of the error
        std::string finalPath;
    } cases[] = {
        {"none", "GET", "/hop1", RedirectPolicy::none(), 301, "moved", "/hop1"},
        {"two hops", "GET", "/hop1", RedirectPolicy::standard(), 200, "GET ", "/echo"},
        {"refused", "GET", "/hop1", {5, true, refuseEcho}, 0, "target not allowed", ""},
        {"stopped", "GET", "/hop1", {5, true, stopAtEcho}, 302, "found", "/hop2"},
        {"too many", "GET", "/loop", {3, true, {}}, 0, "stopped after 3 redirects", ""},
        {"too many, last kept", "GET", "/loop", {3, false, {}}, 302, "again", "/loop"},
        {"303 after POST", "POST", "/see-other", RedirectPolicy::standard(), 200, "GET ", "/echo"},
        {"307 keeps POST", "POST", "/temporary", RedirectPolicy::standard(), 200, "POST body",
         "/echo"},
        {"bad scheme", "GET", "/to-ftp", RedirectPolicy::standard(), 0, "unsupported scheme", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRequest req;
        req.method = c.method;
        req.url = server.url(c.path);
        // /echo sends back the method and body it got, so the result shows what the redirect did
        // to them: after 303 it is "GET " with nothing behind it, after 307 it is "POST body".
        req.body = std::string(c.method) == "POST" ? "body" : "";
        req.headers.set("Content-Type", "text/plain");
        req.redirects = c.policy;
        auto resp = client.send(req);
        if (c.status == 0) {
            ASSERT_FALSE(resp);
            EXPECT_NE(resp.error().message.find(c.result), std::string::npos)
                << resp.error().message;
            continue;
        }
        ASSERT_TRUE(resp) << resp.error().message;
        EXPECT_EQ(resp->status, c.status);
        EXPECT_EQ(resp->body, c.result);
        // The reported URL is the one that gave the final answer: /hop2 when the check stopped
        // there, not the /echo it pointed to.
        EXPECT_EQ(resp->url, server.url(c.finalPath));
    }
}

TEST(HttpClient, PoolReusesConnectionsAndKeepsCookies) {
    LoopbackServer server(routes());
    HttpClient pooled(HttpClient::Options{.pool = true, .cookies = true});
    // The cookie set by the first answer has to come back on the later requests, all over one
    // connection.
    for (const char* path : {"/set-cookie", "/echo", "/echo"}) {
        ClientRequest req;
        req.url = server.url(path);
        ASSERT_TRUE(pooled.send(req));
    }
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.requests().back().headers.get("Cookie"), "jar=filled");

    HttpClient plain;
    for (const char* path : {"/echo", "/echo"}) {
        ClientRequest req;
        req.url = server.url(path);
        ASSERT_TRUE(plain.send(req));
    }
    // The plain client opens a connection for each of its two requests, on top of the one from the
    // pool.
    EXPECT_EQ(server.connections(), 3);
    EXPECT_FALSE(server.requests().back().headers.has("Cookie"));
}

TEST(HttpClient, DecompressesOnlyWhenAsked) {
    LoopbackServer server(routes());
    HttpClient client;
    ClientRequest req;
    req.url = server.url("/gzip");
    auto raw = client.send(req);
    ASSERT_TRUE(raw);
    // The gzip signature is still in front, so the body was passed on as it came despite its
    // Content-Encoding header.
    EXPECT_EQ(raw->body.substr(0, 2), "\x1f\x8b");

    req.headers.set("Accept-Encoding", "gzip");  // the caller's own choice goes out untouched
    auto own = client.send(req);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->body.substr(0, 2), "\x1f\x8b");
    EXPECT_EQ(server.requests().back().headers.get("Accept-Encoding"), "gzip");

    // Takes the caller's own header away, so the last request tests decompress by itself.
    req.headers.del("Accept-Encoding");
    req.decompress = true;
    auto decoded = client.send(req);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->body, "hello, gzip");
}
