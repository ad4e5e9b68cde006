#include "party/sync.h"

#include <boost/describe/class.hpp>
#include <charconv>
#include <nlohmann/json.hpp>

#include "app/app.h"
#include "common/log.h"
#include "common/strings.h"
#include "http/websocket.h"
#include "party/rooms.h"
#include "store/interfaces.h"
#include "web/page.h"
#include "web/visitor.h"

// One line of the room list on /party.
struct PartyRoom {
    std::string Name;
    std::string Video;
    // Falls back to the value of Video when the media store has no entry for it.
    std::string Title;
    int64_t Peers = 0;
    bool Playing = false;
};
// Code that walks the struct by reflection sees just the members listed here, so a new field has
// to be added to this list too.
BOOST_DESCRIBE_STRUCT(PartyRoom, (), (Name, Video, Title, Peers, Playing))

namespace {

// Headers are set before writeHeader, which sends them off. The no-store keeps a cache from
// answering a later poll with an old playback state.
void answerJSON(ResponseWriter& w, const std::string& json) {
    w.header().set("Content-Type", "application/json");
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    (void)w.write(json + "\n");
}

// The whole text has to be a number: "12x", an empty text and a value beyond 64 bits all give 0.
int64_t parseInt(std::string_view s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// The whole body, or an error past the route's limit.
Result<std::string> readBody(const Request& r) {
    std::string body;
    char buf[16384];
    while (true) {
        auto n = r.body->read(buf, sizeof buf);
        if (!n) {
            return tl::unexpected<Error>(n.error());
        }
        // A read of zero bytes marks the end of the body.
        if (*n == 0) {
            return body;
        }
        body.append(buf, *n);
    }
}

// Echoes the sender's t0 next to the server's t1, so the sender can work out the round trip and
// clock offset. The ordered JSON type keeps insertion order, so the order of these assignments is
// the order on the wire.
std::string pongJSON(int64_t peers, int64_t t0, int64_t t1, bool withNow) {
    nlohmann::ordered_json j;
    if (withNow) {
        j["now"] = t1;
    }
    j["peers"] = peers;
    j["pong"] = 1;
    j["t0"] = t0;
    j["t1"] = t1;
    return j.dump();
}

// One message from a WebSocket member.
void onMemberMessage(SyncRooms& rooms, const std::string& room,
                     const std::shared_ptr<SyncMember>& member, const std::string& text) {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return;
    }
    syncState msg = decodeSyncState(text);
    std::string peer;
    if (auto it = j.find("peer"); it != j.end() && it->is_string()) {
        peer = peerID(it->get<std::string>());
    }
    if (!peer.empty()) {
        rooms.touchPeer(room, peer);
        member->peer = peer;
    }
    // A member says who it is and whether its player waits for data; the others are told.
    auto name = j.find("name");
    auto buffering = j.find("buffering");
    if ((name != j.end() && name->is_string()) ||
        (buffering != j.end() && buffering->is_boolean())) {
        // What the message leaves out stays as it was (only this connection changes them).
        std::string newName = name != j.end() && name->is_string()
                                  ? memberName(name->get<std::string>())
                                  : member->name;
        bool waits = buffering != j.end() && buffering->is_boolean() ? buffering->get<bool>()
                                                                     : member->buffering;
        // A state in the same message tells the others itself (it carries the members).
        if (rooms.noteMember(member, newName, waits) && msg.Video.empty()) {
            rooms.broadcastPeers(room);
        }
    }
    int64_t ping = 0;
    if (auto it = j.find("ping"); it != j.end() && it->is_number()) {
        ping =
            it->is_number_integer() ? it->get<int64_t>() : static_cast<int64_t>(it->get<double>());
    }
    if (ping == 1) {
        int64_t t0 = 0;
        if (auto it = j.find("t0"); it != j.end() && it->is_number_integer()) {
            t0 = it->get<int64_t>();
        }
        rooms.sendTo(member, pongJSON(rooms.peerCount(room), t0, rooms.now(), false));
        return;
    }
    if (msg.Video.empty()) {
        return;
    }
    syncState s;
    s.Video = msg.Video;
    s.T = msg.T;
    s.Playing = msg.Playing;
    s.Idx = msg.Idx;
    s.Pl = msg.Pl;
    s.Playlist = msg.Playlist;
    s.Cinema = msg.Cinema;
    s.Lead = !msg.Lead.empty() ? msg.Lead : member->peer;
    s.Subs = msg.Subs;
    rooms.setRoom(room, s);
}

}  // namespace

