#include "epg/startup.h"

#include <mutex>
#include <thread>

#include "common/stop_hooks.h"
#include "epg/guide.h"
#include "iptv/saved.h"
#include "store/record_stores.h"

namespace {

// The one-time refresh after start: its thread is joined at the orderly stop, after its
// download has been called off.
struct StartupRefresh {
    Context stop;
    std::thread thread;
};

}  // namespace

void startIPTV(IPTVStore& db, const std::function<AddressPolicy()>& upstreams) {
    seedPublicIPTV(db);
    epgStore::shared().useUpstreams(upstreams);
    static StartupRefresh* refresh = new StartupRefresh();  // ended by its stop hook
    static std::once_flag once;
    std::call_once(once, [&db, &upstreams] {
        refresh->thread = std::thread([&db, policy = upstreams()] {
            refreshSavedIPTV(
                db, policy, [](const std::string& url) { epgStore::shared().prefetch(url); },
                refresh->stop);
        });
        addStopHook([] {
            refresh->stop.cancel();
            refresh->thread.join();
        });
    });
    for (const auto& p : db.listIPTVPlaylists()) {
        epgStore::shared().prefetch(p.EPG);
    }
}
