#include "iptv/routes.h"

#include "app/app.h"
#include "iptv/proxy.h"
#include "iptv/timeshift_route.h"

void registerIPTVRoutes(Router& router, App& app) {
    // The proxy takes no body; a stream answer is long-lived and leaves the worker ceiling.
    // A position ("at") or the window of a channel is answered from the time-shift.
    router.handle("/iptv/stream",
                  [&app](const Request& r, ResponseWriter& w) {
                      if (app.timeshift && serveTimeShift(*app.timeshift, r, w)) {
                          return;
                      }
                      handleIPTVStream(*app.iptvRelay, r, w);
                  },
                  {BodyKind::None});
}
