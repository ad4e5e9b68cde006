// Every RoomShare, written once: room states stored and handed to every process in the order
// they were stored, peers counted over the processes, and the rooms listed. Two handles stand
// for two processes. Redis is the one implementation; the rooms of a lone process need none.
#include "party/room_share.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "redis/redis_rooms.h"
#include "support/eventually.h"
#include "support/store_suites.h"

namespace {

// What one process was handed.
class Heard {
public:
    RoomShare::Events events() {
        return {.onState = [this](const std::string& room,
                                  const std::string& state) { add(room + "=" + state); },
                .onPeers = [this](const std::string& room) { add("peers " + room); },
                .localCounts = [] { return std::map<std::string, int64_t>{}; },
                .recount = [](const std::string&) {}};
    }
    std::vector<std::string> all() const {
        std::scoped_lock lock(mu_);
        return heard_;
    }
    bool has(const std::string& line) const {
        auto a = all();
        return std::find(a.begin(), a.end(), line) != a.end();
    }

private:
    void add(std::string line) {
        std::scoped_lock lock(mu_);
        heard_.push_back(std::move(line));
    }
    mutable std::mutex mu_;
    std::vector<std::string> heard_;
};

class RoomShareSuite : public StoreSuite<RoomShare> {
protected:
    void SetUp() override {
        StoreSuite<RoomShare>::SetUp();
        other_ = open();
        ASSERT_TRUE(other_);
        store_->start(mine_.events());
        other_->start(theirs_.events());
    }
    void TearDown() override {
        if (store_) {
            store_->stop();
        }
        if (other_) {
            other_->stop();
        }
    }

    std::shared_ptr<RoomShare> other_;
    Heard mine_, theirs_;
};

TEST_P(RoomShareSuite, StatesReachEveryProcessInTheOrderStored) {
    EXPECT_EQ(store_->loadState("sofa"), std::nullopt);
    // The subscribers may still be connecting: publish until the other process hears one.
    ASSERT_TRUE(eventually([&] {
        EXPECT_TRUE(store_->publishState("warmup", "w"));
        return theirs_.has("warmup=w") && mine_.has("warmup=w");
    }));
    for (const char* state : {"s1", "s2", "s3"}) {
        ASSERT_TRUE(store_->publishState("sofa", state));
    }
    ASSERT_TRUE(eventually([&] { return theirs_.has("sofa=s3") && mine_.has("sofa=s3"); }));
    for (const Heard* heard : {&mine_, &theirs_}) {
        std::vector<std::string> sofa;
        for (const auto& line : heard->all()) {
            if (line.starts_with("sofa=")) {
                sofa.push_back(line);
            }
        }
        EXPECT_EQ(sofa, (std::vector<std::string>{"sofa=s1", "sofa=s2", "sofa=s3"}));
    }
    EXPECT_EQ(other_->loadState("sofa"), "s3");
    EXPECT_EQ(store_->loadState("Sofa"), std::nullopt);  // room names are exact
}

TEST_P(RoomShareSuite, PeersAreCountedOverEveryProcessAndAnnouncedToTheOthers) {
    EXPECT_EQ(store_->countPeers("den", 2), 2);
    EXPECT_EQ(other_->countPeers("den", 3), 5);
    EXPECT_EQ(store_->countPeers("den", 0), 3);  // this process's members all left
    EXPECT_EQ(other_->countPeers("attic", 0), 0);

    ASSERT_TRUE(eventually([&] {
        store_->publishPeers("den");
        return theirs_.has("peers den");
    }));
    // A process is not told of its own members: a state sent after the notice shows it has
    // read past it.
    ASSERT_TRUE(store_->publishState("den", "after"));
    ASSERT_TRUE(eventually([&] { return mine_.has("den=after"); }));
    EXPECT_FALSE(mine_.has("peers den"));
}

TEST_P(RoomShareSuite, RoomsOfEveryProcessAreListedWithTheirStates) {
    ASSERT_TRUE(store_->publishState("sofa", "s"));
    ASSERT_TRUE(other_->publishState("porch", "p"));
    EXPECT_EQ(other_->countPeers("den", 1), 1);  // peers only, no state
    auto rooms = store_->listRooms(10);
    ASSERT_TRUE(rooms.has_value());
    EXPECT_EQ(*rooms,
              (std::map<std::string, std::string>{{"den", ""}, {"porch", "p"}, {"sofa", "s"}}));
    auto few = other_->listRooms(1);
    ASSERT_TRUE(few.has_value());
    EXPECT_LE(few->size(), 1u);
}

const Implementation<RoomShare> kRoomShares[] = {
    {"Redis",
     [](Backing& b) -> std::shared_ptr<RoomShare> {
         auto rooms = openRedisRooms(b.redis(), 60'000);
         EXPECT_TRUE(rooms.has_value()) << (rooms ? "" : rooms.error().message);
         return rooms ? *rooms : nullptr;
     }},
};
INSTANTIATE_TEST_SUITE_P(Shares, RoomShareSuite, ::testing::ValuesIn(kRoomShares),
                         implementationName<RoomShare>);

}  // namespace
