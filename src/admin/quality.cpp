/*
 * Shows site managers the players' playback statistics. Role check first, then one snapshot of the
 * shared playback log and the process's label go into a page marked no-store, so that each visit
 * brings fresh figures.
 */
#include "admin/quality.h"

#include "accounts/roles.h"
#include "app/app.h"
#include "common/process_label.h"
#include "insights/playback.h"
#include "web/page.h"
#include "web/visitor.h"

Status handleAdminQuality(App& app, const Request& r, ResponseWriter& w) {
    auto manager = requireManager(app, r);
    if (!manager) {
        return fail(manager.error());
    }
    page p = base(app, r, "Playback quality", "admin");
    p.Robots = "noindex,nofollow";
    p.Quality = app.playback->snapshot();
    const auto settings = app.settings();
    p.ProcessName = processLabel(settings->start.databaseURL, settings->start.processName);
    w.header().set("Cache-Control", "no-store");
    render(w, app, "admin-quality.html", p);
    return {};
}
