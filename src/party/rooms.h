// Watch-together rooms: per room the last playback state any member reported, the HTTP pollers
// seen lately and the open WebSocket members. State changes are relayed to every WebSocket member
// at once; everybody learns how many peers are present. Everything lives in memory, unless the
// rooms are shared (see share()): then the states are stored and relayed through the share, and
// the peers are counted over every process.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/ordered_work.h"

class RoomShare;
class WebSocket;

// One member present in a room as the others see it: the name it goes by and whether its player
// is waiting for data (the room waits for it). Members that never gave a name are counted only.
struct RoomMember {
    std::string Peer;
    std::string Name;
    bool Buffering = false;
    bool operator==(const RoomMember&) const = default;
};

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
    // The lead's subtitles: a language tag or "off", a suggestion to the members who have not
    // chosen their own; "" when the lead's page has none.
    std::string Subs;
    // Filled when the state is answered or sent, from the members present then; never stored.
    std::vector<RoomMember> Members;
};

// The JSON object of a state, keys in wire order, empty optional texts left out.
std::string encodeSyncState(const syncState& s);
// Takes whatever fields of `json` decode; anything else (or a body that is no object) stays empty.
syncState decodeSyncState(std::string_view json);

// One open WebSocket member of a room.
struct SyncMember {
    std::shared_ptr<WebSocket> ws;  // null until the connection listens
    std::string peer;               // the member's peer id (from the query, then its messages)
    std::string name;               // the name it goes by; empty: counted, not listed
    bool buffering = false;         // its player waits for data (guarded by the peer lock)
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
    // Stops the notice thread (see broadcastPeers) and joins it.
    ~SyncRooms();
    SyncRooms(const SyncRooms&) = delete;
    SyncRooms& operator=(const SyncRooms&) = delete;

    int64_t now() const { return clock_(); }

    // Runs the handling of one member message (or departure) of the room: at once when the rooms
    // live in this process only; when they are shared, on a worker of the room's ordered queue,
    // since the share's calls block and the callers are event-loop callbacks. The room's jobs
    // keep their order. False when the job was refused (stopping, or the room far behind).
    bool runInOrder(const std::string& room, std::function<void()> job);

    // Keeps the rooms in the share from now on, for the members of every process alike; the
    // rooms of this process are still cached here (the room list, and when the share does not
    // answer). Called once, before anything is served.
    void share(std::shared_ptr<RoomShare> share);
    // Whether the rooms are shared: then their calls may wait on the share.
    bool shared() const { return share_ != nullptr; }

    // Records the peer (when the id is not empty), expires stale pollers and counts the room:
    // the larger of its pollers and its WebSocket members (the two are not added).
    int64_t touchPeer(const std::string& room, const std::string& peer);
    int64_t peerCount(const std::string& room) { return touchPeer(room, ""); }
    // Records the name and buffering flag a poller (HTTP) member reported; true when they
    // changed (the others are then told, see broadcastPeers).
    bool notePoller(const std::string& room, const RoomMember& member);
    // Records them for a WebSocket member; true when they changed.
    bool noteMember(const std::shared_ptr<SyncMember>& member, const std::string& name,
                    bool buffering);
    // The named members present: the WebSocket members, then the pollers not among them.
    std::vector<RoomMember> members(const std::string& room);
    // Stamps `at`, `now` and `peers`, stores the state and sends it to every member.
    syncState setRoom(const std::string& room, syncState state);
    // Updates the stored count (creating an empty state when the room has none) and sends the
    // peers notice to every member: at once after a quiet spell, else at most one every
    // kPeersNoticeGap with the count of that moment, so that a crowd arriving together costs
    // each member a few notices instead of one per newcomer (which would overflow their
    // bounded send queues).
    void broadcastPeers(const std::string& room);
    static constexpr std::chrono::milliseconds kPeersNoticeGap{250};
    // Ends the room workers and the notice thread and joins them; later notices that would
    // wait, and member messages not yet handled, are dropped; a share stops handing out
    // changes. For the orderly stop.
    void stopNotices();
    // Closes and lets go of every WebSocket member, and refuses later joins: the connections
    // belong to the server's event loops, which go when the server does. For the orderly stop.
    void dropMembers();
    // The room's stored state; a zero state when it has none (nothing is created).
    syncState state(const std::string& room) const;
    // Copies of every room's state: of every process when the rooms are shared (this
    // process's cache when the share does not answer).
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
    // Stores the state in the cache of this process (making room for a new room).
    void storeLocal(const std::string& room, const syncState& state, int64_t t);
    // A change stored through the share, by any process: cached and sent to the members here.
    void onSharedState(const std::string& room, const std::string& json);
    // This process's count of every room it has peers in.
    std::map<std::string, int64_t> localCounts();
    // The notice of a changed count, to this process's members only.
    void noticePeers(const std::string& room);
    void sendAll(const std::string& room, const std::string& message);
    void sendPeersNotice(const std::string& room);
    // Whether a peers notice goes out now; otherwise one is left pending for the notice thread.
    // Called with the peer lock held.
    bool peersNoticeNowLocked(const std::string& room);
    void noticeLoop();
    // Makes room for one more room: drops rooms idle past the limit that nobody is in, then the
    // longest idle ones while the table is full. Called with neither lock held.
    void evict();

    RoomLimits limits_;
    Clock clock_;
    std::shared_ptr<RoomShare> share_;  // set before serving, then only read
    OrderedWork ordered_;               // member messages of shared rooms, per room in order

    mutable std::mutex roomMu_;  // the room lock
    std::map<std::string, Room> rooms_;
    int64_t lastSweep_ = 0;

    // The pollers of one room: last request by peer, and the same ordered by time so that the
    // expired ones are found without visiting the others.
    struct Pollers {
        std::map<std::string, int64_t> seen;
        std::set<std::pair<int64_t, std::string>> byTime;
        std::map<std::string, RoomMember> named;  // the pollers that gave a name
    };
    struct Notice {
        std::chrono::steady_clock::time_point lastSent{};
        bool pending = false;
    };

    std::mutex countOrder_;  // taken before the peer lock: from counting a room to recording it
    std::mutex peerMu_;      // the peer lock
    std::map<std::string, Pollers> httpPeers_;
    std::map<std::string, std::set<std::shared_ptr<SyncMember>>> members_;
    std::map<std::string, Notice> notices_;  // rooms with members only
    bool noticesStopped_ = false;
    bool membersDropped_ = false;  // the orderly stop let every member go
    std::condition_variable noticeWake_;
    std::thread notifier_;  // started by the first notice that waits
};

// Room name: the first `room` value, trimmed, cut to 80 bytes; "cinema" when empty.
std::string roomName(std::string_view query);
// Peer id: the first `peer` value, trimmed, cut to 64 bytes.
std::string peerID(std::string_view query);
// Member name: trimmed, cut to 40 bytes (never inside a UTF-8 sequence).
std::string memberName(std::string_view name);
