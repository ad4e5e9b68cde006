/*
 * Sends redirects and adapts handlers that return a Status. A redirect target with a scheme or a
 * leading "//" goes out unchanged; others are resolved against the request path before the headers
 * are written. An adapted handler's result goes to answerStatus, which writes only on failure.
 */
#include "http/handler.h"

#include "common/strings.h"
#include "http/router.h"

namespace {

// The text before the first ':' must start with a letter, so "mailto:x" has a scheme, while
// "/a:b", "1x:y" and ":x" have none.
bool hasScheme(std::string_view url) {
    size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) {
        return false;
    }
    for (size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
        if (!ok) {
            return false;
        }
    }
    return url.find('/') == std::string_view::npos || url.find('/') > colon;
}

}  // namespace

void redirect(ResponseWriter& w, const Request& r, std::string_view url, int code) {
    std::string location(url);
    // A relative target is made absolute against the request path, as
    // browsers would resolve it, and cleaned.
    if (!hasScheme(url) && !startsWith(url, "//")) {
        std::string_view query;
        std::string_view pathPart = url;
        if (auto q = url.find('?'); q != std::string_view::npos) {
            query = url.substr(q);
            pathPart = url.substr(0, q);
        }
        std::string path(pathPart);
        if (path.empty() || path.front() != '/') {
            std::string dir = r.path;
            // Keeps the path up to its last '/': from "/a/b", the target "c?x=1" becomes
            // "/a/c?x=1". Without a slash, rfind gives npos, and npos + 1 wraps to 0, leaving dir
            // empty.
            dir = dir.substr(0, dir.rfind('/') + 1);
            if (dir.empty()) {
                dir = "/";
            }
            path = dir + path;
        }
        bool trailing = !path.empty() && path.back() == '/';
        path = cleanPath(path);
        if (trailing && path.back() != '/') {
            path.push_back('/');
        }
        location = path + std::string(query);
    }
    w.header().set("Location", location);
    bool plainMethod = r.method == "GET" || r.method == "HEAD";
    if (plainMethod && !w.header().has("Content-Type")) {
        w.header().set("Content-Type", "text/html; charset=utf-8");
    }
    w.writeHeader(code);
    if (r.method == "GET") {
        // The location can hold quotes or '&', so it is escaped for the attribute. HEAD gets the
        // same headers without this body.
        w.write("<a href=\"" + xmlEscape(location) + "\">" + std::string(statusText(code)) +
                "</a>.\n\n");
    }
}

Handler answeringErrors(StatusHandler handler) {
    return [handler = std::move(handler)](const Request& r, ResponseWriter& w) {
        answerStatus(r, w, handler(r, w));
    };
}
