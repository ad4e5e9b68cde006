/*
 * Accepts connections and serves HTTP/1 on them, passing each connection between its event loop
 * and a worker thread. readRequest waits for a header on the loop; serveInline answers there, or
 * connection and parser move to a worker, where serveConnection repeats runExchange until the
 * client pauses and resume() returns the connection to its loop. One side owns the connection at a
 * time, so its socket and buffer need no lock. For each request ConnBody pulls the body through
 * the parser and ConnWriter frames the response; unread body must be drained before the next
 * header is parsed.
 */
#include "http/conn/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <ctime>
#include <thread>

#include "common/log.h"
#include "common/metrics.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "http/conn/hangup_watcher.h"
#include "http/conn/request_parse.h"
#include "http/conn/worker_pool.h"
#include "http/http_date.h"
#include "http/sniff.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

using Parser = RequestParser;

constexpr size_t kBufferBeforeCommit = 4096;  // small bodies get a Content-Length
// Pending output is sent once it reaches this size; a body piece this large goes out beside it
// without being copied.
constexpr size_t kSendThreshold = 16 * 1024;
constexpr size_t kCopySmallFiles = 16 * 1024;  // smaller file ranges are copied, not sendfile'd
constexpr size_t kMaxDrain = 256 * 1024;       // unread body bytes we skip to keep a connection

// The gauge follows the object's lifetime. Loop and workers hold a connection through shared_ptr,
// so the last holder to let go closes the socket and lowers the count.
struct Connection {
    explicit Connection(tcp::socket s) : socket(std::move(s)) {
        metrics::add("tarvix_http_open_connections", {}, 1);
    }
    ~Connection() { metrics::add("tarvix_http_open_connections", {}, -1); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    tcp::socket socket;
    // Bytes received but not yet consumed. The async reader, nextHeaderNow and ConnBody all
    // continue from here, so a step that reads the socket must go through it or pipelined data is
    // lost.
    beast::flat_buffer buffer;
    std::string remoteAddr;
};

const std::string& currentDate() {
    thread_local std::time_t cachedAt = 0;
    thread_local std::string cached;
    std::time_t now = std::time(nullptr);
    // Formats again just when the second has changed. Being thread-local it needs no lock, but the
    // returned text can change at this thread's next call.
    if (now != cachedAt) {
        cachedAt = now;
        cached = formatHTTPDate(now);
    }
    return cached;
}

// Waits until the socket can take more bytes; false on error or hang-up.
bool waitWritable(int fd) {
    pollfd p{fd, POLLOUT, 0};
    while (true) {
        int n = ::poll(&p, 1, -1);
        if (n > 0) {
            // A socket that is writable and hung up at once counts as ready; the send that follows
            // then reports the real error. POLLERR or POLLHUP without POLLOUT gives false.
            return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 || (p.revents & POLLOUT);
        }
        if (n < 0 && errno != EINTR) {
            return false;
        }
    }
}

bool sendAll(int fd, std::string_view a, std::string_view b = {}) {
    while (!a.empty() || !b.empty()) {
        // Both pieces go into one call, so header and body can share a packet without being copied
        // together.
        iovec iov[2];
        int cnt = 0;
        if (!a.empty()) {
            iov[cnt++] = {const_cast<char*>(a.data()), a.size()};
        }
        if (!b.empty()) {
            iov[cnt++] = {const_cast<char*>(b.data()), b.size()};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(cnt);
        // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of
        // SIGPIPE.
        ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitWritable(fd)) {
                    return false;
                }
                continue;
            }
            return false;
        }
        size_t done = static_cast<size_t>(n);
        // The count runs over both pieces: with a 200-byte header, a 20000-byte body and 5000
        // sent, the header is finished and 4800 bytes leave the body.
        size_t fromA = std::min(done, a.size());
        a.remove_prefix(fromA);
        b.remove_prefix(std::min(done - fromA, b.size()));
    }
    return true;
}

// An error answer that ends the connection: "400 Bad Request" and the like.
std::string closingAnswer(std::string_view status, std::string_view body) {
    std::string msg = "HTTP/1.1 ";
    msg.append(status);
    // No Content-Length is given: the body ends where the connection does, so the caller has to
    // shut the socket down after sending.
    msg.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
    msg.append(body);
    return msg;
}

bool bodyAllowedForStatus(int status) {
    return !(status >= 100 && status < 200) && status != 204 && status != 304;
}

// Owns the descriptor from construction and closes it when destroyed; fd() merely lends it. The
// buffered bytes are handed out once.
class ConnHijacked : public HijackedConn {
public:
    ConnHijacked(int fd, std::string buffered) : fd_(fd), buffered_(std::move(buffered)) {}
    ~ConnHijacked() override { ::close(fd_); }
    int fd() const override { return fd_; }
    std::string takeBuffered() override { return std::move(buffered_); }

private:
    int fd_;
    std::string buffered_;
};

