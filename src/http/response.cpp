/*
 * Sends files, plain-text errors and whole buffered answers, and lets asynchronous stream code run
 * over a writer that cannot detach. For the latter, BlockingStream turns calls from any thread
 * into jobs: run() queues them under mu_, and the handler's thread, parked in wait(), takes them
 * out in order and does the writing. ended_ and failed_ are never reset, and a job that writes
 * asks open() first. detachOrBlock() picks the kind of stream, and BufferedAnswer replays a
 * finished answer onto one.
 */
#include "http/response.h"

#include <unistd.h>

#include <vector>

#include "http/handler.h"

// Copies through a 64 KiB buffer: 150000 bytes go out as 65536, 65536 and 18928. pread leaves the
// descriptor's own position alone. A read of zero means the file ended before `len` bytes were
// sent, which fails just as a read error does.
bool ResponseWriter::sendFile(int fd, off_t offset, size_t len) {
    std::vector<char> buf(64 * 1024);
    while (len > 0) {
        size_t want = std::min(len, buf.size());
        ssize_t n = ::pread(fd, buf.data(), want, offset);
        if (n <= 0) {
            return false;
        }
        if (!write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
            return false;
        }
        offset += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void BlockingStream::run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    if (!waiting_) {
        // Released before the job runs in place, because jobs lock mu_ themselves through open()
        // and the mutex is not recursive.
        lock.unlock();
        job();  // over: the job sees that and leaves the writer alone
        return;
    }
    jobs_.push_back(std::move(job));
    done_.notify_all();
}

bool BlockingStream::open() {
    std::scoped_lock lock(mu_);
    return !failed_ && !ended_;  // once over, the writer may be gone with its handler
}

void BlockingStream::fail() {
    std::function<void()> closed;
    {
        std::scoped_lock lock(mu_);
        if (failed_ || ended_) {
            return;
        }
        failed_ = true;
        // Swapped out under the lock so that it runs at most once, and called after unlocking so
        // that it may call back into this stream without a deadlock.
        closed.swap(closed_);
    }
    done_.notify_all();
    if (closed) {
        closed();
    }
}

void BlockingStream::start(int status, Headers headers) {
    run([this, status, headers = std::move(headers)] {
        if (!open()) {
            return;
        }
        for (const auto& [name, value] : headers.entries()) {
            w_.header().set(name, value);
        }
        w_.writeHeader(status);
    });
}

// The job holds the shared pieces until it has run. After a failed piece the rest are skipped, yet
// `sent` is still called once, with false, after fail() has run the close callback. `sent` may be
// empty.
void BlockingStream::write(std::vector<SharedBytes> pieces, std::function<void(bool)> sent) {
    run([this, pieces = std::move(pieces), sent = std::move(sent)] {
        bool ok = open();
        for (const auto& p : pieces) {
            ok = ok && w_.write(p.view());
        }
        ok = ok && w_.flush();
        if (!ok) {
            fail();
        }
        if (sent) {
            sent(ok);
        }
    });
}

void BlockingStream::end() {
    // Queued like a write, so that pieces handed over earlier are sent before ended_ makes open()
    // false.
    run([this] {
        {
            std::scoped_lock lock(mu_);
            ended_ = true;
        }
        done_.notify_all();
    });
}

void BlockingStream::onClose(std::function<void()> closed) {
    std::unique_lock lock(mu_);
    // fail() does its work only once, so a callback that comes after it must be run here or it
    // would never hear of the failure.
    if (failed_) {
        lock.unlock();
        closed();
        return;
    }
    closed_ = std::move(closed);
}

void BlockingStream::wait(const Context& ctx) {
    // Registered before mu_ is taken, since fail() locks it too. Setting failed_ is what wakes the
    // loop below.
    auto woken = ctx.onCancel([this] { fail(); });
    std::unique_lock lock(mu_);
    // The jobs run here, on the handler's thread: a slow client never holds up the thread
    // that produced the bytes.
    for (;;) {
        done_.wait(lock, [&] { return !jobs_.empty() || ended_ || failed_; });
        // Only an empty queue ends the loop: writes queued behind a failure or an end still run,
        // find open() false and report false to their `sent`.
        if (jobs_.empty()) {
            break;
        }
        auto job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        job();
        lock.lock();
    }
    waiting_ = false;
    auto left = std::move(jobs_);
    // The answer is over: whoever asked to hear of a hang-up no longer needs to, and what it
    // holds (often this stream) is let go, so that the two do not keep each other alive.
    std::function<void()> closed = std::move(closed_);
    closed_ = nullptr;
    lock.unlock();
    for (auto& job : left) {
        job();
    }
}

// Works once, as headers and body are moved out. The length is taken before the body moves, and
// the shared string keeps the bytes alive should the stream send them after this object is gone. A
// status still 0 becomes 200.
void BufferedAnswer::sendTo(ResponseStream& out) {
    headers_.set("Content-Length", std::to_string(body_.size()));
    out.start(status_ == 0 ? 200 : status_, std::move(headers_));
    if (!body_.empty()) {
        auto body = std::make_shared<const std::string>(std::move(body_));
        out.write({SharedBytes{body, 0, body->size()}}, nullptr);
    }
    out.end();
}

// `blocking` stays untouched when the writer detaches. A BlockingStream keeps a reference to `w`,
// so the handler must not return before wait() does.
std::shared_ptr<ResponseStream> detachOrBlock(ResponseWriter& w,
                                              std::shared_ptr<BlockingStream>& blocking) {
    if (auto s = w.detach()) {
        return s;
    }
    blocking = std::make_shared<BlockingStream>(w);
    return blocking;
}

// The views point at string literals and so stay valid; 418, for one, has no entry and gives "".
std::string_view statusText(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        default:
            return "";
    }
}

void writeText(ResponseWriter& w, int status, std::string_view message) {
    Headers& h = w.header();
    // A length set earlier belonged to another body; left in place it would contradict the text
    // written here.
    h.del("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string body(message);
    body.push_back('\n');
    w.write(body);
}

void notFound(ResponseWriter& w) { writeError(w, pageNotFound()); }