Status handleSync(SyncRooms& rooms, const Request& r, ResponseWriter& w) {
    const int64_t taken = rooms.now();
    const std::string room = roomName(r.query("room"));
    const std::string peer = peerID(r.query("peer"));
    const int64_t count = rooms.touchPeer(room, peer);
    // Pollers say who they are and whether they wait for data with every request; older
    // clients send neither and are counted only.
    if (rooms.notePoller(
            room, RoomMember{peer, memberName(r.query("name")), r.query("buffering") == "1"}) &&
        r.method != "POST") {
        rooms.broadcastPeers(room);  // a posted state tells the others itself
    }
    if (r.query("ping") == "1") {
        const int64_t t = rooms.now();
        answerJSON(w, pongJSON(count, parseInt(r.query("t0")), t, true));
        return {};
    }
    if (r.method == "POST") {
        auto body = readBody(r);
        if (!body) {
            return fail(ErrorCode::TooLarge, "Request Entity Too Large");
        }
        syncState s = decodeSyncState(*body);
        if (!peer.empty()) {
            s.Lead = peer;
        }
        rooms.setRoom(room, s);
        syncState stored = rooms.state(room);
        stored.Now = taken;
        stored.Members = rooms.members(room);
        answerJSON(w, encodeSyncState(stored));
        return {};
    }
    syncState s = rooms.state(room);
    s.Peers = count;
    s.Now = rooms.now();
    s.Members = rooms.members(room);
    answerJSON(w, encodeSyncState(s));
    return {};
}

void handleSyncWS(SyncRooms& rooms, const Request& r, ResponseWriter& w) {
    const std::string room = roomName(r.query("room"));
    auto ws = WebSocket::accept(r, w);
    if (!ws) {
        logf("ws upgrade: {}", ws.error().message);
        return;
    }
    auto member = std::make_shared<SyncMember>();
    member->peer = peerID(r.query("peer"));
    std::shared_ptr<WebSocket> conn = std::move(*ws);
    // Joined before any message is taken up, so that the member's first change reaches it too.
    (void)rooms.join(room, member, conn);
    rooms.touchPeer(room, member->peer);
    rooms.broadcastPeers(room);
    syncState s = rooms.state(room);
    if (s.At != 0) {
        s.Peers = rooms.peerCount(room);
        s.Now = rooms.now();
        s.Members = rooms.members(room);
        rooms.sendTo(member, encodeSyncState(s));
    }
    // The connection lives on the event loops from here: this thread goes back at once, and
    // the server's pings keep a quiet, paused room open.
    (void)conn->listen(WebSocket::Events{
        .onMessage =
            [&rooms, room, member](std::string text) {
                (void)rooms.runInOrder(room, [&rooms, room, member, text = std::move(text)] {
                    onMemberMessage(rooms, room, member, text);
                });
            },
        .onClose =
            [&rooms, room, member] {
                rooms.leave(room, member);
                (void)rooms.runInOrder(room, [&rooms, room] { rooms.broadcastPeers(room); });
            },
    });
}

void handleParty(App& app, SyncRooms& rooms, const Request& r, ResponseWriter& w) {
    page p = base(app, r, "Watch together", "party");
    std::string q(trimSpace(r.query("room")));
    p.Query = q.empty() ? "cinema" : q;
    std::vector<PartyRoom> list;
    // Iterates over copies, so peerCount can be called for each room without holding the room
    // lock.
    for (const auto& [name, s] : rooms.rooms()) {
        const int64_t count = rooms.peerCount(name);
        // Such a room was created by a peers notice alone and has emptied since. A room with a
        // state stays listed even with nobody in it.
        if (s.At == 0 && count == 0) {
            continue;
        }
        PartyRoom room{name, s.Video, s.Video, count, s.Playing};
        if (!s.Video.empty()) {
            // A title that cannot be read leaves the room named by its video id.
            if (auto v = app.media->get(s.Video)) {
                room.Title = v->Title;
            }
        }
        list.push_back(std::move(room));
    }
    p.PartyRooms = std::move(list);
    render(w, app, "party.html", p);
}