// Output held back for the connection's event loop: bytes, or a file range.
struct OutSegment {
    // A segment uses either data or the file range; a valid file marks the second kind.
    std::string data;
    UniqueFd file;
    off_t offset = 0;
    size_t length = 0;
};

// Writes one response. On a worker it writes straight to the socket; for
// handlers run on the event loop (deferred) it queues the output, which the
// loop then sends without ever blocking.
class ConnWriter : public ResponseWriter {
public:
    ConnWriter(Connection& c, const Request& r, bool keepAlive, const Context& ctx,
               bool deferred = false)
        : deferred_(deferred),
          conn_(c),
          fd_(c.socket.native_handle()),
          head_(r.method == "HEAD"),
          http10_(r.proto == "HTTP/1.0"),
          keepAlive_(keepAlive),
          ctx_(ctx) {}

    Headers& header() override { return headers_; }

    void writeHeader(int status) override {
        // The first status wins. The other methods rely on this when they call writeHeader(200) as
        // a default.
        if (status_ != 0) {
            return;
        }
        if (status < 100 || status > 999) {
            status = 500;
        }
        status_ = status;
        // The declared length is read at this moment, so a handler must set Content-Length before
        // the status or the first body byte.
        if (auto cl = headers_.get("Content-Length"); !cl.empty()) {
            long long n = 0;
            if (parseInt64(cl, n) && n >= 0) {
                declaredLength_ = n;
            } else {
                // A value such as "abc" or "-5" is dropped, and the body is then framed as if no
                // length had been given.
                headers_.del("Content-Length");
            }
        }
    }

    bool write(std::string_view data) override {
        writeHeader(200);
        if (failed_) {
            return false;
        }
        if (data.empty()) {
            return true;
        }
        // Counted even when no body may be sent, so that finish() can give a HEAD answer the
        // length its GET would have.
        bodyBytes_ += data.size();
        if (!bodyAllowed()) {
            return true;
        }
        if (!committed_) {
            // Holding back small output leaves the framing open until the size is known. Writes of
            // 3000 and 2000 bytes: the first is held, the second would make 5000, so the header is
            // committed and both go out.
            if (declaredLength_ < 0 && pendingBody_.size() + data.size() <= kBufferBeforeCommit) {
                pendingBody_.append(data);
                return true;
            }
            commit(false);
        }
        return emit(data);
    }

    bool flush() override {
        writeHeader(200);
        if (failed_) {
            return false;
        }
        if (!committed_) {
            // The total size is still unknown here, so without a declared length this commits to
            // chunked output, or to closing the connection on HTTP/1.0.
            commit(false);
        }
        return sendPending();
    }

