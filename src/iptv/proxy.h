// The stream proxy's front: checks the address a viewer asks for, builds the upstream request
// and picks the strategy that answers it (a shared live stream, coalesced HLS, or a relay of
// its own), all of which relay through the core below them (iptv/relay_core.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "common/result.h"
#include "http/address_guard.h"
#include "http/client.h"
#include "http/request.h"
#include "http/response.h"
#include "iptv/fanout.h"
#include "iptv/hls_cache.h"
#include "iptv/out_streams.h"
#include "iptv/relay_core.h"

// Trims white space, then quotes at both ends, then white space again.
std::string iptvCleanURL(std::string_view text);

// The address guard on a URL as written: http(s), a host, not a local name, not an internal
// literal address. Names are judged again by the address they resolve to when connected.
bool iptvProxySafe(std::string_view text, const AddressPolicy& policy);

// The upstream request for an incoming one (headers, range, redirect policy, guard), not yet
// sent. Callers add onHead/onBody.
ClientRequest iptvUpstreamRequest(const Request& r, const std::string& url,
                                  const AddressPolicy& policy);

// The stream proxy of one App: its relays (and their client), the shared live streams and the
// coalesced HLS fetches. The settings are read once per request.
class IPTVRelay {
public:
    struct Deps {
        // The settings now: the upstream allowance and the segment cache's size.
        std::function<std::shared_ptr<const Settings>()> settings;
        // Resolves a stream asked for with an out-playlist's token (/iptv/stream?t=&ch=);
        // unset: such addresses are unknown.
        std::function<Result<IPTVOutStream>(const Request&)> openOutStream;
    };
    explicit IPTVRelay(Deps deps);
    // Ends every stream (stop()).
    ~IPTVRelay();
    IPTVRelay(const IPTVRelay&) = delete;
    IPTVRelay& operator=(const IPTVRelay&) = delete;

    // GET/HEAD /iptv/stream?u=...[&probe=1]
    void serve(const Request& r, ResponseWriter& w);

    // The proxy's client, for other fetches on a viewer's behalf (channel logos).
    const HttpClient& client() const { return core_.client(); }
    IPTVLiveUse liveUse() const;
    // Bytes held by the segment cache now.
    size_t segmentCacheUsed() const { return hls_.used(); }
    // Waits until every shared stream has ended on its own. For tests.
    void waitLiveIdle() const { live_.waitIdle(); }

    // Ends every relay and shared stream without waiting (the start of the orderly stop, so
    // that no viewer holds it); a stream asked for afterwards ends at once.
    void endAll();
    // endAll(), then waits for the upstream transfers to close.
    void stop();

private:
    void serveURL(const Request& r, ResponseWriter& w, const std::string& url,
                  const Settings& settings);
    void startRecorded(const ClientRequest& req, std::shared_ptr<ResponseStream> out,
                       std::shared_ptr<IPTVRelayHooks> hooks, std::function<void()> finished);
    std::shared_ptr<IPTVRelayHooks> recording(std::shared_ptr<IPTVRelayHooks> hooks);

    Deps deps_;
    IPTVRelayCore core_;  // first: the strategies relay through it
    IPTVLiveHub live_;
    IPTVHLSCache hls_;
    IPTVRelayStart recorded_;  // startRecorded, as the strategies take it
};

// GET/HEAD /iptv/stream?u=...[&probe=1]
void handleIPTVStream(IPTVRelay& relay, const Request& r, ResponseWriter& w);
