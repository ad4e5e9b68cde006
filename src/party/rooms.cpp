/*
 * Keeps watch-together rooms: the playback states are cached under roomMu_, and who is present is
 * tracked under peerMu_. A new state is stamped, cached, encoded and sent to the room's WebSocket
 * members, directly or, when a share is set, once the share hands the change back. Presence
 * changes take another path: the room is counted, then a small notice goes out at once or waits
 * for the notice thread. roomMu_ and peerMu_ are never held together, and countOrder_ comes before
 * peerMu_. Calls into the share are made with neither of those two held, since they may block.
 */
#include "party/rooms.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "common/metrics.h"
#include "common/strings.h"
#include "http/websocket.h"
#include "party/room_share.h"

namespace {

int64_t systemMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The limit is in bytes and applies after trimming, so a multi-byte character can be split at the
// end; memberName is the variant that respects character boundaries.
std::string cut(std::string_view s, size_t n) {
    s = trimSpace(s);
    return std::string(s.substr(0, std::min(n, s.size())));
}

// Copies a field only when its JSON type fits T. A missing key or a wrong type leaves `out` as it
// was, so decoded structs keep their defaults. Types other than string, bool and double are
// treated as integers.
template <class T>
void take(const nlohmann::json& j, const char* key, T& out) {
    auto it = j.find(key);
    if (it == j.end()) {
        return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
        if (it->is_string()) {
            out = it->template get<std::string>();
        }
    } else if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean()) {
            out = it->template get<bool>();
        }
    } else if constexpr (std::is_same_v<T, double>) {
        if (it->is_number()) {
            out = it->template get<double>();
        }
    } else {
        if (it->is_number_integer()) {
            out = it->template get<int64_t>();
        } else if (it->is_number_float()) {
            // A number written with a fraction is truncated: 12.9 becomes 12. Casting a double
            // outside the int64_t range is undefined behaviour, so the bounds stay just inside
            // 2^63 (about 9.223e18) and larger values are ignored.
            double d = it->template get<double>();
            if (d > -9.2e18 && d < 9.2e18) {
                out = static_cast<int64_t>(d);
            }
        }
    }
}

// The members as the wire carries them; a member without a name is left out.
nlohmann::ordered_json encodeMembers(const std::vector<RoomMember>& members) {
    // Writes every entry it is given; nameless members are kept out earlier, by members().
    auto list = nlohmann::ordered_json::array();
    for (const auto& m : members) {
        list.push_back({{"peer", m.Peer}, {"name", m.Name}, {"buffering", m.Buffering}});
    }
    return list;
}

// Counts accepted members, not array elements. It is above kMaxMembersListed, so a list built by
// members() passes through decodeSyncState without being shortened.
constexpr size_t kMaxMembersDecoded = 200;
constexpr size_t kMaxMembersListed = 100;

}  // namespace