    bool sendFile(int fd, off_t offset, size_t len) override {
        writeHeader(200);
        if (failed_) {
            return false;
        }
        bodyBytes_ += len;
        if (!bodyAllowed() || len == 0) {
            return true;
        }
        if (!committed_) {
            commit(false);
        }
        // Raw file bytes would lack the chunk size lines, so a chunked response takes the base
        // class route.
        if (chunked_) {
            return ResponseWriter::sendFile(fd, offset, len);
        }
        len = clampToDeclared(len);
        if (len <= kCopySmallFiles) {
            // A small file costs less copied behind the header: one write, one packet.
            size_t at = pending_.size();
            pending_.resize(at + len);
            ssize_t n = ::pread(fd, pending_.data() + at, len, offset);
            if (n != static_cast<ssize_t>(len)) {
                // The short read is taken back out of pending_, so no filler bytes are sent. The
                // declared length can no longer be met, hence no reuse.
                pending_.resize(at);
                keepAlive_ = false;
                return false;
            }
            pendingBodyBytes_ += len;
            return pending_.size() < kSendThreshold || sendPending();
        }
        // Whatever is pending, the header above all, must go ahead of the file bytes.
        if (!sendPending()) {
            return false;
        }
        if (deferred_) {
            OutSegment seg;
            // The loop sends the range after the handler has returned and may have closed its
            // descriptor, so the segment holds a duplicate of its own.
            seg.file = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
            if (!seg.file.valid()) {
                return fault();
            }
            seg.offset = offset;
            seg.length = len;
            out_.push_back(std::move(seg));
            // Queued bytes count as sent, so that the length check in finish() works for deferred
            // output too.
            sent_ += len;
            return true;
        }
        while (len > 0) {
            // sendfile moves offset forward itself, so a retry or a partial send carries on at the
            // right place.
            ssize_t n = ::sendfile(fd_, fd, &offset, len);
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                if (errno == EAGAIN || errno == EWOULDBLOCK) {
                    if (!waitWritable(fd_)) {
                        return fault();
                    }
                    continue;
                }
                return fault();
            }
            if (n == 0) {
                // The file shrank under us: the promised length cannot be kept.
                keepAlive_ = false;
                return false;
            }
            sent_ += static_cast<uint64_t>(n);
            len -= static_cast<size_t>(n);
        }
        return true;
    }

    Result<std::unique_ptr<HijackedConn>> hijack() override {
        // Once the header is committed the stream already belongs to this response, and a deferred
        // handler runs on the loop, where blocking I/O by a new owner has no place.
        if (committed_ || deferred_) {
            return fail(ErrorCode::Internal, "hijack not supported");
        }
        hijacked_ = true;
        keepAlive_ = false;
        // Must happen before the descriptor leaves: afterwards its number may be closed and reused
        // by its new owner.
        HangupWatcher::instance().unwatch(fd_);
        // Bytes the client sent right after the request may already be in the buffer; the new
        // owner could not get them from the socket.
        std::string buffered = beast::buffers_to_string(conn_.buffer.data());
        conn_.buffer.consume(conn_.buffer.size());
        beast::error_code ec;
        int raw = conn_.socket.release(ec);
        if (ec || raw < 0) {
            return fail(ErrorCode::Internal, "hijack: " + ec.message());
        }
        // The new owner uses plain blocking I/O.
        ::fcntl(raw, F_SETFL, ::fcntl(raw, F_GETFL) & ~O_NONBLOCK);
        return std::unique_ptr<HijackedConn>(new ConnHijacked(raw, std::move(buffered)));
    }

    // Sends what is left; returns whether the connection may carry another request.
    bool finish() {
        if (hijacked_) {
            return false;
        }
        writeHeader(200);
        if (!committed_) {
            // Nothing is committed, so the full size is known: writes adding up to 1200 bytes are
            // sent with "Content-Length: 1200" and need no chunking.
            if (declaredLength_ < 0 && bodyAllowedForStatus(status_)) {
                declaredLength_ = static_cast<int64_t>(bodyBytes_);
                headers_.set("Content-Length", std::to_string(bodyBytes_));
            }
            commit(true);
        }
        if (chunked_ && !failed_) {
            // The zero-size chunk ends the body; without it the client would keep waiting for
            // more.
            pending_.append("0\r\n\r\n");
        }
        if (!sendPending()) {
            return false;
        }
        // With 100 bytes declared and 60 sent the client still waits for 40, and would take the
        // start of the next response for them. Chunked answers have declaredLength_ -1 and skip
        // this test.
        if (declaredLength_ >= 0 && bodyAllowed() &&
            sent_ != static_cast<uint64_t>(declaredLength_)) {
            return false;  // the handler broke its promised length
        }
        return keepAlive_ && !failed_;
    }

    bool hijacked() const { return hijacked_; }
    std::vector<OutSegment> takeOutput() { return std::move(out_); }
    bool committed() const { return committed_; }
    int status() const { return status_; }
    void forceClose() { keepAlive_ = false; }

