// The response writer handed to handlers.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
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
};

// The reason phrase of a status code ("Not Found"); "" when unknown.
std::string_view statusText(int status);

// Answers a plain-text error: the message and a line feed.
void writeText(ResponseWriter& w, int status, std::string_view message);
// "404 page not found", for the file servers and the router; handlers return pageNotFound().
void notFound(ResponseWriter& w);