std::string encodeSyncState(const syncState& s) {
    nlohmann::ordered_json j;
    j["video"] = s.Video;
    j["t"] = s.T;
    j["playing"] = s.Playing;
    j["at"] = s.At;
    j["idx"] = s.Idx;
    j["pl"] = s.Pl;
    if (!s.Playlist.empty()) {
        j["playlist"] = s.Playlist;
    }
    if (!s.Cinema.empty()) {
        j["cinema"] = s.Cinema;
    }
    j["peers"] = s.Peers;
    j["now"] = s.Now;
    if (!s.Lead.empty()) {
        j["lead"] = s.Lead;
    }
    if (!s.Subs.empty()) {
        j["subs"] = s.Subs;
    }
    if (!s.Members.empty()) {
        j["members"] = encodeMembers(s.Members);
    }
    // By default dump() throws on invalid UTF-8. Client texts, and ids cut at a byte limit, can
    // contain some, so bad sequences are replaced instead.
    return scriptSafeJSON(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

syncState decodeSyncState(std::string_view json) {
    syncState s;
    // With exceptions off, malformed text gives a discarded value instead of throwing, and the
    // caller gets a default state.
    auto j = nlohmann::json::parse(json, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        return s;
    }
    take(j, "video", s.Video);
    take(j, "t", s.T);
    take(j, "playing", s.Playing);
    take(j, "at", s.At);
    take(j, "idx", s.Idx);
    take(j, "pl", s.Pl);
    take(j, "playlist", s.Playlist);
    take(j, "cinema", s.Cinema);
    take(j, "peers", s.Peers);
    take(j, "now", s.Now);
    take(j, "lead", s.Lead);
    take(j, "subs", s.Subs);
    // Only what can be a language tag (letters, digits, hyphens) is passed on to the members.
    const bool tag = s.Subs.size() <= 35 && std::all_of(s.Subs.begin(), s.Subs.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
                     });
    // One bad character or a length over 35 drops the whole value: "pt-BR" and "off" stay, "en_US"
    // becomes empty. An empty value passes unchanged.
    if (!tag) {
        s.Subs.clear();
    }
    if (auto it = j.find("members"); it != j.end() && it->is_array()) {
        for (const auto& m : *it) {
            if (s.Members.size() == kMaxMembersDecoded) {
                break;
            }
            if (!m.is_object()) {
                continue;
            }
            RoomMember member;
            take(m, "peer", member.Peer);
            take(m, "name", member.Name);
            take(m, "buffering", member.Buffering);
            // The same trimming and length limits as for ids and names that arrive directly, so a
            // blank one becomes empty here and the member is left out.
            member.Peer = peerID(member.Peer);
            member.Name = memberName(member.Name);
            if (!member.Peer.empty() && !member.Name.empty()) {
                s.Members.push_back(std::move(member));
            }
        }
    }
    return s;
}

std::string roomName(std::string_view query) {
    std::string name = cut(query, 80);
    return name.empty() ? "cinema" : name;
}

std::string peerID(std::string_view query) { return cut(query, 64); }

// The cut backs up to the start of a character. With 39 ASCII letters followed by a two-byte "é"
// (41 bytes), n starts at 40, where name[40] is a continuation byte; n drops to 39, the lead byte,
// and the result is the 39 letters. The second trim removes a space that the cut may have left at
// the end.
std::string memberName(std::string_view name) {
    name = trimSpace(name);
    size_t n = std::min<size_t>(name.size(), 40);
    // Back off continuation bytes so that the cut lands between characters.
    if (n < name.size()) {
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) {
            --n;
        }
    }
    return std::string(trimSpace(name.substr(0, n)));
}

// The clock given here drives the expiry of pollers and rooms and the stamps in messages. The
// spacing of peers notices uses steady_clock instead, so a custom clock does not affect it.
SyncRooms::SyncRooms(RoomLimits limits, Clock clock)
    : limits_(limits), clock_(clock ? std::move(clock) : Clock(systemMillis)) {}

SyncRooms::~SyncRooms() { stopNotices(); }

// share_ is set before start() because the callbacks may run on the share's thread at once and
// read it. They capture `this`, so the share has to be stopped before this object goes; the
// destructor does that through stopNotices().
void SyncRooms::share(std::shared_ptr<RoomShare> share) {
    share_ = std::move(share);
    share_->start(RoomShare::Events{
        .onState = [this](const std::string& room,
                          const std::string& json) { onSharedState(room, json); },
        .onPeers = [this](const std::string& room) { noticePeers(room); },
        .localCounts = [this] { return localCounts(); },
        .recount = [this](const std::string& room) { (void)peerCount(room); },
    });
}

// Without a share the job has finished when this returns. With one, true only means it was queued:
// it may run later on another thread, so whatever it captures must live until then.
bool SyncRooms::runInOrder(const std::string& room, std::function<void()> job) {
    if (!share_) {
        job();
        return true;
    }
    if (!ordered_.post(room, std::move(job))) {
        // Stopping, or the share has not answered for long enough that the room fell far behind.
        metrics::inc("tarvix_room_messages_dropped_total");
        return false;
    }
    return true;
}

// Runs for this process's own changes too, which is how its members receive them. The JSON is
// forwarded unchanged, so its member list is the one built by the process that published it.
void SyncRooms::onSharedState(const std::string& room, const std::string& json) {
    syncState s = decodeSyncState(json);
    storeLocal(room, s, now());
    sendAll(room, json);
}