private:
    bool bodyAllowed() const { return !head_ && bodyAllowedForStatus(status_); }

    size_t clampToDeclared(size_t len) {
        if (declaredLength_ < 0) {
            return len;
        }
        // The comparison comes before the subtraction because the values are unsigned and would
        // wrap. Declared 1000, sent 600 and pending 300 leave room for 100, so a piece of 250 is
        // cut to 100 and the connection is not reused.
        uint64_t room = static_cast<uint64_t>(declaredLength_) > sent_ + pendingBodyBytes_
                            ? static_cast<uint64_t>(declaredLength_) - sent_ - pendingBodyBytes_
                            : 0;
        if (len > room) {
            keepAlive_ = false;
            return static_cast<size_t>(room);
        }
        return len;
    }

    void commit(bool final) {
        // From here the framing is fixed. Callers test committed_ first, so the header is built
        // once per response.
        committed_ = true;
        bool allowed = bodyAllowedForStatus(status_);
        // The guess needs the held-back bytes, so it is made before they are moved out below.
        if (allowed && !headers_.has("Content-Type") && !pendingBody_.empty()) {
            headers_.set("Content-Type", sniffContentType(pendingBody_));
        }
        if (!allowed) {
            // A status without a body carries no framing headers either, and clearing the length
            // keeps finish() from expecting bytes.
            headers_.del("Content-Length");
            headers_.del("Transfer-Encoding");
            declaredLength_ = -1;
        } else if (declaredLength_ < 0 && !final) {
            // A body of unknown length needs a visible end: HTTP/1.0 knows no chunks, so closing
            // the connection marks it, while HTTP/1.1 gets chunked framing.
            if (http10_) {
                keepAlive_ = false;
            } else {
                chunked_ = true;
                headers_.set("Transfer-Encoding", "chunked");
            }
        }
        if (!headers_.has("Date")) {
            headers_.set("Date", currentDate());
        }
        // Has to follow the framing choice, which may just have cleared keepAlive_. HTTP/1.1
        // connections persist by default and need no header; HTTP/1.0 clients must be told.
        if (!keepAlive_) {
            headers_.set("Connection", "close");
        } else if (http10_) {
            headers_.set("Connection", "keep-alive");
        }
        pending_.reserve(256 + pendingBody_.size());
        pending_.append(http10_ ? "HTTP/1.0 " : "HTTP/1.1 ");
        pending_.append(std::to_string(status_));
        pending_.push_back(' ');
        pending_.append(statusText(status_));
        pending_.append("\r\n");
        for (const auto& [k, v] : headers_.entries()) {
            // Header injection guard: values with line breaks are dropped.
            if (k.find_first_of("\r\n:") != std::string::npos ||
                v.find_first_of("\r\n") != std::string::npos) {
                continue;
            }
            pending_.append(k);
            pending_.append(": ");
            pending_.append(v);
            pending_.append("\r\n");
        }
        pending_.append("\r\n");
        std::string body = std::move(pendingBody_);
        pendingBody_.clear();
        // The held body passes through emit() so that chunk framing and the declared length apply
        // to it as to later writes.
        if (!body.empty() && !head_ && allowed) {
            emit(body);
        }
    }

    // Frames one piece of body and either collects it in pending_ or sends it along with what is
    // already there. Called after commit(), so the header is ahead of the data.
    bool emit(std::string_view data) {
        if (chunked_) {
            char size[32];
            // The size line is hexadecimal: 300 bytes are announced as "12c".
            int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            pending_.append(size, static_cast<size_t>(n));
            if (data.size() >= kSendThreshold) {
                bool ok = sendPendingWith(data);
                // The line end that closes this chunk waits in pending_ and leaves with the next
                // send, at the latest in finish().
                pending_.append("\r\n");
                return ok;
            }
            pending_.append(data);
            pending_.append("\r\n");
        } else {
            data = data.substr(0, clampToDeclared(data.size()));
            if (data.size() >= kSendThreshold) {
                pendingBodyBytes_ = 0;
                return sendPendingWith(data);
            }
            pending_.append(data);
            pendingBodyBytes_ += data.size();
        }
        if (pending_.size() >= kSendThreshold) {
            return sendPending();
        }
        return true;
    }

    bool sendPending() { return sendPendingWith({}); }

    bool sendPendingWith(std::string_view extra) {
        if (failed_) {
            return false;
        }
        if (pending_.empty() && extra.empty()) {
            return true;
        }
        if (deferred_) {
            // Text is added to the last segment if that holds bytes; after a file a new segment is
            // started, which keeps the output in order.
            if (out_.empty() || out_.back().file.valid()) {
                out_.emplace_back();
            }
            out_.back().data.append(pending_);
            out_.back().data.append(extra);
        } else if (!sendAll(fd_, pending_, extra)) {
            return fault();
        }
        // Chunked data is left out of the sum, as sent_ is compared with a declared length and
        // chunked answers have none.
        sent_ += pendingBodyBytes_ + (chunked_ ? 0 : extra.size());
        pendingBodyBytes_ = 0;
        pending_.clear();
        return true;
    }

    bool fault() {
        // The failure sticks: later writes return false at once. Cancelling the context also tells
        // work started for this request that nobody is waiting for it.
        failed_ = true;
        keepAlive_ = false;
        ctx_.cancel();
        return false;
    }

    bool deferred_;
    std::vector<OutSegment> out_;  // deferred output, in order
    Connection& conn_;
    int fd_;
    bool head_;
    bool http10_;
    bool keepAlive_;
    Context ctx_;
    Headers headers_;
    int status_ = 0;
    // -1 means no length was declared.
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

// Reads the request body from the connection on the handler's thread.
class ConnBody : public BodyReader {
public:
    ConnBody(Connection& c, Parser& p, bool expectContinue)
        : c_(c), p_(p), expectContinue_(expectContinue) {}

