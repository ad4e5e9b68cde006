/*
 * Lets a member schedule, list, cancel and delete recordings, and sets up the service behind them.
 * The form handler turns a channel and a programme or two times into a `Recording` and hands it to
 * `app.recordings`. That service is given two callbacks from here, one to read the guide and one
 * to publish a recording's file as a title; both hold the App by reference, so it must outlive the
 * service. Start-up builds the service, loads its schedule and then starts it.
 */
#include "iptv_pages/recording_pages.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <boost/describe/class.hpp>
#include <chrono>
#include <ctime>

#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "app/app.h"
#include "app/record_access.h"
#include "app/settings.h"
#include "app/store_access.h"
#include "common/log.h"
#include "common/process_label.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "epg/guide.h"
#include "http/handler.h"
#include "http/http_error.h"
#include "iptv/timeshift_route.h"
#include "library/encode_jobs.h"
#include "storage/object_store.h"
#include "store/interfaces.h"
#include "web/page.h"
#include "web/visitor.h"

namespace {

// A recording as its list shows it.
struct RecordingRow {
    // `State` is the state as stored and `Text` its wording for the page; `Gap` and `Overlaps`
    // stay empty when there is no gap or overlap.
    std::string ID, Title, Channel, When, State, Text, Error, VideoID, Gap, Overlaps;
    bool CanCancel = false, CanDelete = false, Rule = false;
};
// A new member must be listed here too, or code that reads the row through Boost.Describe will not
// see it.
BOOST_DESCRIBE_STRUCT(RecordingRow, (),
                      (ID, Title, Channel, When, State, Text, Error, VideoID, Gap, Overlaps,
                       CanCancel, CanDelete, Rule))

std::string clockText(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // This is the local time of the server process, not of the viewer.
    localtime_r(&t, &tm);
    char buf[64];
    // With three-letter names the part before the hour is 12 characters long, as in "Mon 05 Jan,
    // 20:15". rowOf cuts the text there, so a change of format must change that too.
    std::strftime(buf, sizeof buf, "%a %d %b, %H:%M", &tm);
    return buf;
}

std::string stateText(const Recording& r) {
    if (r.State == kRecordingScheduled)
        return "Scheduled";
    if (r.State == kRecordingRunning)
        return "Recording now";
    if (r.State == kRecordingFinished)
        return "Finished";
    if (r.State == kRecordingFailed)
        return "Failed";
    if (r.State == kRecordingCancelled)
        return "Cancelled";
    if (r.State == kRecordingRule)
        return "Every episode";
    // A state without wording of its own shows as stored.
    return r.State;
}

RecordingRow rowOf(const Recordings& book, const Recording& r) {
    RecordingRow row;
    row.ID = r.ID;
    row.Title = r.Title;
    row.Channel = r.ChannelName;
    // A single recording reads "Mon 05 Jan, 20:15 – 21:00": the stop loses its first 12
    // characters, so an end past midnight shows no new date. A rule's time stays blank.
    row.When = r.Every ? "" : clockText(r.Start) + " – " + clockText(r.Stop).substr(12);
    row.State = r.State;
    row.Text = stateText(r);
    row.Error = r.Error;
    row.VideoID = r.VideoID;
    row.Rule = r.Every;
    if (r.Gaps > 0) {
        // 12 seconds lost in one gap read "12 s missing (1 gap)"; more gaps take the plural.
        row.Gap =
            fmt::format("{} s missing ({} gap{})", r.GapSeconds, r.Gaps, r.Gaps == 1 ? "" : "s");
    }
    for (const Recording& o : book.overlapping(r)) {
        row.Overlaps += (row.Overlaps.empty() ? "" : ", ") + o.Title;
    }
    // A running recording can be cancelled but not deleted, a finished one deleted but not
    // cancelled; a scheduled one or a rule allows both.
    row.CanCancel =
        r.State == kRecordingScheduled || r.State == kRecordingRunning || r.State == kRecordingRule;
    row.CanDelete = r.State != kRecordingRunning;
    return row;
}

// The finished recording becomes a private title of the member, prepared in the background
// as uploads are.
Result<std::string> publishRecording(App& app, const Recording& r, const std::string& path) {
    auto store = objects(app);
    if (!store) {
        return fail(ErrorCode::Unavailable, "Could not store the file: no store");
    }
    auto token = newToken();
    if (!token) {
        return fail(token.error());
    }
    Video v;
    // The first ten characters of the token name the title and, with ".ts", the stored object.
    v.ID = token->substr(0, 10);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(ErrorCode::Internal, "open " + path);
    }
    FileBody body(std::move(fd), "reading the recording's file");
    // The file is stored before the title is saved, so a saved title has an object to point to.
    // The background context ties the upload to no request.
    auto ref = store->Put(Context::background(), v.ID + ".ts", body);
    if (!ref) {
        return fail(ref.error().wrap("Could not store the file"));
    }
    auto user = app.users->get(r.Owner);
    v.Title = r.Title;
    v.Description = fmt::format("Recorded from {} on {}.", r.ChannelName, clockText(r.Start));
    if (r.Gaps > 0) {
        v.Description += fmt::format(" {} seconds are missing: the stream was lost {} time{}.",
                                     r.GapSeconds, r.Gaps, r.Gaps == 1 ? "" : "s");
    }
    v.Channel = user ? user->Name : r.Owner;
    v.Category = "TV";
    v.Shelf = "show";
    v.Duration = "—";
    v.Src = *ref;
    v.Status = "private";
    v.Owner = r.Owner;
    v.Created = timeShiftNowMs() / 1000;
    // Without the title nothing refers to the stored object, so it is removed; the save's error is
    // the one reported, whatever comes of the removal.
    if (auto saved = app.media->save(v); !saved) {
        (void)store->Remove(Context::background(), *ref);
        return fail(saved.error());
    }
    // The title exists by now, so a failure to queue the encode is logged and the recording still
    // counts as published.
    if (app.encodes) {
        if (auto queued = app.encodes->add(v.ID, *ref, ""); !queued) {
            logf("recording {}: no encode: {}", r.ID, queued.error().message);
        }
    }
    return v.ID;
}

