// The room tables and the polling transport, with a clock the tests move by hand.
#include "party/rooms.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "http/http_error.h"
#include "party/sync.h"
#include "support/recording_writer.h"

namespace {

// Every other field keeps its default, so a test that cares about the position, index or lead must
// set it on the returned copy.
syncState playing(const std::string& video) {
    syncState s;
    s.Video = video;
    s.Playing = true;
    return s;
}

struct Rooms : ::testing::Test {
    // Milliseconds. It stands before `rooms` because members are initialised in order of
    // declaration and the lambda given to `rooms` reads it.
    int64_t clock = 1'700'000'000'000;
    SyncRooms rooms{RoomLimits{}, [this] { return clock; }};

    nlohmann::json sync(const std::string& method, const std::string& query,
                        const std::string& body = "") {
        StringBody reader(body);
        Request r;
        r.method = method;
        r.target = "/api/sync?" + query;
        r.path = "/api/sync";
        r.rawQuery = query;
        r.body = &reader;
        RecordingWriter w;
        answerStatus(r, w, handleSync(rooms, r, w));
        EXPECT_EQ(w.sentHeaders().get("Content-Type"), "application/json");
        EXPECT_EQ(w.sentHeaders().get("Cache-Control"), "no-store");
        EXPECT_TRUE(w.body().ends_with("}\n")) << w.body();
        return nlohmann::json::parse(w.body());
    }
};

// Blank room names fall back to a shared default, while a blank peer id stays empty. The cuts
// differ as well: 100 characters become 80 for a room, 70 become 64 for a peer.
TEST(RoomNames, TrimCutAndDefault) {
    EXPECT_EQ(roomName(""), "cinema");
    EXPECT_EQ(roomName("  \t"), "cinema");
    EXPECT_EQ(roomName(" sofa "), "sofa");
    EXPECT_EQ(roomName(std::string(100, 'r')), std::string(80, 'r'));
    EXPECT_EQ(peerID(std::string(70, 'p')), std::string(64, 'p'));
    EXPECT_EQ(peerID("  "), "");
}

TEST(SyncStateJSON, KeysInOrderOptionalTextsLeftOutHTMLEscaped) {
    syncState s = playing("<b>&");
    s.T = 1.5;
    s.At = 7;
    s.Idx = 2;
    s.Pl = 3;
    s.Peers = 4;
    s.Now = 9;
    EXPECT_EQ(encodeSyncState(s),
              R"({"video":"\u003cb\u003e\u0026","t":1.5,"playing":true,"at":7,"idx":2,"pl":3,)"
              R"("peers":4,"now":9})");
    s.Playlist = "PL";
    s.Cinema = "c";
    s.Lead = "A";
    s.Subs = "pt-BR";
    EXPECT_EQ(encodeSyncState(s),
              R"({"video":"\u003cb\u003e\u0026","t":1.5,"playing":true,"at":7,"idx":2,"pl":3,)"
              R"("playlist":"PL","cinema":"c","peers":4,"now":9,"lead":"A","subs":"pt-BR"})");
}

TEST(SyncStateJSON, TakesWhatDecodes) {
    auto s = decodeSyncState(R"({"video":"v","t":"bad","playing":true,"idx":2.0,"lead":5})");
    EXPECT_EQ(s.Video, "v");
    EXPECT_EQ(s.T, 0);
    EXPECT_TRUE(s.Playing);
    EXPECT_EQ(s.Idx, 2);
    EXPECT_EQ(s.Lead, "");
    // The lead's subtitles pass when they can be a language tag.
    for (const auto& [subs, kept] : std::vector<std::pair<std::string, std::string>>{
             {"pt-BR", "pt-BR"}, {"off", "off"}, {"<img>", ""}, {std::string(36, 'a'), ""}}) {
        EXPECT_EQ(decodeSyncState(R"({"subs":")" + subs + R"("})").Subs, kept) << subs;
    }
    // Nothing of a body that is no object (or no JSON) is taken.
    const std::string empty = R"({"video":"","t":0.0,"playing":false,"at":0,"idx":0,"pl":0,)"
                              R"("peers":0,"now":0})";
    EXPECT_EQ(encodeSyncState(syncState{}), empty);
    for (const char* junk : {"", "[1]", "{", "null", "\"x\"", "{\"video\":\"\xff\"}",
                             "{\"video\":\"v\"", "[{\"video\":\"v\"}]"}) {
        EXPECT_EQ(encodeSyncState(decodeSyncState(junk)), empty) << junk;
    }
}

TEST(SyncStateJSON, MembersComeLastAndOnlyNamedOnesDecode) {
    syncState s = playing("v");
    s.Lead = "A";
    s.Members = {{"A", "Sam", true}, {"B", "Ana <3", false}};
    EXPECT_EQ(encodeSyncState(s),
              R"({"video":"v","t":0.0,"playing":true,"at":0,"idx":0,"pl":0,"peers":0,"now":0,)"
              R"("lead":"A","members":[{"peer":"A","name":"Sam","buffering":true},)"
              R"({"peer":"B","name":"Ana \u003c3","buffering":false}]})");
    EXPECT_EQ(decodeSyncState(encodeSyncState(s)).Members, s.Members);
    // Members without a peer or a name, or that are no objects, are left out; names are cut
    // between characters.
    const std::string longName = std::string(39, 'x') + "\u00e9";  // 39 bytes, then 2 more
    auto d = decodeSyncState(R"({"members":[{"peer":"A"},{"name":"N"},7,)"
                             R"({"peer":" C ","name":"  )" +
                             longName + R"(","buffering":1}]})");
    ASSERT_EQ(d.Members.size(), 1u);
    EXPECT_EQ(d.Members[0], (RoomMember{"C", std::string(39, 'x'), false}));
}

