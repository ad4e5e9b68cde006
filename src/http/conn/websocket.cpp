// WebSocket over a hijacked connection: one I/O thread per socket runs the
// reads and the queued writes, so callers never block on a slow peer.
#include "http/websocket.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/metrics.h"
#include "common/strings.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxQueuedMessages = 512;
constexpr size_t kMaxQueuedBytes = 8 << 20;
constexpr size_t kMaxMessageBytes = 4 << 20;

bool headerHasToken(const Headers& h, std::string_view name, std::string_view token) {
    for (const auto& value : h.values(name)) {
        for (const auto& part : split(value, ',')) {
            if (equalsFold(trimSpace(part), token)) {
                return true;
            }
        }
    }
    return false;
}

// Rebuilds the request head so the WebSocket layer can answer the handshake
// itself, followed by any bytes the client already sent after it.
std::string requestHead(const Request& r) {
    std::string out = r.method + " " + r.target + " HTTP/1.1\r\n";
    for (const auto& [k, v] : r.headers.entries()) {
        out += k + ": " + v + "\r\n";
    }
    out += "\r\n";
    return out;
}

class BeastWebSocket : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
public:
    BeastWebSocket() : stream_(ioc_) { metrics::add("tarvix_websocket_members", {}, 1); }

    static Result<std::shared_ptr<BeastWebSocket>> start(std::unique_ptr<HijackedConn> conn,
                                                         const std::string& head) {
        auto self = std::shared_ptr<BeastWebSocket>(new BeastWebSocket());
        beast::error_code ec;
        int fd = ::dup(conn->fd());
        std::string buffered = head + conn->takeBuffered();
        conn.reset();  // our duplicate keeps the connection open
        self->stream_.next_layer().assign(tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            return fail(ErrorCode::Internal, "websocket: " + ec.message());
        }
        self->stream_.read_message_max(kMaxMessageBytes);
        self->stream_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
        self->stream_.accept(asio::buffer(buffered), ec);
        if (ec) {
            return fail(ErrorCode::Invalid, "websocket handshake: " + ec.message());
        }
        self->stream_.text(true);
        self->thread_ = std::thread([self] { self->run(); });
        return self;
    }

    ~BeastWebSocket() override {
        metrics::add("tarvix_websocket_members", {}, -1);
        close();
        if (thread_.joinable()) {
            if (thread_.get_id() == std::this_thread::get_id()) {
                thread_.detach();
            } else {
                thread_.join();
            }
        }
    }

    Result<std::string> readMessage() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !inbox_.empty() || closed_; });
        if (!inbox_.empty()) {
            std::string msg = std::move(inbox_.front());
            inbox_.pop_front();
            return msg;
        }
        return fail(ErrorCode::Unavailable, "websocket closed");
    }

    bool sendText(std::string message) override {
        {
            std::scoped_lock lock(mu_);
            if (closed_) {
                return false;
            }
        }
        asio::post(ioc_, [self = shared_from_this(), m = std::move(message)]() mutable {
            self->queue(std::move(m));
        });
        return true;
    }

    void close() override {
        asio::post(ioc_, [this] {
            if (!closing_) {
                closing_ = true;
                stream_.async_close(ws::close_code::normal,
                                    [this](beast::error_code) { finish(); });
            }
        });
    }

private:
    void run() {
        readNext();
        ioc_.run();
        finish();
    }

    void readNext() {
        stream_.async_read(readBuf_, [this](beast::error_code ec, size_t) {
            if (ec) {
                finish();
                return;
            }
            {
                std::scoped_lock lock(mu_);
                inbox_.push_back(beast::buffers_to_string(readBuf_.data()));
            }
            readBuf_.consume(readBuf_.size());
            cv_.notify_all();
            readNext();
        });
    }

    void queue(std::string m) {
        if (closing_) {
            return;
        }
        queuedBytes_ += m.size();
        outbox_.push_back(std::move(m));
        if (outbox_.size() > kMaxQueuedMessages || queuedBytes_ > kMaxQueuedBytes) {
            // The peer stopped reading: drop it rather than grow without bound.
            beast::error_code ignored;
            stream_.next_layer().close(ignored);
            finish();
            return;
        }
        if (!writing_) {
            writeNext();
        }
    }

    void writeNext() {
        if (outbox_.empty() || closing_) {
            writing_ = false;
            return;
        }
        writing_ = true;
        stream_.async_write(asio::buffer(outbox_.front()), [this](beast::error_code ec, size_t) {
            queuedBytes_ -= outbox_.front().size();
            outbox_.pop_front();
            if (ec) {
                finish();
                return;
            }
            writeNext();
        });
    }

    void finish() {
        {
            std::scoped_lock lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

    asio::io_context ioc_{1};
    ws::stream<tcp::socket> stream_;
    beast::flat_buffer readBuf_;
    std::deque<std::string> outbox_;  // I/O thread only
    size_t queuedBytes_ = 0;          // I/O thread only
    bool writing_ = false;            // I/O thread only
    bool closing_ = false;            // I/O thread only
    std::thread thread_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> inbox_;  // guarded by mu_
    bool closed_ = false;            // guarded by mu_
};

// Owns the socket object; the I/O thread keeps its own reference while it runs.
class WebSocketHandle : public WebSocket {
public:
    explicit WebSocketHandle(std::shared_ptr<BeastWebSocket> impl) : impl_(std::move(impl)) {}
    ~WebSocketHandle() override { impl_->close(); }
    Result<std::string> readMessage() override { return impl_->readMessage(); }
    bool sendText(std::string message) override { return impl_->sendText(std::move(message)); }
    void close() override { impl_->close(); }

private:
    std::shared_ptr<BeastWebSocket> impl_;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::accept(const Request& r, ResponseWriter& w) {
    bool upgrade = r.method == "GET" && headerHasToken(r.headers, "Connection", "upgrade") &&
                   headerHasToken(r.headers, "Upgrade", "websocket") &&
                   !r.headers.get("Sec-WebSocket-Key").empty();
    if (!upgrade) {
        writeText(w, 400, "Bad Request");
        return fail(ErrorCode::Invalid, "websocket: not a websocket handshake");
    }
    auto conn = w.hijack();
    if (!conn) {
        writeText(w, 500, "websocket: " + conn.error().message);
        return fail(conn.error());
    }
    auto impl = BeastWebSocket::start(std::move(*conn), requestHead(r));
    if (!impl) {
        return fail(impl.error());
    }
    return std::unique_ptr<WebSocket>(new WebSocketHandle(std::move(*impl)));
}
