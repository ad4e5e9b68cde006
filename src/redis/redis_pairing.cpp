/*
 * Keeps device pairing codes in Redis so that several processes can share them. A code is added
 * together with a wait secret, confirmed by code with a session token, and then taken by whoever
 * holds the wait secret. Each of these steps is a single Lua script, which Redis runs without
 * other commands in between, so checks and writes cannot interleave between processes. The methods
 * just pass keys and arguments and translate the reply.
 */
#include "redis/redis_pairing.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>

#include "redis/redis_connection.h"

namespace {

// A code maps to its wait secret; the wait secret to a hash of its network and, once
// confirmed, the session. Two sorted sets (all codes, a network's codes) of wait secrets by
// expiry keep the limits.
constexpr std::string_view kCodePrefix = "tarvix:pair-code:";
// The scripts also build keys from this prefix and the network one, since the rest of such a key
// is known only after a lookup inside the script.
constexpr std::string_view kWaitPrefix = "tarvix:pair-wait:";
// One set for the whole server, so the overall limit counts the codes of every process using it.
constexpr std::string_view kAllKey = "tarvix:pair-all";
constexpr std::string_view kNetPrefix = "tarvix:pair-net:";

// 0 stored, 1 code taken, 2 too many codes, 3 too many from the network.
constexpr const char* kAdd = R"lua(
redis.call('ZREMRANGEBYSCORE', KEYS[3], '-inf', ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[4], '-inf', ARGV[1])
if redis.call('ZCARD', KEYS[3]) >= tonumber(ARGV[4]) then return 2 end
if redis.call('ZCARD', KEYS[4]) >= tonumber(ARGV[5]) then return 3 end
if redis.call('EXISTS', KEYS[1]) == 1 then return 1 end
redis.call('SET', KEYS[1], ARGV[6], 'PX', ARGV[3])
redis.call('HSET', KEYS[2], 'network', ARGV[7], 'confirmed', '0')
redis.call('PEXPIRE', KEYS[2], ARGV[3])
redis.call('ZADD', KEYS[3], ARGV[2], ARGV[6])
redis.call('PEXPIRE', KEYS[3], ARGV[3])
redis.call('ZADD', KEYS[4], ARGV[2], ARGV[6])
redis.call('PEXPIRE', KEYS[4], ARGV[3])
return 0
)lua";

// The code works once: it is gone as it is used.
constexpr const char* kConfirm = R"lua(
local wait = redis.call('GETDEL', KEYS[1])
if not wait then return 0 end
local k = ARGV[1] .. wait
if redis.call('EXISTS', k) == 0 then return 0 end
redis.call('HSET', k, 'confirmed', '1', 'token', ARGV[2], 'device', ARGV[3])
return 1
)lua";

// {0}: unknown; {1}: waiting; {2, token, device}: confirmed, now forgotten.
constexpr const char* kTake = R"lua(
local v = redis.call('HGETALL', KEYS[1])
if #v == 0 then return {0} end
local h = {}
for i = 1, #v, 2 do h[v[i]] = v[i + 1] end
if h['confirmed'] ~= '1' then return {1} end
redis.call('DEL', KEYS[1])
redis.call('ZREM', KEYS[2], ARGV[1])
redis.call('ZREM', ARGV[2] .. (h['network'] or ''), ARGV[1])
return {2, h['token'] or '', h['device'] or ''}
)lua";