    Result<size_t> read(char* buf, size_t n) override {
        // Zero bytes mean the end of the body. Asking for none also returns here, before a 100
        // Continue could be sent.
        if (p_.is_done() || n == 0) {
            return size_t{0};
        }
        // The client is told to send its body at the first read, so a handler that refuses the
        // request by its headers never asks for it.
        if (expectContinue_) {
            expectContinue_ = false;
            if (!sendAll(c_.socket.native_handle(), "HTTP/1.1 100 Continue\r\n\r\n")) {
                return fail(ErrorCode::Unavailable, "connection closed");
            }
        }
        while (true) {
            auto& body = p_.get().body();
            // The parser writes straight into the caller's buffer and lowers size as it goes: with
            // n 4096 and 1096 left over, 3000 bytes arrived.
            body.data = buf;
            body.size = n;
            beast::error_code ec;
            bhttp::read_some(c_.socket, c_.buffer, p_, ec);
            size_t got = n - p_.get().body().size;
            // need_buffer just says that the caller's buffer is full; the rest comes with the next
            // read.
            if (ec == bhttp::error::need_buffer) {
                ec = {};
            }
            if (ec) {
                failed_ = true;
                return fail(ErrorCode::Invalid, "reading request body: " + ec.message());
            }
            // A round may consume nothing but framing, such as a chunk size line. Returning 0 then
            // would look like the end of the body, so it reads on.
            if (got > 0 || p_.is_done()) {
                return got;
            }
        }
    }

    // Skips what the handler left unread, up to a limit; false when the
    // connection cannot be reused.
    bool drain() {
        // After a read error the start of the next request is unknown.
        if (failed_) {
            return false;
        }
        char scratch[16 * 1024];
        size_t total = 0;
        while (!p_.is_done()) {
            auto r = read(scratch, sizeof scratch);
            if (!r) {
                return false;
            }
            // The limit is tested after each piece: sixteen full reads of 16 KiB make exactly 256
            // KiB and pass, and one more byte gives up. Closing is then cheaper than reading on.
            total += *r;
            if (total > kMaxDrain) {
                return false;
            }
        }
        return true;
    }

    // A handler that never read the body of a 100-continue request has not
    // received it: the connection must close rather than read it now.
    bool continuePending() const { return expectContinue_ && !p_.is_done(); }

private:
    Connection& c_;
    Parser& p_;
    bool expectContinue_;
    bool failed_ = false;
};

}  // namespace

namespace {

// How long a worker waits for the next request of a busy keep-alive
// connection before handing it back to the async reader. Back-to-back
// requests then skip two thread hand-offs; idle connections cost no thread.
constexpr int kLingerMs = 10;

// A parser handles a single message, so a new one is made for each request on a connection.
std::unique_ptr<Parser> newParser(const ServerOptions& options) {
    auto p = std::make_unique<Parser>();
    p->header_limit(static_cast<uint32_t>(options.maxHeaderBytes));
    p->body_limit(boost::none);  // handlers bound what they read
    return p;
}

// Parsed: the header is in the parser. Async: the loop should go on reading. Closed: the peer
// ended the connection or the socket failed.
enum class Next { Parsed, Async, Closed };

// Reads the next request header without blocking for long: only a complete
// header already on the socket is taken here; anything else goes back to the
// async reader, which also answers malformed input.
Next nextHeaderNow(Connection& c, Parser& p) {
    int fd = c.socket.native_handle();
    // Pipelined bytes may already hold the next request, so the socket is polled just when the
    // buffer is empty.
    if (c.buffer.size() == 0) {
        pollfd pfd{fd, POLLIN, 0};
        // A failed poll is also left to the async reader, which will meet the same error and deal
        // with it.
        if (::poll(&pfd, 1, kLingerMs) <= 0) {
            return Next::Async;
        }
        auto space = c.buffer.prepare(16 * 1024);
        ssize_t n = ::recv(fd, space.data(), space.size(), 0);
        if (n == 0) {
            return Next::Closed;
        }
        if (n < 0) {
            return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Next::Async
                                                                               : Next::Closed;
        }
        c.buffer.commit(static_cast<size_t>(n));
    }
    beast::error_code ec;
    size_t used = p.put(c.buffer.data(), ec);
    // Nothing has been consumed at this point, so the async reader can parse the same bytes from
    // the start with a new parser. Consuming earlier would lose the beginning of the request.
    if (ec || !p.is_header_done()) {
        return Next::Async;
    }
    // Just the header is removed; body bytes and further requests stay in the buffer for ConnBody
    // or the next round.
    c.buffer.consume(used);
    return Next::Parsed;
}

}  // namespace

// A handler for a request without a body, run on the event loop.
class NoBody : public BodyReader {
public:
    Result<size_t> read(char*, size_t) override { return size_t{0}; }
};

int ioThreadCount(const ServerOptions& options) {
    if (options.ioThreads > 0) {
        return options.ioThreads;
    }
    // hardware_concurrency() may return 0 when unknown, which becomes 1 loop; 16 cores give 4.
    return static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
}

struct Server::Impl {
    explicit Impl(ServerOptions o)
        : options(std::move(o)), loops(makeLoops(ioThreadCount(options))) {}