std::map<std::string, int64_t> SyncRooms::localCounts() {
    const int64_t t = now();
    // The names are collected first because countLocked may erase a room from httpPeers_, which
    // would invalidate an iterator over that map.
    std::set<std::string> names;
    std::lock_guard lock(peerMu_);
    for (const auto& [name, p] : httpPeers_) {
        names.insert(name);
    }
    for (const auto& [name, m] : members_) {
        names.insert(name);
    }
    std::map<std::string, int64_t> out;
    for (const auto& name : names) {
        if (int64_t n = countLocked(name, t); n > 0) {
            out.emplace(name, n);
        }
    }
    return out;
}

// Needs peerMu_ held. Besides counting, it removes expired pollers, and the room's entry once none
// is left.
int64_t SyncRooms::countLocked(const std::string& room, int64_t now) {
    size_t polling = 0;
    if (auto it = httpPeers_.find(room); it != httpPeers_.end()) {
        auto& byTime = it->second.byTime;
        // byTime is sorted oldest first, so the loop ends at the first fresh poller. With the
        // default limit of 12,000 ms, a poller last seen at 1,000 still counts at 13,000 and goes
        // at 13,001. Its id is read from the byTime entry, so that entry is erased last.
        while (!byTime.empty() && now - byTime.begin()->first > limits_.peerTTLMs) {
            it->second.seen.erase(byTime.begin()->second);
            it->second.named.erase(byTime.begin()->second);
            byTime.erase(byTime.begin());
        }
        polling = it->second.seen.size();
        if (polling == 0) {
            httpPeers_.erase(it);
        }
    }
    size_t sockets = 0;
    if (auto it = members_.find(room); it != members_.end()) {
        sockets = it->second.size();
    }
    // One peer can both poll and hold a socket, so adding would count it twice: 3 pollers and 2
    // sockets give 3.
    return static_cast<int64_t>(std::max(polling, sockets));
}

int64_t SyncRooms::touchPeer(const std::string& room, const std::string& peer) {
    // With a share, counting and recording the count go together, so that a count taken
    // earlier never overwrites a newer one there (a newcomer would go uncounted until the next
    // recording, and the other processes' members would never be told of it).
    std::unique_lock order(countOrder_, std::defer_lock);
    if (share_) {
        order.lock();
    }
    const int64_t t = now();
    int64_t local = 0;
    {
        std::lock_guard lock(peerMu_);
        if (!peer.empty()) {
            Pollers& p = httpPeers_[room];
            auto [it, added] = p.seen.try_emplace(peer, t);
            if (!added) {
                // The old entry is found by its old time, so it must go before that time is
                // overwritten. Otherwise it would stay in byTime and expire a peer that is still
                // polling: one seen at 1,000 and again at 9,000 would be dropped at 13,001 instead
                // of 21,001.
                p.byTime.erase({it->second, peer});
                it->second = t;
            }
            p.byTime.emplace(t, peer);
        }
        local = countLocked(room, t);
    }
    if (share_) {
        // Called after peerMu_ is released, so a slow share does not hold up sends; countOrder_ is
        // still held. When the share does not answer, this process's own count is returned.
        return share_->countPeers(room, local).value_or(local);
    }
    return local;
}

bool SyncRooms::notePoller(const std::string& room, const RoomMember& member) {
    if (member.Peer.empty()) {
        return false;
    }
    std::lock_guard lock(peerMu_);
    auto it = httpPeers_.find(room);
    if (it == httpPeers_.end() || !it->second.seen.contains(member.Peer)) {
        return false;  // touchPeer records the poller first
    }
    auto& named = it->second.named;
    // An empty name takes the poller off the list while it is still counted. That is a change only
    // if it was listed before.
    if (member.Name.empty()) {
        return named.erase(member.Peer) > 0;
    }
    auto [at, added] = named.try_emplace(member.Peer, member);
    // Name and buffering flag are compared together, so a poller repeating the same report with
    // each request causes no notice.
    if (!added && at->second == member) {
        return false;
    }
    at->second = member;
    return true;
}

// Compares and sets under peerMu_, because members() reads both fields from other threads.
bool SyncRooms::noteMember(const std::shared_ptr<SyncMember>& member, const std::string& name,
                           bool buffering) {
    std::lock_guard lock(peerMu_);
    if (member->name == name && member->buffering == buffering) {
        return false;
    }
    member->name = name;
    member->buffering = buffering;
    return true;
}

