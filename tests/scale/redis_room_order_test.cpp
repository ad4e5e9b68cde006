// Watch-together messages of the real binary with its rooms in Redis: a stalled Redis holds up
// only the rooms' own queue, never the event loop that serves every other connection, and the
// messages of a room still reach its members in the order they were sent.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/room_member.h"
#include "support/scale_services.h"
#include "support/tcp_queues.h"
#include "support/test_server.h"

namespace {

TEST(RedisRoomOrder, StalledRedisLeavesTheLoopFreeAndKeepsRoomOrder) {
    RedisServer redis;
    ASSERT_TRUE(redis.ok()) << redis.error();
    ServerSetup setup;
    // One event loop: a blocking call on it would hold up the file request below.
    setup.env = {{"REDIS_URL", redis.url(0)}, {"HTTP_LOOPS", "1"}};
    setup.files = {{"static/probe.txt", "probe"}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    RoomSocket lead(server.port(), "room=order&peer=lead");
    RoomSocket follower(server.port(), "room=order&peer=follower");

    // Both connections are past their set-up (which talks to Redis from a handler thread):
    // the follower has had a change of the lead's and an answer to its own ping.
    lead.send(R"({"video":"vid","playing":false,"t":0})");
    ASSERT_EQ(follower.readWith("video")["t"], 0);
    follower.send(R"({"ping":1,"t0":1})");
    ASSERT_FALSE(follower.readWith("pong").is_null());

    constexpr int kChanges = 6;
    redis.pause();
    for (int t = 1; t <= kChanges; ++t) {
        lead.send(R"({"video":"vid","playing":true,"t":)" + std::to_string(t) + "}");
    }
    // The first change has reached Redis, which does not answer: the server waits on it.
    bool waiting = false;
    for (int i = 0; i < 2000 && !waiting; ++i) {
        waiting = unreadBytesAt(redis.port()) > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(waiting);
    // A file request is answered meanwhile all the same. (Were the changes handled on the
    // loop, it would be stuck for several Redis timeouts in a row.)
    HttpReply file = httpFrom("", server.port(), "GET", "/static/probe.txt", {}, "", 20000);
    redis.resume();
    EXPECT_EQ(file.status, 200);
    EXPECT_EQ(file.body, "probe") << server.stderrText();

    std::vector<double> seen;
    while (seen.size() < kChanges) {
        auto m = follower.readWith("video");
        ASSERT_FALSE(m.is_null()) << "changes seen: " << seen.size();
        seen.push_back(m["t"].get<double>());
    }
    EXPECT_EQ(seen, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    auto stored = nlohmann::json::parse(server.get("/api/sync?room=order").body);
    EXPECT_EQ(stored["t"], kChanges);

    ASSERT_EQ(::kill(server.pid(), SIGTERM), 0);
    EXPECT_EQ(server.waitExit(30000), 0) << server.stderrText();
}

}  // namespace
