/*
 * Chooses the handler for a request and settles beforehand what the handler should not have to
 * check. serve() first redirects to the one clean spelling of a path, then finds the route,
 * refuses cross-site changes, applies the body limit, reads forms and asks the guard; each step
 * may answer and stop the rest. Routes are kept by pattern, exact ones apart from subtrees, and
 * the limits and cross-site exceptions are looked up by that same pattern. The handler gets a copy
 * of the request whose body is wrapped in a LimitedBody.
 */
#include "http/router.h"

#include <optional>
#include <vector>

#include "common/strings.h"
#include "http/cross_site.h"
#include "http/http_error.h"

namespace {

// The request body with the route's limit: reads past it fail with bodyTooLarge().
class LimitedBody : public BodyReader {
public:
    LimitedBody(BodyReader& inner, int64_t limit) : inner_(inner), limit_(limit) {}

    // With a limit of 10, a read of 100 asks for 11 bytes. If 10 arrive, the next read asks for 1:
    // getting 0 means the body fits exactly, getting 1 means it is too large. Once exceeded, every
    // later read fails without touching the inner reader.
    Result<size_t> read(char* buf, size_t n) override {
        if (exceeded_) {
            return fail(bodyTooLarge(limit_));
        }
        // Ask for one byte past the limit at most, so that an oversized body shows at once.
        int64_t room = limit_ - used_ + 1;
        size_t ask = room < static_cast<int64_t>(n) ? static_cast<size_t>(room) : n;
        auto got = inner_.read(buf, ask);
        if (!got) {
            return got;
        }
        used_ += static_cast<int64_t>(*got);
        if (used_ > limit_) {
            exceeded_ = true;
            return fail(bodyTooLarge(limit_));
        }
        return got;
    }
    bool exceeded() const { return exceeded_; }

private:
    BodyReader& inner_;
    int64_t limit_;
    int64_t used_ = 0;
    bool exceeded_ = false;
};

// '%', '?' and '#' are not in the set, so in a decoded path they get escaped and cannot be taken
// for an escape, a query or a fragment.
bool keepInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-_.~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

std::string withQuery(std::string url, const Request& r) {
    if (!r.rawQuery.empty()) {
        // The query is still in its escaped form as sent, so it is appended without escaping it
        // again.
        url += "?" + r.rawQuery;
    }
    return url;
}

}  // namespace

