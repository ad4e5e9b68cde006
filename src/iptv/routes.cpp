#include "iptv/routes.h"

#include "iptv/proxy.h"

void registerIPTVRoutes(Router& router, IPTVRelay& relay) {
    // The proxy takes no body; a stream answer is long-lived and leaves the worker ceiling.
    router.handle("/iptv/stream",
                  [&relay](const Request& r, ResponseWriter& w) { handleIPTVStream(relay, r, w); },
                  {BodyKind::None});
}
