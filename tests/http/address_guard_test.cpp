/*
 * Checks the address guard from the inside out: first how address texts are parsed and classed as
 * internal, then how a setting becomes a policy, then how a URL is judged under that policy. The
 * fixture at the end puts the same policy on real client requests to an origin on loopback. There
 * the guard has to hold for literal addresses, resolved names, redirect hops and connections kept
 * in a pool, and the origin's counts of connections and requests show how far a refused request
 * got.
 */
#include "http/address_guard.h"

#include <gtest/gtest.h>

#include "http/client.h"
#include "support/loopback_origin.h"

namespace {

// Address texts only: nothing in these tables is ever sent a packet.
TEST(AddressGuard, InternalAddresses) {
    struct Case {
        std::string text;
        bool internal;
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"0.0.0.0", true},
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.255", true},
        {"172.32.0.1", false},
        {"192.168.1.1", true},
        {"169.254.169.254", true},
        {"224.0.0.1", true},
        {"255.255.255.255", true},
        {"::1", true},
        {"::", true},
        {"[::1]", true},
        {"fc00::1", true},
        {"fd12:3456::1", true},
        {"fe80::1", true},
        {"ff02::1", true},
        {"::ffff:127.0.0.1", true},
        {"::ffff:7f00:2", true},
        {"[::ffff:10.0.0.1]", true},
        {"1.1.1.1", false},
        {"2606:4700::1111", false},
    };
    for (const auto& c : cases) {
        auto a = IpAddress::parse(c.text);
        ASSERT_TRUE(a) << c.text;
        EXPECT_EQ(isInternalAddress(*a), c.internal) << c.text;
    }
    // Names, shortened IPv4, a zone suffix, a prefix length and an unclosed bracket all give no
    // address, so none of them can end up in a policy as an entry.
    for (std::string_view bad : {"", "localhost", "127.1", "1.2.3.4.5", "fe80::1%eth0", "[::1",
                                 "::1/128", "example.com"}) {
        EXPECT_FALSE(IpAddress::parse(bad)) << bad;
    }
    EXPECT_EQ(IpAddress::parse("::ffff:127.0.0.1")->text(), "127.0.0.1");
    EXPECT_EQ(IpAddress::parse("[::1]")->text(), "::1");
}

TEST(AddressGuard, PolicyFromSetting) {
    auto lo = *IpAddress::parse("127.0.0.1");
    auto lo2 = *IpAddress::parse("127.0.0.2");
    auto v6 = *IpAddress::parse("::1");
    struct Case {
        std::string setting;
        bool lo, lo2, v6;
    };
    const std::vector<Case> cases = {
        {"", false, false, false},
        {"0", false, false, false},
        {"true", false, false, false},
        {"1", true, true, true},
        {" 1 ", true, true, true},
        {"127.0.0.1", true, false, false},
        {"127.0.0.1, ::1", true, false, true},
        {"::ffff:127.0.0.2,junk,,", false, true, false},
    };
    for (const auto& c : cases) {
        auto p = AddressPolicy::parse(c.setting);
        EXPECT_EQ(p.permits(lo), c.lo) << c.setting;
        EXPECT_EQ(p.permits(lo2), c.lo2) << c.setting;
        EXPECT_EQ(p.permits(v6), c.v6) << c.setting;
    }
    EXPECT_TRUE(AddressPolicy::strict().permits(*IpAddress::parse("1.1.1.1")));
}

TEST(AddressGuard, JudgeURL) {
    auto strict = AddressPolicy::strict();
    auto lo = AddressPolicy::parse("127.0.0.1");
    auto all = AddressPolicy::parse("1");
    struct Case {
        std::string url;
        // Held by reference, so the policies have to outlive the table, as the three locals above
        // do.
        const AddressPolicy& policy;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080/a.m3u", strict, false},
        {"http://127.0.0.1:8080/a.m3u", lo, true},
        {"http://127.0.0.2/", lo, false},
        {"http://[::ffff:127.0.0.1]/", strict, false},
        {"http://[::ffff:127.0.0.1]/", lo, true},
        {"http://[::1]:80/", strict, false},
        {"http://[::1]:80/", all, true},
        {"http://localhost/", strict, false},
        {"http://LOCALHOST:1/", lo, false},
        {"http://localhost/", all, true},
        {"http://printer.local/", strict, false},
        {"http://0.0.0.0/", strict, false},
        {"ftp://example.com/list.m3u", all, false},
        {"file:///etc/passwd", all, false},
        {"http://", all, false},
        {"not a url", all, false},
        {"https://example.com/list.m3u?x=1", strict, true},
        // Names are judged when they are resolved, by the connection check.
        {"http://foo.localhost/", strict, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(judgeURL(c.url, c.policy).has_value(), c.ok) << c.url;
    }
    auto refused = judgeURL("http://127.0.0.1/", strict);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Forbidden);
    EXPECT_EQ(refused.error().message, "address not allowed: 127.0.0.1");
}

