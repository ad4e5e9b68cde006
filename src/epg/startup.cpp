#include "epg/startup.h"

#include <thread>

#include "epg/guide.h"
#include "iptv/saved.h"
#include "store/record_stores.h"

void startIPTV(IPTVStore& db) {
    seedPublicIPTV(db);
    std::thread([&db] {
        refreshSavedIPTV(db, [](const std::string& url) { epgStore::shared().prefetch(url); });
    }).detach();
    for (const auto& p : db.listIPTVPlaylists()) {
        epgStore::shared().prefetch(p.EPG);
    }
}
