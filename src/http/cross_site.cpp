#include "http/cross_site.h"

#include <string>

#include "common/strings.h"
#include "http/http_error.h"

namespace {

// The first of a comma-separated list, as proxies append theirs.
std::string_view firstElement(std::string_view list) {
    return trimSpace(list.substr(0, list.find(',')));
}

// "host:port" less the port a scheme implies, which browsers leave out of Origin.
std::string_view withoutDefaultPort(std::string_view host, std::string_view scheme) {
    std::string_view port = equalsFold(scheme, "https") ? ":443" : ":80";
    if (endsWith(host, port)) {
        host.remove_suffix(port.size());
    }
    return host;
}

}  // namespace

bool changesState(std::string_view method) {
    return method != "GET" && method != "HEAD" && method != "OPTIONS";
}

bool isCrossSite(const Request& r) {
    if (std::string fetchSite = r.headers.get("Sec-Fetch-Site"); !fetchSite.empty()) {
        std::string_view site = trimSpace(fetchSite);
        return !equalsFold(site, "same-origin") && !equalsFold(site, "none");
    }
    std::string originHeader = r.headers.get("Origin");
    std::string_view origin = trimSpace(originHeader);
    if (origin.empty()) {
        return false;
    }
    size_t at = origin.find("://");
    if (at == std::string_view::npos) {
        return true;  // "null" (sandboxed pages, some redirects) or nothing an origin looks like
    }
    std::string_view scheme = origin.substr(0, at);
    std::string_view host = withoutDefaultPort(origin.substr(at + 3), scheme);
    std::string forwarded = r.headers.get("X-Forwarded-Host");
    std::string_view own = firstElement(forwarded);
    if (own.empty()) {
        own = r.host;
    }
    own = withoutDefaultPort(own, scheme);
    return host.empty() || !equalsFold(host, own);
}

void refuseCrossSite(ResponseWriter& w) {
    writeError(w, Error{ErrorCode::Forbidden, std::string(kCrossSiteRefused)});
}
