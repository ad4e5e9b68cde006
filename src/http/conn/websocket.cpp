// WebSocket over a hijacked connection, served on the event loop that owns
// the socket: reads, queued writes and pings run there, so an open connection
// holds no thread. Calls from handler threads are posted to that loop.
#include "http/websocket.h"

#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>

#include "common/metrics.h"
#include "common/strings.h"
#include "http/conn/conn_writer.h"
#include "http/conn/unfinished_messages.h"
#include "http/handler.h"

namespace ws = boost::beast::websocket;

namespace {

constexpr size_t kMaxQueuedMessages = 256;  // per member, each direction
constexpr size_t kMaxQueuedBytes = 4 << 20;
constexpr size_t kMaxMessageBytes = 4 << 20;
constexpr size_t kReadPiece = 64 * 1024;  // message bytes taken at once
// A connection closed for its message gets this long to take the close frame; then the socket
// shuts, and the memory its message took goes with it.
constexpr auto kCloseGrace = std::chrono::seconds(1);

std::mutex limitsMu;
WebSocketLimits limits;  // guarded by limitsMu

WebSocketLimits currentLimits() {
    std::scoped_lock lock(limitsMu);
    return limits;
}

UnfinishedMessages& unfinishedMessages() {
    // Never destroyed: event loops of servers that outlive main() may still count.
    static auto* all = new UnfinishedMessages(WebSocketLimits{}.maxUnfinishedBytes);
    return *all;
}

// Header values may be lists and may repeat, so each comma-separated part of each value is
// compared without regard to case: "Connection: keep-alive, Upgrade" matches the token "upgrade".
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

class LoopWebSocket : public WebSocket, public std::enable_shared_from_this<LoopWebSocket> {
public:
    explicit LoopWebSocket(tcp::socket s)
        : stream_(std::move(s)),
          timer_(stream_.get_executor()),
          messageTimeout_(currentLimits().messageTimeout) {
        metrics::add("tarvix_websocket_members", {}, 1);
    }
    ~LoopWebSocket() override { metrics::add("tarvix_websocket_members", {}, -1); }

    // Runs the handshake on the loop and waits for its outcome.
    Status start(std::string buffered) {
        // The handlers below refer to this local by reference. That works because start() does not
        // return before the outcome is set. For the same reason it must not run on the loop
        // thread, which would then wait for itself.
        std::promise<beast::error_code> done;
        auto outcome = done.get_future();
        stream_.read_message_max(kMaxMessageBytes);
        // Idle peers get pings; one that answers nothing is dropped.
        stream_.set_option(ws::stream_base::timeout::suggested(beast::role_type::server));
        asio::post(stream_.get_executor(),
                   [self = shared_from_this(), &done, head = std::move(buffered)]() mutable {
                       self->handshake_ = std::move(head);
                       self->stream_.async_accept(asio::buffer(self->handshake_),
                                                  [self, &done](beast::error_code ec) {
                                                      self->handshake_.clear();
                                                      self->handshake_.shrink_to_fit();
                                                      if (!ec) {
                                                          self->stream_.text(true);
                                                          // The first read starts before start() returns, so
                                                          // messages may already be in inbox_ when the caller
                                                          // first asks for one.
                                                          self->readNext();
                                                      }
                                                      done.set_value(ec);
                                                  });
                   });
        if (auto ec = outcome.get()) {
            return fail(ErrorCode::Invalid, "websocket handshake: " + ec.message());
        }
        return {};
    }

