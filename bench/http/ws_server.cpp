// A WebSocket echo server on the connection layer, for measuring what idle
// members cost: /ws hands each member to the event loops (listen), /ws-blocking
// keeps a handler thread blocked in readMessage per member.
//
//   ws_bench_server <port>
#include <csignal>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/conn/server.h"
#include "http/websocket.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ws_bench_server <port>\n");
        return 2;
    }
    std::mutex mu;
    std::vector<std::shared_ptr<WebSocket>> members;  // guarded by mu
    Handler handler = [&](const Request& r, ResponseWriter& w) {
        if (r.path != "/ws" && r.path != "/ws-blocking") {
            writeText(w, 200, "ok");
            return;
        }
        auto ws = WebSocket::accept(r, w);
        if (!ws) {
            return;
        }
        if (r.path == "/ws-blocking") {
            while (auto msg = (*ws)->readMessage()) {
                (*ws)->sendText(*msg);
            }
            return;
        }
        auto self = std::make_shared<std::weak_ptr<WebSocket>>();
        auto handle = (*ws)->listen({.onMessage =
                                         [self](std::string m) {
                                             if (auto s = self->lock()) {
                                                 s->sendText(std::move(m));
                                             }
                                         },
                                     .onClose = {}});
        *self = handle;
        std::scoped_lock lock(mu);
        members.push_back(std::move(handle));
    };
    ServerOptions options;
    options.stopOnSignals = true;
    auto server = Server::listen("127.0.0.1", argv[1], handler, options);
    if (!server) {
        std::fprintf(stderr, "%s\n", server.error().message.c_str());
        return 1;
    }
    (void)(*server)->serve();
    std::_Exit(0);
}