// Mutated states: whatever decodes encodes to an object that decodes to the same state again.
TEST(SyncStateJSON, SurvivesFuzzedInput) {
    auto same = [](const syncState& a, const syncState& b) {
        return std::tie(a.Video, a.T, a.Playing, a.At, a.Idx, a.Pl, a.Playlist, a.Cinema, a.Peers,
                        a.Now, a.Lead, a.Subs, a.Members) ==
               std::tie(b.Video, b.T, b.Playing, b.At, b.Idx, b.Pl, b.Playlist, b.Cinema, b.Peers,
                        b.Now, b.Lead, b.Subs, b.Members);
    };
    std::string seed =
        R"({"video":"/media/encoded/abc/720.mp4","t":12.5,"playing":true,"at":3,"idx":1,"pl":2,)"
        R"("playlist":"p1,p2","cinema":"den","peers":4,"now":5,"lead":"peer-x","subs":"en",)"
        R"("members":[{"peer":"a","name":"Sam","buffering":true},{"peer":"b","name":"Al"}]})";
    // Most changes are JSON's own characters, so that many inputs still decode.
    const std::string alphabet = R"({}[],:"\0123456789.-+eE tfnulr<>&)";
    uint32_t x = 12345;
    int decoded = 0;  // inputs that still decoded to something
    for (int i = 0; i < 20000; ++i) {
        std::string s = seed;
        for (int k = static_cast<int>(x % 4); k >= 0; --k) {
            x = x * 1103515245 + 12345;
            char c = static_cast<char>(x >> 16);
            s[(x >> 8) % s.size()] = (x & 3) != 0 ? alphabet[(x >> 24) % alphabet.size()] : c;
        }
        syncState first = decodeSyncState(s);
        std::string encoded = encodeSyncState(first);
        auto doc = nlohmann::json::parse(encoded, nullptr, false);
        ASSERT_TRUE(doc.is_object()) << encoded;
        syncState again = decodeSyncState(encoded);
        EXPECT_TRUE(same(first, again)) << s << "\n" << encoded;
        EXPECT_EQ(encodeSyncState(again), encoded) << s;
        decoded += same(first, syncState{}) ? 0 : 1;
    }
    EXPECT_GT(decoded, 500) << "too few mutated states decoded to test anything";
}