    Result<std::string> readMessage() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !inbox_.empty() || closed_; });
        if (inbox_.empty()) {
            return fail(ErrorCode::Unavailable, "websocket closed");
        }
        std::string msg = std::move(inbox_.front());
        inbox_.pop_front();
        inboxBytes_ -= msg.size();
        if (paused_) {
            paused_ = false;
            asio::post(stream_.get_executor(), [self = shared_from_this()] { self->readNext(); });
        }
        return msg;
    }

    std::shared_ptr<WebSocket> listen(Events events) override {
        asio::post(stream_.get_executor(),
                   [self = shared_from_this(), events = std::move(events)]() mutable {
                       self->events_ = std::move(events);
                       self->listening_ = true;
                       std::deque<std::string> early;
                       bool closed = false;
                       {
                           std::scoped_lock lock(self->mu_);
                           early.swap(self->inbox_);
                           self->inboxBytes_ = 0;
                           closed = self->closed_;
                           self->paused_ = false;
                       }
                       for (auto& m : early) {
                           self->deliver(std::move(m));
                       }
                       if (closed) {
                           self->notifyClosed();
                       } else if (!self->reading_) {
                           self->readNext();
                       }
                   });
        return shared_from_this();
    }

    // True means only that the message was passed to the loop. It can still be dropped there if
    // the connection is closing or ends first.
    bool sendText(std::string message) override {
        {
            std::scoped_lock lock(mu_);
            if (closed_) {
                return false;
            }
        }
        asio::post(stream_.get_executor(),
                   [self = shared_from_this(), m = std::move(message)]() mutable {
                       self->queue(std::move(m));
                   });
        return true;
    }

    void close() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] {
            if (self->closing_ || self->ended_) {
                return;
            }
            self->closing_ = true;
            // queue() takes no more messages once closing_ is set, so the outbox can only shrink,
            // and writeNext() starts the close when it is empty.
            if (self->writing_) {
                return;  // closes once the queued messages are out
            }
            self->startClose();
        });
    }

