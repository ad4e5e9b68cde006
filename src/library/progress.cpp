/*
 * Keeps each account's playback positions in memory, mirrors them to one JSON file, and turns them
 * into the home-page row, the watch-page offer and the JSON answers of the API. The file is read
 * once, in the FileProgress constructor; after that reads are served from the map, and a save
 * changes the map and writes the whole document out again. A POST to handleProgress passes the
 * session, the title's visibility and the numbers in that order before it reaches the store.
 * continueRow and resumeOffer read the stored positions back, and both hide finished titles by the
 * same test.
 */
#include "library/progress.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "accounts/sessions.h"
#include "accounts/visibility.h"
#include "app/app.h"
#include "common/atomic_file.h"
#include "common/log.h"
#include "common/strings.h"
#include "http/http_error.h"
#include "library/watch_sources.h"
#include "store/interfaces.h"

namespace {

using json = nlohmann::json;

// strtod stops at the first character it cannot use, so comparing end with the end of the text
// refuses trailing junk: "12.5" gives 12.5, "12s" gives nothing. It also accepts "inf" and "nan",
// which the isfinite test turns away.
std::optional<double> parseSeconds(const std::string& text) {
    if (text.empty() || text.size() > 32) {
        return std::nullopt;
    }
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v) || v < 0 || v > 1e9) {
        return std::nullopt;
    }
    return v;
}

// A number field of a stored entry; anything else (a hand-edited or damaged value) reads as
// the fallback instead of throwing.
double numberOr(const json& e, const char* key, double fallback) {
    auto it = e.find(key);
    if (it == e.end() || !it->is_number()) {
        return fallback;
    }
    double v = it->get<double>();
    return std::isfinite(v) ? v : fallback;
}

}  // namespace

// The two limits meet at 600 seconds, where 5% is 30 seconds. In a title of 1200 seconds anything
// past 1140 counts; in one of 100 seconds anything past 70 does. An unknown duration, stored as 0,
// never counts as finished.
bool watchedToEnd(const WatchPosition& p) {
    if (p.duration <= 0) {
        return false;
    }
    return p.position > 0.95 * p.duration || p.duration - p.position < 30;
}

std::optional<std::map<std::string, std::vector<WatchPosition>>> decodeProgress(
    std::string_view text) {
    // With exceptions turned off, a syntax error comes back as a discarded value. Empty text is a
    // syntax error too, so an empty file counts as damaged.
    json doc = json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return std::nullopt;
    }
    auto accounts = doc.find("accounts");
    if (accounts != doc.end() && !accounts->is_object()) {
        return std::nullopt;
    }
    std::map<std::string, std::vector<WatchPosition>> out;
    // A missing "accounts" is a valid document with no positions, while one of the wrong type is
    // damage.
    if (accounts == doc.end()) {
        return out;
    }
    for (auto& [user, list] : accounts->items()) {
        if (!list.is_array()) {
            continue;
        }
        auto& mine = out[user];
        for (const json& e : list) {
            if (!e.is_object() || !e.contains("id") || !e["id"].is_string()) {
                continue;
            }
            WatchPosition p;
            p.videoID = e["id"].get<std::string>();
            p.position = std::max(0.0, numberOr(e, "position", 0));
            p.duration = std::max(0.0, numberOr(e, "duration", 0));
            // The clamp comes before the cast because converting a double outside the int64_t
            // range is undefined.
            p.updated = static_cast<int64_t>(std::clamp(numberOr(e, "updated", 0), 0.0, 4e12));
            mine.push_back(std::move(p));
        }
        // Sorting has to come before the cut, so that the oldest positions are the ones dropped.
        // Entries with equal times keep their order in the file.
        std::stable_sort(mine.begin(), mine.end(),
                         [](const auto& a, const auto& b) { return a.updated > b.updated; });
        if (mine.size() > FileProgress::kMaxPerAccount) {
            mine.resize(FileProgress::kMaxPerAccount);
        }
    }
    return out;
}

