/*
 * Shares watch rooms between processes through Redis: states are stored under keys and announced
 * on one channel, and peer counts are kept in one hash per room with a field per process. Calls
 * from the program go through conn_, while a thread begun by start() listens on a second
 * connection and passes what it hears to the Events callbacks. The same thread refreshes the
 * recorded counts and, after a lost subscription, reads the states again. stop() ends the thread
 * first and then withdraws this process's counts.
 */
#include "redis/redis_rooms.h"

#include <hiredis/hiredis.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "common/log.h"
#include "redis/redis_connection.h"

namespace {

// Neither prefix begins the other (":" against "-" after "room"), so a scan for one kind of key
// does not pick up the other.
constexpr std::string_view kStatePrefix = "tarvix:room:";
constexpr std::string_view kPeersPrefix = "tarvix:room-peers:";

// A process's count is left out once it has not been recorded for this long; each process
// records its counts again every kRecordEvery.
constexpr int64_t kCountFreshMs = 20'000;
// Must stay well below kCountFreshMs: at 5 s against 20 s, a live process can miss a few
// recordings in a row before its peers drop out of the sum.
constexpr std::chrono::seconds kRecordEvery{5};

// Store the state and announce it in one step, so that every process hands out the changes
// in the order they were stored.
constexpr const char* kPublishState = R"lua(
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
redis.call('PUBLISH', ARGV[3], ARGV[4])
return 1
)lua";

// Record this process's count ("count:time" under its id; none when zero), then sum the counts
// recorded since ARGV[4].
constexpr const char* kCountPeers = R"lua(
if tonumber(ARGV[2]) > 0 then
  redis.call('HSET', KEYS[1], ARGV[1], ARGV[2] .. ':' .. ARGV[3])
  redis.call('PEXPIRE', KEYS[1], ARGV[5])
else
  redis.call('HDEL', KEYS[1], ARGV[1])
end
local all = redis.call('HGETALL', KEYS[1])
local sum = 0
for i = 1, #all, 2 do
  local c, at = string.match(all[i + 1], '^(%d+):(%d+)$')
  if c and tonumber(at) >= tonumber(ARGV[4]) then sum = sum + tonumber(c) end
end
return sum
)lua";

