// The IPTV work at start-up.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "http/address_guard.h"
#include "http/context.h"

class IPTVStore;
class HttpClient;
class epgStore;

// The one-time refresh of saved playlists after start, on a thread of its own; going away (or
// stop()) calls its download off and joins it.
class StartupRefresh {
public:
    StartupRefresh(IPTVStore& db, epgStore& guides, std::shared_ptr<const HttpClient> client,
                   AddressPolicy upstreams);
    ~StartupRefresh() { stop(); }
    StartupRefresh(const StartupRefresh&) = delete;
    StartupRefresh& operator=(const StartupRefresh&) = delete;

    void stop();

private:
    Context stop_;
    std::thread thread_;
};

// Seeds the public playlist (before serving), then starts the refresh of saved playlists and
// the prefetch of every saved playlist's guide in the background. Downloads, then and later,
// pass the address guard `upstreams` gives at the time.
std::unique_ptr<StartupRefresh> startIPTV(IPTVStore& db, epgStore& guides,
                                          std::shared_ptr<const HttpClient> client,
                                          const std::function<AddressPolicy()>& upstreams);
