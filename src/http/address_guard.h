// The outbound address guard: keeps requests the server makes on behalf of visitors (playlist
// fetches, the stream proxy, guide downloads) away from the server's own machine and network.
//
// Two checks work together:
//   judgeURL     before a request (and before every redirect hop): scheme http/https, a host,
//                not the names "localhost" or "*.local", not an internal literal address;
//   judgeAddress on every connection (ClientRequest::addressGuard): the address the socket
//                is about to connect to, as resolved once by the client, so a name that
//                resolves to an internal address is refused as well, and nothing else is
//                looked up or connected to after the judgement.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

struct sockaddr;

// An IPv4 or IPv6 address. IPv4 addresses written in IPv6-mapped form (::ffff:a.b.c.d) are
// held as the IPv4 address.
struct IpAddress {
    bool v4 = true;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four

    // A literal address: dotted quad, or IPv6 with or without brackets. Zone ids are refused.
    static std::optional<IpAddress> parse(std::string_view text);
    // From a socket address (AF_INET or AF_INET6); nothing for other families.
    static std::optional<IpAddress> fromSockaddr(const sockaddr* sa);
    std::string text() const;

    bool operator==(const IpAddress&) const = default;
};

// Loopback (127/8, ::1), private (10/8, 172.16/12, 192.168/16, fc00::/7), link-local
// (169.254/16, fe80::/10), unspecified (0.0.0.0, ::), multicast (224/4, ff00::/8) or the
// IPv4 broadcast address.
bool isInternalAddress(const IpAddress& a);

// Which internal addresses outbound requests may reach anyway.
struct AddressPolicy {
    bool allowAll = false;           // the guard is lifted
    std::vector<IpAddress> allowed;  // these addresses pass although internal

    // Nothing internal passes.
    static AddressPolicy strict() { return AddressPolicy{}; }
    // From the setting's text: "1" lifts the guard; a comma-separated list of addresses lifts
    // it for those alone; anything else (including "") keeps it. Unreadable entries are
    // ignored.
    static AddressPolicy parse(std::string_view setting);

    bool permits(const IpAddress& a) const;
};

// Forbidden "address not allowed: ..." when the address is internal and not permitted.
[[nodiscard]] Status judgeAddress(const IpAddress& a, const AddressPolicy& policy);

// The checks made on a URL before any request: it parses, its scheme is http or https, it has
// a host, the host is not "localhost" and does not end in ".local" (unless the guard is lifted
// whole), and a literal address host passes judgeAddress. Host names are not resolved here.
// Returns the URL in the normalised form the client sends.
[[nodiscard]] Result<std::string> judgeURL(std::string_view url, const AddressPolicy& policy);