// Used both for the scores in the sorted sets and for the now they are compared with, so processes
// sharing the codes need clocks that agree.
long long millis(PairingShare::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Gives an empty text for a missing reply or one of another type, and copies by length, so the
// result outlives the reply.
std::string text(const redisReply* r) {
    return r && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : std::string();
}

class RedisPairing : public PairingShare {
public:
    explicit RedisPairing(RedisAddress address) : conn_(std::move(address)) {}

    // Drops the reply's content and keeps just success or the error.
    Status ping() {
        return conn_.command({"PING"}).map([](RedisReply) {});
    }

    // Expired entries are purged from both sets before counting, so old codes do not use up the
    // limits. The limits are checked before the code itself: with a full table the answer is Full
    // even if the code is also taken. Nothing is stored unless the result is Stored.
    Result<Added> add(const std::string& code, const std::string& wait, const std::string& network,
                      TimePoint now, TimePoint expires, std::size_t maxWaiting,
                      std::size_t maxPerNetwork) override {
        // Redis refuses a zero PX and deletes a key given a zero PEXPIRE, so the lifetime is at
        // least 1 ms. With now at 1000 and expires at 61000 it is 60000.
        const long long ttl = std::max(1LL, millis(expires) - millis(now));
        // The "4" says how many of the following arguments are KEYS; the rest become ARGV. Order
        // matters to the script: ARGV 1 to 7 are now, expiry, lifetime, the two limits, the wait
        // secret and the network.
        auto r = conn_.command(
            {"EVAL", kAdd, "4", std::string(kCodePrefix) + code, std::string(kWaitPrefix) + wait,
             std::string(kAllKey), std::string(kNetPrefix) + network, std::to_string(millis(now)),
             std::to_string(millis(expires)), std::to_string(ttl), std::to_string(maxWaiting),
             std::to_string(maxPerNetwork), wait, network});
        if (!r) {
            return fail(r.error());
        }
        // A reply of another type is mapped to -1, which ends in the default branch as an error.
        switch ((*r)->type == REDIS_REPLY_INTEGER ? (*r)->integer : -1) {
            case 0:
                return Added::Stored;
            case 1:
                return Added::CodeTaken;
            case 2:
                return Added::Full;
            case 3:
                return Added::NetworkFull;
            default:
                return fail(ErrorCode::Unavailable, "redis: unexpected reply");
        }
    }

    // Yields false for a code that is unknown, expired or already used, and for one whose wait
    // entry has gone; a failed command is an error instead. Writing the session into the wait hash
    // leaves its expiry as add set it, so a confirmed session has to be collected within the
    // original lifetime.
    Result<bool> confirm(const std::string& code, const std::string& sessionToken,
                         const std::string& deviceName) override {
        auto r = conn_.command({"EVAL", kConfirm, "1", std::string(kCodePrefix) + code,
                                std::string(kWaitPrefix), sessionToken, deviceName});
        if (!r) {
            return fail(r.error());
        }
        return (*r)->type == REDIS_REPLY_INTEGER && (*r)->integer == 1;
    }

    // May be called repeatedly while waiting: an unconfirmed entry is left untouched. The
    // confirmed answer comes once, because the script deletes the entry and its places in both
    // sets as it reads it; a later call finds it unknown.
    Result<Seen> take(const std::string& wait) override {
        auto r = conn_.command({"EVAL", kTake, "2", std::string(kWaitPrefix) + wait,
                                std::string(kAllKey), wait, std::string(kNetPrefix)});
        if (!r) {
            return fail(r.error());
        }
        const redisReply* a = r->get();
        // The type and length are checked before the first element is touched, as the union-like
        // reply has valid elements only for an array.
        if (a->type != REDIS_REPLY_ARRAY || a->elements == 0 ||
            a->element[0]->type != REDIS_REPLY_INTEGER) {
            return fail(ErrorCode::Unavailable, "redis: unexpected reply");
        }
        Seen seen;
        seen.known = a->element[0]->integer != 0;
        // A first element of 1 leaves known true and confirmed false, which tells the caller to
        // keep waiting; 0 leaves both false.
        if (a->element[0]->integer == 2 && a->elements == 3) {
            seen.confirmed = true;
            seen.token = text(a->element[1]);
            seen.deviceName = text(a->element[2]);
        }
        return seen;
    }

private:
    RedisConnection conn_;
};

}  // namespace

// Pings before handing the object out, so a wrong address, login or database shows up here and not
// at the first pairing.
Result<std::shared_ptr<PairingShare>> openRedisPairing(const std::string& url) {
    auto address = parseRedisURL(url);
    if (!address) {
        return fail(address.error());
    }
    auto pairing = std::make_shared<RedisPairing>(*std::move(address));
    if (auto ping = pairing->ping(); !ping) {
        return fail(ping.error());
    }
    return std::shared_ptr<PairingShare>(std::move(pairing));
}
