/*
 * Prepares the saved playlists at start-up and warms the guide cache while one thread refreshes
 * them.
 */
#include "epg/startup.h"

#include "epg/guide.h"
#include "iptv/saved.h"
#include "store/record_stores.h"

// The thread uses `db` and `guides` by reference, so both must outlive this object. stop_ is
// declared before thread_ and so exists when the thread starts.
StartupRefresh::StartupRefresh(IPTVStore& db, epgStore& guides,
                               std::shared_ptr<const HttpClient> client, AddressPolicy upstreams)
    : thread_([this, &db, &guides, client = std::move(client), upstreams = std::move(upstreams)] {
          refreshSavedIPTV(
              *client, db, upstreams, [&guides](const std::string& url) { guides.prefetch(url); },
              stop_);
      }) {}

void StartupRefresh::stop() {
    stop_.cancel();
    if (thread_.joinable()) {
        thread_.join();
    }
}

std::unique_ptr<StartupRefresh> startIPTV(IPTVStore& db, epgStore& guides,
                                          std::shared_ptr<const HttpClient> client,
                                          const std::function<AddressPolicy()>& upstreams) {
    seedPublicIPTV(db);
    // The guard is set before anything is queued; until then the store uses the strict policy.
    guides.useUpstreams(upstreams);
    auto refresh = std::make_unique<StartupRefresh>(db, guides, std::move(client), upstreams());
    for (const auto& p : db.listIPTVPlaylists()) {
        guides.prefetch(p.EPG);
    }
    return refresh;
}
