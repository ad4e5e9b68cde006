// Sign-in sessions kept in Redis, shared by every process that uses the same server: a session
// started through one process is known to all, and survives any one of them.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "redis/redis_connection.h"
#include "store/interfaces.h"

// Opens sessions in the Redis server at url that expire ttlSeconds after their last use.
// Fails (Unavailable) when the server does not answer a first PING.
[[nodiscard]] Result<std::shared_ptr<SessionStore>> openRedisSessions(const std::string& url,
                                                                      int ttlSeconds);
