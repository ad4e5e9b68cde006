// Start-up beside peers that are not ready: two processes creating the same new bucket at the
// same moment both come up, and a process started before its database waits for it a bounded
// time, then serves, or exits saying why.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "storage/storage_fixture.h"
#include "support/missing_dependency.h"
#include "support/shared_servers.h"
#include "support/test_server.h"

namespace {

// Waits (bounded) until the process's log holds the text.
bool logShows(const TestServer& server, const std::string& text) {
    for (int i = 0; i < 300; ++i) {
        if (server.stderrText().find(text) != std::string::npos) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Both find the bucket missing (the test server lets their HeadBucket requests through only
// together), both create it, and the one answered 409 BucketAlreadyExists uses it all the same.
TEST(StartTogether, TwoProcessesOnANewBucketBothComeUp) {
    auto& s3 = storage_test::S3TestServer::instance();
    if (!s3.skipReason().empty()) {
        MISSING_DEPENDENCY(s3.skipReason());
    }
    const std::string bucket = "race-" + std::to_string(::getpid());
    HttpReply hold = httpGet(std::stoi(s3.endpoint().substr(s3.endpoint().rfind(':') + 1)),
                             "/_hold-heads?bucket=" + bucket + "&count=2", {}, "POST");
    ASSERT_EQ(hold.status, 204);
    ServerSetup setup;
    setup.env = storage_test::bucketSettings(s3.endpoint(), bucket);
    setup.env["DATABASE_URL"] = freshDatabase();
    TestServer a(setup);
    TestServer b(setup);
    std::atomic<bool> aUp{false};
    std::thread startA([&] { aUp = a.start(); });
    const bool bUp = b.start();
    startA.join();
    EXPECT_TRUE(aUp) << a.stderrText();
    EXPECT_TRUE(bUp) << b.stderrText();
    EXPECT_EQ(a.get("/healthz").status, 200);
    EXPECT_EQ(b.get("/healthz").status, 200);
}

class StartBeforeDatabase : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s3 = storage_test::S3TestServer::instance();
        if (!s3.skipReason().empty()) {
            MISSING_DEPENDENCY(s3.skipReason());
        }
        ASSERT_TRUE(pg_.ok()) << pg_.error();
        setup_.env = storage_test::bucketSettings(s3.endpoint(), "early-start");
        setup_.env["DATABASE_URL"] = pg_.createDatabase("early");
        pg_.stop();
    }

    PostgresServer pg_;  // a cluster of its own: this test stops it
    ServerSetup setup_;
};

TEST_F(StartBeforeDatabase, ComesUpWhenTheDatabaseDoes) {
    TestServer server(setup_);
    std::atomic<bool> up{false};
    std::thread starting([&] { up = server.start(); });
    const bool waiting = logShows(server, "the database (DATABASE_URL) is not reachable yet");
    ASSERT_TRUE(pg_.start()) << pg_.error();
    starting.join();
    EXPECT_TRUE(waiting) << server.stderrText();
    ASSERT_TRUE(up) << server.stderrText();
    EXPECT_EQ(server.get("/healthz").status, 200);
}

TEST_F(StartBeforeDatabase, ExitsWithTheReasonWhenTheWaitIsOver) {
    setup_.env["STARTUP_WAIT_SECONDS"] = "1";
    TestServer server(setup_);
    EXPECT_FALSE(server.start());
    EXPECT_EQ(server.waitExit(10000), 1);
    EXPECT_NE(server.stderrText().find("still unreachable after 1 s, STARTUP_WAIT_SECONDS"),
              std::string::npos)
        << server.stderrText();
}

}  // namespace
