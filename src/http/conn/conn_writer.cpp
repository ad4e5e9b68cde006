/*
 * Writes HTTP/1 responses in two ways. ConnWriter serves a handler that blocks: it holds back a
 * small body to learn its length, then commit() fixes the head and the framing, emit() gathers
 * body bytes in pending_, and finish() ends the answer and says whether the connection can be
 * reused. detach() turns an uncommitted exchange into a ConnStream, whose public calls run on the
 * socket's executor and so need no lock. There start() must come before write() and end(), jobs go
 * out in order through pump(), and either finish() or failNow() closes the stream.
 */
#include "http/conn/conn_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>

#include "common/strings.h"
#include "http/sniff.h"

namespace {
constexpr size_t kBufferBeforeCommit = 4096;  // small bodies get a Content-Length
// pending_ is sent once it reaches this size; a single piece this large goes out beside it instead
// of being gathered first.
constexpr size_t kSendThreshold = 16 * 1024;
constexpr size_t kCopySmallFiles = 16 * 1024;  // smaller file ranges are copied, not sendfile'd
}  // namespace

ConnWriter::ConnWriter(Connection& c, const Request& r, const Context& ctx, Setup setup)
    : resume_(std::move(setup.resume)),
      detached_(std::move(setup.detached)),
      detachedEnded_(std::move(setup.detachedEnded)),
      deferred_(setup.deferred),
      sendTimeout_(setup.sendTimeout),
      watcher_(setup.watcher),
      stopping_(setup.stopping),
      conn_(c),
      fd_(c.socket.native_handle()),
      head_(r.method == "HEAD"),
      http10_(r.proto == "HTTP/1.0"),
      keepAlive_(setup.keepAlive),
      ctx_(ctx) {}

// Takes back the status, headers and buffered body so that another answer can be written. Refused
// from commit() on, even if the head still sits in pending_.
bool ConnWriter::discardUnsent() {
    if (committed_) {
        return false;
    }
    headers_ = Headers();
    status_ = 0;
    declaredLength_ = -1;
    bodyBytes_ = 0;
    pendingBody_.clear();
    return true;
}

// The first call wins, so the writeHeader(200) in write(), flush(), sendFile() and finish() is
// only a default. Content-Length is read at this moment: "120" becomes the declared length, while
// "-5" or "abc" is removed and the length is worked out as if none had been given.
void ConnWriter::writeHeader(int status) {
    if (status_ != 0) {
        return;
    }
    if (status < 100 || status > 999) {
        status = 500;
    }
    status_ = status;
    if (auto cl = headers_.get("Content-Length"); !cl.empty()) {
        long long n = 0;
        if (parseInt64(cl, n) && n >= 0) {
            declaredLength_ = n;
        } else {
            headers_.del("Content-Length");
        }
    }
}

bool ConnWriter::write(std::string_view data) {
    writeHeader(200);
    if (failed_) {
        return false;
    }
    if (data.empty()) {
        return true;
    }
    // Counted before asking whether a body may go out, so finish() can still tell a HEAD request
    // the length.
    bodyBytes_ += data.size();
    if (!bodyAllowed()) {
        return true;
    }
    if (!committed_) {
        // With 3000 bytes held, 1096 more make exactly 4096 and stay buffered; one byte beyond
        // that commits, which emits the held bytes before this piece.
        if (declaredLength_ < 0 && pendingBody_.size() + data.size() <= kBufferBeforeCommit) {
            pendingBody_.append(data);
            return true;
        }
        commit(false);
    }
    return emit(data);
}

bool ConnWriter::flush() {
    writeHeader(200);
    if (failed_) {
        return false;
    }
    if (!committed_) {
        // Committing here gives up on counting the body: without a declared length it becomes
        // chunked, or ends with the close for HTTP/1.0.
        commit(false);
    }
    return sendPending();
}

