/*
 * Serves the pages where members list, schedule, cancel and delete channel recordings, and
 * connects the recording scheduler to the rest of the app. A form is turned into a Recording and
 * passed to app.recordings, which makes the decisions; the handlers map its errors to HTTP
 * statuses. In the other direction, the scheduler calls back through two functions given to it at
 * construction: one lists a channel's airings, the other turns a finished file into a private
 * title. The startup function reads limits from the environment, builds the objects, loads the
 * book and starts the scheduler. Until it has run, app.recordings is unset and the handlers answer
 * 503 or redirect.
 */
#include "iptv/recording_pages.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <unistd.h>

#include <boost/describe/class.hpp>
#include <chrono>
#include <ctime>

#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "app/app.h"
#include "app/store_access.h"
#include "common/log.h"
#include "common/process_label.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "epg/guide.h"
#include "http/handler.h"
#include "iptv/timeshift_route.h"
#include "library/encode_jobs.h"
#include "storage/object_store.h"
#include "store/interfaces.h"
#include "store/record_access.h"
#include "web/page.h"
#include "web/visitor.h"

namespace {

// A recording as its list shows it.
struct RecordingRow {
    std::string ID, Title, Channel, When, State, Text, Error, VideoID, Gap, Overlaps;
    bool CanCancel = false, CanDelete = false, Rule = false;
};
// A field added to the struct must be listed here too, or Boost.Describe does not report it.
BOOST_DESCRIBE_STRUCT(RecordingRow, (),
                      (ID, Title, Channel, When, State, Text, Error, VideoID, Gap, Overlaps,
                       CanCancel, CanDelete, Rule))

std::string clockText(int64_t unixSeconds) {
    std::time_t t = static_cast<std::time_t>(unixSeconds);
    std::tm tm{};
    // The time is in the server's own time zone. The _r form fills a local struct, which matters
    // because request handlers and recording threads both come through here.
    localtime_r(&t, &tm);
    char buf[64];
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
    // A state with no wording of its own is shown as stored.
    return r.State;
}

RecordingRow rowOf(const Recordings& book, const Recording& r) {
    RecordingRow row;
    row.ID = r.ID;
    row.Title = r.Title;
    row.Channel = r.ChannelName;
    // The stop shows only its clock time: in "Mon 05 Jan, 20:15" the first 12 characters are the
    // date, so substr(12) leaves "20:15". This relies on three-letter day and month names, so a
    // change to clockText's format must change the 12 as well. A rule has no single time, so its
    // field stays empty.
    row.When = r.Every ? "" : clockText(r.Start) + " – " + clockText(r.Stop).substr(12);
    row.State = r.State;
    row.Text = stateText(r);
    row.Error = r.Error;
    row.VideoID = r.VideoID;
    row.Rule = r.Every;
    if (r.Gaps > 0) {
        row.Gap =
            fmt::format("{} s missing ({} gap{})", r.GapSeconds, r.Gaps, r.Gaps == 1 ? "" : "s");
    }
    // overlapping() takes the book's lock itself and returns only the same owner's scheduled or
    // running recordings, so a row that has ended, or is a rule, gets an empty list.
    for (const Recording& o : book.overlapping(r)) {
        row.Overlaps += (row.Overlaps.empty() ? "" : ", ") + o.Title;
    }
    row.CanCancel =
        r.State == kRecordingScheduled || r.State == kRecordingRunning || r.State == kRecordingRule;
    // Matches Recordings::remove, which refuses a running recording until it has been cancelled.
    row.CanDelete = r.State != kRecordingRunning;
    return row;
}

class FileBody : public BodyReader {
public:
    explicit FileBody(UniqueFd fd) : fd_(std::move(fd)) {}
    // Returns 0 at the end of the file, as ::read does; a negative result becomes an error, so the
    // cast to size_t never sees one.
    Result<size_t> read(char* buf, size_t n) override {
        ssize_t got = ::read(fd_.get(), buf, n);
        if (got < 0) {
            return fail(ErrorCode::Internal, "read: the recording's file");
        }
        return static_cast<size_t>(got);
    }

private:
    UniqueFd fd_;
};

// The finished recording becomes a private title of the member, prepared in the background
// as uploads are.
Result<std::string> publishRecording(App& app, const Recording& r, const std::string& path) {
    // Runs on the recording's own thread, called from Recordings::finish without its lock held.
    // The returned id becomes the recording's VideoID and lets finish delete the local file; an
    // error marks the recording failed and leaves that file on disk.
    auto store = objects(app);
    if (!store) {
        return fail(ErrorCode::Unavailable, "Could not store the file: no store");
    }
    auto token = newToken();
    if (!token) {
        return fail(token.error());
    }
    Video v;
    v.ID = token->substr(0, 10);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(ErrorCode::Internal, "open " + path);
    }
    FileBody body(std::move(fd));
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
    // Shows the member's display name, or the username when the account cannot be looked up; Owner
    // below keeps the username in either case.
    v.Channel = user ? user->Name : r.Owner;
    v.Category = "TV";
    v.Shelf = "show";
    v.Duration = "—";
    v.Src = *ref;
    v.Status = "private";
    v.Owner = r.Owner;
    v.Created = timeShiftNowMs() / 1000;
    // The file is stored before the title that refers to it, so a failed save has to remove the
    // object again or nothing would point to it.
    if (auto saved = app.media->save(v); !saved) {
        (void)store->Remove(Context::background(), *ref);
        return fail(saved.error());
    }
    if (app.encodes) {
        // The title is already saved at this point, so a failure to queue the encode is only
        // logged and publishing still succeeds.
        if (auto queued = app.encodes->add(v.ID, *ref, ""); !queued) {
            logf("recording {}: no encode: {}", r.ID, queued.error().message);
        }
    }
    return v.ID;
}

