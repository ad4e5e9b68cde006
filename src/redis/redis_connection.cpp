/*
 * Sends commands to Redis over one blocking hiredis connection that is opened on first use. A
 * command takes the lock, opens and sets up the connection if there is none, sends, and on a
 * broken connection drops it and tries once more. The setup commands use the same send step as
 * ordinary ones, but without the retry. parseRedisURL supplies the address the connection is built
 * from.
 */
#include "redis/redis_connection.h"

#include <hiredis/hiredis.h>

#include <charconv>
#include <string_view>

namespace {

// Succeeds if the whole text is a number that fits. On "12x" it returns false but has already
// written 12, so callers must not use out after a failure.
bool parseInt(std::string_view s, int& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Percent-decodes a user name or password.
std::string unescape(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both hex digits must lie within the text; a cut-off "%4" at the end is kept as it
        // stands.
        if (s[i] == '%' && i + 2 < s.size()) {
            int v = 0;
            auto [end, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
            // The end check demands two hex digits: "%40" becomes "@", while "%4g" stops after one
            // digit and stays literal.
            if (ec == std::errc() && end == s.data() + i + 3) {
                out.push_back(static_cast<char>(v));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}

}  // namespace

// Frees nested elements along with the reply, so pointers into an array reply live no longer than
// its RedisReply.
void RedisReplyFree::operator()(redisReply* r) const { freeReplyObject(r); }

void RedisConnection::ContextFree::operator()(redisContext* c) const { redisFree(c); }

RedisConnection::RedisConnection(RedisAddress address) : address_(std::move(address)) {}

RedisConnection::~RedisConnection() = default;

Result<RedisReply> RedisConnection::command(const std::vector<std::string>& args) {
    // Held over the whole exchange, including connecting and the retry, because a hiredis context
    // must not be used by two threads at once and replies are matched to commands by order.
    std::scoped_lock lock(mu_);
    for (int attempt = 0;; ++attempt) {
        if (!ctx_) {
            // A failed open ends the command at once; the second attempt is for a connection that
            // broke while sending.
            if (auto opened = open(); !opened) {
                return fail(opened.error());
            }
        }
        auto reply = send(args);
        if (reply) {
            // An error reply came over a working connection, so the connection is kept and the
            // command is not sent again.
            if ((*reply)->type == REDIS_REPLY_ERROR) {
                return fail(ErrorCode::Unavailable,
                            "redis: " + std::string((*reply)->str, (*reply)->len));
            }
            return reply;
        }
        // The connection broke: once more on a new one.
        ctx_.reset();
        // Attempt 0 loops back and opens a new connection; attempt 1 gives up, leaving no
        // connection, so the next command starts with a fresh open.
        if (attempt > 0) {
            return fail(reply.error());
        }
    }
}

// Needs an open ctx_ and, through its callers, the lock. Passing explicit lengths lets arguments
// hold spaces, line breaks or zero bytes without being split or cut. The pointers refer into args,
// which outlives the call.
Result<RedisReply> RedisConnection::send(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (const auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    auto* raw = static_cast<redisReply*>(
        redisCommandArgv(ctx_.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
    if (raw == nullptr) {
        // The error text is copied out here, before the caller frees the context that owns it.
        return fail(ErrorCode::Unavailable, std::string("redis: ") + ctx_->errstr);
    }
    return RedisReply(raw);
}

Status RedisConnection::open() {
    timeval timeout{5, 0};
    std::unique_ptr<redisContext, ContextFree> c(
        redisConnectWithTimeout(address_.host.c_str(), address_.port, timeout));
    if (!c || c->err) {
        return fail(ErrorCode::Unavailable,
                    std::string("redis: ") + (c ? c->errstr : "cannot allocate a connection"));
    }
    // The timeout given at connect covers connecting; this one bounds later reads and writes, so a
    // silent server cannot hold the lock forever.
    redisSetTimeout(c.get(), timeout);
    // Stored before the setup commands run because send works on ctx_.
    ctx_ = std::move(c);
    std::vector<std::vector<std::string>> setup;
    if (!address_.password.empty()) {
        if (address_.user.empty()) {
            // The form with one argument authenticates the default user.
            setup.push_back({"AUTH", address_.password});
        } else {
            setup.push_back({"AUTH", address_.user, address_.password});
        }
    }
    if (address_.db != 0) {
        setup.push_back({"SELECT", std::to_string(address_.db)});
    }
    for (const auto& cmd : setup) {
        auto reply = send(cmd);
        if (!reply || (*reply)->type == REDIS_REPLY_ERROR) {
            std::string why =
                reply ? std::string((*reply)->str, (*reply)->len) : reply.error().message;
            // Dropped so that a later command cannot run on a connection that is not logged in or
            // is on the wrong database.
            ctx_.reset();
            return fail(ErrorCode::Unavailable, "redis: " + cmd[0] + ": " + why);
        }
    }
    return {};
}

Result<RedisAddress> parseRedisURL(const std::string& url) {
    std::string_view rest = url;
    constexpr std::string_view scheme = "redis://";
    if (!rest.starts_with(scheme)) {
        return fail(ErrorCode::Invalid, "REDIS_URL must start with redis://");
    }
    rest.remove_prefix(scheme.size());
    RedisAddress out;
    std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view path =
        authority.size() < rest.size() ? rest.substr(authority.size() + 1) : std::string_view();
    // The last @ separates the login from the host, so an earlier one belongs to the password.
    // This follows the path step, which relies on the authority's full length.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view userinfo = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        // Split before decoding, at the first colon: the password may contain further colons, and
        // a user name can carry one as %3A. In the example the user is "u" and the password "p@x".
        if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
            out.user = unescape(userinfo.substr(0, colon));
            out.password = unescape(userinfo.substr(colon + 1));
        } else {
            out.password = unescape(userinfo);
        }
    }
    std::string_view host = authority;
    // Brackets keep the colons of an IPv6 address apart from the port's: "[::1]:6380" gives the
    // host "::1" and port 6380.
    if (host.starts_with('[')) {
        auto close = host.find(']');
        if (close == std::string_view::npos) {
            return fail(ErrorCode::Invalid, "REDIS_URL: unclosed [ in the host");
        }
        std::string_view after = host.substr(close + 1);
        host = host.substr(1, close - 1);
        if (after.starts_with(':') && !parseInt(after.substr(1), out.port)) {
            return fail(ErrorCode::Invalid, "REDIS_URL: bad port");
        }
    } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
        if (!parseInt(host.substr(colon + 1), out.port)) {
            return fail(ErrorCode::Invalid, "REDIS_URL: bad port");
        }
        host = host.substr(0, colon);
    }
    if (host.empty()) {
        return fail(ErrorCode::Invalid, "REDIS_URL: no host");
    }
    // Catches numbers that parse but are no port, such as 0 or 70000. Without a port in the URL
    // the default passes through.
    if (out.port <= 0 || out.port > 65535) {
        return fail(ErrorCode::Invalid, "REDIS_URL: bad port");
    }
    out.host = std::string(host);
    // An empty path keeps database 0; "2/x" is refused because the whole path must be a number.
    if (!path.empty() && (!parseInt(path, out.db) || out.db < 0)) {
        return fail(ErrorCode::Invalid, "REDIS_URL: bad database number");
    }
    return out;
}