private:
    void startClose() {
        stream_.async_close(closeCode_,
                            [self = shared_from_this()](beast::error_code) { self->end(); });
    }

    // Closes for the peer's fault: queued messages are dropped and the reading stops.
    void closeWith(ws::close_code code) {
        if (closing_ || ended_) {
            return;
        }
        closing_ = true;
        closeCode_ = code;
        dropUnfinished();
        if (writing_) {
            dropQueuedBehindTheWrite();  // the close follows the write in progress
        } else {
            startClose();
        }
        timer_.expires_after(kCloseGrace);
        timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            auto self = weak.lock();
            if (ec || !self || self->ended_) {
                return;
            }
            beast::error_code ignored;
            self->stream_.next_layer().close(ignored);
        });
    }

    void readNext() {
        reading_ = true;
        stream_.async_read_some(
            readBuf_, kReadPiece, [self = shared_from_this()](beast::error_code ec, size_t) {
                self->reading_ = false;
                if (ec || self->closeCode_ != ws::close_code::normal) {
                    self->releaseReadBuffer();
                    if (ec) {
                        self->end();
                    }
                    return;  // a close for the peer's fault reads nothing more
                }
                if (!self->stream_.is_message_done()) {
                    self->holdUnfinished();
                    return;
                }
                self->dropUnfinished();
                std::string msg = beast::buffers_to_string(self->readBuf_.data());
                self->releaseReadBuffer();
                if (self->listening_) {
                    self->deliver(std::move(msg));
                    if (!self->ended_) {
                        self->readNext();
                    }
                    return;
                }
                bool more;
                {
                    std::scoped_lock lock(self->mu_);
                    self->inboxBytes_ += msg.size();
                    self->inbox_.push_back(std::move(msg));
                    // A reader that falls behind stops our reading, not our memory.
                    more = self->inbox_.size() < kMaxQueuedMessages &&
                           self->inboxBytes_ < kMaxQueuedBytes;
                    self->paused_ = !more;
                }
                self->cv_.notify_all();
                if (more) {
                    self->readNext();
                }
            });
    }

    // Counts the part of a message read so far against the process's cap, and gives the
    // message its deadline when it is new.
    void holdUnfinished() {
        if (unfinished_ == 0) {
            auto weak = weak_from_this();
            unfinished_ = unfinishedMessages().begin([weak](uint64_t id) {
                if (auto self = weak.lock()) {
                    asio::post(self->stream_.get_executor(), [self, id] {
                        if (self->unfinished_ == id) {
                            self->closeWith(ws::close_code::too_big);
                        }
                    });
                }
            });
            timer_.expires_after(messageTimeout_);
            timer_.async_wait([weak, id = unfinished_](beast::error_code ec) {
                auto self = weak.lock();
                if (!ec && self && self->unfinished_ == id) {
                    self->closeWith(ws::close_code::policy_error);
                }
            });
        }
        heldBytes_ = readBuf_.size();
        if (!unfinishedMessages().hold(unfinished_, heldBytes_)) {
            unfinished_ = 0;  // no longer counted
            closeWith(ws::close_code::too_big);
            releaseReadBuffer();
            return;
        }
        readNext();
    }

    // Without an onMessage callback the message is discarded and reading goes on.
    void deliver(std::string msg) {
        if (events_.onMessage) {
            events_.onMessage(std::move(msg));
        }
    }

    void queue(std::string m) {
        if (closing_ || ended_) {
            return;
        }
        queuedBytes_ += m.size();
        outbox_.push_back(std::move(m));
        // Both totals include the message being written. With 256 messages queued, the next one
        // ends the connection; so does a single message larger than 4 MiB, even on an empty queue.
        if (outbox_.size() > kMaxQueuedMessages || queuedBytes_ > kMaxQueuedBytes) {
            // The peer stopped reading: drop it rather than grow without bound.
            beast::error_code ignored;
            // Closes the TCP socket directly, since a close frame could not get past the blocked
            // writes. The pending operations then complete with an error.
            stream_.next_layer().close(ignored);
            end();
            return;
        }
        // The stream allows one write at a time. If one is running, its handler goes on to this
        // message.
        if (!writing_) {
            writeNext();
        }
    }

    void writeNext() {
        if (outbox_.empty() || ended_) {
            writing_ = false;
            if (closing_ && !ended_) {
                startClose();
            }
            return;
        }
        writing_ = true;
        // The buffer points into the front string without copying it. Adding to the back of a
        // deque leaves references to its elements valid, so queue() may run during the write.
        stream_.async_write(asio::buffer(outbox_.front()),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                                self->queuedBytes_ -= self->outbox_.front().size();
                                self->outbox_.pop_front();
                                if (ec) {
                                    self->writing_ = false;
                                    self->end();
                                    return;
                                }
                                self->writeNext();
                            });
    }

    // Stops counting the unfinished message, whole now or given up.
    void dropUnfinished() {
        if (unfinished_ != 0) {
            unfinishedMessages().end(std::exchange(unfinished_, 0));
            timer_.cancel();
        }
    }

    // Frees what the reader holds; no read may be in progress.
    void releaseReadBuffer() {
        size_t capacity = readBuf_.capacity();
        readBuf_.clear();
        readBuf_.shrink_to_fit();
        if (std::exchange(heldBytes_, 0) > 0) {
            unfinishedMessages().released(capacity);
        }
    }

    void dropQueuedBehindTheWrite() {
        if (writing_ && !outbox_.empty()) {
            // The message being written stays until its write completes: that write still
            // reads its bytes, and its handler removes it.
            outbox_.erase(outbox_.begin() + 1, outbox_.end());
            queuedBytes_ = outbox_.front().size();
        } else {
            outbox_.clear();
            queuedBytes_ = 0;
        }
    }

    void end() {
        if (ended_) {
            return;
        }
        ended_ = true;
        dropQueuedBehindTheWrite();
        dropUnfinished();
        timer_.cancel();
        if (!reading_) {
            releaseReadBuffer();  // else the read's handler does, once it has failed
        }
        {
            std::scoped_lock lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
        if (listening_) {
            notifyClosed();
        }
    }

    void notifyClosed() {
        // Moved out first, so that events_ is already empty when onClose runs. A callback that
        // holds a pointer to this object would otherwise form a cycle and keep it alive for good.
        auto onClose = std::move(events_.onClose);
        events_ = {};  // callbacks may hold handles to us: let them go
        if (onClose) {
            onClose();
        }
    }

    // Event loop only.
    ws::stream<tcp::socket> stream_;
    // The deadline of the unfinished message, then the grace of a close for the peer's fault.
    asio::steady_timer timer_;
    const std::chrono::milliseconds messageTimeout_;
    uint64_t unfinished_ = 0;  // the unfinished message being read as counted; 0 for none
    size_t heldBytes_ = 0;     // bytes of it readBuf_ held when last counted
    ws::close_code closeCode_ = ws::close_code::normal;
    std::string handshake_;
    beast::flat_buffer readBuf_;
    // While writing_ is set, the front element is the message being written.
    std::deque<std::string> outbox_;
    // The sum of the message sizes in outbox_, including the one being written.
    size_t queuedBytes_ = 0;
    bool reading_ = false;
    bool writing_ = false;
    bool closing_ = false;
    // The loop's own counterpart of closed_, read there without the lock.
    bool ended_ = false;
    bool listening_ = false;
    Events events_;

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::string> inbox_;  // guarded by mu_
    size_t inboxBytes_ = 0;          // guarded by mu_
    bool paused_ = false;            // reading stopped for a full inbox; guarded by mu_
    bool closed_ = false;            // guarded by mu_
};