// The returned function holds a reference to app, which must outlive it. Recordings calls it with
// its own mutex held while expanding rules, so it must not call back into Recordings. An unknown
// channel, a playlist without a guide or a guide that peek does not return gives an empty list;
// rules are tried again on a later pass.
Recordings::Guide guideOf(App& app) {
    return [&app](const std::string& channelID) {
        std::vector<Recordings::Airing> out;
        IPTVStore* iptv = iptvStore(app);
        auto channel = iptv ? iptv->getIPTVChannel(channelID) : std::nullopt;
        auto playlist = channel ? iptv->getIPTVPlaylist(channel->PlaylistID) : std::nullopt;
        if (!playlist || playlist->EPG.empty()) {
            return out;
        }
        GuidePtr guide = epgStore::shared().peek(playlist->EPG);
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

void handleRecordings(App& app, const Request& r, ResponseWriter& w) {
    auto user = currentUser(app, r);
    if (!user) {
        redirect(w, r, "/login", 303);
        return;
    }
    if (!app.recordings) {
        writeText(w, 503, "Recording is not available on this server");
        return;
    }
    std::vector<RecordingRow> rows;
    for (const Recording& rec : app.recordings->of(user->Username)) {
        rows.push_back(rowOf(*app.recordings, rec));
    }
    page p = base(app, r, "Recordings", "iptv");
    p.Recordings = std::move(rows);
    p.Query = r.query("err");
    render(w, app, "iptv-recordings.html", p);
}

// "ch" and either "prog" (the guide programme's start, Unix seconds) or "start" and "stop";
// "every=1" with "prog" records each airing of that programme on the channel.
void handleRecord(App& app, const Request& r, ResponseWriter& w) {
    auto user = currentUser(app, r);
    if (!user) {
        redirect(w, r, "/login", 303);
        return;
    }
    if (r.method != "POST") {
        redirect(w, r, "/iptv/recordings", 303);
        return;
    }
    if (!app.recordings || !iptvStore(app)) {
        writeText(w, 503, "Recording is not available on this server");
        return;
    }
    // The form supplies only the channel's id; the name and the stream's URL come from the stored
    // channel.
    auto channel = iptvStore(app)->getIPTVChannel(std::string(trimSpace(r.formValue("ch"))));
    if (!channel) {
        writeText(w, 404, "No such channel");
        return;
    }
    Recording rec;
    rec.Owner = user->Username;
    rec.Channel = channel->ID;
    rec.ChannelName = channel->Name;
    rec.URL = channel->URL;
    long long prog = 0, start = 0, stop = 0;
    const auto& limits = app.recordings->limits();
    // A valid "prog" wins over "start" and "stop". It must equal an airing's start exactly, and
    // the times are then taken from the guide.
    if (parseInt64(trimSpace(r.formValue("prog")), prog)) {
        std::optional<Recordings::Airing> found;
        for (const auto& a : guideOf(app)(channel->ID)) {
            if (a.Start == prog) {
                found = a;
            }
        }
        if (!found) {
            writeText(w, 404, "That programme is not in the guide");
            return;
        }
        rec.Title = found->Title;
        // Margins widen the airing at both ends: with 120 and 300 seconds, one from 1000 to 4600
        // is recorded from 880 to 4900. Times entered by hand, below, get no margin.
        rec.Start = found->Start - limits.marginBefore;
        rec.Stop = found->Stop + limits.marginAfter;
        rec.Every = r.formValue("every") == "1";
    } else if (parseInt64(trimSpace(r.formValue("start")), start) &&
               parseInt64(trimSpace(r.formValue("stop")), stop)) {
        rec.Title = fmt::format("{}, {}", channel->Name, clockText(start));
        rec.Start = start;
        rec.Stop = stop;
    } else {
        writeText(w, 400, "Choose a programme, or a start and a stop time");
        return;
    }
    auto scheduled = app.recordings->schedule(rec);
    if (!scheduled) {
        // Invalid input gives 400, and an Internal error 503 on the next line; the rest, such as a
        // duplicate or a reached limit, gives 409.
        const int status = scheduled.error().code == ErrorCode::Invalid ? 400 : 409;
        writeText(w, scheduled.error().code == ErrorCode::Internal ? 503 : status,
                  scheduled.error().message);
        return;
    }
    redirect(w, r, "/iptv/recordings", 303);
}

void handleRecordingChange(App& app, const Request& r, ResponseWriter& w, bool remove) {
    auto user = currentUser(app, r);
    if (!user) {
        redirect(w, r, "/login", 303);
        return;
    }
    if (r.method != "POST" || !app.recordings) {
        redirect(w, r, "/iptv/recordings", 303);
        return;
    }
    const std::string id(trimSpace(r.formValue("id")));
    // Both calls check the owner, and another member's recording gives the same NotFound as an id
    // that does not exist. Here Invalid means the state does not allow the change, hence 409
    // below.
    Status done = remove ? app.recordings->remove(user->Username, id)
                         : app.recordings->cancel(user->Username, id);
    if (!done) {
        writeText(w, done.error().code == ErrorCode::NotFound ? 404 : 409, done.error().message);
        return;
    }
    redirect(w, r, "/iptv/recordings", 303);
}

}  // namespace

std::shared_ptr<Recordings> makeRecordings(App& app, const std::string& selfBase,
                                           RecordingLimits limits,
                                           std::shared_ptr<RecordingBook> book) {
    if (!book) {
        book = newRecordingFile("data/recordings.json");
    }
    std::string holder = processLabel();
    if (holder.empty()) {
        holder = "this process";  // a book of its own: nobody else holds anything
    }
    // The callbacks keep a reference to app and run on the scheduler's and recordings' threads, so
    // app must stay alive until Recordings::stop has joined them.
    return std::make_shared<Recordings>(
        "data", std::move(book), std::move(holder), limits, pullThroughProxy(selfBase),
        [&app](const Recording& r, const std::string& path) {
            return publishRecording(app, r, path);
        },
        guideOf(app));
}

void registerRecordingRoutes(Router& router, App& app) {
    router.handle("/iptv/recordings",
                  [&app](const Request& r, ResponseWriter& w) { handleRecordings(app, r, w); });
    router.handle("/iptv/record",
                  [&app](const Request& r, ResponseWriter& w) { handleRecord(app, r, w); });
    router.handle("/iptv/recordings/cancel", [&app](const Request& r, ResponseWriter& w) {
        handleRecordingChange(app, r, w, false);
    });
    router.handle("/iptv/recordings/delete", [&app](const Request& r, ResponseWriter& w) {
        handleRecordingChange(app, r, w, true);
    });
}

namespace {

// Text that does not parse gives the fallback, while a number out of range is moved to the nearest
// bound: RECORDINGS_AT_ONCE=100 gives 64, and 0 gives 1.
int64_t settingOr(const char* name, int64_t fallback, int64_t lowest, int64_t highest) {
    long long v = 0;
    if (!parseInt64(trimSpace(getEnv(name)), v)) {
        return fallback;
    }
    return std::clamp<int64_t>(v, lowest, highest);
}

}  // namespace

void startTimeShiftAndRecordings(App& app, const std::string& port,
                                 std::shared_ptr<RecordingBook> book) {
    const std::string self = "http://127.0.0.1:" + port;
    TimeShiftLimits shift;
    shift.window = std::chrono::minutes(settingOr("TIMESHIFT_MINUTES", 30, 0, 24 * 60));
    // The shift turns megabytes into bytes: 2048 becomes 2147483648. The upper bound of 1 << 24
    // gives 2^44, well within 64 bits.
    shift.maxBytes = settingOr("TIMESHIFT_MB", 2048, 16, 1 << 24) << 20;
    // A window of 0 minutes switches time shift off: app.timeshift stays unset, which is why the
    // stop function tests it.
    if (shift.window.count() > 0) {
        app.timeshift =
            std::make_shared<TimeShift>("data/timeshift", shift, pullThroughProxy(self));
    }
    RecordingLimits limits;
    limits.perMember = static_cast<int>(settingOr("RECORDINGS_PER_MEMBER", 20, 1, 1000));
    limits.atOnce = static_cast<int>(settingOr("RECORDINGS_AT_ONCE", 4, 1, 64));
    limits.marginBefore = settingOr("RECORD_MARGIN_BEFORE", 120, 0, 3600);
    limits.marginAfter = settingOr("RECORD_MARGIN_AFTER", 300, 0, 3600);
    app.recordings = makeRecordings(app, self, limits, std::move(book));
    // Loading comes before start() so that the scheduler's first pass already sees the saved
    // recordings, including those left running that it must resume. A failure is logged and does
    // not keep the server from starting.
    if (auto loaded = app.recordings->load(); !loaded) {
        logf("recordings: {}", loaded.error().message);
    }
    app.recordings->start();
}

// Blocks until the scheduler and the recording threads have ended. A publish already under way is
// waited for, so the app's store, users and media must still be usable here. Recordings cut short
// stay marked as running and are resumed at the next start.
void stopTimeShiftAndRecordings(App& app) {
    if (app.recordings) {
        app.recordings->stop();
    }
    if (app.timeshift) {
        app.timeshift->stop();
    }
}
