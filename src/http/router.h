// Path routing: exact patterns and subtree patterns (ending in "/").
//
// A request path is first reduced to its canonical form (a different form is
// redirected there with 301). An exact pattern beats any subtree, and the
// longest matching subtree wins; registration order plays no part. A subtree
// root asked for without its final slash is redirected to it (301) unless an
// exact pattern of that name exists.
#pragma once

#include <map>
#include <string>

#include "http/handler.h"

class Router {
public:
    void handle(const std::string& pattern, Handler handler);
    void serve(const Request& r, ResponseWriter& w) const;
    // The handler a path would reach, ignoring redirects (null when none).
    const Handler* match(const std::string& path) const;

private:
    std::map<std::string, Handler> exact_;
    std::map<std::string, Handler> subtrees_;  // patterns ending in "/"
};

// Canonical form of a URL path: "." and ".." resolved, repeated slashes
// collapsed, a leading "/" added and a trailing "/" kept.
std::string cleanPath(std::string_view path);

// Removes `prefix` from the path (and raw path) before calling `next`;
// answers 404 when the request does not carry the prefix.
Handler stripPrefix(std::string prefix, Handler next);

// Escapes a path for a Location header, keeping "/" and sub-delimiters.
std::string escapePathForURL(std::string_view path);
