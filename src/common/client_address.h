// The address a request comes from, believing X-Forwarded-For only from trusted proxies.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// An IPv4 or IPv6 address; IPv4 is held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
struct IPAddress {
    std::array<unsigned char, 16> bytes{};

    bool isV4() const;
    bool operator==(const IPAddress&) const = default;
};

// Parses a plain address ("192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"); also "[v6]".
std::optional<IPAddress> parseIPAddress(std::string_view text);

// An address range in CIDR form; a plain address is a range of one.
struct IPRange {
    IPAddress base;
    int bits = 128;  // prefix length over the 16-byte form

    bool contains(const IPAddress& a) const;
    bool operator==(const IPRange&) const = default;
};

// Parses "10.0.0.0/8", "fd00::/8", "127.0.0.1"; nothing when malformed.
std::optional<IPRange> parseIPRange(std::string_view text);

// The proxies whose X-Forwarded-For is believed, from the TRUSTED_PROXIES setting: addresses or
// CIDR ranges separated by commas or blanks; "none" trusts nobody; empty: loopback and the
// private ranges (a reverse proxy on the same host or in a container network). A setting with
// an unreadable element trusts only the elements that parse.
std::vector<IPRange> parseTrustedProxies(std::string_view setting);

// Host part of "host:port" or "[v6]:port"; the whole text when it carries no port.
std::string hostOfPeer(std::string_view peer);

// The client address of a request that came from `peer` ("ip:port") carrying the
// X-Forwarded-For value `forwardedFor` (several headers joined with commas). The header is
// believed only when the peer is trusted, and then the rightmost element that is not itself a
// trusted proxy is the client: proxies append, so the leftmost elements are whatever the client
// claimed. Otherwise the peer's own address. The first forwarded header from an untrusted peer
// is logged once.
std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<IPRange>& trusted);

// The key a rate limit counts an address under: IPv4 addresses whole, IPv6 ones by their /64
// (one subscriber's network), other text as is.
std::string rateLimitKey(std::string_view address);
