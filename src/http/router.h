// Path routing: exact patterns and subtree patterns (ending in "/").
//
// A request path is first reduced to its canonical form (a different form is
// redirected there with 301). An exact pattern beats any subtree, and the
// longest matching subtree wins; registration order plays no part. A subtree
// root asked for without its final slash is redirected to it (301) unless an
// exact pattern of that name exists.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <type_traits>
#include <utility>

#include "http/handler.h"

//
// Every route has a body limit (BodyLimit; the default is 1 MiB). A body announced larger is
// answered 413 before the handler runs; a body that turns out larger fails its reads, and a form
// the router reads for the handler is answered 413 the same way.
class Router {
public:
    void handle(const std::string& pattern, Handler handler, BodyLimit limit = {});
    // A handler that returns a Status: the error it returns is answered by answerError().
    template <class F>
    requires std::is_same_v<std::invoke_result_t<F&, const Request&, ResponseWriter&>, Status>
    void handle(const std::string& pattern, F handler, BodyLimit limit = {}) {
        handle(pattern, answeringErrors(StatusHandler(std::move(handler))), limit);
    }
    void serve(const Request& r, ResponseWriter& w) const;
    // The handler a path would reach, ignoring redirects (null when none).
    const Handler* match(const std::string& path) const;
    // The body limit of the route a path would reach; a path no route reaches takes no body
    // (BodyKind::None).
    BodyLimit limitFor(const std::string& path) const;
    // Sets the body limit of a pattern, whenever its handler is (or was) registered; it wins
    // over the limit given to handle().
    void setBodyLimit(const std::string& pattern, BodyLimit limit);
    // The configured upload limit (0: the default), asked for each upload route's limit.
    void setUploadLimit(std::function<int64_t()> configured) {
        uploadLimit_ = std::move(configured);
    }
    // A request that may change state (any method but GET, HEAD and OPTIONS) sent from another
    // site's page is answered 403 "cross-site request refused" before its handler runs, on every
    // route but the patterns opened here (calls that carry no cookie, such as beacons).
    void openToCrossSite(const std::string& pattern);
    // Runs before every route's handler, on the request as the handler gets it (body limit set,
    // form read); a guard that answered returns false and the handler does not run.
    using Guard = std::function<bool(const Request&, ResponseWriter&)>;
    void setGuard(Guard guard) { guard_ = std::move(guard); }

private:
    struct Route {
        Handler handler;
        BodyLimit limit;
        std::string pattern;
    };
    BodyLimit limitOf(const Route& route) const;
    const Route* matchRoute(const std::string& path) const;

    std::map<std::string, Route> exact_;
    std::map<std::string, Route> subtrees_;    // patterns ending in "/"
    std::map<std::string, BodyLimit> limits_;  // set with setBodyLimit()
    std::set<std::string> crossSiteOpen_;      // set with openToCrossSite()
    Guard guard_;
    std::function<int64_t()> uploadLimit_;
};

// Answers 413 with `text`, by default "Request body too large (limit …)", and closes the
// connection.
void writeBodyTooLarge(ResponseWriter& w, int64_t limit, const char* text = nullptr);

// Canonical form of a URL path: "." and ".." resolved, repeated slashes
// collapsed, a leading "/" added and a trailing "/" kept.
std::string cleanPath(std::string_view path);

// Removes `prefix` from the path (and raw path) before calling `next`;
// answers 404 when the request does not carry the prefix.
Handler stripPrefix(std::string prefix, Handler next);

// Escapes a path for a Location header, keeping "/" and sub-delimiters.
std::string escapePathForURL(std::string_view path);
