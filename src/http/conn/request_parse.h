// Turning a parsed request header into a Request, shared by the server and
// the fuzz target (which parses whole requests from memory).
#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/request.h"

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// Fills the request from a parsed header; an empty result means it is usable,
// otherwise it is the status line to reject it with.
std::string fillRequest(const RequestParser& p, Request& r);

// Parses one whole request (header and body, as sent on the wire) the way the
// server does.
[[nodiscard]] Status parseRequestBytes(std::string_view bytes, Request& r, std::string& body);
