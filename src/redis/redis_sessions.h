// Sign-in sessions kept in Redis, shared by every process that uses the same server: a session
// started through one process is known to all, and survives any one of them.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "store/interfaces.h"

// The parts of a REDIS_URL: redis://[[user]:password@]host[:port][/db].
struct RedisAddress {
    std::string host = "127.0.0.1";
    int port = 6379;
    std::string user;
    std::string password;
    int db = 0;
};
// Invalid for another scheme, a bad port or database number, or no host.
[[nodiscard]] Result<RedisAddress> parseRedisURL(const std::string& url);

// Opens sessions in the Redis server at url that expire ttlSeconds after their last use.
// Fails (Unavailable) when the server does not answer a first PING.
[[nodiscard]] Result<std::shared_ptr<SessionStore>> openRedisSessions(const std::string& url,
                                                                      int ttlSeconds);
