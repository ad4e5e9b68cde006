#include "http/router.h"

#include <vector>

#include "common/strings.h"

namespace {

bool keepInPath(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return true;
    }
    return std::string_view("-_.~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

std::string withQuery(std::string url, const Request& r) {
    if (!r.rawQuery.empty()) {
        url += "?" + r.rawQuery;
    }
    return url;
}

}  // namespace

std::string escapePathForURL(std::string_view path) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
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

void Router::handle(const std::string& pattern, Handler handler) {
    if (!pattern.empty() && pattern.back() == '/') {
        subtrees_[pattern] = std::move(handler);
    } else {
        exact_[pattern] = std::move(handler);
    }
}

const Handler* Router::match(const std::string& path) const {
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
        writeText(w, 400, "400 Bad Request");
        return;
    }
    std::string path = cleanPath(r.path);
    if (path != r.path) {
        redirect(w, r, withQuery(escapePathForURL(path), r), 301);
        return;
    }
    if (!exact_.contains(path) && path.back() != '/' && subtrees_.contains(path + "/")) {
        redirect(w, r, withQuery(escapePathForURL(path + "/"), r), 301);
        return;
    }
    if (const Handler* h = match(path)) {
        (*h)(r, w);
        return;
    }
    notFound(w);
}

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