std::string encodeProgress(const std::map<std::string, std::vector<WatchPosition>>& byUser) {
    json doc = {{"accounts", json::object()}};
    for (const auto& [user, list] : byUser) {
        json arr = json::array();
        for (const WatchPosition& w : list) {
            arr.push_back({{"id", w.videoID},
                           {"position", w.position},
                           {"duration", w.duration},
                           {"updated", w.updated}});
        }
        doc["accounts"][user] = std::move(arr);
    }
    // The replace handler writes a replacement character for invalid UTF-8 in a name or id; the
    // default handler would throw and the save would be lost.
    return scriptSafeJSON(doc.dump(2, ' ', false, json::error_handler_t::replace));
}

FileProgress::FileProgress(std::string path) : path_(std::move(path)) {
    std::ifstream in(path_);
    if (!in) {
        return;  // no file yet
    }
    std::stringstream text;
    text << in.rdbuf();
    auto decoded = decodeProgress(text.str());
    // Moving the file away matters because the next save writes path_ from a map that starts out
    // empty.
    if (!decoded) {
        auto aside = moveFileAside(path_);
        logf("{}: damaged, {}", path_, aside ? "moved to " + *aside : aside.error().message);
        return;
    }
    byUser_ = std::move(*decoded);
}

// writeMu_ is held from the change to the end of the write, so texts reach the disk in the order
// they were made; otherwise an older text could replace a newer one. mu_ is released before the
// write, so readers do not wait for the disk. When the write fails the map keeps the position, and
// the next successful save includes it.
Status FileProgress::save(const std::string& username, const WatchPosition& p) {
    std::scoped_lock write(writeMu_);
    std::string text;
    {
        std::scoped_lock lock(mu_);
        auto& mine = byUser_[username];
        // Dropping the old entry and inserting at the front keeps one entry per title and the
        // newest first, without sorting.
        std::erase_if(mine, [&](const WatchPosition& o) { return o.videoID == p.videoID; });
        mine.insert(mine.begin(), p);
        if (mine.size() > kMaxPerAccount) {
            mine.resize(kMaxPerAccount);
        }
        text = encodeProgress(byUser_);
    }
    return writeFileAtomic(path_, text);
}

std::optional<WatchPosition> FileProgress::get(const std::string& username,
                                               const std::string& videoID) const {
    std::scoped_lock lock(mu_);
    auto it = byUser_.find(username);
    if (it == byUser_.end()) {
        return std::nullopt;
    }
    for (const WatchPosition& p : it->second) {
        if (p.videoID == videoID) {
            return p;
        }
    }
    return std::nullopt;
}

// The list is copied under the lock, so the caller can walk it while other requests save.
std::vector<WatchPosition> FileProgress::list(const std::string& username) const {
    std::scoped_lock lock(mu_);
    auto it = byUser_.find(username);
    return it == byUser_.end() ? std::vector<WatchPosition>{} : it->second;
}

// 754.9 becomes 754 and reads "12:34"; 3725 reads "62:05", and a negative value "0:00".
std::string formatPosition(double seconds) {
    const auto whole = static_cast<int64_t>(std::max(0.0, std::floor(seconds)));
    const int64_t s = whole % 60;
    return std::to_string(whole / 60) + ":" + (s < 10 ? "0" : "") + std::to_string(s);
}

