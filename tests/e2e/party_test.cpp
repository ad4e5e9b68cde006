// Watch together over the real binary: WebSocket members and pollers in the same rooms.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/room_member.h"
#include "support/test_server.h"

namespace {

using json = nlohmann::json;

class Party : public ServerSuite<Party> {
protected:
    json syncGet(const std::string& query) {
        auto r = server().get("/api/sync?" + query);
        EXPECT_EQ(r.status, 200);
        return json::parse(r.body);
    }
};

TEST_F(Party, NewcomerGetsPeersThenStateAndFollowsChanges) {
    auto posted = httpGet(port(), "/api/sync?room=n1", {"Content-Type: application/json"}, "POST",
                          R"({"video":"vid","t":4.5,"playing":true,"lead":"P"})");
    ASSERT_EQ(posted.status, 200);
    RoomSocket a(port(), "room=n1&peer=A");
    auto first = a.read();
    EXPECT_EQ(first.size(), 2u) << first;  // the peers notice: now, peers
    EXPECT_TRUE(first.contains("peers"));
    auto state = a.read();
    EXPECT_EQ(state["video"], "vid");
    EXPECT_EQ(state["lead"], "P");

    RoomSocket b(port(), "room=n1&peer=B");
    EXPECT_EQ(a.readWith("peers")["peers"], 2);
    b.send(R"({"video":"vid","t":9,"playing":false})");
    auto relayed = a.readWith("video");
    EXPECT_EQ(relayed["t"], 9);
    EXPECT_EQ(relayed["playing"], false);
    EXPECT_EQ(relayed["lead"], "B");
    EXPECT_TRUE(server().get("/party").status == 200) << server().stderrText();
}

// Members arriving together: peers notices are folded together while they come, and every
// member still ends with the full count, then follows a state change.
TEST_F(Party, CrowdJoiningAtOnceLearnsTheFullCountAndFollows) {
    constexpr int kJoiners = 8;
    constexpr int kEach = 40;
    constexpr int kAll = kJoiners * kEach;
    std::vector<std::unique_ptr<RoomSocket>> crowd(kAll);
    std::vector<std::thread> joiners;
    for (int t = 0; t < kJoiners; ++t) {
        joiners.emplace_back([&, t] {
            for (int i = t * kEach; i < (t + 1) * kEach; ++i) {
                crowd[i] =
                    std::make_unique<RoomSocket>(port(), "room=crowd&peer=m" + std::to_string(i));
            }
        });
    }
    for (auto& t : joiners) {
        t.join();
    }
    // Reads until a message satisfies `want`; false when the connection fails first.
    auto readUntil = [](RoomSocket& m, auto want) {
        try {
            for (int n = 0; n <= kAll; ++n) {
                if (want(m.read())) {
                    return true;
                }
            }
        } catch (const std::exception&) {
        }
        return false;
    };
    for (int i = 0; i < kAll; ++i) {
        EXPECT_TRUE(readUntil(
            *crowd[i], [](const json& m) { return m.size() == 2 && m.value("peers", 0) == kAll; }))
            << "member " << i;
    }
    crowd[0]->send(R"({"video":"crowd","t":1})");
    for (int i = 0; i < kAll; ++i) {
        EXPECT_TRUE(readUntil(*crowd[i], [](const json& m) { return m.contains("video"); }))
            << "member " << i;
    }
}

TEST_F(Party, SocketLeadRuleAndMessagesThatChangeNothing) {
    ASSERT_EQ(server().get("/party").status, 200) << server().stderrText();
    RoomSocket a(port(), "room=n2&peer=A");
    a.send(R"({"video":"v","lead":"B"})");
    EXPECT_EQ(a.readWith("video")["lead"], "B");
    a.send(R"({"video":"v2"})");
    EXPECT_EQ(a.readWith("video")["lead"], "A");
    a.send(R"({"peer":"C"})");  // refreshes C, changes nothing
    a.send("not json");         // skipped
    a.send(R"({"ping":1,"t0":77,"video":"v3"})");
    auto pong = a.readWith("pong");
    EXPECT_EQ(pong["t0"], 77);
    EXPECT_FALSE(pong.contains("now"));
    a.send(R"({"video":"v4"})");
    EXPECT_EQ(a.readWith("video")["lead"], "C");  // the message's peer is the connection's now
    EXPECT_EQ(syncGet("room=n2")["video"], "v4");
}

// A member whose player waits for data says so; the others are told at once with the names of
// everyone present, and again when it plays on (then with its position, in one state).
TEST_F(Party, BufferingMemberIsRelayedToTheOthers) {
    RoomSocket a(port(), "room=wait&peer=A");
    RoomSocket b(port(), "room=wait&peer=B");
    a.send(R"({"peer":"A","name":"Ana","buffering":false})");
    b.send(R"({"peer":"B","name":"Sam","buffering":true})");
    json waiting;
    for (int i = 0; i < 10 && waiting.empty(); ++i) {
        auto m = a.readWith("members");
        if (m["members"].size() == 2 && m["members"][1]["buffering"] == true) {
            waiting = m;
        }
    }
    ASSERT_FALSE(waiting.empty());
    EXPECT_EQ(waiting["members"][1]["name"], "Sam");
    EXPECT_EQ(waiting["members"][0], (json{{"peer", "A"}, {"name", "Ana"}, {"buffering", false}}));
    EXPECT_EQ(syncGet("room=wait")["members"][1]["buffering"], true);  // pollers see it too
    b.send(R"({"video":"v","t":8,"playing":true,"buffering":false})");
    auto resumed = a.readWith("video");
    EXPECT_EQ(resumed["lead"], "B");
    EXPECT_EQ(resumed["t"], 8);
    EXPECT_EQ(resumed["members"][1]["buffering"], false);
    b.close();
    for (int i = 0; i < 10; ++i) {  // the name goes with the connection
        auto m = a.readWith("peers");
        if (m.value("members", json::array()).size() == 1) {
            break;
        }
        ASSERT_LT(i, 9) << m;
    }
}

TEST_F(Party, RoomStaysListedWithNobodyLeft) {
    {
        RoomSocket a(port(), "room=gone%20away");
        a.send(R"({"video":"v","playing":true})");
        a.readWith("video");
        a.close();
    }
    // The leave is processed on the server's own time: poll the count until it drops.
    for (int i = 0; i < 100 && syncGet("room=gone%20away")["peers"] != 0; ++i) {
        usleep(50'000);
    }
    auto page = server().get("/party");
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find(R"(data-room="gone away" data-video="v" data-peers="0")"),
              std::string::npos)
        << page.body;
    EXPECT_EQ(htmlErrors(page.body, server().dir()), "");
}

// Members still connected when the server stops are let go at the orderly stop, so that their
// connections go with the server's event loops (the leak checker saw them left over at exit).
TEST(PartyStop, MembersConnectedAtSigtermLeaveAClean0Exit) {
    TestServer s;
    ASSERT_TRUE(s.start()) << s.stderrText();
    RoomSocket a(s.port(), "room=stop&peer=a");
    RoomSocket b(s.port(), "room=stop&peer=b");
    a.send(R"({"video":"vid","t":3,"playing":true})");
    EXPECT_EQ(b.readWith("video")["t"], 3);
    ASSERT_EQ(::kill(s.pid(), SIGTERM), 0);
    EXPECT_EQ(s.waitExit(30000), 0) << s.stderrText();
}

TEST(PartyTVOnly, RoomListWithoutSyncRoutes) {
    ServerSetup setup;
    setup.env = {{"TV_ONLY", "1"}};
    TestServer s(setup);
    ASSERT_TRUE(s.start()) << s.stderrText();
    EXPECT_EQ(s.get("/party").status, 200);
    // Unknown there: answered as any unknown path of that table, never as a room.
    for (const char* target : {"/api/sync?room=x", "/ws/sync?room=x"}) {
        auto r = s.get(target);
        EXPECT_NE(r.status, 200) << target;
        EXPECT_EQ(r.body.find("\"peers\""), std::string::npos) << target;
    }
}

}  // namespace
