// Streams opened with an out-playlist's addresses: at most N different channels at once per
// token, and the end of every stream of a token when it is renewed.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/result.h"
#include "http/context.h"
#include "http/request.h"

struct App;

class IPTVOutStreams {
public:
    // One open stream; leaving ends its count.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

    private:
        friend class IPTVOutStreams;
        IPTVOutStreams* owner_ = nullptr;
        long id_ = 0;
    };

    // Counts a stream of `channel` opened with the token of this hash, cancelled through `ctx`
    // when the token is renewed. Unavailable when the token already plays `max` other channels.
    [[nodiscard]] Result<Lease> open(const std::string& tokenHash, const std::string& channel,
                                     const Context& ctx, int max);
    // Cancels every stream of the token.
    void endAll(const std::string& tokenHash);
    // Different channels the token plays now.
    int channelsOpen(const std::string& tokenHash);

private:
    struct Entry {
        long id;
        std::string tokenHash;
        std::string channel;
        Context ctx;
    };
    void release(long id);

    std::mutex mu_;
    long next_ = 0;            // guarded by mu_
    std::vector<Entry> open_;  // guarded by mu_
};

// A stream asked for as /iptv/stream?t=<token>&ch=<channel id>: the channel's upstream address
// and the lease that counts it.
struct IPTVOutStream {
    std::string url;
    IPTVOutStreams::Lease lease;
};

// NotFound for an unknown or renewed token or a channel the token's owner did not choose,
// Unavailable when the token plays too many channels already.
[[nodiscard]] Result<IPTVOutStream> openIPTVOutStream(App& app, const Request& r);