/*
 * Keeps timed events per key in Redis sorted sets, with the event time in milliseconds as the
 * score, and single-use keys beside them. admit() decides and records inside one Lua script, add()
 * records without asking, and recent() only reads. A failed command is logged and answered in the
 * caller's favour: admitted, first use, or no recent events. The calls share one connection and
 * one counter that makes set members distinct.
 */
#include "redis/redis_rates.h"

#include <hiredis/hiredis.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include "common/log.h"
#include "redis/redis_connection.h"

namespace {

constexpr const char* kPrefix = "tarvix:rate:";

// Forget what has left the window; refuse when limit remain; else record one and keep the set
// no longer than the window.
constexpr const char* kAdmit = R"lua(
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', ARGV[1])
if redis.call('ZCARD', KEYS[1]) >= tonumber(ARGV[3]) then return 0 end
redis.call('ZADD', KEYS[1], ARGV[2], ARGV[4])
redis.call('PEXPIRE', KEYS[1], ARGV[5])
return 1
)lua";

// Record one, keep the newest 64 (more than any limit needs) and no longer than the window.
constexpr const char* kAdd = R"lua(
redis.call('ZADD', KEYS[1], ARGV[1], ARGV[2])
redis.call('ZREMRANGEBYRANK', KEYS[1], 0, -65)
redis.call('PEXPIRE', KEYS[1], ARGV[3])
return 1
)lua";

long long millis(SharedRates::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

class RedisRates : public SharedRates {
public:
    explicit RedisRates(RedisAddress address) : conn_(std::move(address)) {}

    Status ping() {
        return conn_.command({"PING"}).map([](RedisReply) {});
    }

    bool admit(const std::string& key, TimePoint since, TimePoint now, std::size_t limit) override {
        // The script drops scores up to and including since, and a limit of 0 refuses everything.
        // It runs as one step, so two processes cannot both take the last place. The key outlives
        // the window by a second: since 10000 and now 70000 give an expiry of 61000 ms.
        auto r = conn_.command({"EVAL", kAdmit, "1", kPrefix + key, std::to_string(millis(since)),
                                std::to_string(millis(now)), std::to_string(limit), member(now),
                                std::to_string(millis(now) - millis(since) + 1000)});
        if (!r) {
            logf("rates: {}", r.error().message);
            return true;
        }
        // Only an integer other than 1 refuses; an unexpected reply type lets the attempt through.
        return (*r)->type != REDIS_REPLY_INTEGER || (*r)->integer == 1;
    }

    std::vector<TimePoint> recent(const std::string& key, TimePoint since) override {
        // The "(" leaves out an event at exactly since, which admit() would have dropped as well.
        auto r = conn_.command({"ZRANGEBYSCORE", kPrefix + key, "(" + std::to_string(millis(since)),
                                "+inf", "WITHSCORES"});
        std::vector<TimePoint> out;
        if (!r) {
            logf("rates: {}", r.error().message);
            return out;
        }
        if ((*r)->type != REDIS_REPLY_ARRAY) {
            return out;
        }
        // WITHSCORES answers member, score, member, score, so the times sit at the odd indexes,
        // oldest first.
        for (std::size_t i = 1; i < (*r)->elements; i += 2) {
            const redisReply* score = (*r)->element[i];
            long long ms = std::strtoll(std::string(score->str, score->len).c_str(), nullptr, 10);
            out.emplace_back(std::chrono::milliseconds(ms));
        }
        return out;
    }

    void add(const std::string& key, TimePoint now, std::chrono::seconds window) override {
        auto r = conn_.command(
            {"EVAL", kAdd, "1", kPrefix + key, std::to_string(millis(now)), member(now),
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(window).count())});
        if (!r) {
            logf("rates: {}", r.error().message);
        }
    }

    void erase(const std::string& key) override {
        if (auto r = conn_.command({"DEL", kPrefix + key}); !r) {
            logf("rates: {}", r.error().message);
        }
    }

    bool firstUse(const std::string& key, TimePoint expires) override {
        // An expiry already past is moved just ahead of the clock: expires 4000 at time 5000
        // becomes 5001.
        long long at = std::max(millis(expires), millis(std::chrono::system_clock::now()) + 1);
        auto r = conn_.command({"SET", kPrefix + key, "1", "NX", "PXAT", std::to_string(at)});
        if (!r) {
            logf("rates: {}", r.error().message);
            return true;
        }
        return (*r)->type == REDIS_REPLY_STATUS;  // "OK"; nil when the key was there
    }

private:
    // A member no other event shares, even at the same millisecond in another process.
    std::string member(TimePoint now) {
        // ZADD on a member already present only changes its score, so two events with one name
        // would count as one. The counter tells apart the events of this object, the nonce those
        // of different objects.
        return std::to_string(millis(now)) + ":" + nonce_ + ":" + std::to_string(++counter_);
    }

    RedisConnection conn_;
    const std::string nonce_ =
        std::to_string(std::random_device{}()) + "-" + std::to_string(std::random_device{}());
    std::atomic<unsigned long long> counter_{0};
};

}  // namespace

Result<std::shared_ptr<SharedRates>> openRedisRates(const std::string& url) {
    auto address = parseRedisURL(url);
    if (!address) {
        return fail(address.error());
    }
    auto rates = std::make_shared<RedisRates>(*std::move(address));
    if (auto ping = rates->ping(); !ping) {
        return fail(ping.error());
    }
    return std::shared_ptr<SharedRates>(std::move(rates));
}
