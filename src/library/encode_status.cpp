#include "library/encode_status.h"

#include <fmt/core.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "accounts/visibility.h"
#include "app/app.h"
#include "common/strings.h"
#include "media/encoder.h"
#include "store/interfaces.h"
#include "web/visitor.h"

using nlohmann::json;

namespace {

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
        v.Text = fmt::format("Preparing for playback: {}%",
                             static_cast<int>(std::floor(job.Done * 100)));
        if (job.SecondsLeft >= 0) {
            v.Text +=
                ", about " +
                formatDuration(std::chrono::duration<double>(std::max(job.SecondsLeft, 1.0))) +
                " left";
        }
        v.Active = true;
    } else if (job.State == kEncodeReady) {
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
    if (!job || job->State != kEncodeReady || job->Playback.empty()) {
        return;
    }
    video.Src = job->Playback;
    if (trimSpace(video.Thumb).empty()) {
        video.Thumb = job->Poster;
    }
    if ((video.Duration.empty() || video.Duration == "\u2014") && job->Seconds > 0) {
        video.Duration = formatDuration(std::chrono::duration<double>(job->Seconds));
    }
}

void handleEncodeStatus(App& app, const Request& r, ResponseWriter& w) {
    if (r.method != "GET") {
        writeText(w, 405, "method not allowed");
        return;
    }
    const Visitor visitor = visitorFor(app, r);
    json out = json::object();
    std::size_t asked = 0;
    for (const std::string& piece : split(r.query("ids"), ',')) {
        const std::string id(trimSpace(piece));
        if (id.empty() || ++asked > kMaxPolledIDs || !app.encodes) {
            continue;
        }
        auto job = app.encodes->get(id);
        if (!job) {
            continue;
        }
        auto video = app.media->get(id);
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
    w.header().set("Cache-Control", "no-store");
    w.writeHeader(200);
    w.write(scriptSafeJSON(out.dump()));
}