// Lists this process's members only. Several connections with one peer id give one entry, and a
// socket entry wins over a poller with the same id.
std::vector<RoomMember> SyncRooms::members(const std::string& room) {
    std::vector<RoomMember> out;
    std::set<std::string> seen;
    std::lock_guard lock(peerMu_);
    countLocked(room, now());  // lets expired pollers go
    if (auto it = members_.find(room); it != members_.end()) {
        for (const auto& m : it->second) {
            if (!m->peer.empty() && !m->name.empty() && seen.insert(m->peer).second) {
                out.push_back(RoomMember{m->peer, m->name, m->buffering});
            }
        }
    }
    if (auto it = httpPeers_.find(room); it != httpPeers_.end()) {
        for (const auto& [peer, m] : it->second.named) {
            if (seen.insert(peer).second) {
                out.push_back(m);
            }
        }
    }
    // A crowd is counted in full but listed in part, so that every notice stays small; the
    // members waiting for data are kept, since the room waits for them.
    if (out.size() > kMaxMembersListed) {
        // With 130 named members of whom 4 are buffering, those 4 move to the front and the first
        // 96 others fill the list.
        std::stable_partition(out.begin(), out.end(),
                              [](const RoomMember& m) { return m.Buffering; });
        out.resize(kMaxMembersListed);
    }
    // The sets above are ordered by pointer, so sorting by id keeps the order of the list steady
    // from one notice to the next.
    std::sort(out.begin(), out.end(),
              [](const RoomMember& a, const RoomMember& b) { return a.Peer < b.Peer; });
    return out;
}

// peerMu_ is held for the whole loop, so concurrent broadcasts reach every member of the room in
// the same order.
void SyncRooms::sendAll(const std::string& room, const std::string& message) {
    std::lock_guard lock(peerMu_);
    auto it = members_.find(room);
    if (it == members_.end()) {
        return;
    }
    // Each send only queues the message: a member that stops reading is dropped by its own
    // connection when its queue fills, never stalling the others.
    for (const auto& m : it->second) {
        if (m->ws) {
            (void)m->ws->sendText(message);
        }
    }
}

// Does its work once a minute, or whenever the table is full. The occupied rooms are gathered
// under peerMu_ between two separate holds of roomMu_, so the two locks never nest. The table may
// change in between, which is why its size is tested again below.
void SyncRooms::evict() {
    const int64_t t = now();
    {
        std::lock_guard lock(roomMu_);
        bool sweepDue = t - lastSweep_ >= 60'000;
        if (!sweepDue && rooms_.size() < limits_.maxRooms) {
            return;
        }
    }
    std::set<std::string> occupied;
    {
        std::lock_guard lock(peerMu_);
        for (const auto& [name, set] : members_) {
            if (!set.empty()) {
                occupied.insert(name);
            }
        }
        for (const auto& [name, peers] : httpPeers_) {
            occupied.insert(name);
        }
    }
    std::lock_guard lock(roomMu_);
    lastSweep_ = t;
    std::erase_if(rooms_, [&](const auto& r) {
        return t - r.second.lastActive > limits_.idleRoomMs && !occupied.contains(r.first);
    });
    // Stops one below the limit, leaving space for the caller's new room: with 10,000 allowed,
    // 9,999 remain. The emptiness test ends the loop when the limit is 0.
    while (rooms_.size() >= limits_.maxRooms && !rooms_.empty()) {
        auto oldest = rooms_.end();
        auto oldestAny = rooms_.begin();
        for (auto it = rooms_.begin(); it != rooms_.end(); ++it) {
            if (it->second.lastActive < oldestAny->second.lastActive) {
                oldestAny = it;
            }
            if (!occupied.contains(it->first) &&
                (oldest == rooms_.end() || it->second.lastActive < oldest->second.lastActive)) {
                oldest = it;
            }
        }
        // Rooms with nobody in them go first. Only when every room is occupied does the longest
        // idle of all lose its cached state; its members stay connected.
        rooms_.erase(oldest != rooms_.end() ? oldest : oldestAny);
    }
}

// `at`, `now`, `peers` and the member list are replaced whatever the caller passed in. The state
// is cached before it is published, so it is kept here even when the share refuses it.
syncState SyncRooms::setRoom(const std::string& room, syncState state) {
    const int64_t t = now();
    state.At = t;
    state.Now = t;
    state.Peers = peerCount(room);
    state.Members.clear();
    storeLocal(room, state, t);
    state.Members = members(room);
    const std::string json = encodeSyncState(state);
    // Shared: every process, this one too, hands the change to its members when the share
    // brings it, so that all of them see the changes in one order.
    if (!share_ || !share_->publishState(room, json)) {
        sendAll(room, json);
    }
    return state;
}

