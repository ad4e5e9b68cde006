// The stream proxy: fetches IPTV streams on a viewer's behalf and passes them back from this
// server's origin, rewriting HLS playlists so that every reference comes through it as well.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/address_guard.h"
#include "http/client.h"
#include "http/request.h"
#include "http/response.h"

// Bytes of the upstream body read before the kind is decided.
inline constexpr size_t kIPTVHeadBytes = 512;
// Playlist bytes read after the head.
inline constexpr size_t kIPTVPlaylistMax = 4 << 20;
// Largest piece relayed (and flushed) at a time.
inline constexpr size_t kIPTVRelayChunk = 32 << 10;
// Redirects followed in a row.
inline constexpr int kIPTVMaxRedirects = 8;

// Trims white space, then quotes at both ends, then white space again.
std::string iptvCleanURL(std::string_view text);

// The address guard on a URL as written: http(s), a host, not a local name, not an internal
// literal address. Names are judged again by the address they resolve to when connected.
bool iptvProxySafe(std::string_view text, const AddressPolicy& policy);
bool iptvProxySafe(std::string_view text);

// Whether the head carries HLS playlist tags (#EXTM3U first, or #EXT-X- or #EXTINF anywhere).
bool iptvPlaylistTags(std::string_view head);

// "hls", "ts", "file" or "flv". Only a head that is text (or empty) can be "hls" without
// playlist tags; any other head that names no kind passes through as "file".
std::string iptvSniff(std::string_view head, std::string_view contentType, std::string_view url);

// Points every URI of an HLS playlist at /iptv/stream, resolved against `base`.
std::string rewriteM3U8(std::string_view body, std::string_view base);

// The proxy's shared client: one connection pool and one cookie jar for the process.
const HttpClient& iptvClient();

// The upstream request for an incoming one (headers, range, redirect policy, guard), not yet
// sent. Callers add onHead/onBody.
ClientRequest iptvUpstreamRequest(const Request& r, const std::string& url,
                                  const AddressPolicy& policy);

// Lets a caller of a relay take a stream over once its kind is known. Both run on the client's
// transfer thread.
struct IPTVRelayHooks {
    // Asked once with the final head and the kind; true takes the stream over: the bytes from
    // then on (the head bytes first) go to `shared`, and nothing at all is sent to the answer.
    std::function<bool(const ClientResponseHead&, const std::string& kind)> share;
    // False ends the transfer.
    std::function<bool(std::string_view)> shared;
};

// Sends the upstream request without waiting and answers `out` with what comes back: the
// probe's JSON, a rewritten playlist, or the body relayed as it comes, the upstream paused
// while the viewer falls behind. `finished` runs once the upstream transfer is over.
void startIPTVRelay(const ClientRequest& req, std::shared_ptr<ResponseStream> out, bool probe,
                    bool head, std::shared_ptr<IPTVRelayHooks> hooks,
                    std::function<void()> finished);

// Ends every relay (the orderly stop) and waits a little for their transfers to close.
void stopIPTVRelays();

// The same answer on `w`: detached from the handler where the writer can, else the caller
// waits until it is sent.
void relayIPTV(const ClientRequest& req, ResponseWriter& w, bool probe, bool head);

// Counts an upstream transfer of the proxy as open while it lives.
class IPTVUpstreamCount {
public:
    IPTVUpstreamCount();
    ~IPTVUpstreamCount();
    IPTVUpstreamCount(const IPTVUpstreamCount&) = delete;
    IPTVUpstreamCount& operator=(const IPTVUpstreamCount&) = delete;
    // Transfers open now.
    static int open();
};

// GET/HEAD /iptv/stream?u=...[&probe=1]
void handleIPTVStream(const Request& r, ResponseWriter& w);
