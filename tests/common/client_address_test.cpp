/*
 * Checks how a client's address is picked from the connection's peer and the forwarded-for text,
 * how address ranges match, and which key rate limiting gets for an address. A setting string is
 * parsed into a list of trusted proxies first, and clientAddress then takes that list with the
 * peer and the header text. Two tests compare fixed tables and literals with exact answers; the
 * last one feeds generated text through the same functions and checks a looser property. The tests
 * share no state.
 */
#include "common/client_address.h"

#include <gtest/gtest.h>

namespace {

TEST(ClientAddress, ForwardedForIsBelievedOnlyFromTrustedProxies) {
    struct Case {
        std::string setting;  // TRUSTED_PROXIES
        std::string peer;
        std::string forwardedFor;
        std::string want;
    };
    const Case cases[] = {
        // Unset: loopback and private ranges are proxies.
        {"", "127.0.0.1:5000", "203.0.113.5", "203.0.113.5"},
        {"", "172.20.0.3:5000", "203.0.113.5", "203.0.113.5"},
        {"", "[::1]:5000", "2001:db8::5", "2001:db8::5"},
        {"", "203.0.113.9:5000", "198.51.100.1", "203.0.113.9"},
        // The rightmost address that is not a proxy of ours: the left is the client's claim.
        {"", "10.0.0.2:1", "1.2.3.4, 203.0.113.5, 10.0.0.7", "203.0.113.5"},
        {"", "10.0.0.2:1", "1.2.3.4,203.0.113.5:7000", "203.0.113.5"},
        // Unreadable hops end the trust at the last proxy.
        {"", "10.0.0.2:1", "junk", "10.0.0.2"},
        {"", "10.0.0.2:1", "10.0.0.7, junk", "10.0.0.2"},
        {"", "10.0.0.2:1", "   ", "10.0.0.2"},
        // Only proxies on the path: the leftmost.
        {"", "10.0.0.2:1", "10.0.0.9, 10.0.0.7", "10.0.0.9"},
        // The setting replaces the list.
        {"none", "127.0.0.1:5000", "203.0.113.5", "127.0.0.1"},
        {"NONE", "127.0.0.1:5000", "203.0.113.5", "127.0.0.1"},
        {"192.0.2.0/24", "127.0.0.1:5000", "203.0.113.5", "127.0.0.1"},
        {"192.0.2.0/24", "192.0.2.77:5000", "203.0.113.5", "203.0.113.5"},
        {"192.0.2.1, 2001:db8::/32", "[2001:db8:1::1]:80", "203.0.113.5", "203.0.113.5"},
        {"bad/99 127.0.0.1", "127.0.0.1:5000", "203.0.113.5", "203.0.113.5"},
        // No header: the peer, with or without a port.
        {"", "192.0.2.1", "", "192.0.2.1"},
        {"", "[2001:db8::1]:443", "", "2001:db8::1"},
        {"", "2001:db8::1", "", "2001:db8::1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(clientAddress(c.peer, c.forwardedFor, parseTrustedProxies(c.setting)), c.want)
            << c.setting << " / " << c.peer << " / " << c.forwardedFor;
    }
}

TEST(ClientAddress, RangesAndRateLimitKeys) {
    struct Case {
        std::string range;
        std::string address;
        bool inside;
    };
    // A /12 fixes the top four bits of the second octet, so 172.16 to 172.31 are inside and 172.32
    // is not. In 2001:db8::/33 the last fixed bit is the top bit of the third group, which 8000
    // sets. A zero-length prefix still matches only its own address family.
    const Case cases[] = {
        {"10.0.0.0/8", "10.255.1.1", true},    {"10.0.0.0/8", "11.0.0.1", false},
        {"172.16.0.0/12", "172.31.9.9", true}, {"172.16.0.0/12", "172.32.0.1", false},
        {"127.0.0.1", "127.0.0.1", true},      {"127.0.0.1", "127.0.0.2", false},
        {"fc00::/7", "fd12::1", true},         {"fc00::/7", "fe00::1", false},
        {"0.0.0.0/0", "203.0.113.1", true},    {"0.0.0.0/0", "2001:db8::1", false},
        {"::/0", "2001:db8::1", true},         {"2001:db8::/33", "2001:db8:8000::", false},
    };
    for (const Case& c : cases) {
        auto range = parseIPRange(c.range);
        auto addr = parseIPAddress(c.address);
        // Must stop the test here: the next line dereferences both optionals.
        ASSERT_TRUE(range && addr) << c.range << " " << c.address;
        EXPECT_EQ(range->contains(*addr), c.inside) << c.range << " " << c.address;
    }
    for (const char* bad : {"", "1.2.3.4/33", "::/129", "1.2.3.4/", "1.2.3.4/-1", "x/8", "1.2.3"}) {
        EXPECT_FALSE(parseIPRange(bad).has_value()) << bad;
    }
    EXPECT_EQ(rateLimitKey("203.0.113.5"), "203.0.113.5");
    // IPv6 addresses in one /64 share a key, an IPv4-mapped address counts as its IPv4 form, and
    // text that is no address is its own key.
    EXPECT_EQ(rateLimitKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(rateLimitKey("2001:db8:1:2:bbbb::9"), "2001:db8:1:2::/64");
    EXPECT_EQ(rateLimitKey("::ffff:192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(rateLimitKey("not an address"), "not an address");
}

// Any header text gives the peer or one of the header's own elements, never anything else.
TEST(ClientAddress, SurvivesArbitraryHeaders) {
    // The fixed seed makes a failing header reproducible. Unsigned arithmetic wraps by definition,
    // and the shift drops the low bits, which repeat soonest in this kind of generator.
    uint32_t seed = 7;
    auto next = [&seed] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const std::string alphabet = "0123456789abcdef.:,[]/ \t10.0.0.7, 2001:db8::";
    auto trusted = parseTrustedProxies("");
    for (int round = 0; round < 20000; ++round) {
        std::string header;
        // The length is drawn once, from 0 to 39, so empty headers occur too.
        for (size_t n = next() % 40; n > 0; --n) {
            header.push_back(alphabet[next() % alphabet.size()]);
        }
        std::string got = clientAddress("10.0.0.2:5000", header, trusted);
        EXPECT_TRUE(got == "10.0.0.2" || header.find(got) != std::string::npos)
            << header << " -> " << got;
        (void)parseIPRange(header);
        (void)rateLimitKey(header);
    }
}

}  // namespace