TEST_F(Rooms, PollerExpiresAfterTwelveSeconds) {
    EXPECT_EQ(rooms.touchPeer("r", "a"), 1);
    clock += 12'000;
    EXPECT_EQ(rooms.peerCount("r"), 1);  // exactly 12,000 ms still counts
    clock += 1;
    EXPECT_EQ(rooms.peerCount("r"), 0);
}

// At 12,001 ms b was last seen 12,001 ms ago and a 2,001 ms ago. Another 10,000 ms brings a to
// 12,001 as well.
TEST_F(Rooms, RefreshedPollerCountsFromItsLastRequest) {
    rooms.touchPeer("r", "a");
    rooms.touchPeer("r", "b");
    clock += 10'000;
    EXPECT_EQ(rooms.touchPeer("r", "a"), 2);
    EXPECT_EQ(rooms.touchPeer("r", "a"), 2);  // the same instant twice
    clock += 2'001;
    EXPECT_EQ(rooms.peerCount("r"), 1);  // b has expired, a has not
    clock += 10'000;
    EXPECT_EQ(rooms.peerCount("r"), 0);
    EXPECT_EQ(rooms.touchPeer("r", "b"), 1);
}

// Two pollers and three sockets give 3, not 5, since one viewer may be using both transports.
TEST_F(Rooms, PollersAndSocketsAreNotAdded) {
    rooms.touchPeer("r", "a");
    rooms.touchPeer("r", "b");
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rooms.join("r", std::make_shared<SyncMember>(), nullptr));
    }
    EXPECT_EQ(rooms.peerCount("r"), 3);
}

TEST_F(Rooms, PingAnswersWithServerTime) {
    auto p = sync("GET", "room=x&ping=1&t0=123");
    // nlohmann's default object sorts its keys, so this dump checks names and values but not the
    // order in which they were sent.
    EXPECT_EQ(p.dump(), R"({"now":1700000000000,"peers":0,"pong":1,"t0":123,"t1":1700000000000})");
    EXPECT_EQ(sync("GET", "room=x&ping=1&t0=abc")["t0"], 0);
    auto read = sync("GET", "room=x&ping=2");  // an ordinary read
    EXPECT_FALSE(read.contains("pong"));
    EXPECT_EQ(read["at"], 0);
    EXPECT_EQ(rooms.roomCount(), 0u);  // reading creates no room
}

// The peer in the query wins over the lead in the body; without one, the body's lead stands. The
// posted `at` of 5 gives way to the server's clock both times.
TEST_F(Rooms, HTTPLeadIsThePostersPeer) {
    struct Case {
        std::string query;
        std::string lead;
    } cases[] = {{"room=x&peer=A", "A"}, {"room=x", "B"}};
    for (const auto& c : cases) {
        auto s = sync("POST", c.query, R"({"video":"v1","t":3,"playing":true,"lead":"B","at":5})");
        EXPECT_EQ(s["lead"], c.lead) << c.query;
        EXPECT_EQ(s["at"], clock);
        EXPECT_EQ(rooms.state("x").Lead, c.lead);
    }
}

// An empty body decodes to a default state, and that state is stored like any other, with a fresh
// `at`.
TEST_F(Rooms, EmptyPostResetsTheRoom) {
    sync("POST", "room=x", R"({"video":"v1","t":3,"playing":true})");
    clock += 5;
    auto s = sync("POST", "room=x", "");
    EXPECT_EQ(s["video"], "");
    EXPECT_EQ(s["playing"], false);
    EXPECT_EQ(s["at"], clock);
}

