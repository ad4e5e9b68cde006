#include "redis/redis_sessions.h"

#include <hiredis/hiredis.h>

#include <optional>
#include <string_view>

#include "common/log.h"
#include "redis/redis_connection.h"

namespace {

constexpr std::string_view kSessionPrefix = "tarvix:session:";

// Each session is one key holding the user name, with an expiry that every read pushes back.
class RedisSessions : public SessionStore {
public:
    RedisSessions(RedisAddress address, int ttl) : conn_(std::move(address)), ttl_(ttl) {}

    Status ping() {
        return conn_.command({"PING"}).map([](RedisReply) {});
    }

    void remove(const std::string& token) override {
        if (auto r = conn_.command({"DEL", key(token)}); !r) {
            logf("sessions: {}", r.error().message);
        }
    }

    std::optional<std::string> get(const std::string& token) const override {
        auto r = conn_.command({"GETEX", key(token), "EX", std::to_string(ttl_)});
        if (!r) {
            logf("sessions: {}", r.error().message);
            return std::nullopt;
        }
        if ((*r)->type != REDIS_REPLY_STRING) {
            return std::nullopt;
        }
        return std::string((*r)->str, (*r)->len);
    }

    void put(const std::string& token, const std::string& username) override {
        if (auto r = conn_.command({"SET", key(token), username, "EX", std::to_string(ttl_)}); !r) {
            logf("sessions: {}", r.error().message);
        }
    }

private:
    static std::string key(const std::string& token) { return std::string(kSessionPrefix) + token; }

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
