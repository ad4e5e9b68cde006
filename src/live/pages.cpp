/*
 * Serves the channel list, the form that adds a channel and the watch page. A new channel's source
 * is classified first: an RTMP or RTSP one must get a plan and a running restream, whose address
 * becomes Playback, while another kind plays from the classified link. The channel is saved only
 * after that, so a refused restream leaves no record.
 */
#include "live/pages.h"

#include <ctime>
#include <string>
#include <utility>

#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "app/app.h"
#include "app/record_access.h"
#include "common/strings.h"
#include "http/handler.h"
#include "http/http_error.h"
#include "live/restream.h"
#include "live/shared_restreams.h"
#include "live/source_guard.h"
#include "media/classify.h"
#include "web/page.h"
#include "web/party_controls.h"
#include "web/visitor.h"

namespace {

void renderForm(App& app, const Request& r, ResponseWriter& w, std::string error) {
    page p = base(app, r, "Add live channel", "live");
    p.Error = std::move(error);
    render(w, app, "live-new.html", p);
}

}  // namespace

Status handleLive(App& app, const Request& r, ResponseWriter& w) {
    page p = base(app, r, "Live", "live");
    p.Streams = liveStore(app)->listLive();
    // Set by the redirect that ends handleLiveNew, so the notice shows after a save.
    if (r.query("new") == "1") {
        p.OK = kLiveSaved;
    }
    render(w, app, "live.html", p);
    return {};
}

Status handleLiveNew(App& app, const Request& r, ResponseWriter& w) {
    auto user = requireMember(app, r);
    if (!user) {
        return fail(user.error());
    }
    if (r.method != "POST") {
        renderForm(app, r, w, "");
        return {};
    }
    if (auto form = readForm(r); !form) {
        return form;
    }
    std::string title(trimSpace(r.formValue("title")));
    std::string playback(trimSpace(r.formValue("playback")));
    if (title.empty() || playback.empty()) {
        renderForm(app, r, w, kLiveRequired);
        return {};
    }
    LiveLink link = classifyLiveURL(playback);
    auto token = newToken();
    if (!token) {
        return fail(ErrorCode::Unavailable, token.error().message);
    }
    LiveChannel channel;
    // The ID also names the restream's folder and is the last part of the watch address.
    channel.ID = token->substr(0, 10);
    channel.Title = std::move(title);
    channel.Description = r.formValue("description");
    channel.Source = playback;
    channel.Kind = link.kind;
    channel.Owner = user->Username;
    channel.Created = static_cast<int64_t>(std::time(nullptr));
    if (link.kind == "rtmp" || link.kind == "rtsp") {
        // A refused plan and a failed start end in the same Result, so both show their message on
        // the form.
        auto plan = planRestream(*app.settings(), *user, playback);
        auto started = plan ? startChannelRestream(app, channel.ID, playback, *plan)
                            : Result<std::string>(fail(plan.error()));
        if (!started) {
            renderForm(app, r, w, started.error().message);
            return {};
        }
        channel.Playback = std::move(*started);
    } else {
        channel.Playback = std::move(link.value);
    }
    if (auto saved = liveStore(app)->saveLive(channel); !saved) {
        return fail(saveFailed(saved.error()));
    }
    // 303 makes the browser fetch the list with GET, so a reload does not post the form again.
    redirect(w, r, "/live?new=1", 303);
    return {};
}

Status handleLiveWatch(App& app, const Request& r, ResponseWriter& w) {
    // "/live/ab12" gives "ab12"; the path must begin with "/live/" for the cut to be right.
    std::string id = r.path.substr(std::string_view("/live/").size());
    if (id.empty() || id == "new") {
        redirect(w, r, "/live", 303);
        return {};
    }
    auto channel = liveStore(app)->getLive(id);
    if (!channel) {
        return fail(pageNotFound());
    }
    // The title is read here, before the next line moves the channel away.
    page p = base(app, r, channel->Title, "live");
    p.Stream = std::move(*channel);
    p.Party = partyControls(r, r.path, false);
    render(w, app, "live-watch.html", p);
    return {};
}
