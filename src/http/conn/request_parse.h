// Reading a request off the wire: framing of the header block, the parser
// that turns it into fields, and the checks that decide whether a request is
// served at all. Shared by the server and the fuzz target (which parses whole
// requests from memory), so both take exactly the same path.
#pragma once

#include <boost/beast/http.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/request.h"

// The limits every request header is held to. These, and nothing inside the
// parser library, decide which headers are too large: the header block is
// framed and checked line by line before the parser sees any of it, so the
// parser's own limits (64 KiB per field in its field store, which it reports
// by throwing) are never reached.
struct HeaderLimits {
    size_t maxRequestLine = 8 * 1024;   // a longer request line gets 414
    size_t maxFieldLine = 32 * 1024;    // a longer header line gets 431
    size_t maxHeaderBytes = 64 * 1024;  // a larger header block gets 431
};

// Finds the end of a request header block in bytes that arrive piece by
// piece, checking each line as it completes. Feed it the whole unconsumed
// input each time; it resumes where it stopped.
class HeaderScanner {
public:
    enum class State { NeedMore, Complete, Rejected };

    explicit HeaderScanner(HeaderLimits limits = {}) : limits_(limits) {}

    State scan(std::string_view input);
    // Complete: empty lines before the request line, to be skipped.
    size_t skip() const { return skip_; }
    // Complete: bytes of the header block after skip(), final CRLF included.
    size_t headerBytes() const { return end_ - skip_; }
    // Rejected: the status line to answer with ("431 Request Header Fields Too Large").
    const std::string& rejection() const { return rejection_; }

private:
    State reject(std::string status);

    HeaderLimits limits_;
    size_t pos_ = 0;        // next byte to look at
    size_t lineStart_ = 0;  // start of the line being read
    size_t skip_ = 0;       // leading empty lines
    size_t end_ = 0;        // end of the block once complete
    bool requestLine_ = true;
    std::string rejection_;
};

// A request parser for a header block already framed by HeaderScanner, and
// for the body after it (read into caller-supplied buffers). Field values are
// stored as sent; trailer fields of a chunked body are read and dropped.
class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    using message_type = boost::beast::http::request<boost::beast::http::buffer_body>;

    RequestParser();
    message_type& get() { return m_; }
    const message_type& get() const { return m_; }

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version,
                         boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int,
                          boost::beast::error_code& ec) override;
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                           boost::beast::error_code& ec) override;
    size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view extensions,
                              boost::beast::error_code& ec) override;
    size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                              boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code& ec) override;

    size_t putBody(boost::beast::string_view body, boost::beast::error_code& ec);

    message_type m_;
};

// Parses a header block framed by HeaderScanner into `p`. An empty result
// means the header was read; otherwise it is the status line to reject with.
std::string parseHeaderBlock(RequestParser& p, std::string_view block);

// Fills the request from a parsed header; an empty result means it is usable,
// otherwise it is the status line to reject it with (after which the
// connection is closed: the framing of what follows cannot be trusted).
std::string fillRequest(const RequestParser& p, Request& r);

// Parses one whole request (header and body, as sent on the wire) the way the
// server does.
[[nodiscard]] Status parseRequestBytes(std::string_view bytes, Request& r, std::string& body,
                                       HeaderLimits limits = {});
