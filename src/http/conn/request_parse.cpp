/*
 * Turns raw bytes into a checked Request in stages. HeaderScanner frames the header block and
 * applies the size limits, parseHeaderBlock feeds exactly that block to RequestParser, and
 * fillRequest copies the fields, refuses ambiguous framing and splits the target. Body bytes then
 * pass through the same parser into whatever buffer the caller has placed in the message. A
 * refusal travels as status-line text, with an empty string meaning success. parseRequestBytes
 * runs the whole chain on a request held in memory.
 */
#include "http/conn/request_parse.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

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
    // The query is cut off before decoding, so an escaped question mark (%3F) stays part of the
    // path.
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
    // rawPath is filled just when decoding changed something: "/a%20b" gives the path "/a b" and
    // keeps the sent form here, while "/ab" leaves rawPath alone.
    if (decoded != pathPart) {
        r.rawPath = std::string(pathPart);
    }
    r.path = std::move(decoded);
    return true;
}

}  // namespace

HeaderScanner::State HeaderScanner::reject(std::string status) {
    rejection_ = std::move(status);
    return State::Rejected;
}

HeaderScanner::State HeaderScanner::scan(std::string_view in) {
    // A rejection is final: later calls return it without looking at new bytes.
    if (!rejection_.empty()) {
        return State::Rejected;
    }
    while (pos_ < in.size()) {
        size_t nl = in.find('\n', pos_);
        if (nl == std::string_view::npos) {
            // lineStart_ stays where it is, so the next call searches just the new bytes but still
            // sees the whole line once its LF arrives.
            pos_ = in.size();
            break;
        }
        pos_ = nl + 1;
        // The first test covers an LF at the very start of a line; there the byte before it
        // belongs to the previous line or does not exist.
        if (nl == lineStart_ || in[nl - 1] != '\r') {
            return reject("400 Bad Request");  // a bare LF ends no line here
        }
        // The line without its CRLF. For "GET / HTTP/1.1\r\nHost: x\r\n\r\n" nl is 15 and the line
        // has 14 bytes; the empty line then sets end_ to 27.
        std::string_view line = in.substr(lineStart_, nl - 1 - lineStart_);
        lineStart_ = pos_;
        if (requestLine_) {
            if (line.empty()) {
                skip_ = pos_;  // empty lines before a request are ignored
                if (skip_ > limits_.maxRequestLine) {
                    return reject("400 Bad Request");
                }
                continue;
            }
            if (line.size() > limits_.maxRequestLine) {
                return reject("414 URI Too Long");
            }
            requestLine_ = false;
        } else if (line.empty()) {
            end_ = pos_;
            return State::Complete;
        } else if (line.front() == ' ' || line.front() == '\t') {
            return reject("400 Bad Request: obsolete line folding");
        } else if (line.size() > limits_.maxFieldLine) {
            return reject("431 Request Header Fields Too Large");
        }
        // Counted from skip_, so ignored empty lines do not use up the header limit; they have
        // their own bound above.
        if (pos_ - skip_ > limits_.maxHeaderBytes) {
            return reject("431 Request Header Fields Too Large");
        }
    }
    // The line still arriving is held to the same limits.
    size_t partial = pos_ - lineStart_;
    if (requestLine_ && partial > limits_.maxRequestLine) {
        return reject("414 URI Too Long");
    }
    if (!requestLine_ && partial > limits_.maxFieldLine) {
        return reject("431 Request Header Fields Too Large");
    }
    if (pos_ - skip_ > limits_.maxHeaderBytes) {
        return reject("431 Request Header Fields Too Large");
    }
    return State::NeedMore;
}

RequestParser::RequestParser() {
    // The block was framed and measured before; this only guards the parser.
    header_limit(std::numeric_limits<std::uint32_t>::max());
    body_limit(boost::none);  // handlers bound what they read
}

