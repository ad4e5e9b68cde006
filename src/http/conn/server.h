// The HTTP/1.1 server: accepts connections, reads requests and runs the
// handler for each on a worker thread (handlers may block).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/handler.h"

struct ServerOptions {
    size_t maxHeaderBytes = 1 << 20;  // a larger request header block gets 431
    // Event-loop threads; 0 picks one per core (at most 4).
    int ioThreads = 0;
    // Body-less GET/HEAD requests whose target this accepts are answered on
    // the event loop instead of a worker: only for handlers that never block
    // (static files). Their output is sent without blocking the loop.
    std::function<bool(std::string_view target)> runInline;
};

class Server {
public:
    // Binds host:port. Fails with a "listen tcp …" message for a bad port or a
    // port that cannot be bound.
    [[nodiscard]] static Result<std::unique_ptr<Server>> listen(const std::string& host,
                                                                const std::string& port,
                                                                Handler handler,
                                                                ServerOptions options = {});
    ~Server();

    uint16_t port() const;
    // Serves until stop() is called.
    [[nodiscard]] Status serve();
    void stop();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};
