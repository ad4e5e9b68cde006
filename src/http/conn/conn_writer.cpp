#include "http/conn/conn_writer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cstdio>

#include "common/strings.h"
#include "http/sniff.h"

namespace {
constexpr size_t kBufferBeforeCommit = 4096;  // small bodies get a Content-Length
constexpr size_t kSendThreshold = 16 * 1024;
constexpr size_t kCopySmallFiles = 16 * 1024;  // smaller file ranges are copied, not sendfile'd
}  // namespace

ConnWriter::ConnWriter(Connection& c, const Request& r, const Context& ctx, Setup setup)
    : deferred_(setup.deferred),
      sendTimeout_(setup.sendTimeout),
      watcher_(setup.watcher),
      stopping_(setup.stopping),
      conn_(c),
      fd_(c.socket.native_handle()),
      head_(r.method == "HEAD"),
      http10_(r.proto == "HTTP/1.0"),
      keepAlive_(setup.keepAlive),
      ctx_(ctx) {}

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
    bodyBytes_ += data.size();
    if (!bodyAllowed()) {
        return true;
    }
    if (!committed_) {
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
            pending_.resize(at);
            keepAlive_ = false;
            return false;
        }
        pendingBodyBytes_ += len;
        return pending_.size() < kSendThreshold || sendPending();
    }
    if (!sendPending()) {
        return false;
    }
    if (deferred_) {
        OutSegment seg;
        seg.file = UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
        if (!seg.file.valid()) {
            return fault();
        }
        seg.offset = offset;
        seg.length = len;
        out_.push_back(std::move(seg));
        sent_ += len;
        return true;
    }
    while (len > 0) {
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

Result<std::unique_ptr<HijackedConn>> ConnWriter::hijack() {
    if (committed_ || deferred_) {
        return fail(ErrorCode::Internal, "hijack not supported");
    }
    hijacked_ = true;
    keepAlive_ = false;
    if (watcher_ != nullptr) {
        watcher_->unwatch(conn_.id, fd_);
    }
    std::string buffered = beast::buffers_to_string(conn_.buffer.data());
    conn_.buffer.consume(conn_.buffer.size());
    return std::unique_ptr<HijackedConn>(
        new ConnHijacked(std::move(conn_.socket), std::move(buffered)));
}

bool ConnWriter::finish() {
    if (hijacked_) {
        return false;
    }
    writeHeader(200);
    if (!committed_) {
        // A HEAD whose handler wrote nothing and named no length (a live stream) has no
        // length to tell; Content-Length: 0 would be a wrong one.
        if (declaredLength_ < 0 && bodyAllowedForStatus(status_) && !(head_ && bodyBytes_ == 0)) {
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
    if (declaredLength_ >= 0 && bodyAllowed() && sent_ != static_cast<uint64_t>(declaredLength_)) {
        return false;  // the handler broke its promised length
    }
    return keepAlive_ && !failed_;
}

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

void ConnWriter::commit(bool final) {
    committed_ = true;
    if (stopping_ != nullptr && stopping_->load()) {
        keepAlive_ = false;
    }
    bool allowed = bodyAllowedForStatus(status_);
    if (allowed && !headers_.has("Content-Type") && !pendingBody_.empty()) {
        headers_.set("Content-Type", sniffContentType(pendingBody_));
    }
    if (!allowed) {
        headers_.del("Content-Length");
        headers_.del("Transfer-Encoding");
        declaredLength_ = -1;
    } else if (declaredLength_ < 0 && !final) {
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
    if (equalsFold(headers_.get("Connection"), "close")) {
        keepAlive_ = false;  // the handler's word: what follows on the wire is not read
    }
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
    if (!body.empty() && !head_ && allowed) {
        emit(body);
    }
}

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

bool ConnWriter::sendPendingWith(std::string_view extra, std::string_view tail) {
    if (failed_) {
        return false;
    }
    if (pending_.empty() && extra.empty() && tail.empty()) {
        return true;
    }
    if (deferred_) {
        if (out_.empty() || out_.back().file.valid()) {
            out_.emplace_back();
        }
        out_.back().data.append(pending_);
        out_.back().data.append(extra);
        out_.back().data.append(tail);
    } else if (!sendAll(fd_, sendTimeout_, pending_, extra, tail)) {
        return fault();
    }
    sent_ += pendingBodyBytes_ + (chunked_ ? 0 : extra.size());
    pendingBodyBytes_ = 0;
    pending_.clear();
    return true;
}

bool ConnWriter::fault() {
    failed_ = true;
    keepAlive_ = false;
    ctx_.cancel();
    return false;
}
