// The response writer of one exchange, and the connection it hands over on
// hijack. Internal to the connection layer.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "http/conn/connection.h"
#include "http/conn/hangup_watcher.h"
#include "http/request.h"
#include "http/response.h"

// A connection taken over by a handler. It keeps the socket registered with
// its event loop (non-blocking), so that the WebSocket layer can serve it
// there without a thread of its own.
class ConnHijacked : public HijackedConn {
public:
    ConnHijacked(tcp::socket s, std::string buffered)
        : socket_(std::move(s)), buffered_(std::move(buffered)) {}
    int fd() const override { return const_cast<tcp::socket&>(socket_).native_handle(); }
    std::string takeBuffered() override { return std::move(buffered_); }
    tcp::socket takeSocket() { return std::move(socket_); }

private:
    tcp::socket socket_;
    std::string buffered_;
};

// Output held back for the connection's event loop: bytes, or a file range.
struct OutSegment {
    std::string data;
    UniqueFd file;
    off_t offset = 0;
    size_t length = 0;
};

// Writes one response. On a worker it writes straight to the socket, giving
// up on a client that takes nothing for `sendTimeout`; for handlers run on the
// event loop (deferred) it queues the output, which the loop then sends
// without ever blocking.
class ConnWriter : public ResponseWriter {
public:
    struct Setup {
        bool keepAlive = true;
        bool deferred = false;
        std::chrono::milliseconds sendTimeout{60000};
        HangupWatcher* watcher = nullptr;  // to stop watching on hijack
        // Set when the server stops: an answer begun after that closes its connection.
        const std::atomic<bool>* stopping = nullptr;
        // Gives a connection back to the async reader once a detached answer ended.
        std::function<void(std::shared_ptr<Connection>)> resume;
        // A detached answer counts as a request in flight: `detached` runs when the writer
        // detaches, `detachedEnded` once when the stream ends or fails.
        std::function<void()> detached;
        std::function<void()> detachedEnded;
    };

    ConnWriter(Connection& c, const Request& r, const Context& ctx, Setup setup);

    Headers& header() override { return headers_; }
    void writeHeader(int status) override;
    bool write(std::string_view data) override;
    bool flush() override;
    bool sendFile(int fd, off_t offset, size_t len) override;
    Result<std::unique_ptr<HijackedConn>> hijack() override;
    // A ConnStream for the rest of the answer; the exchange then counts as taken over.
    std::shared_ptr<ResponseStream> detach() override;

    // Sends what is left; returns whether the connection may carry another request.
    bool finish();
    // Forgets status, headers and body of a response not yet sent, so that an
    // error answer can replace it; false when bytes already went out.
    bool discardUnsent();

    bool hijacked() const { return hijacked_; }
    std::vector<OutSegment> takeOutput() { return std::move(out_); }
    bool committed() const { return committed_; }
    int status() const { return status_; }
    void forceClose() { keepAlive_ = false; }

    // The status line and header block of an answer as it goes out; adjusts `headers` (Date,
    // Connection, framing) and `keepAlive`, and says whether the body is chunked.
    static std::string formatHead(int status, Headers& headers, bool http10, bool head,
                                  bool& keepAlive, bool& chunked);

private:
    bool bodyAllowed() const { return !head_ && bodyAllowedForStatus(status_); }
    size_t clampToDeclared(size_t len);
    void commit(bool final);
    bool emit(std::string_view data);
    bool sendPending() { return sendPendingWith({}); }
    // Sends what is pending, then `extra` (body bytes) and `tail` (framing) in the same send.
    bool sendPendingWith(std::string_view extra, std::string_view tail = {});
    bool fault();

    std::function<void(std::shared_ptr<Connection>)> resume_;
    std::function<void()> detached_;
    std::function<void()> detachedEnded_;
    const bool deferred_;
    const std::chrono::milliseconds sendTimeout_;
    HangupWatcher* watcher_;
    const std::atomic<bool>* stopping_;
    std::vector<OutSegment> out_;  // deferred output, in order
    Connection& conn_;
    int fd_;
    bool head_;
    bool http10_;
    bool keepAlive_;
    Context ctx_;
    Headers headers_;
    int status_ = 0;
    int64_t declaredLength_ = -1;
    bool committed_ = false;
    bool chunked_ = false;
    bool failed_ = false;
    bool hijacked_ = false;
    uint64_t bodyBytes_ = 0;         // body bytes the handler produced
    uint64_t sent_ = 0;              // body bytes on the wire (identity encoding)
    uint64_t pendingBodyBytes_ = 0;  // body bytes inside pending_
    std::string pendingBody_;        // body held back before the header is sent
    std::string pending_;            // bytes ready to send
};

// An answer detached from its handler (ConnWriter::detach), sent from the connection's event
// loop: sends never block, each piece of body goes out with its chunk framing in one sendmsg,
// and the client hanging up is noticed while nothing is being sent.
class ConnStream : public ResponseStream, public std::enable_shared_from_this<ConnStream> {
public:
    struct Setup {
        bool head = false;
        bool http10 = false;
        bool keepAlive = true;
        std::chrono::milliseconds sendTimeout{60000};
        std::function<void(std::shared_ptr<Connection>)> resume;
        Headers headers;  // set on the writer before it detached
        // Run once when the answer ends or fails (not when the stream is merely destroyed: a
        // stream the loops drop as they go must not reach back into the server).
        std::function<void()> ended;
    };
    ConnStream(std::shared_ptr<Connection> c, Setup setup);

    void start(int status, Headers headers) override;
    void write(std::vector<SharedBytes> pieces, std::function<void(bool)> sent) override;
    void end() override;
    void onClose(std::function<void()> closed) override;
    void abort() override;
    EventLoop* loop() const override { return conn_->loop.get(); }
    // Watches for the client hanging up while nothing is being sent (loop only).
    void watchHangup();

private:
    struct Job {
        std::string before;  // the head, or a chunk's size line
        std::vector<SharedBytes> pieces;
        std::string after;  // a chunk's closing CRLF
        size_t done = 0;    // bytes of the job on the wire
        std::function<void(bool)> sent;
        bool last = false;
    };
    // Loop only.
    void queue(Job job);
    void pump();
    void waitWritable();
    void failNow();
    void finish();
    void ended();

    std::shared_ptr<Connection> conn_;
    Setup setup_;
    asio::steady_timer timer_;
    std::deque<Job> jobs_;
    bool chunked_ = false;
    bool started_ = false;
    bool writing_ = false;   // waiting for the socket to take more
    bool watching_ = false;  // waiting for the client to hang up
    bool over_ = false;      // ended, failed or handed back
    std::function<void()> closed_;
};
