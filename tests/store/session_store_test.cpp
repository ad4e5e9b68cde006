// Every SessionStore, written once: tokens bound, replaced and forgotten, and the account page's
// device list, seen through another handle (for Redis another process), in memory and in Redis.
// Expiry and reconnection are Redis's own (tests/redis).
#include <gtest/gtest.h>

#include "redis/redis_sessions.h"
#include "store/repositories.h"
#include "support/store_suites.h"

namespace {

using SessionSuite = StoreSuite<SessionStore>;

TEST_P(SessionSuite, PutGetReplaceRemove) {
    std::shared_ptr<SessionStore> other = open();
    ASSERT_TRUE(other);
    EXPECT_FALSE(store_->get("t").value().has_value());
    EXPECT_TRUE(store_->put("t", "alice"));
    EXPECT_EQ(other->get("t"), "alice");
    EXPECT_TRUE(other->put("t", "bob"));
    EXPECT_EQ(store_->get("t"), "bob");
    EXPECT_FALSE(store_->get("T").value().has_value());  // tokens are exact
    EXPECT_TRUE(store_->remove("t"));
    EXPECT_TRUE(store_->remove("t"));
    EXPECT_FALSE(other->get("t").value().has_value());
    // Tokens are opaque bytes, not command words.
    EXPECT_TRUE(store_->put("a b\r\nFLUSHALL", "carol"));
    EXPECT_EQ(other->get("a b\r\nFLUSHALL"), "carol");
    other.reset();

    restart();
    if (durable()) {
        EXPECT_EQ(store_->get("a b\r\nFLUSHALL"), "carol");
    } else {  // a new process starts with no sessions
        EXPECT_FALSE(store_->get("a b\r\nFLUSHALL").value().has_value());
    }
}

// The account page's device list: names, last use and signing out one device.
TEST_P(SessionSuite, DevicesListedNamedAndSignedOutOneByOne) {
    std::shared_ptr<SessionStore> other = open();
    ASSERT_TRUE(other);
    EXPECT_TRUE(store_->put("phone", "dana"));
    EXPECT_TRUE(store_->put("tv", "dana"));
    EXPECT_TRUE(store_->put("other", "erin"));
    other->touch("phone", 4000000000, "Firefox on Android");
    other->touch("phone", 3000000000, "ignored: the name is set once");
    other->touch("gone", 4000000000, "no session");
    EXPECT_TRUE(store_->rename("tv", "Living room"));
    EXPECT_FALSE(store_->rename("gone", "x"));
    EXPECT_FALSE(store_->get("gone").value().has_value());  // touching made no session

    auto list = other->listFor("dana");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].token, "phone");  // most recently used first
    EXPECT_EQ(list[0].username, "dana");
    EXPECT_EQ(list[0].name, "Firefox on Android");
    EXPECT_EQ(list[0].lastUsed, 4000000000);
    EXPECT_EQ(list[1].name, "Living room");
    EXPECT_GT(list[1].created, 0);
    EXPECT_TRUE(store_->listFor("DANA").empty());  // user names compare exactly

    EXPECT_TRUE(store_->remove("phone"));
    list = other->listFor("dana");
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].token, "tv");
    // A token bound to another account is not listed under the first one.
    EXPECT_TRUE(store_->put("tv", "erin"));
    EXPECT_TRUE(other->listFor("dana").empty());
    EXPECT_EQ(other->listFor("erin").size(), 2u);
}

const Implementation<SessionStore> kSessionStores[] = {
    {"Memory", [](Backing& b) { return b.inMemory<MemorySessions>(); }, false},
    {"Redis",
     [](Backing& b) -> std::shared_ptr<SessionStore> {
         auto s = openRedisSessions(b.redis(), 30 * 24 * 60 * 60);
         EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message);
         return s ? *s : nullptr;
     }},
};
INSTANTIATE_TEST_SUITE_P(Stores, SessionSuite, ::testing::ValuesIn(kSessionStores),
                         implementationName<SessionStore>);

}  // namespace