void SyncRooms::storeLocal(const std::string& room, const syncState& state, int64_t t) {
    std::unique_lock lock(roomMu_);
    if (!rooms_.contains(room)) {
        // evict() takes roomMu_ itself, so the lock is let go around it. Another thread may add
        // the room meanwhile; operator[] below then finds it instead of creating it.
        lock.unlock();
        evict();
        lock.lock();
    }
    Room& r = rooms_[room];
    r.state = state;
    r.state.Members.clear();  // who is present is asked each time, never stored
    r.lastActive = t;
}

void SyncRooms::broadcastPeers(const std::string& room) {
    // Counted before roomMu_ is taken, since counting locks peerMu_ and may wait on the share.
    const int64_t count = peerCount(room);
    const int64_t t = now();
    {
        std::unique_lock lock(roomMu_);
        if (!rooms_.contains(room)) {
            lock.unlock();
            evict();
            lock.lock();
        }
        Room& r = rooms_[room];
        r.state.Peers = count;
        r.state.Now = t;
        r.lastActive = t;
    }
    noticePeers(room);
    if (share_) {
        // The other processes answer this with noticePeers, not broadcastPeers, so a notice is not
        // published again and cannot circle between them.
        share_->publishPeers(room);
    }
}

void SyncRooms::noticePeers(const std::string& room) {
    bool sendNow = false;
    {
        std::lock_guard lock(peerMu_);
        sendNow = peersNoticeNowLocked(room);
    }
    // Sent after the lock is released: sendPeersNotice locks peerMu_ several times, and the mutex
    // is not recursive.
    if (sendNow) {
        sendPeersNotice(room);
    }
}

