/*
 * Turns records of the encode queue into what pages and scripts display. The wording and flags
 * come from encodeView, which the manager's queue page, the polling answer and encodeViewOf share,
 * so a job reads the same in each place. The functions here read app.encodes afresh on each call
 * and keep no state of their own; a null app.encodes counts as having no jobs. applyRendition is
 * the other path: it edits a Video the caller holds, once that title's job is ready.
 */
#include "library/encode_status.h"

#include <fmt/core.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "accounts/roles.h"
#include "accounts/visibility.h"
#include "app/app.h"
#include "common/strings.h"
#include "http/handler.h"
#include "media/encoder.h"
#include "store/interfaces.h"
#include "web/page.h"
#include "web/visitor.h"

using nlohmann::json;

namespace {

// Counts the non-empty ids of one request, repeats included; ids past the limit are skipped and
// the rest still get an answer.
constexpr std::size_t kMaxPolledIDs = 100;

}  // namespace

EncodeView encodeView(const EncodeRecord& job) {
    EncodeView v;
    v.ID = job.ID;
    v.State = job.State;
    if (job.State == kEncodeWaiting) {
        v.Text = "Waiting to be prepared for playback";
        v.Active = true;
    } else if (job.State == kEncodePreparing) {
        // Rounded down, so 100% does not show before the work is complete: a Done of 0.999 reads
        // 99%.
        v.Text = fmt::format("Preparing for playback: {}%",
                             static_cast<int>(std::floor(job.Done * 100)));
        // A negative SecondsLeft means there is no estimate yet, and the line ends after the
        // percentage. Anything under a second is raised to one, so 0.2 is shown as one second
        // rather than none.
        if (job.SecondsLeft >= 0) {
            v.Text +=
                ", about " +
                formatDuration(std::chrono::duration<double>(std::max(job.SecondsLeft, 1.0))) +
                " left";
        }
        v.Active = true;
    } else if (job.State == kEncodeReady) {
        // The branch after this one takes every remaining state, so a state added to the queue
        // shows as failed until it gets a branch here.
        v.Text = "Ready to play";
    } else {
        v.Text = kNotPlayable;
        v.Reason = job.Error;
        v.Failed = true;
    }
    return v;
}

std::optional<EncodeView> encodeViewOf(const App& app, const std::string& id) {
    if (!app.encodes) {
        return std::nullopt;
    }
    auto job = app.encodes->get(id);
    if (!job) {
        return std::nullopt;
    }
    return encodeView(*job);
}

void applyRendition(const App& app, Video& video) {
    if (!app.encodes) {
        return;
    }
    auto job = app.encodes->get(video.ID);
    // Both conditions matter: a ready job with an empty Playback would otherwise replace a working
    // Src with nothing.
    if (!job || job->State != kEncodeReady || job->Playback.empty()) {
        return;
    }
    video.Src = job->Playback;
    if (trimSpace(video.Thumb).empty()) {
        video.Thumb = job->Poster;
    }
    // A lone dash is the placeholder for an unknown length and counts as missing; a job that
    // measured no length (Seconds of 0) leaves it in place.
    if ((video.Duration.empty() || video.Duration == "\u2014") && job->Seconds > 0) {
        video.Duration = formatDuration(std::chrono::duration<double>(job->Seconds));
    }
}

namespace {

// Filled by position in handleAdminEncodes, so the order of the fields here must match the
// initializer there.
struct EncodeRow {
    std::string ID;
    std::string Title;
    std::string State;
    std::string Text;
    std::string Reason;
    bool CanCancel = false;
    bool CanRetry = false;
};
BOOST_DESCRIBE_STRUCT(EncodeRow, (), (ID, Title, State, Text, Reason, CanCancel, CanRetry))

}  // namespace

Status handleAdminEncodes(App& app, const Request& r, ResponseWriter& w) {
    auto manager = requireManager(app, r);
    if (!manager) {
        return fail(manager.error());
    }
    if (r.method == "POST") {
        const std::string id(trimSpace(r.formValue("id")));
        const std::string action = r.formValue("action");
        // Starts as a failure, so an unknown action, or a server without a queue, takes the err
        // redirect without a branch of its own.
        Status done = fail(ErrorCode::Invalid, "unknown action");
        if (app.encodes && action == "cancel") {
            done = app.encodes->cancel(id);
        } else if (app.encodes && action == "retry") {
            done = app.encodes->retry(id);
        }
        // 303 makes the browser fetch the list with GET, so reloading the page afterwards does not
        // send the form again.
        redirect(w, r, done ? "/admin/encodes?ok=" + action : "/admin/encodes?err=" + action, 303);
        return {};
    }
    page p = base(app, r, visitorFor(app, r), "Encoding queue", "admin");
    if (r.query("ok") == "cancel") {
        p.OK = "Cancelled.";
    } else if (r.query("ok") == "retry") {
        p.OK = "Waiting to be tried again.";
    } else if (!r.query("err").empty()) {
        p.Error = "That job cannot be changed now.";
    }
    std::vector<EncodeRow> rows;
    if (app.encodes) {
        auto jobs = app.encodes->all();
        // all() gives the oldest job first; walking it backwards puts the newest on top.
        for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) {
            const EncodeView view = encodeView(*it);
            // Cancel is offered while a job is waiting or being prepared, retry for a failed one
            // that still names its source, since without one there is nothing to encode again.
            EncodeRow row{it->ID,
                          it->ID,
                          view.State,
                          view.Text,
                          view.Reason,
                          view.Active,
                          view.Failed && !it->Source.empty()};
            if (auto video = app.media->get(it->ID)) {
                row.Title = video->Title;  // else the row keeps the id: the queue still shows
            }
            rows.push_back(std::move(row));
        }
    }
    p.Encodes = std::move(rows);
    render(w, app, "admin-encodes.html", p);
    return {};
}

Status handleEncodeStatus(App& app, const Request& r, ResponseWriter& w) {
    if (r.method != "GET") {
        return fail(ErrorCode::MethodNotAllowed, "method not allowed");
    }
    const Visitor visitor = visitorFor(app, r);
    json out = json::object();
    std::size_t asked = 0;
    for (const std::string& piece : split(r.query("ids"), ',')) {
        const std::string id(trimSpace(piece));
        // The order of the tests counts: an empty piece is dropped before it adds to the count, so
        // "a,,b" uses two of the allowed ids.
        if (id.empty() || ++asked > kMaxPolledIDs || !app.encodes) {
            continue;
        }
        auto job = app.encodes->get(id);
        if (!job) {
            continue;
        }
        auto video = app.media->get(id);
        // A title the visitor may not see is left out just like one without a job, so the answer
        // does not tell the two apart.
        if (!video || !canSeeVideo(visitor.user, *video)) {
            continue;
        }
        const EncodeView view = encodeView(*job);
        out[id] = {{"state", view.State},
                   {"text", view.Text},
                   {"reason", view.Reason},
                   {"done", job->State == kEncodePreparing ? job->Done : 0.0}};
    }
    w.header().set("Content-Type", "application/json");
    // The script asks for the same address again and again; a cached answer would freeze the
    // progress it shows.
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write(scriptSafeJSON(out.dump()));
    return {};
}
