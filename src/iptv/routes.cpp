#include "iptv/routes.h"

#include "iptv/fanout.h"
#include "iptv/proxy.h"

void registerIPTVRoutes(Router& router) {
    // The proxy takes no body; a stream answer is long-lived and leaves the worker ceiling.
    router.handle("/iptv/stream", handleIPTVStream, {BodyKind::None});
    startLiveShared();  // live-use gauges from the start, shared streams ended at the stop
}