// Wall-clock time, because these values are compared with ones written by other processes, which a
// steady clock would not allow. The hosts' clocks must therefore agree to well within
// kCountFreshMs.
int64_t systemMillis() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct ContextFree {
    void operator()(redisContext* c) const { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

// conn_ may be used from several threads at once, as it runs one command at a time under its own
// lock. The subscription needs a separate connection, since one that has subscribed is given over
// to receiving messages. That connection belongs to the thread in run() and is not a member.
class RedisRooms : public RoomShare {
public:
    // The id joins two random numbers so that processes sharing the server do not write to the
    // same hash field. If eventfd fails, wake_ is -1: poll ignores a negative descriptor, and the
    // loop then notices a stop at its next timeout.
    RedisRooms(RedisAddress address, int64_t roomTTLMs)
        : address_(address),
          conn_(address),
          roomTTLMs_(roomTTLMs),
          channel_("tarvix:rooms:" + std::to_string(address.db)),
          id_(std::to_string(std::random_device{}()) + "-" +
              std::to_string(std::random_device{}())),
          wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    // The thread uses the members of this object, so it has to be joined before they are destroyed
    // and before wake_ is closed.
    ~RedisRooms() override {
        stop();
        if (wake_ >= 0) {
            ::close(wake_);
        }
    }

    Status ping() {
        return conn_.command({"PING"}).map([](RedisReply) {});
    }

    // Subscribed before this returns, so that no change made after it is missed.
    void start(Events events) override {
        // Set before the thread exists, which is why the thread can read events_ without a lock.
        // It must not be changed afterwards.
        events_ = std::move(events);
        // May give null when the server cannot be reached; run() then keeps trying, so start()
        // itself reports no failure.
        Context sub = subscribe();
        thread_ = std::thread([this, first = std::move(sub)]() mutable { run(std::move(first)); });
    }

    void stop() override {
        // Set before the write to wake_, so that the thread finds it true when poll returns.
        stopping_ = true;
        if (wake_ >= 0) {
            uint64_t one = 1;
            (void)!::write(wake_, &one, sizeof one);
        }
        // Makes repeated calls harmless: the destructor calls stop() again after an explicit one
        // and finds nothing to join. It must not be called from an Events callback run by the
        // subscriber, as the thread would be joining itself.
        std::scoped_lock lock(stopMu_);
        if (!thread_.joinable()) {
            return;
        }
        // Joined before the counts are withdrawn; otherwise a recording still under way could put
        // one back.
        thread_.join();
        // An orderly stop takes this process's counts away at once (those of a process that
        // was killed are left out once they are no longer recorded).
        std::set<std::string> rooms;
        {
            std::scoped_lock recorded(recordedMu_);
            // Copied because countPeers locks recordedMu_ itself and erases from recorded_, which
            // would upset both the lock and a loop over the set.
            rooms = recorded_;
        }
        for (const auto& room : rooms) {
            (void)countPeers(room, 0);
        }
    }

    // The message carries the whole state, so receivers need no read of their own. This process
    // hears it as well, and deliver() does not filter it out. Storing also restarts the room's
    // lifetime of roomTTLMs_. False means that the command failed, and the reason is logged.
    bool publishState(const std::string& room, const std::string& state) override {
        nlohmann::json msg{{"o", id_}, {"r", room}, {"s", state}};
        auto r = conn_.command({"EVAL", kPublishState, "1", std::string(kStatePrefix) + room, state,
                                std::to_string(roomTTLMs_), channel_, msg.dump()});
        if (!r) {
            logf("rooms: {}", r.error().message);
            return false;
        }
        return true;
    }

    void publishPeers(const std::string& room) override {
        // Without an "s" field, deliver() takes this for a change of peers. Nothing is stored, and
        // the message holds no count.
        nlohmann::json msg{{"o", id_}, {"r", room}, {"p", 1}};
        if (auto r = conn_.command({"PUBLISH", channel_, msg.dump()}); !r) {
            logf("rooms: {}", r.error().message);
        }
    }

    std::optional<std::string> loadState(const std::string& room) override {
        auto r = conn_.command({"GET", std::string(kStatePrefix) + room});
        if (!r) {
            logf("rooms: {}", r.error().message);
            return std::nullopt;
        }
        // A key that is absent or expired answers with nil, so the caller gets the same nullopt as
        // for a failed command; only the failure is logged.
        if ((*r)->type != REDIS_REPLY_STRING) {
            return std::nullopt;
        }
        return std::string((*r)->str, (*r)->len);
    }

    // Records the local count and returns the sum over all processes whose record is fresh. A
    // count of 3 taken at 100000 is stored as "3:100000"; it still counts at 120000, where the
    // cutoff is 100000, and is left out from 120001 on. The hash itself expires 40 s after the
    // last positive count was written. On failure there is no sum, and the caller must do without
    // the other processes.
    std::optional<int64_t> countPeers(const std::string& room, int64_t local) override {
        const int64_t t = systemMillis();
        {
            // Noted before the command is sent, so a positive count that fails to reach the server
            // is tried again by recordCounts. The lock is released before the network call, so a
            // slow server does not hold up other users of the set.
            std::scoped_lock lock(recordedMu_);
            if (local > 0) {
                recorded_.insert(room);
            } else {
                recorded_.erase(room);
            }
        }
        auto r =
            conn_.command({"EVAL", kCountPeers, "1", std::string(kPeersPrefix) + room, id_,
                           std::to_string(local), std::to_string(t),
                           std::to_string(t - kCountFreshMs), std::to_string(2 * kCountFreshMs)});
        if (!r) {
            logf("rooms: {}", r.error().message);
            return std::nullopt;
        }
        if ((*r)->type != REDIS_REPLY_INTEGER) {
            return std::nullopt;
        }
        return (*r)->integer;
    }

    // Maps room names to states, with "" for rooms that have only a peers key. Both scans fill the
    // same map, so limit applies to the two together and rooms with a state get in first. Any
    // failed step gives nullopt rather than a partial list.
    std::optional<std::map<std::string, std::string>> listRooms(size_t limit) override {
        std::map<std::string, std::string> out;
        for (std::string_view prefix : {kStatePrefix, kPeersPrefix}) {
            if (!scanNames(prefix, limit, out)) {
                return std::nullopt;
            }
        }
        std::vector<std::string> names;
        for (const auto& [name, state] : out) {
            names.push_back(name);
        }
        // The states in batches, so that no one reply grows with the number of rooms.
        constexpr size_t kBatch = 500;
        // With 1200 names the batches are 500, 500 and 200. MGET answers in the order of its keys,
        // so in the second batch names[500] belongs to element 0.
        for (size_t at = 0; at < names.size(); at += kBatch) {
            std::vector<std::string> cmd{"MGET"};
            const size_t end = std::min(names.size(), at + kBatch);
            for (size_t i = at; i < end; ++i) {
                cmd.push_back(std::string(kStatePrefix) + names[i]);
            }
            auto r = conn_.command(cmd);
            if (!r) {
                logf("rooms: {}", r.error().message);
                return std::nullopt;
            }
            // The length has to match, because the loop below indexes the reply by position.
            if ((*r)->type != REDIS_REPLY_ARRAY || (*r)->elements != end - at) {
                return std::nullopt;
            }
            for (size_t i = at; i < end; ++i) {
                const redisReply* v = (*r)->element[i - at];
                // A state that expired between the scan and this read comes back as nil, and the
                // room keeps its "".
                if (v->type == REDIS_REPLY_STRING) {
                    out[names[i]] = std::string(v->str, v->len);
                }
            }
        }
        return out;
    }

private:
    // The subscriber: follows the channel on a connection of its own, opened again when it
    // breaks, and records this process's counts every kRecordEvery.
    void run(Context sub) {
        bool subscribedBefore = sub != nullptr;
        auto lastRecord = std::chrono::steady_clock::now();
        while (!stopping_) {
            if (!sub) {
                sub = subscribe();
                if (sub && subscribedBefore) {
                    // Runs after the new subscription is in place: a change made meanwhile is then
                    // either in the stored state or arrives as a message. In the opposite order,
                    // one could fall between the two.
                    catchUp();  // changes made while the connection was down
                }
                subscribedBefore = subscribedBefore || sub != nullptr;
            }
            // While there is no subscription the second descriptor is -1 and is ignored. The
            // one-second timeout paces the attempts to reconnect and lets the recording below run
            // in a quiet period.
            pollfd fds[2] = {{wake_, POLLIN, 0}, {sub ? sub->fd : -1, POLLIN, 0}};
            (void)::poll(fds, 2, 1000);
            if (stopping_) {
                break;
            }
            if (sub && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
                // Called only when poll reports something, since this connection blocks on reads.
                // After an error the connection is dropped, and the next pass opens another.
                if (redisBufferRead(sub.get()) != REDIS_OK) {
                    logf("rooms: subscriber: {}", sub->errstr);
                    sub.reset();
                } else {
                    void* raw = nullptr;
                    // One read can bring several messages or a part of one. All complete ones are
                    // taken now, because poll does not report bytes already in the reader; a null
                    // reply means the rest has yet to arrive.
                    while (redisReaderGetReply(sub->reader, &raw) == REDIS_OK && raw != nullptr) {
                        RedisReply reply(static_cast<redisReply*>(raw));
                        raw = nullptr;
                        deliver(*reply);
                    }
                }
            }
            if (std::chrono::steady_clock::now() - lastRecord >= kRecordEvery) {
                lastRecord = std::chrono::steady_clock::now();
                recordCounts();
            }
        }
    }

    // Connects, signs in if there is a password, and waits for the answer to SUBSCRIBE, so a
    // returned connection is already subscribed. No database is selected, because Redis channels
    // are common to all databases; the number in channel_ keeps them apart. The 5 s timeout
    // applies to connecting and to each later read or write.
    Context subscribe() {
        timeval timeout{5, 0};
        Context c(redisConnectWithTimeout(address_.host.c_str(), address_.port, timeout));
        if (!c || c->err) {
            logf("rooms: subscriber: {}", c ? c->errstr : "cannot allocate a connection");
            return nullptr;
        }
        redisSetTimeout(c.get(), timeout);
        std::vector<std::vector<std::string>> cmds;
        if (!address_.password.empty()) {
            cmds.push_back(
                address_.user.empty()
                    ? std::vector<std::string>{"AUTH", address_.password}
                    : std::vector<std::string>{"AUTH", address_.user, address_.password});
        }
        cmds.push_back({"SUBSCRIBE", channel_});
        for (const auto& cmd : cmds) {
            // These point into cmd, which outlives the call. Passing lengths lets a password
            // contain spaces or zero bytes.
            std::vector<const char*> argv;
            std::vector<size_t> lens;
            for (const auto& a : cmd) {
                argv.push_back(a.data());
                lens.push_back(a.size());
            }
            RedisReply reply(static_cast<redisReply*>(redisCommandArgv(
                c.get(), static_cast<int>(argv.size()), argv.data(), lens.data())));
            if (!reply || reply->type == REDIS_REPLY_ERROR) {
                logf("rooms: subscriber: {}: {}", cmd[0],
                     reply ? std::string(reply->str, reply->len) : std::string(c->errstr));
                return nullptr;
            }
        }
        return c;
    }

    // One published message: ["message", channel, payload].
    void deliver(const redisReply& reply) {
        if (reply.type != REDIS_REPLY_ARRAY) {
            return;
        }
        if (reply.elements != 3 || reply.element[0]->type != REDIS_REPLY_STRING ||
            std::string_view(reply.element[0]->str, reply.element[0]->len) != "message" ||
            reply.element[2]->type != REDIS_REPLY_STRING) {
            return;
        }
        auto msg = nlohmann::json::parse(
            std::string_view(reply.element[2]->str, reply.element[2]->len), nullptr, false);
        if (!msg.is_object() || !msg.contains("r") || !msg["r"].is_string()) {
            return;
        }
        const std::string room = msg["r"].get<std::string>();
        // States are handed on even when this process sent them, so every process sees the changes
        // of a room in channel order. Notices about peers are dropped by the process that sent
        // them.
        if (auto s = msg.find("s"); s != msg.end() && s->is_string()) {
            if (events_.onState) {
                events_.onState(room, s->get<std::string>());
            }
        } else if (msg.value("o", std::string()) != id_ && events_.onPeers) {
            events_.onPeers(room);
        }
    }

    // After a break: the stored state of every room this process has peers in.
    void catchUp() {
        if (!events_.localCounts || !events_.onState) {
            return;
        }
        // Only rooms with local peers are read again. A room without a stored state is skipped,
        // leaving what the process holds as it was.
        for (const auto& [room, count] : events_.localCounts()) {
            if (auto s = loadState(room)) {
                events_.onState(room, *s);
            }
        }
    }

    // Counted and recorded one room at a time (see Events::recount): a count taken here
    // before a newcomer arrived must not overwrite the newcomer's.
    void recordCounts() {
        if (!events_.localCounts || !events_.recount) {
            return;
        }
        std::set<std::string> rooms;
        for (const auto& [room, count] : events_.localCounts()) {
            rooms.insert(room);
        }
        {
            std::scoped_lock lock(recordedMu_);
            // A room that emptied locally is no longer in localCounts() but may still have a field
            // in Redis. Adding the recorded rooms gives it a recount too.
            rooms.insert(recorded_.begin(), recorded_.end());  // gone since: recorded as none
        }
        for (const auto& room : rooms) {
            // Called with recordedMu_ released, since a recount that ends in countPeers takes that
            // lock again.
            events_.recount(room);
        }
    }

    // Adds the names of the keys under prefix (with "" for their state) until out holds limit
    // rooms; false when the server did not answer.
    bool scanNames(std::string_view prefix, size_t limit, std::map<std::string, std::string>& out) {
        std::string cursor = "0";
        // SCAN is finished when the cursor comes back as "0", not when a page is empty, as pages
        // without matches are normal. COUNT is only a hint of how much to look at per call, so the
        // limit is checked inside the page as well.
        do {
            auto r = conn_.command(
                {"SCAN", cursor, "MATCH", std::string(prefix) + "*", "COUNT", "1000"});
            if (!r) {
                logf("rooms: {}", r.error().message);
                return false;
            }
            const redisReply& reply = **r;
            if (reply.type != REDIS_REPLY_ARRAY || reply.elements != 2 ||
                reply.element[0]->type != REDIS_REPLY_STRING ||
                reply.element[1]->type != REDIS_REPLY_ARRAY) {
                return false;
            }
            cursor.assign(reply.element[0]->str, reply.element[0]->len);
            const redisReply& keys = *reply.element[1];
            for (size_t i = 0; i < keys.elements && out.size() < limit; ++i) {
                if (keys.element[i]->type != REDIS_REPLY_STRING) {
                    continue;
                }
                std::string_view key(keys.element[i]->str, keys.element[i]->len);
                if (key.starts_with(prefix)) {
                    // SCAN may return a key twice, and a room can have both a state and a peers
                    // key. try_emplace leaves an existing entry alone, so each name counts once
                    // towards the limit.
                    out.try_emplace(std::string(key.substr(prefix.size())));
                }
            }
        } while (cursor != "0" && out.size() < limit);
        return true;
    }

    const RedisAddress address_;
    RedisConnection conn_;
    const int64_t roomTTLMs_;
    const std::string channel_;  // per database: servers on other databases do not hear it
    const std::string id_;       // this process among those sharing the rooms
    Events events_;
    std::mutex recordedMu_;
    std::set<std::string> recorded_;  // rooms with a count of this process; by recordedMu_
    std::atomic<bool> stopping_{false};
    int wake_ = -1;
    std::mutex stopMu_;
    std::thread thread_;
};

}  // namespace

// The ping turns a bad address, a wrong password or a silent server into an error here instead of
// at first use. No thread runs yet: the caller must call start() to receive changes and have the
// counts refreshed.
Result<std::shared_ptr<RoomShare>> openRedisRooms(const std::string& url, int64_t roomTTLMs) {
    auto address = parseRedisURL(url);
    if (!address) {
        return fail(address.error());
    }
    auto rooms = std::make_shared<RedisRooms>(*std::move(address), roomTTLMs);
    if (auto ping = rooms->ping(); !ping) {
        return fail(ping.error());
    }
    return std::shared_ptr<RoomShare>(std::move(rooms));
}
