#include "http/conn/request_parse.h"

#include "common/strings.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Splits the request target into path and query; false for a target that is
// neither origin-form, absolute-form nor "*".
bool parseTarget(std::string_view target, Request& r) {
    std::string_view pathPart = target;
    if (target == "*") {
        r.path = "*";
        return true;
    }
    if (!startsWith(target, "/")) {
        auto scheme = target.find("://");
        if (scheme == std::string_view::npos) {
            return false;
        }
        std::string_view rest = target.substr(scheme + 3);
        size_t slash = rest.find_first_of("/?");
        pathPart = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
        if (!pathPart.empty() && pathPart.front() == '?') {
            r.rawQuery = std::string(pathPart.substr(1));
            pathPart = "/";
        }
    }
    if (auto q = pathPart.find('?'); q != std::string_view::npos) {
        r.rawQuery = std::string(pathPart.substr(q + 1));
        pathPart = pathPart.substr(0, q);
    }
    if (pathPart.empty()) {
        pathPart = "/";
    }
    std::string decoded;
    if (!pathUnescape(pathPart, decoded)) {
        return false;
    }
    if (decoded != pathPart) {
        r.rawPath = std::string(pathPart);
    }
    r.path = std::move(decoded);
    return true;
}

}  // namespace

// Fills the request from a parsed header; an empty result means it is usable,
// otherwise it is the status line to reject it with.
std::string fillRequest(const RequestParser& p, Request& r) {
    const auto& msg = p.get();
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : msg) {
        r.headers.add(field.name_string(), field.value());
    }
    r.host = r.headers.get("Host");
    if (auto len = p.content_length()) {
        r.contentLength = static_cast<int64_t>(*len);
    } else {
        r.contentLength = p.chunked() ? -1 : 0;
    }
    if (!parseTarget(r.target, r)) {
        return "400 Bad Request";
    }
    if (r.proto == "HTTP/1.1" && !r.headers.has("Host")) {
        return "400 Bad Request: missing required Host header";
    }
    if (r.headers.values("Host").size() > 1 || r.headers.values("Content-Length").size() > 1) {
        return "400 Bad Request";
    }
    return {};
}

Status parseRequestBytes(std::string_view bytes, Request& r, std::string& body) {
    RequestParser p;
    p.header_limit(1 << 20);
    p.body_limit(1 << 20);
    char buf[4096];
    beast::error_code ec;
    while (!p.is_done()) {
        if (bytes.empty()) {
            p.put_eof(ec);
            if (ec || !p.is_done()) {
                return fail(ErrorCode::Invalid, ec ? ec.message() : "truncated request");
            }
            break;
        }
        p.get().body().data = buf;
        p.get().body().size = sizeof buf;
        size_t used = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
        body.append(buf, sizeof buf - p.get().body().size);
        bytes.remove_prefix(used);
        if (ec == bhttp::error::need_buffer) {
            ec = {};
        } else if (ec == bhttp::error::need_more) {
            ec = {};
            if (used == 0) {
                p.put_eof(ec);
                if (!ec && !p.is_done()) {
                    return fail(ErrorCode::Invalid, "truncated request");
                }
            }
        }
        if (ec) {
            return fail(ErrorCode::Invalid, ec.message());
        }
        if (p.is_header_done() && r.method.empty()) {
            if (std::string bad = fillRequest(p, r); !bad.empty()) {
                return fail(ErrorCode::Invalid, bad);
            }
        }
    }
    return {};
}