std::vector<ContinueItem> continueRow(App& app, const Request& r,
                                      const std::optional<User>& viewer) {
    std::vector<ContinueItem> row;
    if (!viewer) {
        return row;
    }
    std::vector<Video> titles;
    std::vector<WatchPosition> positions;
    for (const WatchPosition& p : app.progress->list(viewer->Username)) {
        // The limit counts titles kept, so finished, removed or hidden ones take no place in the
        // row.
        if (titles.size() == kContinueRowSize) {
            break;
        }
        if (watchedToEnd(p)) {
            continue;
        }
        auto video = app.media->get(p.videoID);
        if (!video || !canSeeVideo(viewer, *video)) {
            continue;  // removed, or no longer visible to this viewer
        }
        titles.push_back(std::move(*video));
        positions.push_back(p);
    }
    // titles and positions are filled in step and paired by index below, so neither may be
    // reordered or filtered alone.
    resolvePosters(app, r, titles);
    for (std::size_t i = 0; i < titles.size(); ++i) {
        const WatchPosition& p = positions[i];
        ContinueItem item;
        item.ID = titles[i].ID;
        item.Title = titles[i].Title;
        item.Thumb = titles[i].Thumb;
        item.Duration = titles[i].Duration;
        item.Position = static_cast<int64_t>(p.position);
        item.Resume = formatPosition(p.position);
        // 300 of 1200 seconds gives 25. Finished titles were skipped above, so this stays at 95 or
        // less.
        item.Percent = p.duration > 0 ? static_cast<int64_t>(100 * p.position / p.duration) : 0;
        row.push_back(std::move(item));
    }
    return row;
}

std::optional<ResumeOffer> resumeOffer(ProgressStore& positions, const std::optional<User>& viewer,
                                       const std::string& videoID) {
    if (!viewer) {
        return std::nullopt;
    }
    auto p = positions.get(viewer->Username, videoID);
    // A position under one second would only offer "0:00".
    if (!p || p->position < 1 || watchedToEnd(*p)) {
        return std::nullopt;
    }
    return ResumeOffer{static_cast<int64_t>(p->position), formatPosition(p->position)};
}

Status handleProgress(App& app, const Request& r, ResponseWriter& w) {
    if (r.method != "POST" && r.method != "GET") {
        w.header().set("Allow", "GET, POST");
        return fail(ErrorCode::MethodNotAllowed, "method");
    }
    if (auto form = r.method == "POST" ? readForm(r, "bad form") : Status{}; !form) {
        return form;
    }
    auto viewer = currentUser(app, r);
    if (!viewer) {
        return fail(ErrorCode::Unauthorized, "sign in");
    }
    const std::string id(trimSpace(r.formValue("id")));
    auto video =
        id.empty() ? Result<Video>(fail(ErrorCode::NotFound, "not found")) : app.media->get(id);
    // A failed read is reported as such, so a store that is down does not look like a missing
    // title. Hidden and missing titles get the same answer below.
    if (!video && !isNotFound(video.error())) {
        return fail(readFailed(video.error()));
    }
    if (!video || !canSeeVideo(viewer, *video)) {
        return fail(pageNotFound());
    }
    if (r.method == "GET") {
        auto p = app.progress->get(viewer->Username, id);
        if (!p) {
            return fail(pageNotFound());
        }
        json out = {{"id", p->videoID},
                    {"position", p->position},
                    {"duration", p->duration},
                    {"updated", p->updated},
                    {"finished", watchedToEnd(*p)}};
        w.header().set("Content-Type", "application/json");
        w.header().set("Cache-Control", "no-store");
        w.writeHeader(200);
        w.write(scriptSafeJSON(out.dump()));
        return {};
    }
    auto position = parseSeconds(std::string(trimSpace(r.formValue("position"))));
    std::string durText(trimSpace(r.formValue("duration")));
    // The duration may be left out and is then stored as 0, meaning unknown; an empty position is
    // refused by parseSeconds.
    auto duration = durText.empty() ? std::optional<double>(0.0) : parseSeconds(durText);
    if (!position || !duration) {
        return fail(ErrorCode::Invalid, "bad position");
    }
    WatchPosition p{id, *position, *duration, static_cast<int64_t>(::time(nullptr))};
    // A position of 130 in a title of 120 seconds is stored as 120. With an unknown duration there
    // is nothing to limit it by.
    if (p.duration > 0) {
        p.position = std::min(p.position, p.duration);
    }
    // A failed save goes to the log; the client gets 204 either way.
    if (auto saved = app.progress->save(viewer->Username, p); !saved) {
        logf("progress: {}", saved.error().message);
    }
    w.writeHeader(204);
    return {};
}
