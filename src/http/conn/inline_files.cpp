// The inline path: requests for handlers that never block (static files) are
// answered on the event loop, their output sent without blocking it.
#include <sys/sendfile.h>

#include "http/conn/server_impl.h"

// A handler for a request without a body, run on the event loop.
class NoBody : public BodyReader {
public:
    Result<size_t> read(char*, size_t) override { return size_t{0}; }
};

asio::awaitable<bool> Server::Impl::serveInline(std::shared_ptr<Connection> c, RequestParser& p,
                                                Request& r) {
    int fd = c->socket.native_handle();
    NoBody none;
    r.body = &none;
    ConnWriter::Setup setup;
    setup.keepAlive = p.keep_alive() && !stopped;
    setup.stopping = &stopped;
    setup.deferred = true;
    ConnWriter w(*c, r, r.ctx, setup);
    invoke(r, w);
    ++c->requests;
    bool reusable = w.finish();
    for (auto& seg : w.takeOutput()) {
        if (!seg.data.empty() && !co_await sendFromLoop(c, seg.data)) {
            co_return false;
        }
        off_t offset = seg.offset;
        size_t left = seg.file.valid() ? seg.length : 0;
        while (left > 0) {
            ssize_t n = ::sendfile(fd, seg.file.get(), &offset, left);
            if (n > 0) {
                left -= static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Only a client that takes nothing for clientTimeout is given up on.
                setDeadline(c, Clock::now() + options.clientTimeout);
                auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_write,
                                                          asio::as_tuple(asio::use_awaitable));
                c->deadline = Clock::time_point::max();
                if (ec) {
                    co_return false;
                }
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                co_return false;  // the client left, or the file shrank under us
            }
        }
    }
    if (!reusable) {
        beast::error_code ignored;
        c->socket.shutdown(tcp::socket::shutdown_both, ignored);
        co_return false;
    }
    co_return true;
}