bool ConnWriter::sendFile(int fd, off_t offset, size_t len) {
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
    // The paths below write no chunk framing, so the base class's version takes over.
    if (chunked_) {
        return ResponseWriter::sendFile(fd, offset, len);
    }
    len = clampToDeclared(len);
    if (len <= kCopySmallFiles) {
        // A small file costs less copied behind the header: one write, one packet.
        size_t at = pending_.size();
        pending_.resize(at + len);
        ssize_t n = ::pread(fd, pending_.data() + at, len, offset);
        // After a short read the copied bytes are dropped again. The head may already promise
        // them, so the connection must not be reused.
        if (n != static_cast<ssize_t>(len)) {
            pending_.resize(at);
            keepAlive_ = false;
            return false;
        }
        pendingBodyBytes_ += len;
        return pending_.size() < kSendThreshold || sendPending();
    }
    // The head and earlier body bytes have to leave before the file's bytes, which bypass
    // pending_.
    if (!sendPending()) {
        return false;
    }
    if (deferred_) {
        OutSegment seg;
        // The segment outlives this call, so it holds a descriptor of its own that stays open if
        // the caller closes fd.
        seg.file = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!seg.file.valid()) {
            return fault();
        }
        seg.offset = offset;
        seg.length = len;
        out_.push_back(std::move(seg));
        // In deferred mode bytes count as sent once queued, which keeps the length check in
        // finish() working.
        sent_ += len;
        return true;
    }
    while (len > 0) {
        // sendfile moves offset forward itself, so after a partial send only len needs adjusting.
        ssize_t n = ::sendfile(fd_, fd, &offset, len);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!waitReady(fd_, POLLOUT, sendTimeout_)) {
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

// Gives the raw socket to the caller. It has to happen before anything is committed; afterwards
// finish() writes nothing and returns false.
Result<std::unique_ptr<HijackedConn>> ConnWriter::hijack() {
    if (committed_ || deferred_) {
        return fail(ErrorCode::Internal, "hijack not supported");
    }
    hijacked_ = true;
    keepAlive_ = false;
    // The watch goes by this descriptor, so it is removed before the socket moves to its new
    // owner.
    if (watcher_ != nullptr) {
        watcher_->unwatch(conn_.id, fd_);
    }
    // Bytes already received beyond the request belong to the new owner and would be lost if left
    // in the buffer.
    std::string buffered = beast::buffers_to_string(conn_.buffer.data());
    conn_.buffer.consume(conn_.buffer.size());
    return std::unique_ptr<HijackedConn>(
        new ConnHijacked(std::move(conn_.socket), std::move(buffered)));
}

// Completes the answer and returns whether the connection may serve another request; false also
// covers a hijacked or detached exchange.
bool ConnWriter::finish() {
    if (hijacked_) {
        return false;
    }
    writeHeader(200);
    if (!committed_) {
        // A HEAD whose handler wrote nothing and named no length (a live stream) has no
        // length to tell; Content-Length: 0 would be a wrong one.
        if (declaredLength_ < 0 && bodyAllowedForStatus(status_) && !(head_ && bodyBytes_ == 0)) {
            // Nothing was committed, so the whole body is known: after writes of 10 and 20 bytes
            // the head says Content-Length: 30 and no chunking is needed.
            declaredLength_ = static_cast<int64_t>(bodyBytes_);
            headers_.set("Content-Length", std::to_string(bodyBytes_));
        }
        commit(true);
    }
    if (chunked_ && !failed_ && !head_) {  // a HEAD answer has no body, not even its end
        pending_.append("0\r\n\r\n");
    }
    if (!sendPending()) {
        return false;
    }
    // Catches a body that came out short, such as 60 bytes after promising 100: the client would
    // take the next response for the missing 40, so the connection is not reused.
    if (declaredLength_ >= 0 && bodyAllowed() && sent_ != static_cast<uint64_t>(declaredLength_)) {
        return false;  // the handler broke its promised length
    }
    return keepAlive_ && !failed_;
}

// Cuts a piece to what the declared length still allows. With 1000 declared, 900 sent and 50
// pending, a piece of 80 is cut to 50, and the connection closes after the answer.
size_t ConnWriter::clampToDeclared(size_t len) {
    if (declaredLength_ < 0) {
        return len;
    }
    uint64_t room = static_cast<uint64_t>(declaredLength_) > sent_ + pendingBodyBytes_
                        ? static_cast<uint64_t>(declaredLength_) - sent_ - pendingBodyBytes_
                        : 0;
    if (len > room) {
        keepAlive_ = false;
        return static_cast<size_t>(room);
    }
    return len;
}

// Fixes status, headers and framing, and puts the head into pending_ without necessarily sending
// it. `final` means the body is complete, so no framing for an open end is needed.
void ConnWriter::commit(bool final) {
    committed_ = true;
    // Must come before formatHead(), which writes the Connection header from keepAlive_.
    if (stopping_ != nullptr && stopping_->load()) {
        keepAlive_ = false;
    }
    bool allowed = bodyAllowedForStatus(status_);
    if (allowed && !headers_.has("Content-Type") && !pendingBody_.empty()) {
        headers_.set("Content-Type", sniffContentType(pendingBody_));
    }
    if (!allowed) {
        // A status without a body must not announce one; clearing the declared length also turns
        // off the checks that depend on it.
        headers_.del("Content-Length");
        headers_.del("Transfer-Encoding");
        declaredLength_ = -1;
    } else if (declaredLength_ < 0 && !final) {
        // HTTP/1.0 has no chunked coding, so the close marks the end of the body.
        if (http10_) {
            keepAlive_ = false;
        } else {
            chunked_ = true;
            headers_.set("Transfer-Encoding", "chunked");
        }
    }
    bool chunkedNow = false;
    std::string head = formatHead(status_, headers_, http10_, false, keepAlive_, chunkedNow);
    pending_.reserve(head.size() + pendingBody_.size());
    pending_.append(head);
    std::string body = std::move(pendingBody_);
    pendingBody_.clear();
    // The held-back body follows the head through emit(), so in a chunked answer it gets framing
    // of its own.
    if (!body.empty() && !head_ && allowed) {
        emit(body);
    }
}

// Adds one piece of body in the chosen framing. When chunked, 300 bytes are preceded by "12c" in
// hex; the piece must not be empty, since a chunk of size zero ends the body, and both callers see
// to that.
bool ConnWriter::emit(std::string_view data) {
    if (chunked_) {
        char size[32];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        pending_.append(size, static_cast<size_t>(n));
        if (data.size() >= kSendThreshold) {
            // The chunk and its closing CRLF leave together: alone, the CRLF would cost a send
            // (and a packet) of its own at the next flush.
            return sendPendingWith(data, "\r\n");
        }
        pending_.append(data);
        pending_.append("\r\n");
    } else {
        // Bytes beyond the declared length are dropped here, as the client would read them as the
        // start of the next response.
        data = data.substr(0, clampToDeclared(data.size()));
        if (data.size() >= kSendThreshold) {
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

// Sends pending_, then extra, then tail, in that order, or queues them when deferred. pending_ is
// emptied only on success.
bool ConnWriter::sendPendingWith(std::string_view extra, std::string_view tail) {
    if (failed_) {
        return false;
    }
    if (pending_.empty() && extra.empty() && tail.empty()) {
        return true;
    }
    if (deferred_) {
        // Bytes that follow a file need a segment of their own, or they would go ahead of the
        // file's contents.
        if (out_.empty() || out_.back().file.valid()) {
            out_.emplace_back();
        }
        out_.back().data.append(pending_);
        out_.back().data.append(extra);
        out_.back().data.append(tail);
    } else if (!sendAll(fd_, sendTimeout_, pending_, extra, tail)) {
        return fault();
    }
    // Only body bytes count towards the declared length, not the head in pending_. Chunked answers
    // have no use for the count, so extra is left out there.
    sent_ += pendingBodyBytes_ + (chunked_ ? 0 : extra.size());
    pendingBodyBytes_ = 0;
    pending_.clear();
    return true;
}

// Marks the connection as lost and cancels the request's context, so that work tied to it can
// stop. Returns false so that callers can return its result directly.
bool ConnWriter::fault() {
    failed_ = true;
    keepAlive_ = false;
    ctx_.cancel();
    return false;
}

// Builds the head for both writers and changes its arguments: headers gains Date and Connection,
// keepAlive may be turned off, and chunked reports whether the body that follows needs chunk
// framing.
std::string ConnWriter::formatHead(int status, Headers& headers, bool http10, bool head,
                                   bool& keepAlive, bool& chunked) {
    chunked = headers.get("Transfer-Encoding") == "chunked";
    if (head || !bodyAllowedForStatus(status)) {
        chunked = false;
    }
    if (!headers.has("Date")) {
        headers.set("Date", currentDate());
    }
    if (equalsFold(headers.get("Connection"), "close")) {
        keepAlive = false;  // the handler's word: what follows on the wire is not read
    }
    if (!keepAlive) {
        headers.set("Connection", "close");
    } else if (http10) {
        // HTTP/1.1 connections persist by default, but an HTTP/1.0 client has to be told.
        headers.set("Connection", "keep-alive");
    }
    std::string out;
    out.reserve(256);
    out.append(http10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    out.append(std::to_string(status));
    out.push_back(' ');
    out.append(statusText(status));
    out.append("\r\n");
    for (const auto& [k, v] : headers.entries()) {
        // Header injection guard: values with line breaks are dropped.
        if (k.find_first_of("\r\n:") != std::string::npos ||
            v.find_first_of("\r\n") != std::string::npos) {
            continue;
        }
        out.append(k);
        out.append(": ");
        out.append(v);
        out.append("\r\n");
    }
    out.append("\r\n");
    return out;
}

// Moves the exchange into a stream that outlives the handler, or returns null when output has been
// committed or the connection is no longer this writer's. Headers set so far go along, and
// hijacked_ makes finish() leave the connection alone.
std::shared_ptr<ResponseStream> ConnWriter::detach() {
    if (committed_ || deferred_ || hijacked_ || failed_) {
        return nullptr;
    }
    hijacked_ = true;  // the exchange is the stream's now
    if (watcher_ != nullptr) {
        watcher_->unwatch(conn_.id, fd_);
    }
    ConnStream::Setup s;
    s.head = head_;
    s.http10 = http10_;
    // Reuse needs the resume callback, through which the stream hands the connection back when it
    // ends.
    s.keepAlive = keepAlive_ && resume_ && !(stopping_ != nullptr && stopping_->load());
    s.sendTimeout = sendTimeout_;
    s.resume = std::move(resume_);
    s.headers = std::move(headers_);
    if (detached_) {
        detached_();
    }
    s.ended = std::move(detachedEnded_);
    keepAlive_ = false;
    auto stream = std::make_shared<ConnStream>(conn_.shared_from_this(), std::move(s));
    // A client that hangs up before anything is sent (a long wait) is noticed too.
    asio::post(conn_.socket.get_executor(), [stream] { stream->watchHangup(); });
    return stream;
}

ConnStream::ConnStream(std::shared_ptr<Connection> c, Setup setup)
    : conn_(std::move(c)), setup_(std::move(setup)), timer_(conn_->socket.get_executor()) {}

// Queues the head; a second call does nothing. Headers given here replace those of the same name
// set before detach(). chunked_ is settled here, which is why write() and end() depend on this
// having run.
void ConnStream::start(int status, Headers headers) {
    asio::dispatch(conn_->socket.get_executor(), [self = shared_from_this(), status,
                                                  headers = std::move(headers)]() mutable {
        if (self->started_ || self->over_) {
            return;
        }
        self->started_ = true;
        Headers all = std::move(self->setup_.headers);
        for (const auto& [name, value] : headers.entries()) {
            all.set(name, value);
        }
        bool allowed = bodyAllowedForStatus(status);
        if (!allowed) {
            all.del("Content-Length");
            all.del("Transfer-Encoding");
        } else if (!all.has("Content-Length") && !self->setup_.head) {
            if (self->setup_.http10) {
                self->setup_.keepAlive = false;  // the end of the body is the close
            } else {
                all.set("Transfer-Encoding", "chunked");
            }
        }
        Job job;
        job.before = ConnWriter::formatHead(status, all, self->setup_.http10, self->setup_.head,
                                            self->setup_.keepAlive, self->chunked_);
        self->queue(std::move(job));
        self->watchHangup();
    });
}

void ConnStream::write(std::vector<SharedBytes> pieces, std::function<void(bool)> sent) {
    asio::dispatch(
        conn_->socket.get_executor(),
        [self = shared_from_this(), pieces = std::move(pieces), sent = std::move(sent)]() mutable {
            if (self->over_) {
                if (sent) {
                    sent(false);
                }
                return;
            }
            size_t total = 0;
            for (const auto& p : pieces) {
                total += p.length;
            }
            Job job;
            job.sent = std::move(sent);
            // All pieces of one call form a single chunk. An empty write, or any write for HEAD,
            // queues a job without bytes: no zero-size chunk ends the body early, and `sent` is
            // still called in its turn.
            if (!self->setup_.head && total > 0) {
                job.pieces = std::move(pieces);
                if (self->chunked_) {
                    char size[32];
                    int n = std::snprintf(size, sizeof size, "%zx\r\n", total);
                    job.before.assign(size, static_cast<size_t>(n));
                    job.after = "\r\n";
                }
            }
            self->queue(std::move(job));
        });
}

// Queues the end behind all earlier writes. Without chunking the job carries no bytes and only
// makes pump() call finish().
void ConnStream::end() {
    asio::dispatch(conn_->socket.get_executor(), [self = shared_from_this()] {
        if (self->over_) {
            return;
        }
        Job job;
        if (self->chunked_) {
            job.before = "0\r\n\r\n";
        }
        job.last = true;
        self->queue(std::move(job));
    });
}

// The callback runs when the stream fails or is aborted; finish() drops it, so a normal end is not
// reported. A later call replaces an earlier callback.
void ConnStream::onClose(std::function<void()> closed) {
    asio::dispatch(conn_->socket.get_executor(),
                   [self = shared_from_this(), closed = std::move(closed)]() mutable {
                       if (self->over_ && !self->closed_) {
                           return;  // ended: nothing to tell
                       }
                       self->closed_ = std::move(closed);
                   });
}

void ConnStream::abort() {
    asio::dispatch(conn_->socket.get_executor(), [self = shared_from_this()] { self->failNow(); });
}

void ConnStream::queue(Job job) {
    jobs_.push_back(std::move(job));
    // While a wait for writability is under way the job only joins the queue; pump() reaches it
    // when the socket is ready.
    if (!writing_) {
        pump();
    }
}

void ConnStream::pump() {
    int fd = conn_->socket.native_handle();
    while (!jobs_.empty() && !over_) {
        Job& job = jobs_.front();
        // The job's bytes in order, past those already sent, in one gathered send.
        iovec iov[64];
        int count = 0;
        size_t skip = job.done;
        // Adds a part unless it was already sent. For parts of 5, 200, 100 and 2 bytes with 150
        // done, the first is skipped and the second starts at byte 145, leaving 55. Parts beyond
        // 64 wait for the next round, since job.done covers only what was sent.
        auto add = [&](std::string_view part) {
            if (skip >= part.size()) {
                skip -= part.size();
                return;
            }
            part.remove_prefix(skip);
            skip = 0;
            if (count < 64) {
                iov[count++] = {const_cast<char*>(part.data()), part.size()};
            }
        };
        add(job.before);
        for (const auto& p : job.pieces) {
            add(p.view());
        }
        add(job.after);
        if (count > 0) {
            msghdr msg{};
            msg.msg_iov = iov;
            msg.msg_iovlen = static_cast<size_t>(count);
            // MSG_DONTWAIT keeps a slow client from blocking the loop, and MSG_NOSIGNAL turns a
            // closed peer into an error instead of SIGPIPE.
            ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                waitWritable();
                return;
            }
            if (n <= 0) {
                failNow();
                return;
            }
            job.done += static_cast<size_t>(n);
            continue;  // the rest of the job, if the socket took only part
        }
        // Reached once no bytes of the job are left. What is still needed is taken out before the
        // pop destroys the job, and the callback may queue further jobs. It means that the socket
        // took the bytes, not that the client has them.
        auto sent = std::move(job.sent);
        bool last = job.last;
        jobs_.pop_front();
        if (sent) {
            sent(true);
        }
        if (last) {
            finish();
            return;
        }
    }
}

// Pauses pump() until the socket takes bytes again. Each wait restarts the timer, so the limit is
// on a stall and not on the whole response.
void ConnStream::waitWritable() {
    writing_ = true;
    timer_.expires_after(setup_.sendTimeout);
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        auto self = weak.lock();
        // A timer that has already fired cannot be called back by cancel(), so writing_ tells
        // whether the wait is still on. The weak pointer keeps the timer from holding the stream
        // alive.
        if (!ec && self && self->writing_) {
            self->failNow();  // the client took nothing for the whole send timeout
        }
    });
    conn_->socket.async_wait(tcp::socket::wait_write,
                             [self = shared_from_this()](beast::error_code ec) {
                                 self->writing_ = false;
                                 self->timer_.cancel();
                                 if (ec) {
                                     self->failNow();
                                     return;
                                 }
                                 self->pump();
                             });
}

// Notices a client that leaves while nothing is being written. One wait at a time is enough, so
// further calls return at once.
void ConnStream::watchHangup() {
    if (watching_ || over_) {
        return;
    }
    watching_ = true;
    conn_->socket.async_wait(tcp::socket::wait_read, [self = shared_from_this()](
                                                         beast::error_code ec) {
        self->watching_ = false;
        if (self->over_ || ec == asio::error::operation_aborted) {
            return;
        }
        char c;
        // Peeking leaves the byte in the socket for whoever reads the next request. A result of 0
        // means the client closed its side.
        ssize_t n = ::recv(self->conn_->socket.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (ec || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            self->failNow();
        } else if (n < 0) {
            // Woken with nothing to read, so it waits again. When data is there it does not, as
            // the unread bytes would wake it over and over.
            self->watchHangup();
        }
        // A next request already sent waits for this answer's end.
    });
}

void ConnStream::failNow() {
    if (over_) {
        return;
    }
    // Set before any callback runs, so that calls made from them, and the waits cancelled below,
    // find the stream over.
    over_ = true;
    beast::error_code ignored;
    conn_->socket.cancel(ignored);
    conn_->socket.shutdown(tcp::socket::shutdown_both, ignored);
    timer_.cancel();
    // The queue is emptied first, then each unfinished job is told that it failed, then closed_
    // runs, and the ended callback comes last.
    auto jobs = std::move(jobs_);
    jobs_.clear();
    for (auto& job : jobs) {
        if (job.sent) {
            job.sent(false);
        }
    }
    if (auto closed = std::move(closed_)) {
        closed_ = nullptr;
        closed();
    }
    ended();
}

void ConnStream::ended() {
    // The exchange clears the callback before it runs, so it is called once at most.
    if (auto ended = std::exchange(setup_.ended, nullptr)) {
        ended();
    }
}

void ConnStream::finish() {
    over_ = true;
    closed_ = nullptr;
    beast::error_code ignored;
    // The read wait has to go before the connection is resumed, or it would linger beside the next
    // request's reads.
    conn_->socket.cancel(ignored);  // the hang-up watch
    timer_.cancel();
    ended();
    if (setup_.keepAlive && setup_.resume) {
        // Posted rather than called, so that pump(), which is still running, returns before the
        // next request begins.
        asio::post(conn_->socket.get_executor(),
                   [resume = setup_.resume, c = conn_] { resume(c); });
        return;
    }
    // Without reuse the shutdown also marks the end of a body that had neither a length nor
    // chunks.
    conn_->socket.shutdown(tcp::socket::shutdown_both, ignored);
}