// The client with a guard, against an origin on 127.0.0.1.
class GuardedClient : public ::testing::Test {
protected:
    // The handler looks at redirectHost when a request arrives, not when it is built, so a test
    // can change the target of /hop between requests.
    LoopbackOrigin origin{[this](const std::string& target) {
        if (target == "/hop") {
            return LoopbackOrigin::redirect(origin.url("/ok", redirectHost));
        }
        return LoopbackOrigin::answer(200, "fine");
    }};
    std::string redirectHost = "127.0.0.2";
    HttpClient client;

    Result<ClientResponse> get(const std::string& url, std::optional<AddressPolicy> guard,
                               const HttpClient& via) {
        ClientRequest req;
        req.url = url;
        req.addressGuard = std::move(guard);
        // Bounds each request, so a connection that gets no answer fails the test instead of
        // hanging it.
        req.timeout = std::chrono::seconds(5);
        return via.send(req);
    }
    Result<ClientResponse> get(const std::string& url, std::optional<AddressPolicy> guard) {
        return get(url, std::move(guard), client);
    }
};

TEST_F(GuardedClient, RefusesBeforeConnecting) {
    struct Case {
        std::string url;
        std::string error;
    };
    // The expected texts are searched for inside the message. The one for foo.localhost stops
    // before the address, because the name may turn into ::1 or 127.0.0.1.
    const std::vector<Case> cases = {
        {origin.url("/ok"), "address not allowed: 127.0.0.1"},
        {origin.url("/ok", "[::ffff:127.0.0.1]"), "address not allowed: 127.0.0.1"},
        {origin.url("/ok", "localhost"), "host not allowed: localhost"},
        // A name that resolves to loopback: judged by the address it turns into.
        {origin.url("/ok", "foo.localhost"), "address not allowed: "},
    };
    for (const auto& c : cases) {
        auto r = get(c.url, AddressPolicy::strict());
        ASSERT_FALSE(r) << c.url;
        EXPECT_EQ(r.error().code, ErrorCode::Forbidden) << c.url;
        EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    }
    // An error alone could also come after connecting; zero accepted connections shows that the
    // refusal came first.
    EXPECT_EQ(origin.connections(), 0);
}

TEST_F(GuardedClient, AllowanceLiftsTheGuardForItsAddressAlone) {
    auto allow = AddressPolicy::parse("127.0.0.1");
    auto r = get(origin.url("/ok"), allow);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "fine");
    // foo.localhost resolves to ::1 and 127.0.0.1: only the allowed one is connected to.
    r = get(origin.url("/ok", "foo.localhost"), allow);
    ASSERT_TRUE(r) << r.error().message;

    // A redirect hop to a loopback address outside the allowance.
    r = get(origin.url("/hop"), allow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Forbidden);
    EXPECT_NE(r.error().message.find("address not allowed: 127.0.0.2"), std::string::npos);
    // ... and to a name that resolves to one.
    redirectHost = "foo.localhost";
    // Passes with the same allowance that refused the hop before, because the name also resolves
    // to 127.0.0.1.
    r = get(origin.url("/hop"), AddressPolicy::parse("127.0.0.1"));
    EXPECT_TRUE(r) << r.error().message;
    r = get(origin.url("/hop"), AddressPolicy::strict());
    EXPECT_FALSE(r);

    // Without a guard nothing is judged.
    EXPECT_TRUE(get(origin.url("/ok"), std::nullopt));
}

TEST_F(GuardedClient, CallerCanKeepARefusedRedirectAsTheAnswer) {
    auto allow = AddressPolicy::parse("127.0.0.1");
    ClientRequest req;
    req.url = origin.url("/hop");
    req.addressGuard = allow;
    // The check judges the target before the guard does. Answering Stop hands back the 302 itself,
    // where Follow would run into the guard and end in an error, as in the test above.
    req.redirects.check = [&](const std::string& target, int) -> Result<RedirectAction> {
        return judgeURL(target, allow) ? RedirectAction::Follow : RedirectAction::Stop;
    };
    auto r = client.send(req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(origin.targets(), (std::vector<std::string>{"/hop"}));
}

TEST_F(GuardedClient, PooledConnectionIsJudgedWhenReused) {
    HttpClient pooled(HttpClient::Options{.pool = true});
    std::string url = origin.url("/ok", "foo.localhost");
    // This unguarded request leaves an open connection in the pool for the guarded one that
    // follows.
    ASSERT_TRUE(get(url, std::nullopt, pooled));
    ASSERT_EQ(origin.connections(), 1);
    // Reuse needs no new connect, so a guard that looked only at new connections would let this
    // request through.
    auto r = get(url, AddressPolicy::strict(), pooled);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::Forbidden);
    EXPECT_EQ(origin.targets().size(), 1u);  // the request never went out
}

}  // namespace