    static std::vector<std::unique_ptr<asio::io_context>> makeLoops(int n) {
        std::vector<std::unique_ptr<asio::io_context>> all;
        for (int i = 0; i < n; ++i) {
            // The hint of 1 tells asio that a single thread runs this loop.
            all.push_back(std::make_unique<asio::io_context>(1));
        }
        return all;
    }

    // Members are initialised in the order of declaration: options sizes loops, and ioc and
    // acceptor refer to the first loop. Moving them apart breaks construction.
    ServerOptions options;
    // One event loop per thread, each owning its connections, so that serving
    // a connection never wakes another thread. The first loop also accepts.
    std::vector<std::unique_ptr<asio::io_context>> loops;
    asio::io_context& ioc = *loops.front();
    size_t nextLoop = 0;  // accept loop only
    tcp::acceptor acceptor{ioc};
    Handler handler;
    WorkerPool pool;
    // Set by stop() on whatever thread calls it, and read by loops and workers; responses begun
    // afterwards no longer offer keep-alive.
    std::atomic<bool> stopped{false};

    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> readRequest(std::shared_ptr<Connection> c);
    asio::awaitable<void> answerAndClose(std::shared_ptr<Connection> c, std::string_view status,
                                         std::string_view body);
    // Serves requests of one connection on a worker for as long as they come
    // back to back, then hands the connection back to the async reader.
    void serveConnection(std::shared_ptr<Connection> c, std::unique_ptr<Parser> p);
    // Answers one request; false when the connection is closed or taken over.
    bool runExchange(Connection& c, Parser& p);
    // Answers a request on the event loop (handlers that never block).
    asio::awaitable<bool> serveInline(std::shared_ptr<Connection> c, Parser& p);
    bool runsInline(const Parser& p) const {
        const auto& msg = p.get();
        // is_done() right after the header means that no body follows, so a GET that carries one
        // goes to a worker.
        return options.runInline && p.is_done() &&
               (msg.method() == bhttp::verb::get || msg.method() == bhttp::verb::head) &&
               options.runInline(msg.target());
    }
    // Runs the handler; an exception is logged and answered with 500.
    void invoke(const Request& r, ConnWriter& w);
    void resume(std::shared_ptr<Connection> c) {
        // Taken before c is moved: both are arguments of one call, whose evaluation order is not
        // fixed. The executor puts the coroutine back on the connection's own loop.
        auto executor = c->socket.get_executor();
        asio::co_spawn(executor, readRequest(std::move(c)), asio::detached);
    }
};

asio::awaitable<void> Server::Impl::acceptLoop() {
    asio::steady_timer backoff(ioc);
    while (!stopped) {
        // The socket is created on the chosen loop and stays with it. With 4 loops, accepts use 0,
        // 1, 2, 3 and then 0 again; a failed accept uses up a turn too.
        auto& loop = *loops[nextLoop++ % loops.size()];
        auto [ec, socket] =
            co_await acceptor.async_accept(loop, asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == asio::error::operation_aborted || stopped) {
                co_return;
            }
            // Out of descriptors or similar: wait a little instead of spinning.
            backoff.expires_after(std::chrono::milliseconds(20));
            co_await backoff.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        beast::error_code ignored;
        // Turns off Nagle's algorithm, which could delay a small write while earlier data is
        // unacknowledged.
        socket.set_option(tcp::no_delay(true), ignored);
        auto c = std::make_shared<Connection>(std::move(socket));
        auto ep = c->socket.remote_endpoint(ignored);
        // The peer may be gone already; remoteAddr then stays empty and the connection carries on.
        // IPv6 addresses get brackets to set off the port, as in "[::1]:8080".
        if (!ignored) {
            c->remoteAddr = ep.address().is_v6()
                                ? "[" + ep.address().to_string() + "]:" + std::to_string(ep.port())
                                : ep.address().to_string() + ":" + std::to_string(ep.port());
        }
        resume(std::move(c));
    }
}

