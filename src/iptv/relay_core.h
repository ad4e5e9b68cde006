// The relay core of the stream proxy: sends an upstream request and answers with what comes
// back (the probe's JSON, a rewritten playlist, or the body as it comes), without a thread of
// its own: an upstream transfer runs on the event loop of the connection its answer goes out
// from (on the proxy client's transfer thread when the answer has no loop). The strategies
// (iptv/fanout.h, iptv/hls_cache.h) and the front (iptv/proxy.h) are built on it; it knows none of
// them.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/client.h"
#include "http/response.h"
#include "http/url_parts.h"

// Bytes of the upstream body read before the kind is decided.
inline constexpr size_t kIPTVHeadBytes = 512;
// Playlist bytes read after the head.
inline constexpr size_t kIPTVPlaylistMax = 4 << 20;
// Largest piece relayed (and flushed) at a time.
inline constexpr size_t kIPTVRelayChunk = 32 << 10;
// Redirects followed in a row.
inline constexpr int kIPTVMaxRedirects = 8;

// Parses an absolute URL; null when it does not parse or has no scheme and host.
CurlUrl iptvParseURL(std::string_view text);
// Without white space (line breaks and tabs too) at either end.
std::string_view iptvTrim(std::string_view s);

// Whether the head carries HLS playlist tags (#EXTM3U first, or #EXT-X- or #EXTINF anywhere).
bool iptvPlaylistTags(std::string_view head);

// "hls", "ts", "file" or "flv". Only a head that is text (or empty) can be "hls" without
// playlist tags; any other head that names no kind passes through as "file".
std::string iptvSniff(std::string_view head, std::string_view contentType, std::string_view url);

// Points every URI of an HLS playlist at /iptv/stream, resolved against `base`.
std::string rewriteM3U8(std::string_view body, std::string_view base);

// Lets a caller of a relay take a stream over once its kind is known. They run on the thread of
// the upstream transfer (the answer's event loop, or the client's transfer thread).
struct IPTVRelayHooks {
    // Told of every playlist rewritten, with the address asked for and the final one.
    std::function<void(std::string_view requested, std::string_view final,
                       std::string_view rewritten)>
        playlist;
    // Asked once with the final head and the kind; true takes the stream over: the bytes from
    // then on (the head bytes first) go to `shared`, and nothing at all is sent to the answer.
    std::function<bool(const ClientResponseHead&, const std::string& kind)> share;
    // False ends the transfer.
    std::function<bool(std::string_view)> shared;
};

// How a strategy starts a relay of its own: as the front set it up (its hooks filled in).
using IPTVRelayStart =
    std::function<void(const ClientRequest& req, std::shared_ptr<ResponseStream> out,
                       std::shared_ptr<IPTVRelayHooks> hooks, std::function<void()> finished)>;

// The relays of one stream proxy: its client (one connection pool and one cookie jar), the count
// of its upstream transfers, and the stop that ends them all.
class IPTVRelayCore {
public:
    IPTVRelayCore();
    // Ends every relay and waits a little for their transfers to close.
    ~IPTVRelayCore();
    IPTVRelayCore(const IPTVRelayCore&) = delete;
    IPTVRelayCore& operator=(const IPTVRelayCore&) = delete;

    const HttpClient& client() const { return client_; }

    // Sends the upstream request without waiting and answers `out` with what comes back: the
    // probe's JSON, a rewritten playlist, or the body relayed as it comes, the upstream paused
    // while the viewer falls behind. `finished` runs once the upstream transfer is over.
    void start(const ClientRequest& req, std::shared_ptr<ResponseStream> out, bool probe, bool head,
               std::shared_ptr<IPTVRelayHooks> hooks, std::function<void()> finished) const;

    // The same answer on `w`: detached from the handler where the writer can, else the caller
    // waits until it is sent.
    void relay(const ClientRequest& req, ResponseWriter& w, bool probe, bool head,
               std::shared_ptr<IPTVRelayHooks> hooks = nullptr) const;

    // Ends every relay, and those started from now on, without waiting (the start of the
    // orderly stop).
    void endAll() const { stopping_.cancel(); }
    // endAll(), then waits a little for the transfers to close.
    void stop() const;

    // Upstream transfers open now.
    int upstreamsOpen() const { return open_->load(); }

private:
    const HttpClient client_;
    Context stopping_;
    // Held by every relay, which may outlive the core by a moment.
    std::shared_ptr<std::atomic<int>> open_ = std::make_shared<std::atomic<int>>(0);
};
