// Rooms and pairing codes shared through a real Redis server by several in-process "processes"
// (each with connections of its own): a change made through one is seen by the others, peers
// are counted over all of them, and a pairing code works across them, once.
#include "redis/redis_rooms.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "accounts/pairing.h"
#include "party/rooms.h"
#include "redis/redis_pairing.h"
#include "redis/redis_rates.h"
#include "support/eventually.h"
#include "support/shared_servers.h"

namespace {

constexpr int kDatabase = 9;

class SharedThroughRedis : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sharedRedis().ok()) << sharedRedis().error();
        ASSERT_EQ(sharedRedis().command("SELECT 9\r\nFLUSHDB").find("-"), std::string::npos);
    }
    std::string url() const { return sharedRedis().url(kDatabase); }

    std::unique_ptr<SyncRooms> process() {
        auto rooms = std::make_unique<SyncRooms>();
        auto share = openRedisRooms(url(), 60'000);
        EXPECT_TRUE(share) << share.error().message;
        if (share) {
            rooms->share(*share);
        }
        return rooms;
    }

    std::unique_ptr<PairingCodes> pairing() {
        auto codes = std::make_unique<PairingCodes>();
        auto share = openRedisPairing(url());
        auto rates = openRedisRates(url());
        EXPECT_TRUE(share && rates);
        if (share && rates) {
            codes->share(*share, *rates);
        }
        return codes;
    }
};

TEST_F(SharedThroughRedis, RoomStatesAndCountsReachEveryProcess) {
    auto a = process();
    auto b = process();
    syncState s;
    s.Video = "v1";
    s.T = 12.5;
    s.Playing = true;
    s.Lead = "p1";
    a->setRoom("film", s);
    // Stored where both read it at once, and brought into b's own list of rooms.
    syncState seen = b->state("film");
    EXPECT_EQ(seen.Video, "v1");
    EXPECT_EQ(seen.T, 12.5);
    EXPECT_TRUE(seen.Playing);
    EXPECT_EQ(seen.Lead, "p1");
    EXPECT_TRUE(eventually([&] { return b->rooms().contains("film"); }));
    EXPECT_EQ(b->state("elsewhere").At, 0);

    // Pollers of both processes counted together; each process's part counts once.
    EXPECT_EQ(a->touchPeer("film", "p1"), 1);
    EXPECT_EQ(b->touchPeer("film", "p2"), 2);
    EXPECT_EQ(b->touchPeer("film", "p3"), 3);
    EXPECT_EQ(a->peerCount("film"), 3);
    EXPECT_EQ(a->peerCount("other"), 0);
    // A process killed outright leaves its last count behind: counted while recent, left out
    // once it is old.
    const auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
    (void)sharedRedis().command("SELECT 9\r\nHSET tarvix:room-peers:film fresh 5:" +
                                std::to_string(nowMs));
    EXPECT_EQ(a->peerCount("film"), 8);
    (void)sharedRedis().command("SELECT 9\r\nHSET tarvix:room-peers:film fresh 5:" +
                                std::to_string(nowMs - 60'000));
    EXPECT_EQ(a->peerCount("film"), 3);

    // A process that stops in order takes its count away.
    b.reset();
    EXPECT_EQ(a->peerCount("film"), 1);
}

// Peers arriving at once in one process: the count the other processes read is the count after
// the last arrival, not one taken before it and recorded after.
TEST_F(SharedThroughRedis, PeersArrivingTogetherAreAllCountedElsewhere) {
    auto a = process();
    auto b = process();
    constexpr int kRooms = 20;
    constexpr int kPeers = 8;
    for (int room = 0; room < kRooms; ++room) {
        const std::string name = "crowd" + std::to_string(room);
        std::vector<std::thread> arrivals;
        for (int p = 0; p < kPeers; ++p) {
            arrivals.emplace_back([&, p] { (void)a->touchPeer(name, "p" + std::to_string(p)); });
        }
        for (auto& t : arrivals) {
            t.join();
        }
        EXPECT_EQ(b->peerCount(name), kPeers) << name;
    }
}

TEST_F(SharedThroughRedis, PairingCodeWorksAcrossProcessesOnce) {
    auto tv = pairing();
    auto phone = pairing();
    auto third = pairing();
    auto issued = tv->issue("198.51.100.0/24");
    ASSERT_TRUE(issued) << issued.error().message;
    EXPECT_EQ(third->wait(issued->wait, std::chrono::milliseconds(0), nullptr).state,
              PairingCodes::Waited::Waiting);
    // The code expires with its lifetime in the store too.
    std::string ttl = sharedRedis().command("SELECT 9\r\nPTTL tarvix:pair-code:" + issued->code);
    long long left = std::stoll(ttl.substr(ttl.rfind(':') + 1));
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 600'000);

    PairingCodes::Waited got;
    std::thread waiting(
        [&] { got = third->wait(issued->wait, std::chrono::seconds(20), nullptr); });
    std::string typed = issued->code.substr(0, 3) + "-" + issued->code.substr(3);
    EXPECT_EQ(phone->confirm("203.0.113.0/24", typed, "session-token", "Den TV"),
              PairingCodes::Confirm::Paired);
    waiting.join();
    EXPECT_EQ(got.state, PairingCodes::Waited::Paired);
    EXPECT_EQ(got.token, "session-token");
    EXPECT_EQ(got.deviceName, "Den TV");
    // Handed over once; the code works once.
    EXPECT_EQ(tv->wait(issued->wait, std::chrono::milliseconds(0), nullptr).state,
              PairingCodes::Waited::Gone);
    EXPECT_EQ(tv->confirm("203.0.113.0/24", issued->code, "other", "x"),
              PairingCodes::Confirm::Wrong);
}

TEST_F(SharedThroughRedis, PairingLimitsHoldOverAllProcesses) {
    auto a = pairing();
    auto b = pairing();
    // Wrong guesses from one network, spread over both, are counted together.
    for (std::size_t i = 0; i < PairingCodes::kGuessLimit; ++i) {
        auto& p = i % 2 ? a : b;
        EXPECT_EQ(p->confirm("192.0.2.0/24", "XXXXXX", "t", "n"), PairingCodes::Confirm::Wrong);
    }
    auto issued = a->issue("192.0.2.0/24");
    ASSERT_TRUE(issued);
    EXPECT_EQ(b->confirm("192.0.2.0/24", issued->code, "t", "n"), PairingCodes::Confirm::Limited);
    EXPECT_EQ(a->confirm("192.0.2.0/24", issued->code, "t", "n"), PairingCodes::Confirm::Limited);
    // Another network is not held back.
    EXPECT_EQ(a->confirm("203.0.113.0/24", issued->code, "t", "n"), PairingCodes::Confirm::Paired);

    // Live codes per network are limited over both processes.
    std::size_t issuedOK = 1;  // the one above, confirmed but not yet taken
    for (std::size_t i = 0; i < PairingCodes::kMaxPerNetwork + 2; ++i) {
        issuedOK += (i % 2 ? a : b)->issue("192.0.2.0/24").has_value() ? 1 : 0;
    }
    EXPECT_EQ(issuedOK, PairingCodes::kMaxPerNetwork);
    EXPECT_TRUE(a->issue("203.0.113.0/24").has_value());
}

}  // namespace
