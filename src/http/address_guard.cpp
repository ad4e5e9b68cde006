/*
 * Reduces addresses from URL text, settings and socket structures to one canonical form, then
 * decides whether a request may go there. Both socket structures and text end in IpAddress::parse,
 * so the range test and the allow list compare like with like. The verdict on an address comes
 * from AddressPolicy::permits. The HTTP client calls judgeURL before a hop, then judges the
 * address as a socket is opened and again once connected, which covers pooled connections that
 * open no new socket. Nothing here keeps state between calls.
 */
#include "http/address_guard.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/strings.h"
#include "http/url_parts.h"

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
    // A URL host that is IPv6 comes with brackets, as in "[::1]", which inet_pton does not accept.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    if (text.empty() || text.size() > INET6_ADDRSTRLEN ||
        text.find_first_of("%/ ") != std::string_view::npos) {
        return std::nullopt;
    }
    std::string s(text);
    IpAddress a;
    if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
        a.v4 = true;
        return a;
    }
    std::array<std::uint8_t, 16> six{};
    if (inet_pton(AF_INET6, s.c_str(), six.data()) != 1) {
        return std::nullopt;
    }
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(six.data(), kMapped, sizeof kMapped) == 0) {
        a.v4 = true;
        std::copy(six.begin() + 12, six.end(), a.bytes.begin());
        return a;
    }
    a.v4 = false;
    a.bytes = six;
    return a;
}

// Goes through text so that parse folds mapped addresses here too. The scope id is not part of
// sin6_addr, so a link-local peer yields no "%" for parse to refuse.
std::optional<IpAddress> IpAddress::fromSockaddr(const sockaddr* sa) {
    if (sa == nullptr) {
        return std::nullopt;
    }
    char buf[INET6_ADDRSTRLEN] = {0};
    if (sa->sa_family == AF_INET) {
        sockaddr_in in{};
        std::memcpy(&in, sa, sizeof in);
        inet_ntop(AF_INET, &in.sin_addr, buf, sizeof buf);
    } else if (sa->sa_family == AF_INET6) {
        sockaddr_in6 in6{};
        std::memcpy(&in6, sa, sizeof in6);
        inet_ntop(AF_INET6, &in6.sin6_addr, buf, sizeof buf);
    } else {
        return std::nullopt;
    }
    return parse(buf);
}

std::string IpAddress::text() const {
    char buf[INET6_ADDRSTRLEN] = {0};
    inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
}

// The masks test prefixes within a byte: for 172.16/12, 172.31 gives 31 & 0xf0 = 16 and matches,
// while 172.32 gives 32 and does not.
bool isInternalAddress(const IpAddress& a) {
    const auto& b = a.bytes;
    if (a.v4) {
        return b[0] == 0                                // "this network", 0.0.0.0
               || b[0] == 127                           // loopback
               || b[0] == 10                            // private
               || (b[0] == 172 && (b[1] & 0xf0) == 16)  // private
               || (b[0] == 192 && b[1] == 168)          // private
               || (b[0] == 169 && b[1] == 254)          // link-local
               || (b[0] & 0xf0) == 224                  // multicast
               || (b[0] == 255 && b[1] == 255 && b[2] == 255 && b[3] == 255);  // broadcast
    }
    bool zeroHead = std::all_of(b.begin(), b.begin() + 15, [](std::uint8_t x) { return x == 0; });
    return (zeroHead && (b[15] == 0 || b[15] == 1))    // unspecified, loopback
           || (b[0] & 0xfe) == 0xfc                    // unique local
           || (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)  // link-local
           || b[0] == 0xff;                            // multicast
}

AddressPolicy AddressPolicy::parse(std::string_view setting) {
    setting = trimSpace(setting);
    AddressPolicy p;
    if (setting == "1") {
        p.allowAll = true;
        return p;
    }
    for (const std::string& piece : split(setting, ',')) {
        if (auto a = IpAddress::parse(trimSpace(piece))) {
            p.allowed.push_back(*a);
        }
    }
    return p;
}

bool AddressPolicy::permits(const IpAddress& a) const {
    return allowAll || !isInternalAddress(a) ||
           std::find(allowed.begin(), allowed.end(), a) != allowed.end();
}

Status judgeAddress(const IpAddress& a, const AddressPolicy& policy) {
    if (policy.permits(a)) {
        return {};
    }
    return fail(ErrorCode::Forbidden, "address not allowed: " + a.text());
}

Result<std::string> judgeURL(std::string_view url, const AddressPolicy& policy) {
    // The client's own parser: the host judged here is the host it connects to.
    CurlUrl u(curl_url());
    std::string text(url);
    // c_str() ends at the first NUL, so a longer text would be judged by its prefix alone. With
    // flags 0, a URL without a scheme fails here as well.
    if (!u || text.find('\0') != std::string::npos ||
        curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return fail(ErrorCode::Invalid, "bad address");
    }
    std::string scheme = toLower(curlUrlPart(u.get(), CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") {
        return fail(ErrorCode::Invalid, "scheme not allowed: \"" + scheme + "\"");
    }
    std::string host = toLower(curlUrlPart(u.get(), CURLUPART_HOST));
    if (host.empty()) {
        return fail(ErrorCode::Invalid, "address without a host");
    }
    if (!policy.allowAll && (host == "localhost" || endsWith(host, ".local"))) {
        return fail(ErrorCode::Forbidden, "host not allowed: " + host);
    }
    // Other numeric forms ("127.1", "2130706433") are left to the connection check, which
    // judges the address they turn into.
    if (auto a = IpAddress::parse(host)) {
        if (auto judged = judgeAddress(*a, policy); !judged) {
            return fail(judged.error());
        }
    }
    return curlUrlPart(u.get(), CURLUPART_URL);
}
