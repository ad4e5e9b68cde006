// The outbound address guard for restream sources. The server's own ffmpeg connects to an RTMP or
// RTSP source, so a member's source must not lead to this server or its private network.
//
// The host is resolved once here and every address it gives is judged. For plain rtmp:// and
// rtsp:// the source handed to ffmpeg then names the judged address itself, so ffmpeg looks
// nothing up again and a name cannot turn into another address in between (RTMP keeps the typed
// name in the tcUrl it sends, where servers look for it). TLS sources (rtmps://, rtsps://) keep
// their name, which the server's certificate and name indication need: ffmpeg resolves those
// once more by itself, so a name that changes its answer between the two look-ups (DNS
// rebinding) is not caught for them.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"
#include "http/address_guard.h"

// What ffmpeg is given for a judged source.
struct RestreamTarget {
    std::string url;    // the source as ffmpeg opens it
    std::string tcUrl;  // RTMP only: the tcUrl to send, naming the typed host; "" to let ffmpeg
                        // build it from url

    bool operator==(const RestreamTarget&) const = default;
};

// Judges a restream source. With the guard lifted whole, the source goes through as it is (names
// of the local network included). Otherwise the scheme must be rtmp, rtmps, rtsp or rtsps, the
// URL must name a host, and every address the host resolves to must pass judgeAddress. Errors:
// Invalid for a source that does not parse, Unavailable when the name does not resolve, Forbidden
// for a refused host or address.
[[nodiscard]] Result<RestreamTarget> judgeRestreamSource(std::string_view source,
                                                         const AddressPolicy& policy);
