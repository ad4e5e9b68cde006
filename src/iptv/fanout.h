// Live MPEG-TS streams shared among their viewers: one upstream transfer per stream address,
// read once and handed to every viewer from one bounded buffer of whole 188-byte packets.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/client.h"
#include "http/request.h"
#include "http/response.h"
#include "iptv/relay_core.h"
#include "iptv/ts_packets.h"

// Bytes of a shared stream kept for its viewers; a viewer further behind than this is dropped.
inline constexpr size_t kIPTVLiveBufferBytes = 4 << 20;
// How long a shared stream's upstream stays open after its last viewer left, so that zapping
// back is instant.
inline constexpr std::chrono::seconds kIPTVLiveLinger{5};
// Whole packets are handed to the viewers in blocks of at least this many bytes.
inline constexpr size_t kIPTVLiveBlock = 16 << 10;
// A viewer that keeps up is sent up to this many bytes of the ring in one gathered write.
inline constexpr size_t kIPTVLiveSend = 256 << 10;

// Live use of the proxy's shared streams.
struct IPTVLiveChannel {
    std::string label;  // host and path of the stream, without credentials or query
    int viewers = 0;
};
struct IPTVLiveUse {
    int channels = 0;   // shared streams with at least one viewer
    int viewers = 0;    // viewers of shared streams
    int upstreams = 0;  // upstream transfers of the proxy open now (shared or not)
    std::vector<IPTVLiveChannel> byChannel;
};

// The shared live streams of one stream proxy, with their viewers.
class IPTVLiveHub {
public:
    IPTVLiveHub();
    // Ends every shared stream (stop()).
    ~IPTVLiveHub();
    IPTVLiveHub(const IPTVLiveHub&) = delete;
    IPTVLiveHub& operator=(const IPTVLiveHub&) = delete;

    // Answers a plain GET of the proxy: joins the shared stream of the address when one is
    // open, else sends the upstream request. No thread waits for a viewer: each is fed from the
    // ring as its writes complete on its connection's loop. An answer that turns out to be a
    // live MPEG-TS stream (status 200, no length) is shared with every viewer that comes while
    // it runs; any other answer goes to this request alone, relayed through `start`.
    void serve(const Request& r, ResponseWriter& w, ClientRequest req, const IPTVRelayStart& start);

    // The shared streams watched now (`upstreams` is left at 0: the relays count those).
    IPTVLiveUse use() const;

    // Waits until every shared stream has ended on its own (its last viewer gone and the
    // linger over); the hub stays usable. For tests.
    void waitIdle() const;

    // Ends every shared stream without waiting; later requests are relayed alone.
    void endAll();
    // endAll(), then waits for the streams' upstream transfers to end.
    void stop();

private:
    class Hub;
    std::shared_ptr<Hub> hub_;  // held weakly by the viewers' write completions
};
