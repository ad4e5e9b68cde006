// The response writer handed to handlers.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/context.h"
#include "http/event_loop.h"
#include "http/headers.h"

// A connection taken over from the HTTP server (WebSocket upgrades). Its
// socket is non-blocking and stays with the server's event loop; closed when
// this object goes, unless the WebSocket layer took it.
class HijackedConn {
public:
    virtual ~HijackedConn() = default;
    virtual int fd() const = 0;
    // Bytes the server had already read past the request header.
    virtual std::string takeBuffered() = 0;
};

// A piece of bytes shared between answers (a block of a live stream sent to many viewers).
struct SharedBytes {
    std::shared_ptr<const std::string> bytes;
    size_t offset = 0;
    size_t length = 0;
    std::string_view view() const { return std::string_view(*bytes).substr(offset, length); }
};

// An answer sent after its handler returned: a long stream then holds no thread. Every call is
// safe from any thread; the server's stream sends from the connection's event loop and runs
// the callbacks there.
class ResponseStream {
public:
    virtual ~ResponseStream() = default;
    // The status line and headers, once; chunked when they name no Content-Length.
    virtual void start(int status, Headers headers) = 0;
    // Queues body bytes (gathered with their framing into one send). `sent` gets true once
    // they are on the wire, false when the client is gone or took nothing for too long.
    virtual void write(std::vector<SharedBytes> pieces, std::function<void(bool)> sent) = 0;
    // Ends the answer after what is queued; the connection goes on with its next request.
    virtual void end() = 0;
    // `closed` runs once when the client goes away or a send fails before the end.
    virtual void onClose(std::function<void()> closed) = 0;
    // Drops the answer and its connection at once (an access revoked while it streams).
    virtual void abort() {}
    // The event loop that sends the answer, or null when none does. On its thread, write()
    // queues at once and the callbacks run there.
    virtual EventLoop* loop() const { return nullptr; }
};

class ResponseWriter {
public:
    virtual ~ResponseWriter() = default;

    // Headers to send; changes after the header was written have no effect.
    virtual Headers& header() = 0;
    // Sends the status line and headers (once; later calls are ignored).
    virtual void writeHeader(int status) = 0;
    // Writes body bytes, sending the header with 200 first if needed.
    // Returns false when the client is gone.
    virtual bool write(std::string_view data) = 0;
    // Pushes buffered bytes to the client now.
    virtual bool flush() = 0;
    // Sends `len` bytes of the file from `offset`, zero-copy where possible.
    virtual bool sendFile(int fd, off_t offset, size_t len);
    // Hands the connection to the caller; fails with "hijack not supported".
    virtual Result<std::unique_ptr<HijackedConn>> hijack() {
        return fail(ErrorCode::Internal, "hijack not supported");
    }
    // The writer this one wraps, or null.
    virtual ResponseWriter* unwrap() { return nullptr; }
    // Hands the rest of the answer, nothing of which was sent yet, to a stream that outlives
    // the handler; null when this writer cannot (then see BlockingStream).
    virtual std::shared_ptr<ResponseStream> detach() {
        ResponseWriter* inner = unwrap();
        return inner != nullptr ? inner->detach() : nullptr;
    }
};

// A ResponseStream over a writer that cannot detach: the handler's thread waits in wait() and
// writes there until the answer ended, so the same asynchronous code serves both.
class BlockingStream : public ResponseStream {
public:
    explicit BlockingStream(ResponseWriter& w) : w_(w) {}
    void start(int status, Headers headers) override;
    void write(std::vector<SharedBytes> pieces, std::function<void(bool)> sent) override;
    void end() override;
    void onClose(std::function<void()> closed) override;
    void abort() override { fail(); }
    // Until end(), a failed send, or the cancellation of `ctx` (the client gone).
    void wait(const Context& ctx);

private:
    void run(std::function<void()> job);
    void fail();
    bool open();

    ResponseWriter& w_;
    std::mutex mu_;
    std::condition_variable done_;
    std::deque<std::function<void()>> jobs_;  // guarded by mu_
    bool waiting_ = true;                     // guarded by mu_: wait() has not returned
    bool ended_ = false;                      // guarded by mu_
    bool failed_ = false;                     // guarded by mu_
    std::function<void()> closed_;            // guarded by mu_
};

// An answer taken whole as a handler writes it, then sent on a stream (an answer made once a
// wait is over, after the handler returned).
class BufferedAnswer : public ResponseWriter {
public:
    Headers& header() override { return headers_; }
    void writeHeader(int status) override {
        if (status_ == 0) {
            status_ = status;
        }
    }
    bool write(std::string_view data) override {
        writeHeader(200);
        body_.append(data);
        return true;
    }
    bool flush() override { return true; }
    // Sends it with its length, and ends the stream.
    void sendTo(ResponseStream& out);

private:
    Headers headers_;
    int status_ = 0;
    std::string body_;
};

// The writer's own stream when it can detach, else a BlockingStream over it; `blocking` tells
// which (the caller then waits on it before returning).
std::shared_ptr<ResponseStream> detachOrBlock(ResponseWriter& w,
                                              std::shared_ptr<BlockingStream>& blocking);

// The reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view statusText(int status);

// Answers a plain-text error: the message and a line feed.
void writeText(ResponseWriter& w, int status, std::string_view message);
// "404 page not found", for the file servers and the router; handlers return pageNotFound().
void notFound(ResponseWriter& w);
