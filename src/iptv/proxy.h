// The stream proxy's front: checks the address a viewer asks for, builds the upstream request
// and picks the strategy that answers it (a shared live stream, coalesced HLS, or a relay of
// its own), all of which relay through the core below them (iptv/relay_core.h).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/address_guard.h"
#include "http/client.h"
#include "http/request.h"
#include "http/response.h"
#include "iptv/relay_core.h"

// Trims white space, then quotes at both ends, then white space again.
std::string iptvCleanURL(std::string_view text);

// The address guard on a URL as written: http(s), a host, not a local name, not an internal
// literal address. Names are judged again by the address they resolve to when connected.
bool iptvProxySafe(std::string_view text, const AddressPolicy& policy);
bool iptvProxySafe(std::string_view text);

// The upstream request for an incoming one (headers, range, redirect policy, guard), not yet
// sent. Callers add onHead/onBody.
ClientRequest iptvUpstreamRequest(const Request& r, const std::string& url,
                                  const AddressPolicy& policy);

// GET/HEAD /iptv/stream?u=...[&probe=1]
void handleIPTVStream(const Request& r, ResponseWriter& w);
