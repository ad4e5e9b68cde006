// Watch-together rooms: per room the last playback state any member reported, the HTTP pollers
// seen lately and the open WebSocket members. State changes are relayed to every WebSocket member
// at once; everybody learns how many peers are present. Everything lives in memory only.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class WebSocket;

// The state of one room, as stored, answered over HTTP and broadcast over WebSocket.
struct syncState {
    std::string Video;
    double T = 0;
    bool Playing = false;
    int64_t At = 0;  // server time the state was set; 0: never set
    int64_t Idx = 0;
    int64_t Pl = 0;
    std::string Playlist;
    std::string Cinema;
    int64_t Peers = 0;
    int64_t Now = 0;
    std::string Lead;
};

// The JSON object of a state, keys in wire order, empty optional texts left out.
std::string encodeSyncState(const syncState& s);
// Takes whatever fields of `json` decode; anything else (or a body that is no object) stays empty.
syncState decodeSyncState(std::string_view json);

// One open WebSocket member of a room.
struct SyncMember {
    std::shared_ptr<WebSocket> ws;  // null until the connection listens
    std::string peer;               // the member's peer id (from the query, then its messages)
    bool closed = false;            // left the room (guarded by the peer lock)
};

struct RoomLimits {
    int64_t peerTTLMs = 12'000;               // a poller counts this long after its last request
    int64_t idleRoomMs = 24LL * 3600 * 1000;  // rooms without members go after this long
    size_t maxRooms = 10'000;                 // the longest idle goes first beyond this
};

class SyncRooms {
public:
    using Clock = std::function<int64_t()>;  // Unix milliseconds
    explicit SyncRooms(RoomLimits limits = {}, Clock clock = {});

    int64_t now() const { return clock_(); }

    // Records the peer (when the id is not empty), expires stale pollers and counts the room:
    // the larger of its pollers and its WebSocket members (the two are not added).
    int64_t touchPeer(const std::string& room, const std::string& peer);
    int64_t peerCount(const std::string& room) { return touchPeer(room, ""); }
    // Stamps `at`, `now` and `peers`, stores the state and sends it to every member.
    syncState setRoom(const std::string& room, syncState state);
    // Updates the stored count (creating an empty state when the room has none) and sends the
    // peers notice to every member.
    void broadcastPeers(const std::string& room);
    // The room's stored state; a zero state when it has none (nothing is created).
    syncState state(const std::string& room) const;
    // Copies of every room's state.
    std::map<std::string, syncState> rooms() const;

    // Adds the member with its connection; false when it has already left.
    bool join(const std::string& room, const std::shared_ptr<SyncMember>& member,
              std::shared_ptr<WebSocket> ws);
    void leave(const std::string& room, const std::shared_ptr<SyncMember>& member);
    // Queues a text message to one member (under the peer lock, so that its messages keep their
    // order with the broadcasts).
    void sendTo(const std::shared_ptr<SyncMember>& member, std::string message);

    size_t roomCount() const;

private:
    struct Room {
        syncState state;
        int64_t lastActive = 0;
    };
    int64_t countLocked(const std::string& room, int64_t now);
    void sendAll(const std::string& room, const std::string& message);
    // Makes room for one more room: drops rooms idle past the limit that nobody is in, then the
    // longest idle ones while the table is full. Called with neither lock held.
    void evict();

    RoomLimits limits_;
    Clock clock_;

    mutable std::mutex roomMu_;  // the room lock
    std::map<std::string, Room> rooms_;
    int64_t lastSweep_ = 0;

    std::mutex peerMu_;  // the peer lock
    std::map<std::string, std::map<std::string, int64_t>> httpPeers_;
    std::map<std::string, std::set<std::shared_ptr<SyncMember>>> members_;
};

// The process-wide rooms.
SyncRooms& syncRooms();

// Room name: the first `room` value, trimmed, cut to 80 bytes; "cinema" when empty.
std::string roomName(std::string_view query);
// Peer id: the first `peer` value, trimmed, cut to 64 bytes.
std::string peerID(std::string_view query);
