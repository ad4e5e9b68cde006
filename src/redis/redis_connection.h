// One connection to a Redis server, shared by the stores of this folder. The client library's
// header stays in the .cpp files.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"

struct redisContext;
struct redisReply;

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

struct RedisReplyFree {
    void operator()(redisReply* r) const;
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyFree>;

// One command at a time; a connection that failed is opened again on the next command, and a
// command whose connection broke is sent once more on a new one (callers send only commands
// that may be repeated).
class RedisConnection {
public:
    explicit RedisConnection(RedisAddress address);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    // The reply, or the error that kept it from coming; an error reply is an error too.
    Result<RedisReply> command(const std::vector<std::string>& args);

private:
    Result<RedisReply> send(const std::vector<std::string>& args);
    Status open();

    struct ContextFree {
        void operator()(redisContext* c) const;
    };

    const RedisAddress address_;
    std::mutex mu_;
    std::unique_ptr<redisContext, ContextFree> ctx_;  // guarded by mu_
};
