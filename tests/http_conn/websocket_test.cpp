// WebSocket upgrades and the connection server, in process over loopback.
#include "http/websocket.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <thread>

#include "http/conn/request_parse.h"
#include "http/conn/server.h"
#include "support/test_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One echo server for the whole suite; it lives until the process ends.
int echoPort() {
    // The lambda runs once, on the first call, and port "0" lets the system pick a free port. If
    // listening fails, the stored result is 0 and later calls return it too, so the tests fail at
    // connect.
    static int port = [] {
        Handler echo = [](const Request& r, ResponseWriter& w) {
            if (r.path != "/ws") {
                notFound(w);
                return;
            }
            auto ws = WebSocket::accept(r, w);
            if (!ws) {
                return;
            }
            // An empty result from readMessage ends the loop; so does the text "close", which gets
            // no echo.
            while (auto msg = (*ws)->readMessage()) {
                if (*msg == "close") {
                    (*ws)->close();
                    break;
                }
                (*ws)->sendText("echo:" + *msg);
            }
        };
        auto server = Server::listen("127.0.0.1", "0", echo);
        if (!server) {
            return 0;
        }
        // release() gives up ownership so that the server outlives this lambda; the detached
        // thread uses it until the process exits.
        Server* s = server->release();
        std::thread([s] { (void)s->serve(); }).detach();
        return static_cast<int>(s->port());
    }();
    return port;
}

TEST(WebSocket, EchoesWholeMessagesFromAnyOrigin) {
    asio::io_context ioc;
    beast::websocket::stream<tcp::socket> client(ioc);
    client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), echoPort()));
    // The decorator edits the upgrade request, so it must be set before handshake sends that
    // request.
    client.set_option(
        beast::websocket::stream_base::decorator([](beast::websocket::request_type& req) {
            req.set("Origin", "https://elsewhere.example");
        }));
    client.handshake("127.0.0.1", "/ws");
    // The 200000-byte message must come back whole from one read, however it was split on the way.
    for (std::string msg : {std::string("hello"), std::string(200000, 'x'), std::string("{}")}) {
        client.write(asio::buffer(msg));
        beast::flat_buffer buf;
        client.read(buf);
        EXPECT_EQ(beast::buffers_to_string(buf.data()), "echo:" + msg);
    }
    client.write(asio::buffer(std::string("close")));
    beast::flat_buffer buf;
    beast::error_code ec;
    client.read(buf, ec);
    EXPECT_EQ(ec, beast::websocket::error::closed);
}

// The handler returns without writing when accept fails, so the 400 has to come from accept or the
// server.
TEST(WebSocket, PlainRequestToUpgradeRouteGets400) {
    HttpReply r = httpGet(echoPort(), "/ws");
    EXPECT_EQ(r.status, 400);
    // The server keeps serving other requests.
    EXPECT_EQ(httpGet(echoPort(), "/other").status, 404);
}

// The path is percent-decoded but the query stays raw, and a chunked body arrives joined. The
// refused inputs have a body of 3 bytes where 9 were declared, no Host, a bad escape and an
// unfinished header.
TEST(RequestParser, ParsesWhatTheServerAccepts) {
    struct Case {
        std::string bytes;
        bool ok;
        std::string path, query, body;
    } cases[] = {
        {"GET /a%20b?x=1 HTTP/1.1\r\nHost: h\r\n\r\n", true, "/a b", "x=1", ""},
        {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", true, "/p", "", "abc"},
        {"POST /p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
         true, "/p", "", "abc"},
        {"GET http://h/abs?q HTTP/1.1\r\nHost: h\r\n\r\n", true, "/abs", "q", ""},
        {"POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\nabc", false, "", "", ""},
        {"GET / HTTP/1.1\r\n\r\n", false, "", "", ""},
        {"GET /%zz HTTP/1.1\r\nHost: h\r\n\r\n", false, "", "", ""},
        {"GET / HTTP/1.1\r\nHost: h", false, "", "", ""},
    };
    for (const auto& c : cases) {
        Request r;
        std::string body;
        Status st = parseRequestBytes(c.bytes, r, body);
        EXPECT_EQ(st.has_value(), c.ok) << c.bytes;
        // Fields are compared just for an expected success that did succeed; an unexpected failure
        // is already reported above.
        if (c.ok && st) {
            EXPECT_EQ(r.path, c.path);
            EXPECT_EQ(r.rawQuery, c.query);
            EXPECT_EQ(body, c.body);
        }
    }
}

}  // namespace