std::string escapePathForURL(std::string_view path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    // Reading as unsigned char keeps the shift and the table index in range for bytes above 127:
    // 0xC3 becomes "%C3".
    for (unsigned char c : path) {
        if (keepInPath(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// Resolves "." and "..", drops empty segments and always returns a path that starts with '/':
// "/a//b/../c/" becomes "/a/c/", and "a/b" becomes "/a/b". A ".." at the root is dropped, so
// "/../x" gives "/x".
std::string cleanPath(std::string_view path) {
    if (path.empty()) {
        return "/";
    }
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) {
            j = path.size();
        }
        std::string_view seg = path.substr(i, j - i);
        if (seg == "..") {
            if (!parts.empty()) {
                parts.pop_back();
            }
        } else if (!seg.empty() && seg != ".") {
            parts.push_back(seg);
        }
        i = j + 1;
    }
    std::string out;
    for (auto seg : parts) {
        out.push_back('/');
        out.append(seg);
    }
    if (out.empty()) {
        return "/";
    }
    // A trailing slash is kept: it distinguishes a subtree root.
    if (path.back() == '/') {
        out.push_back('/');
    }
    return out;
}

// The trailing slash alone decides the kind: "/docs/" covers everything below it, "/docs" just
// itself. Registering a pattern again replaces its route.
void Router::handle(const std::string& pattern, Handler handler, BodyLimit limit) {
    if (!pattern.empty() && pattern.back() == '/') {
        subtrees_[pattern] = Route{std::move(handler), limit, pattern};
    } else {
        exact_[pattern] = Route{std::move(handler), limit, pattern};
    }
}

// Looked up when a request comes, not when the route is registered, so it may be called before or
// after handle(). It replaces the route's whole limit, kind and refusal text included.
void Router::setBodyLimit(const std::string& pattern, BodyLimit limit) { limits_[pattern] = limit; }

void Router::openToCrossSite(const std::string& pattern) { crossSiteOpen_.insert(pattern); }

BodyLimit Router::limitOf(const Route& route) const {
    auto it = limits_.find(route.pattern);
    BodyLimit limit = it == limits_.end() ? route.limit : it->second;
    // The configured limit is asked for at each lookup, so a changed value holds from the next
    // request on. An upload route with its own maxBytes keeps that.
    if (limit.kind == BodyKind::Upload && limit.maxBytes == 0 && uploadLimit_) {
        limit.maxBytes = uploadLimitBytes(uploadLimit_());
    }
    return limit;
}

const Handler* Router::match(const std::string& path) const {
    const Route* route = matchRoute(path);
    return route == nullptr ? nullptr : &route->handler;
}

BodyLimit Router::limitFor(const std::string& path) const {
    const Route* route = matchRoute(path);
    // A path without a route takes no body at all.
    return route == nullptr ? BodyLimit{BodyKind::None} : limitOf(*route);
}

// An exact route wins, then the subtree named by the path itself, then the nearest one above:
// "/a/b/c" tries "/a/b/", "/a/" and "/". The result points into the router's own tables.
const Router::Route* Router::matchRoute(const std::string& path) const {
    if (auto it = exact_.find(path); it != exact_.end()) {
        return &it->second;
    }
    if (auto it = subtrees_.find(path); it != subtrees_.end()) {
        return &it->second;
    }
    // The longest subtree prefix: walk back over the path's slashes.
    for (size_t pos = path.size(); pos > 0;) {
        pos = path.rfind('/', pos - 1);
        if (pos == std::string::npos) {
            break;
        }
        if (auto it = subtrees_.find(path.substr(0, pos + 1)); it != subtrees_.end()) {
            return &it->second;
        }
        if (pos == 0) {
            break;
        }
    }
    return nullptr;
}

void Router::serve(const Request& r, ResponseWriter& w) const {
    if (r.path == "*") {
        w.header().set("Connection", "close");
        writeError(w, Error{ErrorCode::Invalid, "400 Bad Request"});
        return;
    }
    std::string path = cleanPath(r.path);
    if (path != r.path) {
        redirect(w, r, withQuery(escapePathForURL(path), r), 301);
        return;
    }
    // "/docs" goes to "/docs/" when only the subtree exists, so that relative links in its pages
    // resolve below it. An exact "/docs" route prevents this.
    if (!exact_.contains(path) && path.back() != '/' && subtrees_.contains(path + "/")) {
        redirect(w, r, withQuery(escapePathForURL(path + "/"), r), 301);
        return;
    }
    const Route* route = matchRoute(path);
    if (route == nullptr) {
        notFound(w);
        return;
    }
    if (changesState(r.method) && !crossSiteOpen_.contains(route->pattern) && isCrossSite(r)) {
        refuseCrossSite(w);
        return;
    }
    BodyLimit declared = limitOf(*route);
    int64_t limit = bodyLimitBytes(declared);
    // Refuses on the announced length before reading anything. An unknown length (-1) passes here
    // and is caught by LimitedBody while reading.
    if (r.contentLength > limit) {
        writeBodyTooLarge(w, limit, declared.refusal);
        return;
    }
    Request routed = r;
    routed.bodyKind = declared.kind;
    routed.maxBody = limit;
    // Lives on this stack frame, and routed.body points to it: nothing may read the body through
    // the copy once serve() has returned.
    std::optional<LimitedBody> limited;
    if (r.body != nullptr) {
        routed.body = &limited.emplace(*r.body, limit);
    }
    // Forms are read here, within the limit, so that an oversized one gets its 413 whichever
    // handler would have read it. Uploads and JSON bodies are read by their handlers.
    BodyKind kind = declared.kind;
    if ((kind == BodyKind::Default || kind == BodyKind::Form) && limited) {
        // Only an exceeded limit is answered here. A form that is malformed goes on to the
        // handler, whose own parseForm() call returns this first result.
        if (auto st = routed.parseForm(); !st && limited->exceeded()) {
            writeBodyTooLarge(w, limit);
            return;
        }
    }
    // Runs after the form was read, so the guard can use its values. A guard that returns false
    // must have written the answer itself.
    if (guard_ && !guard_(routed, w)) {
        return;
    }
    route->handler(routed, w);
}

// With a null `text` and a limit of 10485760 the message reads "Request body too large (limit 10
// MiB)".
void writeBodyTooLarge(ResponseWriter& w, int64_t limit, const char* text) {
    // The rest of the body is not read: the connection cannot carry another request.
    w.header().set("Connection", "close");
    writeError(w, Error{ErrorCode::TooLarge, text != nullptr ? std::string(text)
                                                             : "Request body too large (limit " +
                                                                   formatByteSize(limit) + ")"});
}

// With prefix "/files", "/files/a" reaches `next` as "/a". The raw path must carry the prefix
// literally too: "/%66iles/a" decodes to a matching path but gets a 404, since cutting the same
// number of characters from its raw form would split it in the wrong place.
Handler stripPrefix(std::string prefix, Handler next) {
    return
        [prefix = std::move(prefix), next = std::move(next)](const Request& r, ResponseWriter& w) {
            bool pathOK = startsWith(r.path, prefix);
            bool rawOK = r.rawPath.empty() || startsWith(r.rawPath, prefix);
            if (!pathOK || !rawOK) {
                notFound(w);
                return;
            }
            Request inner = r;
            inner.path = r.path.substr(prefix.size());
            if (!r.rawPath.empty()) {
                inner.rawPath = r.rawPath.substr(prefix.size());
            }
            next(inner, w);
        };
}