void RequestParser::on_request_impl(bhttp::verb method, beast::string_view methodText,
                                    beast::string_view target, int version, beast::error_code& ec) {
    // The message's setters throw when a field does not fit. The exception is turned into
    // header_limit, which parseHeaderBlock answers with 431, and does not pass through the parser.
    try {
        m_.target(target);
        if (method != bhttp::verb::unknown) {
            m_.method(method);
        } else {
            // A method the library does not know is kept as text, because setting verb::unknown
            // would throw.
            m_.method_string(methodText);
        }
        m_.version(version);
    } catch (const std::exception&) {
        ec = bhttp::error::header_limit;
    }
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
    ec = bhttp::error::bad_method;
}

void RequestParser::on_field_impl(bhttp::field name, beast::string_view nameText,
                                  beast::string_view value, beast::error_code& ec) {
    if (is_header_done()) {
        return;  // a trailer field: never trusted, never kept
    }
    try {
        m_.insert(name, nameText, value);
    } catch (const std::exception&) {
        ec = bhttp::error::header_limit;
    }
}

void RequestParser::on_header_impl(beast::error_code& ec) { ec = {}; }

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>&,
                                      beast::error_code& ec) {
    ec = {};
}

size_t RequestParser::putBody(beast::string_view body, beast::error_code& ec) {
    auto& out = m_.body();
    // With no buffer set nothing is consumed, so the body bytes stay with the caller until
    // somebody wants to read them.
    if (out.data == nullptr) {
        ec = bhttp::error::need_buffer;
        return 0;
    }
    // Takes what fits and moves the buffer on: 10000 bytes offered to a 4096-byte buffer copy
    // 4096, return 4096 and report need_buffer, and the other 5904 are offered again later.
    size_t n = std::min(body.size(), out.size);
    std::memcpy(out.data, body.data(), n);
    out.data = static_cast<char*>(out.data) + n;
    out.size -= n;
    if (n < body.size()) {
        ec = bhttp::error::need_buffer;
    }
    return n;
}

size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code& ec) {
    return putBody(body, ec);
}

void RequestParser::on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code& ec) {
    ec = {};
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                         beast::error_code& ec) {
    return putBody(body, ec);
}

void RequestParser::on_finish_impl(beast::error_code& ec) { ec = {}; }

std::string parseHeaderBlock(RequestParser& p, std::string_view block) {
    beast::error_code ec;
    // Without eager mode put() stops after the header, so no body byte is touched here.
    p.eager(false);
    size_t used = p.put(asio::buffer(block.data(), block.size()), ec);
    if (ec == bhttp::error::bad_version) {
        return "505 HTTP Version Not Supported";
    }
    if (ec == bhttp::error::header_limit) {
        return "431 Request Header Fields Too Large";
    }
    // Scanner and parser must agree on where the header ends; a block the parser uses only in part
    // is refused.
    if (ec || !p.is_header_done() || used != block.size()) {
        return "400 Bad Request";
    }
    return {};
}

namespace {

// How the body of a request is delimited. RFC 9112 §6: a request whose
// framing is ambiguous is refused and its connection closed, never guessed
// at, so no body can be read as the next request.
//
//   Transfer-Encoding           Content-Length   result
//   (none)                      (none)           no body
//   (none)                      n                n bytes
//   (none)                      several values   400
//   chunked                     (none)           chunked body
//   chunked                     any              400 (both framings)
//   last coding not chunked     any              400 (gzip, xchunked, "chunked, identity")
//   chunked more than once      any              400
//   other codings, then chunked (none)           501 (codings we do not decode)
//   anything, in HTTP/1.0       any              400 (1.0 has no transfer codings)
//   empty                       any              400
std::string framingRejection(const Request& r) {
    auto lengths = r.headers.values("Content-Length");
    if (lengths.size() > 1) {
        return "400 Bad Request";
    }
    auto encodings = r.headers.values("Transfer-Encoding");
    if (encodings.empty()) {
        return {};
    }
    if (r.proto == "HTTP/1.0" || !lengths.empty()) {
        return "400 Bad Request";
    }
    // Several fields and comma lists are joined into one list in order, lower-cased and without
    // empty items: "gzip, , Chunked" becomes gzip, chunked and ends in 501 below.
    std::vector<std::string> codings;
    for (const auto& value : encodings) {
        for (const auto& part : split(value, ',')) {
            if (auto coding = trimSpace(part); !coding.empty()) {
                codings.push_back(toLower(coding));
            }
        }
    }
    // The empty test must come first, since back() needs an element.
    if (codings.empty() || codings.back() != "chunked") {
        return "400 Bad Request";
    }
    if (std::count(codings.begin(), codings.end(), "chunked") > 1) {
        return "400 Bad Request";
    }
    if (codings.size() > 1) {
        return "501 Not Implemented";
    }
    return {};
}

}  // namespace

