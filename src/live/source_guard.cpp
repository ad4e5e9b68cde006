#include "live/source_guard.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

#include "common/strings.h"
#include "http/url_parts.h"

namespace {

struct AddrInfoDeleter {
    void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// Every address the name resolves to, in the resolver's order.
Result<std::vector<IpAddress>> resolve(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        return fail(ErrorCode::Unavailable,
                    "lookup " + host + ": " + std::string(::gai_strerror(rc)));
    }
    std::unique_ptr<addrinfo, AddrInfoDeleter> list(found);
    std::vector<IpAddress> out;
    for (const addrinfo* a = list.get(); a != nullptr; a = a->ai_next) {
        if (auto ip = IpAddress::fromSockaddr(a->ai_addr)) {
            out.push_back(*ip);
        }
    }
    if (out.empty()) {
        return fail(ErrorCode::Unavailable, "lookup " + host + ": no address");
    }
    return out;
}

// The RTMP application ffmpeg reads from a path: the first segment, or the first two when a
// third follows and the second names no instance ("app/inst/stream").
std::string rtmpApp(std::string_view path) {
    std::string_view next = path.empty() ? path : path.substr(1);
    size_t slash = next.find('/');
    if (slash == std::string_view::npos) {
        return "";
    }
    std::string_view rest = next.substr(slash + 1);
    size_t colon = rest.find(':');
    size_t second = rest.find('/');
    if (second == std::string_view::npos || (colon != std::string_view::npos && colon < second)) {
        return std::string(next.substr(0, slash));
    }
    return std::string(next.substr(0, slash + 1 + second));
}

std::string hostForURL(const IpAddress& a) { return a.v4 ? a.text() : "[" + a.text() + "]"; }

}  // namespace

Result<RestreamTarget> judgeRestreamSource(std::string_view source, const AddressPolicy& policy) {
    if (policy.allowAll) {
        return RestreamTarget{std::string(source), ""};
    }
    CurlUrl u(curl_url());
    std::string text(source);
    if (!u || text.find('\0') != std::string::npos ||
        curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                     CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK) {
        return fail(ErrorCode::Invalid, "bad address");
    }
    std::string scheme = toLower(curlUrlPart(u.get(), CURLUPART_SCHEME));
    if (scheme != "rtmp" && scheme != "rtmps" && scheme != "rtsp" && scheme != "rtsps") {
        return fail(ErrorCode::Invalid, "scheme not allowed: \"" + scheme + "\"");
    }
    // The URL parser reads a host out of the path of "rtmp:///x" or "rtmp:/x"; ffmpeg reads none.
    const size_t hostAt = scheme.size() + 3;
    std::string host = toLower(curlUrlPart(u.get(), CURLUPART_HOST));
    if (host.empty() || text.size() <= hostAt || text.compare(scheme.size(), 3, "://") != 0 ||
        text[hostAt] == '/') {
        return fail(ErrorCode::Invalid, "address without a host");
    }
    std::string bare = host.size() > 2 && host.front() == '[' && host.back() == ']'
                           ? host.substr(1, host.size() - 2)
                           : host;
    auto addresses = resolve(bare);
    if (!addresses) {
        return fail(addresses.error());
    }
    for (const IpAddress& a : *addresses) {
        if (auto judged = judgeAddress(a, policy); !judged) {
            return fail(judged.error());
        }
    }
    if (scheme == "rtmps" || scheme == "rtsps") {
        return RestreamTarget{text, ""};
    }
    // Rebuilt from the parts judged, so that ffmpeg's own reading of the text cannot find
    // another host in it.
    std::string user = curlUrlPart(u.get(), CURLUPART_USER);
    std::string password = curlUrlPart(u.get(), CURLUPART_PASSWORD);
    std::string login = password.empty() ? user : user + ":" + password;
    if (login.find_first_of("/?#[]@") != std::string::npos) {
        return fail(ErrorCode::Invalid, "bad address");
    }
    std::string port = curlUrlPart(u.get(), CURLUPART_PORT);
    std::string path = curlUrlPart(u.get(), CURLUPART_PATH);
    std::string query = curlUrlPart(u.get(), CURLUPART_QUERY);
    std::string authority = hostForURL(addresses->front()) + (port.empty() ? "" : ":" + port);
    RestreamTarget out;
    out.url = scheme + "://" + (login.empty() ? "" : login + "@") + authority + path +
              (query.empty() ? "" : "?" + query);
    if (scheme == "rtmp") {
        // What ffmpeg would send for the typed name: its default port is always written out.
        out.tcUrl = "rtmp://" + host + ":" + (port.empty() ? "1935" : port) + "/" + rtmpApp(path);
    }
    return out;
}
