#include "redis/redis_sessions.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <ctime>
#include <optional>
#include <string_view>

#include "common/log.h"
#include "redis/redis_connection.h"

namespace {

constexpr std::string_view kSessionPrefix = "tarvix:session:";
constexpr std::string_view kInfoPrefix = "tarvix:session-info:";    // hash: name, created, used
constexpr std::string_view kAccountPrefix = "tarvix:sessions-of:";  // set of an account's tokens

// Notes a use: the later of the two times stays, the device name is set once, and the info
// lives as long as its session.
constexpr const char* kTouch = R"(
if redis.call('EXISTS', KEYS[1]) == 0 then return 0 end
local used = tonumber(redis.call('HGET', KEYS[2], 'used') or '0')
if tonumber(ARGV[1]) > used then redis.call('HSET', KEYS[2], 'used', ARGV[1]) end
if ARGV[2] ~= '' then redis.call('HSETNX', KEYS[2], 'name', ARGV[2]) end
redis.call('EXPIRE', KEYS[2], ARGV[3])
return 1)";

// Each session is one key holding the user name, with an expiry that every read pushes back;
// beside it a hash of its device name and times, and a set of tokens per account for the
// account page (tokens whose session has expired are dropped from it when it is read).
class RedisSessions : public SessionStore {
public:
    RedisSessions(RedisAddress address, int ttl) : conn_(std::move(address)), ttl_(ttl) {}

    Status ping() {
        return conn_.command({"PING"}).map([](RedisReply) {});
    }

    Status remove(const std::string& token) override {
        auto user = get(token);
        if (!user) {
            return fail(user.error());
        }
        if (*user) {
            run({"SREM", accountKey(**user), token});
        }
        // The session key going is what signs out; the account's list drops it on its next read.
        return runAll({{"DEL", key(token), infoKey(token)}});
    }

    Result<std::optional<std::string>> get(const std::string& token) const override {
        auto r = conn_.command({"GETEX", key(token), "EX", std::to_string(ttl_)});
        if (!r) {
            logf("sessions: {}", r.error().message);
            return fail(r.error().wrap("sessions"));
        }
        if ((*r)->type != REDIS_REPLY_STRING) {
            return std::optional<std::string>();
        }
        return std::optional<std::string>(std::string((*r)->str, (*r)->len));
    }

    // The session key goes last: a session whose info could not be written is never handed out.
    Status put(const std::string& token, const std::string& username) override {
        const std::string ttl = std::to_string(ttl_);
        const std::string now = std::to_string(static_cast<int64_t>(::time(nullptr)));
        return runAll({{"DEL", infoKey(token)},
                       {"HSET", infoKey(token), "created", now, "used", now},
                       {"EXPIRE", infoKey(token), ttl},
                       {"SADD", accountKey(username), token},
                       {"EXPIRE", accountKey(username), ttl},
                       {"SET", key(token), username, "EX", ttl}});
    }

    bool rename(const std::string& token, const std::string& name) override {
        auto user = get(token);
        if (!user || !*user) {
            return false;
        }
        return run({"HSET", infoKey(token), "name", name});
    }

    void touch(const std::string& token, int64_t at, std::string_view name) override {
        // at has to be in Unix seconds, like the "used" that put() writes: with used 1000, an at
        // of 990 changes nothing. An empty name is not stored, and a token without a session gets
        // no info.
        run({"EVAL", kTouch, "2", key(token), infoKey(token), std::to_string(at), std::string(name),
             std::to_string(ttl_)});
    }

    std::vector<SessionInfo> listFor(const std::string& username) const override {
        std::vector<SessionInfo> out;
        auto members = conn_.command({"SMEMBERS", accountKey(username)});
        if (!members) {
            logf("sessions: {}", members.error().message);
            return out;
        }
        for (std::size_t i = 0; i < (*members)->elements; ++i) {
            const redisReply* m = (*members)->element[i];
            if (m->type != REDIS_REPLY_STRING) {
                continue;
            }
            std::string token(m->str, m->len);
            // A plain GET, not get(): looking at the list must not prolong the sessions in it.
            auto owner = conn_.command({"GET", key(token)});
            // Only a definite nil removes the token. After a failed command the session may still
            // be alive, so it is just left out of this answer.
            if (owner && (*owner)->type == REDIS_REPLY_NIL) {
                (void)conn_.command({"SREM", accountKey(username), token});
                continue;
            }
            if (!owner || (*owner)->type != REDIS_REPLY_STRING ||
                std::string_view((*owner)->str, (*owner)->len) != username) {
                continue;
            }
            SessionInfo info{token, username, "", 0, 0};
            auto fields = conn_.command({"HMGET", infoKey(token), "name", "created", "used"});
            // Without a usable answer the session is still listed, with an empty name and zero
            // times.
            if (fields && (*fields)->elements == 3) {
                auto text = [&](std::size_t k) {
                    const redisReply* f = (*fields)->element[k];
                    // A field that is absent gives "", which atoll() turns into 0.
                    return f->type == REDIS_REPLY_STRING ? std::string(f->str, f->len) : "";
                };
                info.name = text(0);
                info.created = std::atoll(text(1).c_str());
                info.lastUsed = std::atoll(text(2).c_str());
            }
            out.push_back(std::move(info));
        }
        std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) {
            // Latest use first, then latest sign-in. As (used, created), the sessions (500, 100),
            // (500, 300) and (700, 50) come out as (700, 50), (500, 300), (500, 100).
            return a.lastUsed != b.lastUsed ? a.lastUsed > b.lastUsed : a.created > b.created;
        });
        return out;
    }

private:
    static std::string key(const std::string& token) { return std::string(kSessionPrefix) + token; }
    static std::string infoKey(const std::string& token) {
        return std::string(kInfoPrefix) + token;
    }
    static std::string accountKey(const std::string& username) {
        return std::string(kAccountPrefix) + username;
    }

    // Sends the commands in order and stops at the first that fails; its error is logged.
    Status runAll(const std::vector<std::vector<std::string>>& commands) const {
        for (const auto& args : commands) {
            if (auto r = conn_.command(args); !r) {
                logf("sessions: {}", r.error().message);
                return fail(r.error().wrap("sessions"));
            }
        }
        return {};
    }

    // Sends a command whose answer matters only as success; a failure is logged.
    bool run(const std::vector<std::string>& args) const {
        auto r = conn_.command(args);
        if (!r) {
            logf("sessions: {}", r.error().message);
        }
        return static_cast<bool>(r);
    }

    // Mutable because get() and listFor() are const and still send commands.
    mutable RedisConnection conn_;
    const int ttl_;
};

}  // namespace

Result<std::shared_ptr<SessionStore>> openRedisSessions(const std::string& url, int ttlSeconds) {
    auto address = parseRedisURL(url);
    if (!address) {
        return fail(address.error());
    }
    auto sessions = std::make_shared<RedisSessions>(*std::move(address), ttlSeconds);
    if (auto ping = sessions->ping(); !ping) {
        return fail(ping.error());
    }
    return std::shared_ptr<SessionStore>(std::move(sessions));
}