std::string fillRequest(const RequestParser& p, Request& r) {
    const auto& msg = p.get();
    r.method = std::string(msg.method_string());
    r.target = std::string(msg.target());
    r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    for (const auto& field : msg) {
        r.headers.add(field.name_string(), field.value());
    }
    r.host = r.headers.get("Host");
    // Runs before anything derives a body length, so contentLength is set just for framing that
    // has one meaning.
    if (std::string bad = framingRejection(r); !bad.empty()) {
        return bad;
    }
    if (auto len = p.content_length()) {
        r.contentLength = static_cast<int64_t>(*len);
    } else {
        // -1 stands for a chunked body of unknown length, 0 for no body.
        r.contentLength = p.chunked() ? -1 : 0;
    }
    if (!parseTarget(r.target, r)) {
        return "400 Bad Request";
    }
    // An HTTP/1.0 request may leave Host out; more than one Host is refused in either version.
    if (r.proto == "HTTP/1.1" && !r.headers.has("Host")) {
        return "400 Bad Request: missing required Host header";
    }
    if (r.headers.values("Host").size() > 1) {
        return "400 Bad Request";
    }
    return {};
}

Status parseRequestBytes(std::string_view bytes, Request& r, std::string& body,
                         HeaderLimits limits) {
    HeaderScanner scanner(limits);
    auto state = scanner.scan(bytes);
    if (state == HeaderScanner::State::Rejected) {
        return fail(ErrorCode::Invalid, scanner.rejection());
    }
    if (state == HeaderScanner::State::NeedMore) {
        return fail(ErrorCode::Invalid, "truncated request");
    }
    bytes.remove_prefix(scanner.skip());
    RequestParser p;
    // Replaces the unlimited setting of the constructor, because this function collects the body
    // in memory: at most 1 MiB.
    p.body_limit(1 << 20);
    if (std::string bad = parseHeaderBlock(p, bytes.substr(0, scanner.headerBytes()));
        !bad.empty()) {
        return fail(ErrorCode::Invalid, bad);
    }
    bytes.remove_prefix(scanner.headerBytes());
    if (std::string bad = fillRequest(p, r); !bad.empty()) {
        return fail(ErrorCode::Invalid, bad);
    }
    // The header is done; eager mode lets one put() go through chunk headers and body data
    // together.
    p.eager(true);
    char buf[4096];
    beast::error_code ec;
    while (!p.is_done()) {
        if (bytes.empty()) {
            return fail(ErrorCode::Invalid, "truncated request");
        }
        // The buffer is offered afresh in each round, and what is left of its size shows how much
        // arrived. A plain body of 10000 bytes is appended as 4096, 4096 and 1808.
        p.get().body().data = buf;
        p.get().body().size = sizeof buf;
        size_t used = p.put(asio::buffer(bytes.data(), bytes.size()), ec);
        body.append(buf, sizeof buf - p.get().body().size);
        bytes.remove_prefix(used);
        if (ec == bhttp::error::need_buffer) {
            ec = {};
        } else if (ec == bhttp::error::need_more) {
            ec = {};
            // Nothing consumed and more wanted: the input ends in the middle of an element, and
            // another round would never get further.
            if (used == 0) {
                return fail(ErrorCode::Invalid, "truncated request");
            }
        }
        if (ec) {
            return fail(ErrorCode::Invalid, ec.message());
        }
    }
    return {};
}
