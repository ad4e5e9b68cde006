/*
 * Hands a request body to a blocking handler piece by piece: first what the event loop decoded
 * beforehand, then bytes received here and run through the parser. read() drives this and calls
 * fill() when the connection buffer has nothing more to give; drain() reuses read() to skip the
 * rest, so that the connection can carry another request. A failed read from the connection sticks
 * in failed_, after which read() reports an error and drain() refuses reuse.
 */
#include "http/conn/conn_body.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

namespace bhttp = boost::beast::http;

namespace {
constexpr size_t kMaxDrain = 256 * 1024;  // unread body bytes we skip to keep a connection
constexpr size_t kReadSize = 16 * 1024;
}  // namespace

ConnBody::ConnBody(Connection& c, RequestParser& p, PreReadBody* preRead, bool expectContinue,
                   std::chrono::milliseconds readTimeout)
    : c_(c), p_(p), preRead_(preRead), expectContinue_(expectContinue), readTimeout_(readTimeout) {
    p_.eager(true);
}

Status ConnBody::fill() {
    // No room means the buffer is full of bytes the parser could not use yet, so nothing more can
    // be received.
    size_t room = std::min(kReadSize, c_.buffer.max_size() - c_.buffer.size());
    if (room == 0) {
        return fail(ErrorCode::Invalid, "reading request body: chunk header too long");
    }
    int fd = c_.socket.native_handle();
    auto space = c_.buffer.prepare(room);
    while (true) {
        ssize_t n = ::recv(fd, space.data(), space.size(), MSG_DONTWAIT);
        if (n > 0) {
            c_.buffer.commit(static_cast<size_t>(n));
            return {};
        }
        if (n == 0) {
            return fail(ErrorCode::Unavailable, "reading request body: connection closed");
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return fail(ErrorCode::Unavailable, "reading request body: connection failed");
        }
        // The wait starts afresh once bytes have arrived, so the timeout bounds silence and not
        // the whole body.
        if (!waitReady(fd, POLLIN, readTimeout_)) {
            return fail(ErrorCode::Unavailable, "reading request body: timed out");
        }
    }
}

Result<size_t> ConnBody::read(char* buf, size_t n) {
    if (failed_) {
        return fail(ErrorCode::Unavailable, "reading request body: connection failed");
    }
    if (preRead_ != nullptr) {
        if (size_t got = preRead_->take(buf, n); got > 0) {
            return got;
        }
    }
    if (p_.is_done() || n == 0) {
        return size_t{0};
    }
    if (expectContinue_) {
        // Cleared before sending so the go-ahead goes out once, and not before a read gets past
        // the pre-read bytes.
        expectContinue_ = false;
        if (!sendAll(c_.socket.native_handle(), readTimeout_, "HTTP/1.1 100 Continue\r\n\r\n")) {
            failed_ = true;
            return fail(ErrorCode::Unavailable, "connection closed");
        }
    }
    while (true) {
        if (c_.buffer.size() > 0) {
            auto& body = p_.get().body();
            body.data = buf;
            body.size = n;
            beast::error_code ec;
            size_t used = p_.put(c_.buffer.data(), ec);
            c_.buffer.consume(used);
            // The parser lowers body.size by what it wrote: asked for 1000 with 400 left, 600 were
            // decoded.
            size_t got = n - p_.get().body().size;
            body.data = nullptr;
            if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) {
                ec = {};
            }
            if (ec) {
                failed_ = true;
                return fail(ErrorCode::Invalid, "reading request body: " + ec.message());
            }
            if (got > 0 || p_.is_done()) {
                return got;
            }
            if (used > 0 && c_.buffer.size() > 0) {
                continue;  // a chunk header was taken; its data may follow
            }
        }
        if (auto filled = fill(); !filled) {
            failed_ = true;
            return fail(filled.error());
        }
    }
}

bool ConnBody::drain() {
    if (failed_ || (preRead_ != nullptr && !p_.is_done())) {
        return false;
    }
    char scratch[16 * 1024];
    size_t total = 0;
    while (!p_.is_done()) {
        auto r = read(scratch, sizeof scratch);
        if (!r) {
            return false;
        }
        total += *r;
        // Checked after each read, so up to 16 KiB beyond the limit may be skipped before giving
        // up.
        if (total > kMaxDrain) {
            return false;
        }
    }
    return true;
}