asio::awaitable<void> Server::Impl::answerAndClose(std::shared_ptr<Connection> c,
                                                   std::string_view status, std::string_view body) {
    // Kept in the coroutine frame, because the asynchronous write uses these bytes until it
    // completes.
    std::string msg = closingAnswer(status, body);
    co_await asio::async_write(c->socket, asio::buffer(msg), asio::as_tuple(asio::use_awaitable));
    beast::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> Server::Impl::readRequest(std::shared_ptr<Connection> c) {
    while (true) {
        // Bytes left in c->buffer by the previous request are parsed first, so pipelined requests
        // come out in order.
        auto p = newParser(options);
        auto [ec, n] = co_await bhttp::async_read_header(c->socket, c->buffer, *p,
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (ec == bhttp::error::header_limit) {
                co_await answerAndClose(c, "431 Request Header Fields Too Large",
                                        "431 Request Header Fields Too Large");
            } else if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
                       ec == asio::error::connection_reset ||
                       ec == asio::error::operation_aborted ||
                       ec == bhttp::error::partial_message) {
                // The client went away between requests.
            } else if (ec == bhttp::error::bad_version) {
                co_await answerAndClose(c, "505 HTTP Version Not Supported",
                                        "unsupported protocol version");
            } else {
                co_await answerAndClose(c, "400 Bad Request", "400 Bad Request");
            }
            co_return;
        }
        if (runsInline(*p)) {
            if (!co_await serveInline(c, *p)) {
                co_return;
            }
            continue;
        }
        // Connection and parser move to the worker and this coroutine ends, so loop and worker
        // never read the same socket together. serveConnection starts a new coroutine when it
        // gives the connection back.
        pool.post([this, c = std::move(c), p = std::move(p)]() mutable {
            serveConnection(std::move(c), std::move(p));
        });
        co_return;
    }
}