// What the handler holds: closes the connection when dropped, unless it was
// handed to the event loop with listen().
class WebSocketHandle : public WebSocket {
public:
    explicit WebSocketHandle(std::shared_ptr<LoopWebSocket> impl) : impl_(std::move(impl)) {}
    ~WebSocketHandle() override {
        // After listen() the connection lives on without this handle: its pending read holds a
        // reference to the LoopWebSocket.
        if (!listened_) {
            impl_->close();
        }
    }
    Result<std::string> readMessage() override { return impl_->readMessage(); }
    std::shared_ptr<WebSocket> listen(Events events) override {
        listened_ = true;
        return impl_->listen(std::move(events));
    }
    bool sendText(std::string message) override { return impl_->sendText(std::move(message)); }
    void close() override { impl_->close(); }

private:
    std::shared_ptr<LoopWebSocket> impl_;
    bool listened_ = false;
};

}  // namespace

Result<std::unique_ptr<WebSocket>> WebSocket::accept(const Request& r, ResponseWriter& w) {
    bool upgrade = r.method == "GET" && headerHasToken(r.headers, "Connection", "upgrade") &&
                   headerHasToken(r.headers, "Upgrade", "websocket") &&
                   !r.headers.get("Sec-WebSocket-Key").empty();
    // Refused before hijack(), while the response writer can still send an ordinary answer.
    if (!upgrade) {
        writeText(w, 400, "Bad Request");
        return fail(ErrorCode::Invalid, "websocket: not a websocket handshake");
    }
    auto conn = w.hijack();
    if (!conn) {
        writeText(w, 500, "websocket: " + conn.error().message);
        return fail(conn.error());
    }
    auto* served = dynamic_cast<ConnHijacked*>(conn->get());
    if (served == nullptr) {
        return fail(ErrorCode::Internal, "websocket: connection not from this server");
    }
    // The server has already taken these bytes off the socket. The handshake needs the head again,
    // and anything the client sent after it would be lost if it were not passed on.
    std::string buffered = requestHead(r) + served->takeBuffered();
    auto impl = std::make_shared<LoopWebSocket>(served->takeSocket());
    conn->reset();
    if (auto started = impl->start(std::move(buffered)); !started) {
        return fail(started.error());
    }
    return std::unique_ptr<WebSocket>(new WebSocketHandle(std::move(impl)));
}

void setWebSocketLimits(const WebSocketLimits& l) {
    {
        std::scoped_lock lock(limitsMu);
        limits = l;
    }
    unfinishedMessages().setCap(l.maxUnfinishedBytes);
}

size_t webSocketUnfinishedBytes() { return unfinishedMessages().total(); }
