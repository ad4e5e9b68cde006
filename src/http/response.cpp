#include "http/response.h"

#include <unistd.h>

#include <vector>

#include "http/handler.h"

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
    h.del("Content-Length");
    h.set("Content-Type", "text/plain; charset=utf-8");
    h.set("X-Content-Type-Options", "nosniff");
    w.writeHeader(status);
    std::string body(message);
    body.push_back('\n');
    w.write(body);
}

void notFound(ResponseWriter& w) { writeError(w, pageNotFound()); }