asio::awaitable<bool> Server::Impl::serveInline(std::shared_ptr<Connection> c, Parser& p) {
    int fd = c->socket.native_handle();
    Request r;
    r.remoteAddr = c->remoteAddr;
    if (std::string bad = fillRequest(p, r); !bad.empty()) {
        co_await answerAndClose(c, bad, bad);
        co_return false;
    }
    NoBody none;
    r.body = &none;
    // Deferred: a blocking send here would stall all the other connections of this loop.
    ConnWriter w(*c, r, p.keep_alive() && !stopped, r.ctx, true);
    invoke(r, w);
    // Must come before takeOutput(): it queues the header of a short response and the final bytes.
    // Nothing has reached the socket yet, so reusable speaks of framing, not of delivery.
    bool reusable = w.finish();
    for (auto& seg : w.takeOutput()) {
        if (!seg.data.empty()) {
            auto [ec, n] = co_await asio::async_write(c->socket, asio::buffer(seg.data),
                                                      asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return false;
            }
        }
        off_t offset = seg.offset;
        size_t left = seg.file.valid() ? seg.length : 0;
        while (left > 0) {
            ssize_t n = ::sendfile(fd, seg.file.get(), &offset, left);
            if (n > 0) {
                left -= static_cast<size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Suspends just this coroutine until the socket has room; the loop serves others
                // meanwhile, and sendfile resumes at offset.
                auto [ec] = co_await c->socket.async_wait(tcp::socket::wait_write,
                                                          asio::as_tuple(asio::use_awaitable));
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

void Server::Impl::invoke(const Request& r, ConnWriter& w) {
    try {
        handler(r, w);
        return;
    } catch (const std::exception& e) {
        logf("http: panic serving {}: {}", r.remoteAddr, e.what());
    } catch (...) {
        logf("http: panic serving {}: unknown exception", r.remoteAddr);
    }
    // A committed header is already on its way and cannot become a 500. Otherwise the handler's
    // own headers are dropped so that they do not describe the error text.
    if (!w.committed()) {
        w.header() = Headers();
        writeText(w, 500, "500 Internal Server Error");
    }
    // Set before the caller runs finish(), so a header not yet written says "Connection: close",
    // and a response cut short is not followed by another.
    w.forceClose();
}

// Runs on a worker, which keeps the connection as long as runExchange() reports it reusable and
// another header arrives in time. The hang-up watch stays registered between these requests and is
// removed when the worker lets go.
void Server::Impl::serveConnection(std::shared_ptr<Connection> c, std::unique_ptr<Parser> p) {
    int fd = c->socket.native_handle();
    while (runExchange(*c, *p)) {
        p = newParser(options);
        Next next = nextHeaderNow(*c, *p);
        if (next == Next::Parsed) {
            continue;
        }
        // Between requests a hang-up is the async reader's business, so the watch ends before the
        // connection goes back.
        HangupWatcher::instance().unwatch(fd);
        if (next == Next::Closed) {
            return;
        }
        auto executor = c->socket.get_executor();
        // Posted rather than called, so the coroutine is started by the thread of the connection's
        // loop. The executor was fetched first because c is moved into the handler.
        asio::post(executor, [this, c = std::move(c)]() mutable { resume(std::move(c)); });
        return;
    }
}

// One request on a worker: check it, run the handler under the hang-up watch, finish the response
// and then skip unread body. The order matters, since the connection is reusable only when both
// directions stand exactly at a message boundary.
bool Server::Impl::runExchange(Connection& c, Parser& p) {
    int fd = c.socket.native_handle();
    Request r;
    r.remoteAddr = c.remoteAddr;
    if (std::string bad = fillRequest(p, r); !bad.empty()) {
        sendAll(fd, closingAnswer(bad, bad));
        // A watch may still be registered from an earlier request on this connection.
        HangupWatcher::instance().unwatch(fd);
        beast::error_code ignored;
        c.socket.shutdown(tcp::socket::shutdown_both, ignored);
        return false;
    }

    bool expectContinue = equalsFold(r.headers.get("Expect"), "100-continue");
    // HTTP/1.0 has no interim answers, so the expectation is ignored there.
    ConnBody body(c, p, expectContinue && r.proto == "HTTP/1.1");
    r.body = &body;
    bool keepAlive = p.keep_alive() && !stopped;
    ConnWriter w(c, r, keepAlive, r.ctx);

    // Registered before the handler starts, so that a client leaving early cancels r.ctx while the
    // work is still running.
    HangupWatcher::instance().watch(fd, r.ctx);
    invoke(r, w);
    if (w.hijacked()) {
        return false;  // the descriptor belongs to the hijacker (and may already be reused)
    }
    if (body.continuePending()) {
        // Has to precede finish(), which may still write the header and its Connection field.
        w.forceClose();
    }
    bool reusable = w.finish();
    // The answer goes out before the rest of the body is read, so the client does not wait for the
    // drain; it is skipped when the connection closes anyway.
    if (reusable && !body.drain()) {
        reusable = false;
    }
    // A cancelled context ends the connection even after a complete response, as the peer may have
    // hung up.
    if (!reusable || r.ctx.cancelled()) {
        HangupWatcher::instance().unwatch(fd);
        beast::error_code ignored;
        c.socket.shutdown(tcp::socket::shutdown_both, ignored);
        return false;
    }
    return true;
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// stop() only asks the loops to end and does not wait, so serve() must have returned before the
// object is destroyed.
Server::~Server() { stop(); }

Result<std::unique_ptr<Server>> Server::listen(const std::string& host, const std::string& port,
                                               Handler handler, ServerOptions options) {
    std::string addr = host + ":" + port;
    long long portNumber = 0;
    // Port 0 is accepted and lets the system choose; port() tells which one it was. "70000" or
    // "http" is refused.
    if (!parseInt64(port, portNumber) || portNumber < 0 || portNumber > 65535) {
        return fail(ErrorCode::Invalid, fmt::format("listen tcp: address {}: invalid port", addr));
    }
    // sendfile(2) has no MSG_NOSIGNAL: a client that hangs up must not kill the process.
    ::signal(SIGPIPE, SIG_IGN);
    auto impl = std::make_unique<Impl>(std::move(options));
    impl->handler = std::move(handler);
    beast::error_code ec;
    // Takes a numeric address and looks up no names, so "localhost" is an error here.
    auto address = asio::ip::make_address(host, ec);
    if (ec) {
        return fail(ErrorCode::Invalid, fmt::format("listen tcp {}: {}", addr, ec.message()));
    }
    tcp::endpoint endpoint(address, static_cast<uint16_t>(portNumber));
    auto& acceptor = impl->acceptor;
    acceptor.open(endpoint.protocol(), ec);
    // Each step runs only if the ones before it worked, so ec still holds the first failure when
    // it is reported below.
    if (!ec) {
        // Must be set before bind(); it allows a restart while old connections on the port are
        // still in TIME_WAIT.
        acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec) {
        return fail(ErrorCode::Unavailable,
                    fmt::format("listen tcp {}: bind: {}", addr, toLower(ec.message())));
    }
    return std::unique_ptr<Server>(new Server(std::move(impl)));
}

uint16_t Server::port() const {
    beast::error_code ec;
    // On failure the endpoint is empty and the result is 0.
    return impl_->acceptor.local_endpoint(ec).port();
}

// Blocks until stop(). The calling thread runs the first loop, which the pending accept keeps
// alive; the other loops have nothing to do at first and need a work guard.
Status Server::serve() {
    asio::co_spawn(impl_->ioc, impl_->acceptLoop(), asio::detached);
    std::vector<std::thread> extra;
    for (size_t i = 1; i < impl_->loops.size(); ++i) {
        auto& loop = *impl_->loops[i];
        extra.emplace_back([&loop] {
            auto busy = asio::make_work_guard(loop);  // idle until connections arrive
            loop.run();
        });
    }
    impl_->ioc.run();
    // stop() ends all the loops, so these joins come to an end too.
    for (auto& t : extra) {
        t.join();
    }
    return {};
}

void Server::stop() {
    // Only the first call acts; the destructor may therefore repeat an explicit stop().
    if (impl_->stopped.exchange(true)) {
        return;
    }
    // The acceptor belongs to the first loop and must not be closed from another thread while an
    // accept is pending. stop() returns without waiting for this to run.
    asio::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ignored;
        impl->acceptor.close(ignored);
        for (auto& loop : impl->loops) {
            loop->stop();
        }
    });
}