// Returns a function that lists a channel's airings from its playlist's guide. A missing store,
// channel, playlist, guide address or guide gives an empty list, which callers cannot tell from a
// guide without programmes.
Recordings::Guide guideOf(App& app) {
    return [&app](const std::string& channelID) {
        std::vector<Recordings::Airing> out;
        IPTVStore* iptv = iptvStore(app);
        auto channel = iptv ? iptv->getIPTVChannel(channelID) : std::nullopt;
        auto playlist = channel ? iptv->getIPTVPlaylist(channel->PlaylistID) : std::nullopt;
        if (!playlist || playlist->EPG.empty()) {
            return out;
        }
        GuidePtr guide = app.guides ? app.guides->peek(playlist->EPG) : nullptr;
        if (!guide) {
            return out;
        }
        for (const epgProg& p : progsFor(*guide, *channel)) {
            out.push_back({p.Title, std::chrono::system_clock::to_time_t(p.Start),
                           std::chrono::system_clock::to_time_t(p.Stop)});
        }
        return out;
    };
}

Error notAvailable() {
    return Error{ErrorCode::Unavailable, "Recording is not available on this server"};
}

// A refusal of the schedule as the member reads it: bad input 400, a limit or clash 409, a
// store that could not write 503.
Error scheduleRefused(const Error& e) {
    if (e.code == ErrorCode::Invalid || e.code == ErrorCode::Conflict ||
        e.code == ErrorCode::NotFound) {
        // NotFound keeps its message but becomes a conflict; handleRecordingChange deals with its
        // own NotFound before it comes here.
        return e.code == ErrorCode::NotFound ? Error{ErrorCode::Conflict, e.message} : e;
    }
    return Error{ErrorCode::Unavailable, e.message};
}

Status handleRecordings(App& app, const Request& r, ResponseWriter& w) {
    auto user = requireMember(app, r);
    if (!user) {
        return fail(user.error());
    }
    if (!app.recordings) {
        return fail(notAvailable());
    }
    std::vector<RecordingRow> rows;
    for (const Recording& rec : app.recordings->of(user->Username)) {
        rows.push_back(rowOf(*app.recordings, rec));
    }
    page p = base(app, r, "Recordings", "iptv");
    p.Recordings = std::move(rows);
    render(w, app, "iptv-recordings.html", p);
    return {};
}

// "ch" and either "prog" (the guide programme's start, Unix seconds) or "start" and "stop";
// "every=1" with "prog" records each airing of that programme on the channel.
Status handleRecord(App& app, const Request& r, ResponseWriter& w) {
    auto user = requireMember(app, r);
    if (!user) {
        return fail(user.error());
    }
    if (r.method != "POST") {
        return fail(seeOther("/iptv/recordings"));
    }
    if (auto form = readForm(r); !form) {
        return form;
    }
    if (!app.recordings || !iptvStore(app)) {
        return fail(notAvailable());
    }
    auto channel = iptvStore(app)->getIPTVChannel(std::string(trimSpace(r.formValue("ch"))));
    if (!channel) {
        return fail(ErrorCode::NotFound, "No such channel");
    }
    Recording rec;
    rec.Owner = user->Username;
    rec.Channel = channel->ID;
    rec.ChannelName = channel->Name;
    rec.URL = channel->URL;
    long long prog = 0, start = 0, stop = 0;
    const auto& limits = app.recordings->limits();
    // A numeric "prog" wins over "start" and "stop"; without one the two times are tried.
    if (parseInt64(trimSpace(r.formValue("prog")), prog)) {
        std::optional<Recordings::Airing> found;
        for (const auto& a : guideOf(app)(channel->ID)) {
            // The start must match to the second; if airings share it, the last one listed wins.
            if (a.Start == prog) {
                found = a;
            }
        }
        if (!found) {
            return fail(ErrorCode::NotFound, "That programme is not in the guide");
        }
        rec.Title = found->Title;
        // With margins of 60 and 120 seconds, a programme from 1000 to 4600 is recorded from 940
        // to 4720.
        rec.Start = found->Start - limits.marginBefore;
        rec.Stop = found->Stop + limits.marginAfter;
        rec.Every = r.formValue("every") == "1";
    } else if (parseInt64(trimSpace(r.formValue("start")), start) &&
               parseInt64(trimSpace(r.formValue("stop")), stop)) {
        // Times given by hand are used as they are, without margins. The title joins the channel
        // and the start, as in "News, Mon 05 Jan, 20:15".
        rec.Title = fmt::format("{}, {}", channel->Name, clockText(start));
        rec.Start = start;
        rec.Stop = stop;
    } else {
        return fail(ErrorCode::Invalid, "Choose a programme, or a start and a stop time");
    }
    if (auto scheduled = app.recordings->schedule(rec); !scheduled) {
        return fail(scheduleRefused(scheduled.error()));
    }
    // 303 makes the browser fetch the list with GET, so a reload does not send the form again.
    redirect(w, r, "/iptv/recordings", 303);
    return {};
}

