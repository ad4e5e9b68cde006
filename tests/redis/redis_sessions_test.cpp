// Sessions in a real redis-server: kept in the database of the address, expiring after the last
// use, reconnected after a lost connection, and the REDIS_URL forms. What every session store
// answers is in tests/store/session_store_test.
#include "redis/redis_sessions.h"

#include <gtest/gtest.h>

#include <random>

#include "support/shared_servers.h"
#include "support/test_server.h"

namespace {

constexpr int kTTL = 30 * 24 * 60 * 60;

std::shared_ptr<SessionStore> openSessions(const std::string& url) {
    auto s = openRedisSessions(url, kTTL);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
    return s ? *s : nullptr;
}

// The seconds left on a key, as redis-server says it.
long ttlOf(const std::string& key) {
    std::string reply = sharedRedis().command("TTL " + key);
    return reply.starts_with(":") ? std::stol(reply.substr(1)) : -100;
}

TEST(RedisSessions, SharedBetweenProcessesAndExpiringAfterLastUse) {
    RedisServer& redis = sharedRedis();
    ASSERT_TRUE(redis.ok()) << redis.error();
    auto one = openSessions(redis.url(3));
    auto two = openSessions(redis.url(3));
    ASSERT_TRUE(one && two);

    EXPECT_FALSE(one->get("t").value().has_value());
    EXPECT_TRUE(one->put("t", "alice"));
    EXPECT_EQ(two->get("t"), "alice");
    EXPECT_TRUE(two->put("t", "bob"));
    EXPECT_EQ(one->get("t"), "bob");

    // The key lives in the database of the address, with the cookie's lifetime, and a read
    // gives it that lifetime again.
    ASSERT_EQ(redis.command("SELECT 3").substr(0, 3), "+OK");
    std::string key = "tarvix:session:t";
    long before = ttlOf(key);  // a fresh connection reads database 0
    EXPECT_EQ(before, -2);     // no such key there
    std::string multi = redis.command("SELECT 3\r\nEXPIRE " + key + " 100\r\nTTL " + key);
    EXPECT_NE(multi.find(":100"), std::string::npos) << multi;
    EXPECT_EQ(one->get("t"), "bob");
    std::string after = redis.command("SELECT 3\r\nTTL " + key);
    auto at = after.rfind(':');
    ASSERT_NE(at, std::string::npos) << after;
    long left = std::stol(after.substr(at + 1));
    EXPECT_GT(left, 100);
    EXPECT_LE(left, kTTL);

    EXPECT_TRUE(one->remove("t"));
    EXPECT_TRUE(one->remove("t"));
    EXPECT_FALSE(two->get("t").value().has_value());
}

TEST(RedisSessions, UnansweredAtStartAndReconnectedAfter) {
    // A server that does not answer fails the start; a store's lost connection is opened again.
    auto none = openRedisSessions("redis://127.0.0.1:" + std::to_string(freePort()), kTTL);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().code, ErrorCode::Unavailable);

    RedisServer& redis = sharedRedis();
    ASSERT_TRUE(redis.ok()) << redis.error();
    auto s = openSessions(redis.url(4));
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->put("k", "dave"));
    // Drop every client connection: the next command reconnects.
    redis.command("CLIENT KILL TYPE normal");
    EXPECT_EQ(s->get("k"), "dave");
}

TEST(RedisURL, Forms) {
    struct Case {
        std::string url;
        bool ok;
        std::string host;
        int port;
        std::string user, password;
        int db;
    };
    const Case cases[] = {
        {"redis://127.0.0.1", true, "127.0.0.1", 6379, "", "", 0},
        {"redis://localhost:6380/2", true, "localhost", 6380, "", "", 2},
        {"redis://:s%40cret@127.0.0.1:7000", true, "127.0.0.1", 7000, "", "s@cret", 0},
        {"redis://app:pw@[::1]:7001/5", true, "::1", 7001, "app", "pw", 5},
        {"redis://127.0.0.1/", true, "127.0.0.1", 6379, "", "", 0},
        {"http://127.0.0.1", false, "", 0, "", "", 0},
        {"redis://", false, "", 0, "", "", 0},
        {"redis://127.0.0.1:0", false, "", 0, "", "", 0},
        {"redis://127.0.0.1:70000", false, "", 0, "", "", 0},
        {"redis://127.0.0.1:x", false, "", 0, "", "", 0},
        {"redis://127.0.0.1/x", false, "", 0, "", "", 0},
        {"redis://[::1", false, "", 0, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto a = parseRedisURL(c.url);
        ASSERT_EQ(a.has_value(), c.ok);
        if (c.ok) {
            EXPECT_EQ(a->host, c.host);
            EXPECT_EQ(a->port, c.port);
            EXPECT_EQ(a->user, c.user);
            EXPECT_EQ(a->password, c.password);
            EXPECT_EQ(a->db, c.db);
        }
    }
    // Any text at all gives an address or an error, never more.
    std::mt19937 random(18);
    std::string alphabet = "redis:/@[]%0123456789abcdef.:-";
    alphabet += {'\0', '\xff'};
    for (int i = 0; i < 20000; ++i) {
        std::string url = i % 2 ? "redis://" : "";
        for (int n = static_cast<int>(random() % 24); n > 0; --n) {
            url.push_back(alphabet[random() % alphabet.size()]);
        }
        auto a = parseRedisURL(url);
        if (a) {
            EXPECT_FALSE(a->host.empty()) << url;
            EXPECT_GT(a->port, 0) << url;
        }
    }
}

}  // namespace
