/*
 * Builds the admin and analytics pages and carries out the moderation posts. Each handler checks
 * the caller's role first, then reads the stores into a page and renders it, or changes one title
 * and redirects. The redirects carry their outcome in the query, which handleAdmin reads back as
 * ok or err. Reads a page cannot do without fail the request, while counts and catalogue gaps are
 * simply left out.
 */
#include "admin/dashboard.h"

#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "admin/confirm.h"
#include "app/app.h"
#include "app/modes.h"
#include "app/record_access.h"
#include "app/store_access.h"
#include "common/log.h"
#include "common/process_label.h"
#include "common/strings.h"
#include "http/http_error.h"
#include "insights/analytics.h"
#include "insights/traffic.h"
#include "insights/vitals.h"
#include "iptv/proxy.h"
#include "store/interfaces.h"
#include "web/page.h"
#include "web/title_cursor.h"
#include "web/visitor.h"

namespace {

// Rows of the dashboard's title table at a time.
constexpr std::size_t kTitleRows = 100;

// One page of the title table: ?q= words searched for, from just after ?after= on; and the
// address of the next page when there is one.
Status fillTitleTable(App& app, const Request& r, page& p) {
    p.Query = r.query("q");
    // One row more than is shown: a 101st row tells that another page exists without a separate
    // count.
    MediaQuery query{.Search = p.Query, .IncludePending = true, .Limit = kTitleRows + 1};
    query.After = parseCursor(r.query("after"));
    auto listed = app.media->list(query);
    if (!listed) {
        return fail(readFailed(listed.error()));
    }
    p.Videos = std::move(*listed);
    if (p.Videos.size() > kTitleRows) {
        // Cut before the cursor is taken, so that back() is row 100 and the next page starts at
        // the row that was dropped here.
        p.Videos.resize(kTitleRows);
        std::string next = "/admin?";
        if (!p.Query.empty()) {
            next += "q=" + queryEscape(p.Query) + "&";
        }
        // The search words are repeated in the link, since the cursor gives only the position;
        // without them the next page would list unfiltered titles.
        p.MoreHref = next + "after=" + queryEscape(cursorText(query.cursorAt(p.Videos.back())));
    }
    return {};
}

}  // namespace

Status handleAdmin(App& app, const Request& r, ResponseWriter& w) {
    bool op = operatorMode();
    // The mode decides who may enter and, further down, which template is rendered; both must
    // follow the same op value.
    auto user = op ? requireSuper(app, r) : requireManager(app, r);
    if (!user) {
        return fail(user.error());
    }
    page p = base(app, r, "Admin", "admin");
    if (!op) {
        p.Title = "Manage";
    }
    // The page is the account list and the title table: without them there is nothing to manage.
    auto users = app.users->list();
    if (!users) {
        return fail(readFailed(users.error()));
    }
    AdminStats stats;
    if (auto counted = app.media->count()) {
        stats.Pending = counted->Pending;
        // Pending titles are part of Titles, so they are taken off: 120 titles with 7 pending show
        // as 113. If the count fails, both figures stay 0.
        stats.Videos = counted->Titles - counted->Pending;
    } else {
        logf("admin: title counts left out: {}", counted.error().message);  // the rest still helps
    }
    stats.Users = static_cast<int64_t>(users->size());
    // Both stores have to be present; otherwise the two counters keep their 0.
    if (liveStore(app) && showStore(app)) {
        stats.Live = static_cast<int64_t>(liveStore(app)->listLive().size());
        stats.Shows = static_cast<int64_t>(showStore(app)->listShows().size());
    }
    stats.Store = storeLabel(app);
    IPTVLiveUse live = app.iptvRelay->liveUse();
    stats.IPTVChannels = live.channels;
    stats.IPTVViewers = live.viewers;
    stats.IPTVUpstreams = live.upstreams;
    for (const auto& c : live.byChannel) {
        stats.IPTVWatching.push_back(IPTVWatched{c.label, c.viewers});
    }
    p.Stats = stats;
    p.OK = r.query("ok");
    p.Error = r.query("err");
    p.Users = std::move(*users);
    // Called after the other fields are set; it fills p.Videos, p.Query and p.MoreHref, and a
    // failed listing fails the whole page.
    if (auto filled = fillTitleTable(app, r, p); !filled) {
        return filled;
    }
    // Traffic, catalogue gaps and vitals are gathered only in operator mode, so the managers' page
    // does not pay for them.
    if (op) {
        p.Traffic = app.traffic->snapshotPerf();
        if (auto gaps = app.media->catalogGaps()) {
            p.SEO = buildSEO(*gaps);
        } else {
            logf("admin: catalogue gaps left out: {}", gaps.error().message);
        }
        p.Vitals = app.vitals->snapshot();
        render(w, app, "admin.html", p);
        return {};
    }
    render(w, app, "site-admin.html", p);
    return {};
}