// Counts and lists at the time of sending, so a delayed notice carries current figures. `peers`
// can exceed the length of `members`, which has named members of this process only.
void SyncRooms::sendPeersNotice(const std::string& room) {
    const int64_t count = peerCount(room);
    nlohmann::ordered_json j;
    j["now"] = now();
    j["peers"] = count;
    if (auto list = members(room); !list.empty()) {
        j["members"] = encodeMembers(list);
    }
    sendAll(room, scriptSafeJSON(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

// After a quiet spell a change at 0 ms is sent at once. Changes at 40 and 90 ms then share one
// pending notice, which the thread sends at about 250 ms.
bool SyncRooms::peersNoticeNowLocked(const std::string& room) {
    if (!members_.contains(room)) {
        notices_.erase(room);  // nobody to tell
        return false;
    }
    Notice& n = notices_[room];
    if (n.pending) {
        return false;  // the waiting notice will carry the count
    }
    const auto t = std::chrono::steady_clock::now();
    if (t - n.lastSent >= kPeersNoticeGap) {
        n.lastSent = t;
        return true;
    }
    // Checked before the thread is started, so none can appear after stopNotices() has taken the
    // old one to join.
    if (noticesStopped_) {
        return false;
    }
    n.pending = true;
    if (!notifier_.joinable()) {
        notifier_ = std::thread([this] { noticeLoop(); });
    }
    noticeWake_.notify_one();
    return false;
}

// Holds peerMu_ except while sending or waiting. Each pass looks at every notice again, so a
// spurious wakeup does no harm.
void SyncRooms::noticeLoop() {
    std::unique_lock lock(peerMu_);
    while (!noticesStopped_) {
        const auto t = std::chrono::steady_clock::now();
        auto next = std::chrono::steady_clock::time_point::max();
        std::vector<std::string> due;
        for (auto it = notices_.begin(); it != notices_.end();) {
            Notice& n = it->second;
            if (!members_.contains(it->first)) {
                it = notices_.erase(it);
                continue;
            }
            if (n.pending) {
                if (n.lastSent + kPeersNoticeGap <= t) {
                    // Both fields are updated before the lock is released, so a change that
                    // arrives during the send sets a new pending notice instead of being lost.
                    n.pending = false;
                    n.lastSent = t;
                    due.push_back(it->first);
                } else {
                    next = std::min(next, n.lastSent + kPeersNoticeGap);
                }
            }
            ++it;
        }
        if (!due.empty()) {
            lock.unlock();
            for (const auto& room : due) {
                sendPeersNotice(room);
            }
            lock.lock();
            // Notices may have been added and the stop flag set while the lock was free, so
            // everything is checked again before waiting.
            continue;
        }
        if (next == std::chrono::steady_clock::time_point::max()) {
            noticeWake_.wait(lock);
        } else {
            noticeWake_.wait_until(lock, next);
        }
    }
}

// Also runs from the destructor after an orderly stop, so the stop() calls of the queue and the
// share must bear being repeated.
void SyncRooms::stopNotices() {
    ordered_.stop();  // its jobs call the share
    if (share_) {
        share_->stop();
    }
    std::thread t;
    {
        std::lock_guard lock(peerMu_);
        noticesStopped_ = true;
        // Moved out under the lock and joined outside it, because noticeLoop needs peerMu_ to see
        // the flag and leave.
        t = std::move(notifier_);
    }
    noticeWake_.notify_all();
    if (t.joinable()) {
        t.join();
    }
}

syncState SyncRooms::state(const std::string& room) const {
    if (share_) {
        // The local cache answers both when the share fails and when it has no state for the room.
        if (auto stored = share_->loadState(room)) {
            return decodeSyncState(*stored);
        }
    }
    std::lock_guard lock(roomMu_);
    auto it = rooms_.find(room);
    return it == rooms_.end() ? syncState{} : it->second.state;
}

std::map<std::string, syncState> SyncRooms::rooms() const {
    std::map<std::string, syncState> out;
    {
        std::lock_guard lock(roomMu_);
        for (const auto& [name, r] : rooms_) {
            out.emplace(name, r.state);
        }
    }
    // Rooms made on other processes before this one followed the share, and rooms whose
    // members are all on other processes, are known to the share only.
    if (share_) {
        if (auto shared = share_->listRooms(limits_.maxRooms)) {
            for (const auto& [name, json] : *shared) {
                if (!json.empty()) {
                    // The share's state replaces the cached one. A room listed with peers only is
                    // merely added when absent, so a cached state is not wiped.
                    out[name] = decodeSyncState(json);
                } else {
                    out.try_emplace(name);
                }
            }
        }
    }
    return out;
}

// Counts the rooms cached in this process, not those known only to the share.
size_t SyncRooms::roomCount() const {
    std::lock_guard lock(roomMu_);
    return rooms_.size();
}

bool SyncRooms::join(const std::string& room, const std::shared_ptr<SyncMember>& member,
                     std::shared_ptr<WebSocket> ws) {
    std::lock_guard lock(peerMu_);
    // leave() can run before join(). Adding the member then would keep it and its connection in
    // the room with no later departure to remove them.
    if (member->closed || membersDropped_) {
        return false;
    }
    member->ws = std::move(ws);
    members_[room].insert(member);
    return true;
}

void SyncRooms::leave(const std::string& room, const std::shared_ptr<SyncMember>& member) {
    std::lock_guard lock(peerMu_);
    member->closed = true;
    member->ws.reset();  // the connection's handlers hold the member: let both go
    if (auto it = members_.find(room); it != members_.end()) {
        it->second.erase(member);
        // Rooms without sockets are removed from the map, because the notice code takes the
        // presence of a key to mean that there is somebody to tell.
        if (it->second.empty()) {
            members_.erase(it);
        }
    }
}

void SyncRooms::sendTo(const std::shared_ptr<SyncMember>& member, std::string message) {
    std::lock_guard lock(peerMu_);
    // The connection is null before joining and after leaving; the message is then discarded.
    if (member->ws) {
        (void)member->ws->sendText(std::move(message));
    }
}

void SyncRooms::dropMembers() {
    std::vector<std::shared_ptr<WebSocket>> connections;
    {
        std::lock_guard lock(peerMu_);
        membersDropped_ = true;
        for (auto& [room, set] : members_) {
            for (const auto& member : set) {
                member->closed = true;
                if (member->ws) {
                    connections.push_back(std::move(member->ws));
                }
            }
        }
        members_.clear();
    }
    // Closed outside the lock, so that a close handler calling leave() could take peerMu_. Such a
    // call finds the room already gone and changes nothing more.
    for (const auto& ws : connections) {
        ws->close();
    }
}
