/*
 * Works out which address a request counts as coming from when it may have passed through proxies.
 * A setting is parsed into trusted ranges, clientAddress uses those ranges to choose between the
 * connecting peer and an X-Forwarded-For entry, and rateLimitKey reduces an address to a key for
 * counting. IPv4 and IPv6 share one 16-byte form, so one prefix comparison serves both. The only
 * state kept between calls is the flag that limits a log message.
 */
#include "common/client_address.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstring>

#include "common/log.h"
#include "common/strings.h"

namespace {

constexpr std::string_view kDefaultTrusted =
    "127.0.0.0/8 ::1/128 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16 fc00::/7 fe80::/10";

// Lives as long as the process; exchange() lets exactly one thread see false, so concurrent
// requests still log once.
std::atomic<bool> untrustedLogged{false};

std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find_first_of(", \t", i);
        if (j == std::string_view::npos) {
            j = s.size();
        }
        // Adjacent separators, as in "a, b", give j == i and yield no empty field.
        if (j > i) {
            out.push_back(s.substr(i, j - i));
        }
        i = j + 1;
    }
    return out;
}

bool inAny(const IPAddress& a, const std::vector<IPRange>& ranges) {
    for (const IPRange& r : ranges) {
        if (r.contains(a)) {
            return true;
        }
    }
    return false;
}

}  // namespace

// True also for an address written as ::ffff:a.b.c.d, because both spellings end up as the same
// bytes.
bool IPAddress::isV4() const {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(bytes.data(), kMapped, 12) == 0;
}

std::optional<IPAddress> parseIPAddress(std::string_view text) {
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        text = text.substr(1, text.size() - 2);
    }
    if (text.empty() || text.size() > 64) {
        return std::nullopt;
    }
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string s(text);
    IPAddress a;
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        a.bytes[10] = 0xff;
        a.bytes[11] = 0xff;
        std::memcpy(a.bytes.data() + 12, &v4, 4);
        return a;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(a.bytes.data(), &v6, 16);
        return a;
    }
    return std::nullopt;
}

bool IPRange::contains(const IPAddress& a) const {
    int full = bits / 8;
    if (std::memcmp(a.bytes.data(), base.bytes.data(), static_cast<size_t>(full)) != 0) {
        return false;
    }
    int rest = bits % 8;
    // Needed for /128 as well: full is then 16, and bytes[16] would lie past the array.
    if (rest == 0) {
        return true;
    }
    auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a.bytes[full] & mask) == (base.bytes[full] & mask);
}

std::optional<IPRange> parseIPRange(std::string_view text) {
    size_t slash = text.find('/');
    auto addr = parseIPAddress(text.substr(0, slash));
    if (!addr) {
        return std::nullopt;
    }
    IPRange r{*addr, 128};
    if (slash == std::string_view::npos) {
        return r;
    }
    long long bits = 0;
    std::string_view b = text.substr(slash + 1);
    if (b.empty() || b.size() > 3 || b.front() == '+' || b.front() == '-' || !parseInt64(b, bits)) {
        return std::nullopt;
    }
    int max = addr->isV4() ? 32 : 128;
    if (bits < 0 || bits > max) {
        return std::nullopt;
    }
    r.bits = static_cast<int>(bits) + (addr->isV4() ? 96 : 0);
    return r;
}

std::vector<IPRange> parseTrustedProxies(std::string_view setting) {
    std::string_view trimmed = trimSpace(setting);
    if (trimmed.empty()) {
        trimmed = kDefaultTrusted;
    }
    std::vector<IPRange> out;
    // Only "none" as the whole setting is recognised; inside a list it fails to parse and is
    // dropped. A setting with no readable element also gives an empty list, not the defaults.
    if (equalsFold(trimmed, "none")) {
        return out;
    }
    for (std::string_view f : fields(trimmed)) {
        if (auto r = parseIPRange(f)) {
            out.push_back(*r);
        }
    }
    return out;
}

std::string hostOfPeer(std::string_view peer) {
    auto colon = peer.rfind(':');
    if (colon == std::string_view::npos) {
        return std::string(peer);
    }
    std::string_view host = peer.substr(0, colon);
    if (startsWith(host, "[")) {
        // "[::1]:80" gives "::1". For "[::1]" without a port the last colon is inside the
        // brackets, so the text comes back whole and parseIPAddress strips the brackets.
        if (host.size() < 2 || host.back() != ']' || host.find(']') != host.size() - 1) {
            return std::string(peer);
        }
        return std::string(host.substr(1, host.size() - 2));
    }
    // A bare IPv6 address has colons of its own and no port.
    if (host.find_first_of(":[]") != std::string_view::npos) {
        return std::string(peer);
    }
    return std::string(host);
}

std::string clientAddress(std::string_view peer, std::string_view forwardedFor,
                          const std::vector<IPRange>& trusted) {
    std::string direct = hostOfPeer(peer);
    if (trimSpace(forwardedFor).empty()) {
        return direct;
    }
    auto peerAddr = parseIPAddress(direct);
    // A peer that is not a readable address counts as untrusted, and with an empty list every peer
    // does.
    if (!peerAddr || !inAny(*peerAddr, trusted)) {
        if (!untrustedLogged.exchange(true)) {
            logf(
                "X-Forwarded-For from {} is ignored: that peer is not a trusted proxy (set "
                "TRUSTED_PROXIES when a proxy in front of this server should be believed)",
                direct);
        }
        return direct;
    }
    std::vector<std::string> hops = split(forwardedFor, ',');
    for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
        std::string_view hop = trimSpace(*it);
        auto addr = parseIPAddress(hostOfPeer(hop));
        if (!addr) {
            // Anything unreadable is past what a trusted proxy wrote: stop believing here.
            return direct;
        }
        if (!inAny(*addr, trusted)) {
            return hostOfPeer(hop);
        }
    }
    // Every hop is a trusted proxy: the leftmost one is the nearest thing to a client.
    return hops.empty() ? direct : hostOfPeer(trimSpace(hops.front()));
}

std::string rateLimitKey(std::string_view address) {
    auto a = parseIPAddress(address);
    if (!a) {
        return std::string(address);
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (a->isV4()) {
        inet_ntop(AF_INET, a->bytes.data() + 12, text, sizeof text);
        return text;
    }
    in6_addr v6{};
    std::memcpy(&v6, a->bytes.data(), 8);  // the /64; the interface half stays zero
    inet_ntop(AF_INET6, &v6, text, sizeof text);
    return std::string(text) + "/64";
}
