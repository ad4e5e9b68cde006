// The IPTV work at start-up.
#pragma once

#include <functional>

#include "http/address_guard.h"

class IPTVStore;

// Seeds the public playlist (before serving), then starts the one-time refresh of saved
// playlists and the prefetch of every saved playlist's guide in the background. Both end at the
// orderly stop, their downloads called off. Downloads, then and later, pass the address guard
// `upstreams` gives at the time.
void startIPTV(IPTVStore& db, const std::function<AddressPolicy()>& upstreams);