TEST_F(Rooms, IdleEmptyRoomsAreEvictedAndTheTableIsCapped) {
    SyncRooms small{RoomLimits{.maxRooms = 3}, [this] { return clock; }};
    for (const char* name : {"a", "b", "c"}) {
        small.setRoom(name, playing(name));
        clock += 1000;
    }
    // The rooms were set at 0, 1000 and 2000 ms and the clock now shows 3000. Setting a again
    // leaves b as the oldest, so d, arriving at a full table, pushes out b.
    small.setRoom("a", playing("a2"));  // a is now the freshest
    small.setRoom("d", playing("d"));
    auto names = small.rooms();
    EXPECT_EQ(names.size(), 3u);
    EXPECT_FALSE(names.contains("b"));  // the longest idle went first
    clock += 24LL * 3600 * 1000 + 120'000;
    // c was set longest ago of the three rooms left, so age alone would remove it first. The
    // poller keeps it, while a and d both go.
    small.touchPeer("c", "still-here");
    small.setRoom("e", playing("e"));
    names = small.rooms();
    EXPECT_TRUE(names.contains("c"));  // idle, but somebody is in it
    EXPECT_TRUE(names.contains("e"));
    EXPECT_FALSE(names.contains("a"));
    EXPECT_FALSE(names.contains("d"));
}

}  // namespace

// Pollers give their name and buffering flag with every request; every answer lists the named
// members present, so the others learn who the room waits for. Older clients send neither and
// are counted, not listed.
TEST_F(Rooms, PollersNameThemselvesAndSayWhenTheyBuffer) {
    auto listed = [](const nlohmann::json& answer) {
        std::vector<std::tuple<std::string, std::string, bool>> out;
        for (const auto& m : answer.value("members", nlohmann::json::array())) {
            out.emplace_back(m["peer"], m["name"], m["buffering"]);
        }
        return out;
    };
    using M = std::vector<std::tuple<std::string, std::string, bool>>;
    EXPECT_EQ(listed(sync("GET", "room=r&peer=a&name=Sam&buffering=1")), (M{{"a", "Sam", true}}));
    auto old = sync("GET", "room=r&peer=b");
    EXPECT_EQ(old["peers"], 2);
    EXPECT_EQ(listed(old), (M{{"a", "Sam", true}}));
    sync("GET", "room=r&peer=c&name=Ana&buffering=0");
    EXPECT_EQ(listed(sync("GET", "room=r&peer=b")), (M{{"a", "Sam", true}, {"c", "Ana", false}}));
    // Data came: a posts its position with the flag cleared, and the answer says so.
    auto posted = sync("POST", "room=r&peer=a&name=Sam&buffering=0", R"({"video":"v","t":8})");
    EXPECT_EQ(listed(posted), (M{{"a", "Sam", false}, {"c", "Ana", false}}));
    EXPECT_FALSE(rooms.rooms().at("r").Members.size());  // who is present is never stored
    clock += 12'001;
    sync("GET", "room=r&peer=c&name=Ana");
    EXPECT_EQ(listed(sync("GET", "room=r&peer=c&name=Ana")), (M{{"c", "Ana", false}}));
}

// A crowd is listed in part, the members the room waits for always among them.
TEST_F(Rooms, CrowdIsListedInPartWithTheBufferingMembersKept) {
    for (int i = 0; i < 150; ++i) {
        const std::string n = std::to_string(1000 + i);
        sync("GET", "room=big&peer=p" + n + "&name=N" + n + (i == 149 ? "&buffering=1" : ""));
    }
    auto answer = sync("GET", "room=big&peer=p1000&name=N1000");
    EXPECT_EQ(answer["peers"], 150);
    ASSERT_EQ(answer["members"].size(), 100u);
    EXPECT_EQ(answer["members"][0]["peer"], "p1000");  // in peer order
    bool waitsFor1149 = false;
    for (const auto& m : answer["members"]) {
        waitsFor1149 |= m["peer"] == "p1149" && m["buffering"] == true;
    }
    EXPECT_TRUE(waitsFor1149);
}
