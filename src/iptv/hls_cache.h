// Coalesced HLS through the stream proxy: identical playlist and segment fetches in flight at
// the same time become one upstream request, and answers are kept in a small memory cache
// bounded in bytes, so that many viewers of one live HLS channel cost one upstream fetch per
// segment.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/client.h"
#include "http/request.h"
#include "http/response.h"
#include "iptv/relay_core.h"

// Cache size in MiB when IPTV_SEGMENT_CACHE_MB is unset or unreadable.
inline constexpr size_t kIPTVSegmentCacheMB = 64;
// How long a segment answer is kept.
inline constexpr std::chrono::seconds kIPTVSegmentKeep{60};
// How long a playlist without a target duration (a master playlist) is kept.
inline constexpr std::chrono::seconds kIPTVMasterKeep{1};
// How long an address named by a served playlist counts as part of an HLS stream.
inline constexpr std::chrono::minutes kIPTVKnownHLSKeep{10};

// The coalesced fetches and the answer cache of one stream proxy.
class IPTVHLSCache {
public:
    IPTVHLSCache();
    ~IPTVHLSCache();
    IPTVHLSCache(const IPTVHLSCache&) = delete;
    IPTVHLSCache& operator=(const IPTVHLSCache&) = delete;

    // Records the playlist's own addresses and every address a rewritten playlist points at.
    void rememberPlaylist(std::string_view requested, std::string_view final,
                          std::string_view rewritten);
    // Whether the address is a playlist or segment of an HLS stream served lately.
    bool known(const std::string& url) const;

    // Answers a GET for a known HLS address: from the cache, from a fetch of the same address
    // and Range already in flight, or from a fetch of its own shared with those that come
    // meanwhile. Playlists are kept for half their target duration at most (a second without
    // one), segments for a while; the cache holds at most `capBytes`.
    // `upstream` builds the upstream request for `url` when a fetch is needed.
    // `start` relays the fetch and the answers of their own.
    void serve(const Request& r, ResponseWriter& w, const std::string& url,
               const std::function<ClientRequest()>& upstream, const IPTVRelayStart& start,
               size_t capBytes);

    // Bytes held by the cache now.
    size_t used() const;

private:
    class Cache;
    std::shared_ptr<Cache> cache_;  // held weakly by the fetches in flight
};

// The cache bound in bytes for the IPTV_SEGMENT_CACHE_MB setting (negative: not set).
size_t iptvSegmentCacheBytes(long long settingMB);
