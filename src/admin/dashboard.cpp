#include "admin/dashboard.h"

#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "admin/confirm.h"
#include "app/app.h"
#include "app/modes.h"
#include "app/store_access.h"
#include "common/process_label.h"
#include "common/strings.h"
#include "insights/analytics.h"
#include "insights/traffic.h"
#include "insights/vitals.h"
#include "iptv/fanout.h"
#include "store/interfaces.h"
#include "store/record_access.h"
#include "web/page.h"
#include "web/title_cursor.h"
#include "web/visitor.h"

namespace {

// Rows of the dashboard's title table at a time.
constexpr std::size_t kTitleRows = 100;

// One page of the title table: ?q= words searched for, from just after ?after= on; and the
// address of the next page when there is one.
void fillTitleTable(App& app, const Request& r, page& p) {
    p.Query = r.query("q");
    MediaQuery query{.Search = p.Query, .IncludePending = true, .Limit = kTitleRows + 1};
    query.After = parseCursor(r.query("after"));
    auto listed = app.media->list(query);
    if (!listed) {
        return;
    }
    p.Videos = std::move(*listed);
    if (p.Videos.size() > kTitleRows) {
        p.Videos.resize(kTitleRows);
        std::string next = "/admin?";
        if (!p.Query.empty()) {
            next += "q=" + queryEscape(p.Query) + "&";
        }
        p.MoreHref = next + "after=" + queryEscape(cursorText(query.cursorAt(p.Videos.back())));
    }
}

std::vector<Video> wholeLibrary(App& app) {
    MediaQuery q;
    q.IncludePending = true;
    auto list = app.media->list(q);
    return list ? std::move(*list) : std::vector<Video>{};
}

}  // namespace

void handleAdmin(App& app, const Request& r, ResponseWriter& w) {
    bool op = operatorMode();
    std::optional<User> user = op ? requireSuper(app, w, r) : requireManager(app, w, r);
    if (!user) {
        return;
    }
    page p = base(app, r, "Admin", "admin");
    if (!op) {
        p.Title = "Manage";
    }
    auto users = app.users->list();
    AdminStats stats;
    if (auto counted = app.media->count()) {
        stats.Pending = counted->Pending;
        stats.Videos = counted->Titles - counted->Pending;
    }
    stats.Users = users ? static_cast<int64_t>(users->size()) : 0;
    if (liveStore(app) && showStore(app)) {
        stats.Live = static_cast<int64_t>(liveStore(app)->listLive().size());
        stats.Shows = static_cast<int64_t>(showStore(app)->listShows().size());
    }
    stats.Store = storeLabel(app);
    IPTVLiveUse live = iptvLiveUse();
    stats.IPTVChannels = live.channels;
    stats.IPTVViewers = live.viewers;
    stats.IPTVUpstreams = live.upstreams;
    for (const auto& c : live.byChannel) {
        stats.IPTVWatching.push_back(IPTVWatched{c.label, c.viewers});
    }
    p.Stats = stats;
    p.OK = r.query("ok");
    p.Error = r.query("err");
    if (users) {
        p.Users = std::move(*users);
    }
    fillTitleTable(app, r, p);
    if (op) {
        p.Traffic = app.traffic->snapshotPerf();
        if (auto gaps = app.media->catalogGaps()) {
            p.SEO = buildSEO(*gaps);
        }
        p.Vitals = app.vitals->snapshot();
        render(w, app, "admin.html", p);
        return;
    }
    render(w, app, "site-admin.html", p);
}

void handleAdminReview(App& app, const Request& r, ResponseWriter& w) {
    if (!requireSuper(app, w, r)) {
        return;
    }
    if (r.method != "POST") {
        redirect(w, r, "/admin", 303);
        return;
    }
    auto video = app.media->get(std::string(trimSpace(r.formValue("id"))));
    if (!video) {
        if (!isNotFound(video.error())) {
            writeReadFailed(w, video.error());
            return;
        }
        redirect(w, r, "/admin?err=missing", 303);
        return;
    }
    std::string action = r.formValue("action");
    if (action == "reject" && !confirmed(r)) {
        renderConfirm(app, r, w,
                      {.Question = "Keep \u201c" + video->Title + "\u201d private?",
                       .Detail = "It leaves the titles waiting for review and only its owner can "
                                 "watch it. The owner may ask for it to go public again.",
                       .Action = "/admin/review",
                       .ID = video->ID,
                       .Value = "reject",
                       .Button = "Keep private"});
        return;
    }
    const char* done = nullptr;
    if (action == "approve") {
        video->Status.clear();
        done = "/admin?ok=approved";
    } else if (action == "reject") {
        video->Status = "private";
        done = "/admin?ok=kept-private";
    } else {
        redirect(w, r, "/admin", 303);
        return;
    }
    if (auto saved = app.media->save(*video); !saved) {
        writeSaveFailed(w, saved.error());
        return;
    }
    redirect(w, r, done, 303);
}

void handleAdminDelete(App& app, const Request& r, ResponseWriter& w) {
    if (!requireManager(app, w, r)) {
        return;
    }
    if (r.method != "POST") {
        redirect(w, r, "/admin", 303);
        return;
    }
    const std::string id = r.formValue("id");
    if (!id.empty() && !confirmed(r)) {
        // A title that is not there has nothing to ask about: removing it changes nothing.
        if (auto video = app.media->get(id)) {
            renderConfirm(app, r, w,
                          {.Question = "Remove \u201c" + video->Title + "\u201d?",
                           .Detail = "It leaves the library and its page is gone. Its files stay "
                                     "where they are stored.",
                           .Action = "/admin/delete",
                           .ID = video->ID,
                           .Value = "",
                           .Button = "Remove"});
            return;
        }
    }
    if (!id.empty()) {
        if (auto removed = app.media->remove(id); !removed) {
            writeSaveFailed(w, removed.error());
            return;
        }
    }
    redirect(w, r, "/admin?ok=Removed", 303);
}

void handleAnalytics(App& app, const Request& r, ResponseWriter& w) {
    auto user = currentUser(app, r);
    if (!user) {
        redirect(w, r, "/login", 303);
        return;
    }
    page p = base(app, r, "Analytics", "analytics");
    std::vector<Video> titles = wholeLibrary(app);
    p.Insight = buildAnalytics(titles);
    if (isSuper(*user)) {
        p.Traffic = app.traffic->snapshotPerf();
        p.SEO = buildSEO(titles);
        p.Vitals = app.vitals->snapshot();
        p.ProcessName = processLabel();
    }
    render(w, app, "analytics.html", p);
}
