// The HTTP layer over real loopback connections: routing redirects, error
// answers, keep-alive, pipelining and hostile input.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "support/test_server.h"

namespace {

// Drives one running server over loopback and checks what comes back byte by byte where it
// matters. Single well-formed requests go through httpGet, which hands back a parsed reply.
// Several requests on one connection, or broken syntax, go out as raw text through rawExchange,
// and the tests then count or compare status lines in the returned text. One test opens its own
// sockets so that it can drop them early. After the rough tests an ordinary request follows, to
// show that the server still answers.
class Http : public ServerSuite<Http> {};

// Moves on by one character after a hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
int countOf(const std::string& haystack, const std::string& needle) {
    int n = 0;
    for (size_t at = haystack.find(needle); at != std::string::npos;
         at = haystack.find(needle, at + 1)) {
        ++n;
    }
    return n;
}

// Rows with status 200 expect an empty Location, so /live and /tv must be served as they are, with
// no slash added. The query has to survive the redirect unchanged, and %2e%2e has to be cleaned up
// like a literal "..".
TEST_F(Http, CanonicalPathsAndSubtreeRootsRedirect) {
    struct Case {
        const char* target;
        int status;
        const char* location;
    } cases[] = {
        {"/watch", 301, "/watch/"},
        {"/watch?t=5&a=b", 301, "/watch/?t=5&a=b"},
        {"/a/../watch/x", 301, "/watch/x"},
        {"//watch//x?q=1", 301, "/watch/x?q=1"},
        {"/watch/./x", 301, "/watch/x"},
        {"/iptv/ch", 301, "/iptv/ch/"},
        {"/media/encoded", 301, "/media/encoded/"},
        {"/slideshow", 301, "/slideshow/"},
        {"/live", 200, ""},
        {"/tv", 200, ""},
        {"/media/../store.json", 301, "/store.json"},
        {"/media/%2e%2e/store.json", 301, "/store.json"},
    };
    for (const auto& c : cases) {
        HttpReply r = httpGet(port(), c.target);
        EXPECT_EQ(r.status, c.status) << c.target;
        EXPECT_EQ(r.headers.get("Location"), c.location) << c.target;
    }
}

TEST_F(Http, UnknownPathsGetPlainTextNotFound) {
    for (const char* target : {"/my/anything", "/favicon.ico", "/admin/update", "/nope"}) {
        HttpReply r = httpGet(port(), target);
        EXPECT_EQ(r.status, 404) << target;
        EXPECT_EQ(r.body, "404 page not found\n") << target;
        EXPECT_EQ(r.headers.get("Content-Type"), "text/plain; charset=utf-8") << target;
        EXPECT_FALSE(r.headers.get("Date").empty());
        // The body is 18 characters and a newline, hence 19.
        EXPECT_EQ(r.headers.get("Content-Length"), "19");
    }
}

// The length stays the 19 bytes that a GET would bring, although no body follows.
TEST_F(Http, HeadAnswersWithoutBody) {
    HttpReply r = httpGet(port(), "/nope", {}, "HEAD");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers.get("Content-Length"), "19");
    EXPECT_EQ(r.body, "");
}

TEST_F(Http, KeepAliveAndPipelining) {
    std::string one = "GET /nope HTTP/1.1\r\nHost: x\r\n\r\n";
    std::string last = "GET /watch HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    // A body on a GET is read past, so the next request on the line is served.
    std::string withBody = "GET /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";
    // Four requests leave in one write: three for /nope give the 404s and the last, for /watch,
    // gives the 301. If "hello" were left unread, the third request line would start with
    // "helloGET" and the counts would be off. Only the last request asks for the connection to be
    // closed.
    std::string out = rawExchange(port(), one + withBody + one + last);
    EXPECT_EQ(countOf(out, "HTTP/1.1 404 Not Found\r\n"), 3) << out;
    EXPECT_EQ(countOf(out, "HTTP/1.1 301 Moved Permanently\r\n"), 1) << out;
}

TEST_F(Http, HTTP10ClosesUnlessKeptAlive) {
    // HTTP/1.0 closes after one reply by default, so the second request must go unanswered. Below,
    // keep-alive on the first request gets both answered.
    std::string out = rawExchange(port(), "GET /nope HTTP/1.0\r\n\r\nGET /nope HTTP/1.0\r\n\r\n");
    EXPECT_EQ(countOf(out, "HTTP/1.0 404"), 1) << out;
    out = rawExchange(
        port(), "GET /nope HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /nope HTTP/1.0\r\n\r\n");
    EXPECT_EQ(countOf(out, "HTTP/1.0 404"), 2) << out;
}

TEST_F(Http, MalformedRequestsGetClearErrors) {
    struct Case {
        std::string name;
        std::string request;
        std::string statusLine;
    } cases[] = {
        {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400"},
        {"no target", "GET HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
        {"no host", "GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},
        {"bad header", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", "HTTP/1.1 400"},
        {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400"},
        {"two lengths",
         "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
         "HTTP/1.1 400"},
        {"huge header",
         "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
         "HTTP/1.1 431"},
    };
    // Only the start of the reply is compared, as the reason phrase and body are free to vary. An
    // empty or short reply makes substr return less, which fails the comparison and does not
    // throw. The huge header is 1100 * 1024 = 1,126,400 bytes, a little over 1 MiB.
    for (const auto& c : cases) {
        std::string out = rawExchange(port(), c.request);
        EXPECT_EQ(out.substr(0, c.statusLine.size()), c.statusLine)
            << c.name << ": " << out.substr(0, 200);
    }
    // The server is still there.
    EXPECT_EQ(httpGet(port(), "/nope").status, 404);
}

TEST_F(Http, ClientsThatVanishDoNotHurtTheServer) {
    std::string big(8 << 20, 'x');
    server_->writeFile("static/big.bin", big);
    // Odd rounds ask for the 8 MiB file and leave during the response; even rounds promise
    // 1,000,000 body bytes, send 3 and leave.
    for (int i = 0; i < 20; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port()));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        std::string req =
            i % 2 ? "GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n"
                  : "POST /nope HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        // A single recv returns once some bytes have come, at most 1000 of them, so a download is
        // cut off with nearly all of the file still to go.
        char buf[1000];
        ::recv(fd, buf, sizeof buf, 0);
        ::close(fd);  // mid-response or mid-body
    }
    HttpReply r = httpGet(port(), "/static/big.bin");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.size(), big.size());
}

TEST_F(Http, ManyConcurrentClients) {
    std::vector<std::thread> threads;
    // The threads only count successes and the main thread asserts, so the counter has to be
    // atomic.
    std::atomic<int> ok{0};
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (httpGet(port(), "/nope").status == 404) {
                    ++ok;
                }
            }
        });
    }
    // Every thread must be joined before the count is read, and before the vector goes, since
    // destroying a joinable std::thread ends the process.
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(ok.load(), 16 * 20);
}

}  // namespace
