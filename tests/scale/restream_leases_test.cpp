// The restream leases in PostgreSQL: one holder at a time, taken over only once expired or
// handed over, and gone for good once its restream is over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "store/pg/pg_store.h"
#include "support/shared_servers.h"

namespace {

using std::chrono::seconds;

TEST(RestreamLeases, OneHolderAtATimeUntilExpiredHandedOverOrFinished) {
    auto db = openPGDatabase(freshDatabase());
    ASSERT_TRUE(db) << db.error().message;
    auto leases = newRestreamLeasesPG(*db);
    const seconds ttl{30};

    EXPECT_EQ(leases->take("ch1", "a", ttl), true);
    EXPECT_EQ(leases->take("ch1", "a", ttl), true);  // its holder again
    EXPECT_EQ(leases->take("ch1", "b", ttl), false);
    EXPECT_EQ(leases->renew("ch1", "b", ttl), false);
    EXPECT_EQ(leases->renew("ch1", "a", ttl), true);
    EXPECT_EQ(leases->expired(), std::vector<std::string>{});

    // Handed over: expired at once, and another may take it, after which the first holds none.
    ASSERT_TRUE(leases->release("ch1", "b"));  // not b's: changes nothing
    EXPECT_EQ(leases->take("ch1", "b", ttl), false);
    ASSERT_TRUE(leases->release("ch1", "a"));
    EXPECT_EQ(leases->expired(), std::vector<std::string>{"ch1"});
    EXPECT_EQ(leases->take("ch1", "b", ttl), true);
    EXPECT_EQ(leases->renew("ch1", "a", ttl), false);

    // Not renewed in time: expired, and taken over.
    EXPECT_EQ(leases->take("ch2", "a", seconds{0}), true);
    ::usleep(20000);
    EXPECT_EQ(leases->expired(), std::vector<std::string>{"ch2"});
    EXPECT_EQ(leases->take("ch2", "b", ttl), true);

    // Over: nobody resumes it, and a new restream of the id starts afresh.
    ASSERT_TRUE(leases->finish("ch1", "b"));
    ASSERT_TRUE(leases->release("ch2", "b"));
    ASSERT_TRUE(leases->finish("ch2", "b"));
    EXPECT_EQ(leases->expired(), std::vector<std::string>{});
    EXPECT_EQ(leases->take("ch1", "a", ttl), true);
}

}  // namespace