Status handleAdminReview(App& app, const Request& r, ResponseWriter& w) {
    if (auto super = requireSuper(app, r); !super) {
        return fail(super.error());
    }
    if (r.method != "POST") {
        // 303 makes the browser follow with a GET, so reloading the page it lands on does not post
        // again.
        redirect(w, r, "/admin", 303);
        return {};
    }
    auto video = app.media->get(std::string(trimSpace(r.formValue("id"))));
    if (!video) {
        // A title that is gone is an ordinary outcome, told on the dashboard; any other error
        // means the store could not be read.
        if (!isNotFound(video.error())) {
            return fail(readFailed(video.error()));
        }
        redirect(w, r, "/admin?err=missing", 303);
        return {};
    }
    std::string action = r.formValue("action");
    // Only a rejection asks first. The page posts the same id with Value "reject" as its action,
    // and that second post, carrying confirm=1, passes this test and goes on to save.
    if (action == "reject" && !confirmed(r)) {
        renderConfirm(app, r, w,
                      {.Question = "Keep \u201c" + video->Title + "\u201d private?",
                       .Detail = "It leaves the titles waiting for review and only its owner can "
                                 "watch it. The owner may ask for it to go public again.",
                       .Action = "/admin/review",
                       .ID = video->ID,
                       .Value = "reject",
                       .Button = "Keep private"});
        return {};
    }
    // Set only by the two known actions; any other value redirects below before anything is saved.
    const char* done = nullptr;
    if (action == "approve") {
        // An empty status makes the title public, as it is neither "pending" nor "private".
        video->Status.clear();
        done = "/admin?ok=approved";
    } else if (action == "reject") {
        video->Status = "private";
        done = "/admin?ok=kept-private";
    } else {
        redirect(w, r, "/admin", 303);
        return {};
    }
    // Saves the whole record as it was read above, with only Status changed.
    if (auto saved = app.media->save(*video); !saved) {
        return fail(saveFailed(saved.error()));
    }
    redirect(w, r, done, 303);
    return {};
}

Status handleAdminDelete(App& app, const Request& r, ResponseWriter& w) {
    if (auto manager = requireManager(app, r); !manager) {
        return fail(manager.error());
    }
    if (r.method != "POST") {
        redirect(w, r, "/admin", 303);
        return {};
    }
    const std::string id = r.formValue("id");
    // The lookup serves the question alone, for its title text. A confirmed post skips it and goes
    // straight to the removal.
    if (!id.empty() && !confirmed(r)) {
        // A title that is not there has nothing to ask about: removing it changes nothing.
        auto video = app.media->get(id);
        if (!video && !isNotFound(video.error())) {
            return fail(readFailed(video.error()));
        }
        // When the title no longer exists, control falls through to the removal without a
        // question.
        if (video) {
            renderConfirm(app, r, w,
                          {.Question = "Remove \u201c" + video->Title + "\u201d?",
                           .Detail = "It leaves the library and its page is gone. Its files stay "
                                     "where they are stored.",
                           .Action = "/admin/delete",
                           .ID = video->ID,
                           .Value = "",
                           .Button = "Remove"});
            return {};
        }
    }
    if (!id.empty()) {
        if (auto removed = app.media->remove(id); !removed) {
            return fail(saveFailed(removed.error()));
        }
    }
    redirect(w, r, "/admin?ok=Removed", 303);
    return {};
}

// Any member gets the library figures; the super user's extras are added to the same page and
// template.
Status handleAnalytics(App& app, const Request& r, ResponseWriter& w) {
    auto user = requireMember(app, r);
    if (!user) {
        return fail(user.error());
    }
    page p = base(app, r, "Analytics", "analytics");
    const auto now = std::chrono::system_clock::now();
    // The same now is used for reading the figures and for building the analysis, so both work
    // from one moment.
    auto figures = libraryFigures(*app.media, now);
    if (!figures) {
        return fail(readFailed(figures.error()));
    }
    p.Insight = buildLibraryAnalytics(*std::move(figures), now);
    if (isSuper(*user)) {
        p.Traffic = app.traffic->snapshotPerf();
        // Missing gaps only leave p.SEO unset; the rest of the page is still shown.
        if (auto gaps = app.media->catalogGaps()) {
            p.SEO = buildSEO(*gaps);
        }
        p.Vitals = app.vitals->snapshot();
        // Held in a local so that both fields come from the same settings object.
        const auto settings = app.settings();
        p.ProcessName = processLabel(settings->start.databaseURL, settings->start.processName);
    }
    render(w, app, "analytics.html", p);
    return {};
}