// Serves both the cancel and the delete form; `remove` picks which. The member's name goes along
// with the id, so the service can tell whose recording is meant.
Status handleRecordingChange(App& app, const Request& r, ResponseWriter& w, bool remove) {
    auto user = requireMember(app, r);
    if (!user) {
        return fail(user.error());
    }
    if (r.method != "POST" || !app.recordings) {
        return fail(seeOther("/iptv/recordings"));
    }
    if (auto form = readForm(r); !form) {
        return form;
    }
    const std::string id(trimSpace(r.formValue("id")));
    Status done = remove ? app.recordings->remove(user->Username, id)
                         : app.recordings->cancel(user->Username, id);
    if (!done) {
        // An unknown id stays NotFound here, whereas scheduleRefused would turn it into a
        // conflict.
        return fail(done.error().code == ErrorCode::NotFound ? done.error()
                                                             : scheduleRefused(done.error()));
    }
    redirect(w, r, "/iptv/recordings", 303);
    return {};
}

}  // namespace

std::shared_ptr<Recordings> makeRecordings(App& app, const std::string& selfBase,
                                           RecordingLimits limits,
                                           std::shared_ptr<RecordingBook> book) {
    if (!book) {
        book = newRecordingFile("data/recordings.json");
    }
    const auto settings = app.settings();
    std::string holder = processLabel(settings->start.databaseURL, settings->start.processName);
    if (holder.empty()) {
        holder = "this process";  // a book of its own: nobody else holds anything
    }
    return std::make_shared<Recordings>(
        "data", std::move(book), std::move(holder), limits, pullThroughProxy(selfBase),
        [&app](const Recording& r, const std::string& path) {
            return publishRecording(app, r, path);
        },
        guideOf(app));
}

void registerRecordingRoutes(Router& router, App& app) {
    router.handle("/iptv/recordings", [&app](const Request& r, ResponseWriter& w) {
        return handleRecordings(app, r, w);
    });
    router.handle("/iptv/record",
                  [&app](const Request& r, ResponseWriter& w) { return handleRecord(app, r, w); });
    router.handle("/iptv/recordings/cancel", [&app](const Request& r, ResponseWriter& w) {
        return handleRecordingChange(app, r, w, false);
    });
    router.handle("/iptv/recordings/delete", [&app](const Request& r, ResponseWriter& w) {
        return handleRecordingChange(app, r, w, true);
    });
}

void startTimeShiftAndRecordings(App& app, const std::string& port,
                                 std::shared_ptr<RecordingBook> book) {
    const std::string self = "http://127.0.0.1:" + port;
    const StartSettings& start = app.settings()->start;
    TimeShiftLimits shift;
    shift.window = std::chrono::minutes(start.timeshiftMinutes);
    // Megabytes to bytes: 512 becomes 536870912.
    shift.maxBytes = start.timeshiftMB << 20;
    // With a window of 0 no TimeShift is made, so `app.timeshift` must be tested before use, as
    // the stop below does.
    if (shift.window.count() > 0) {
        app.timeshift =
            std::make_shared<TimeShift>("data/timeshift", shift, pullThroughProxy(self));
    }
    RecordingLimits limits;
    limits.perMember = start.recordingsPerMember;
    limits.atOnce = start.recordingsAtOnce;
    limits.marginBefore = start.recordMarginBefore;
    limits.marginAfter = start.recordMarginAfter;
    app.recordings = makeRecordings(app, self, limits, std::move(book));
    // The schedule is loaded before the service starts. A failed load is logged and the service
    // starts all the same, so it does not keep the server from coming up.
    if (auto loaded = app.recordings->load(); !loaded) {
        logf("recordings: {}", loaded.error().message);
    }
    app.recordings->start();
}

void stopTimeShiftAndRecordings(App& app) {
    if (app.recordings) {
        app.recordings->stop();
    }
    if (app.timeshift) {
        app.timeshift->stop();
    }
}
