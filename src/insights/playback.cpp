/*
 * Turns players' JSON reports into cleaned records in a mutex-guarded ring, and folds that ring
 * into one quality row per title or channel. A POST passes through the bounded body read and the
 * JSON parser to add(), which enforces the limits, so the parser may hand over raw text.
 * snapshot() prunes and copies the ring under the lock, then groups and sorts the copy without it.
 * The ring's size is bounded on insert, but age is checked only when a snapshot is taken.
 */
#include "insights/playback.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "http/response.h"
#include "insights/beacon_body.h"

namespace {

// Cuts to at most n bytes without splitting a UTF-8 sequence.
std::string cut(std::string s, size_t n) {
    if (s.size() <= n) {
        return s;
    }
    // s[n] is the first byte to be dropped; while it is a continuation byte (10xxxxxx), the cut
    // would fall inside a character and moves left. Cutting "aé" (3 bytes) to 2 steps back to 1
    // and leaves "a".
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) {
        --n;
    }
    s.resize(n);
    return s;
}

// Non-finite numbers get the fallback too, because std::clamp would pass a NaN through unchanged.
double finiteOr(const nlohmann::json& v, double fallback) {
    if (!v.is_number()) {
        return fallback;
    }
    double d = v.get<double>();
    return std::isfinite(d) ? d : fallback;
}

std::string msText(double ms) {
    if (ms >= 1000) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.1f s", ms / 1000);
        return buf;
    }
    return std::to_string(static_cast<int64_t>(std::floor(ms + 0.5))) + " ms";
}

std::string pctText(double ratio) {
    char buf[32];
    // Small non-zero ratios keep one decimal: 0.042 gives "4.2%", 0.5 gives "50%" and an exact 0
    // gives "0%".
    std::snprintf(buf, sizeof buf, ratio > 0 && ratio < 0.1 ? "%.1f%%" : "%.0f%%", ratio * 100);
    return buf;
}

}  // namespace

double percentile(std::vector<double> values, int pct) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    // Integer division picks an existing value and never interpolates: of four values, 75 gives
    // 3*75/100 = 2, the third smallest. pct has to stay within 0 to 100 to keep the index inside
    // the vector.
    return values[(values.size() - 1) * static_cast<size_t>(pct) / 100];
}

PlaybackLog::PlaybackLog(Clock now) : now_(std::move(now)) {}

bool PlaybackLog::add(playbackRec rec) {
    rec.Kind = toLower(trimSpace(rec.Kind));
    if (rec.Kind != "title" && rec.Kind != "channel" && rec.Kind != "live") {
        return false;
    }
    rec.ID = std::string(trimSpace(rec.ID));
    // An overlong id is refused rather than cut, since a shortened one could fall into another
    // title's group.
    if (rec.ID.empty() || rec.ID.size() > 64) {
        return false;
    }
    rec.Name = cut(std::string(trimSpace(rec.Name)), 80);
    rec.Error = cut(rec.Error, 120);
    rec.Ended = cut(toLower(trimSpace(rec.Ended)), 16);
    // Any negative start-up time collapses to -1, the mark for "no frame shown" that snapshot()
    // tests; the upper cap is one hour in milliseconds.
    rec.StartupMS = rec.StartupMS < 0 ? -1 : std::min(rec.StartupMS, 3.6e6);
    rec.Stalls = std::clamp<int64_t>(rec.Stalls, 0, 1000000);
    rec.StallMS = std::clamp(rec.StallMS, 0.0, 8.64e7);
    rec.WatchedMS = std::clamp(rec.WatchedMS, 0.0, 8.64e7);
    rec.At = now_();
    std::lock_guard lock(mu_);
    ring_.push_back(std::move(rec));
    // Trimming is done in bulk: the 4001st record cuts the ring to the newest 2500, so at least
    // 1501 inserts pass between two of these erasures.
    if (ring_.size() > kMaxRecords) {
        ring_.erase(ring_.begin(), ring_.end() - static_cast<ptrdiff_t>(kKeepRecords));
    }
    return true;
}

Status PlaybackLog::handle(const Request& r, ResponseWriter& w) {
    auto body = readBeaconBody(r, kMaxBody);
    if (!body) {
        return fail(body.error());
    }
    auto rec = parsePlaybackReport(*body);
    if (!rec) {
        return fail(ErrorCode::Invalid, "bad json");
    }
    add(std::move(*rec));
    w.writeHeader(204);
    return {};
}

size_t PlaybackLog::size() const {
    std::lock_guard lock(mu_);
    return ring_.size();
}

QualitySnap PlaybackLog::snapshot() {
    const auto cutoff = now_() - std::chrono::hours(24);
    std::vector<playbackRec> copy;
    {
        std::lock_guard lock(mu_);
        // A report exactly 24 hours old goes as well. The order of the rest is kept, and the loop
        // below needs it for the last name and last error to be the newest.
        std::erase_if(ring_, [&](const playbackRec& p) { return p.At <= cutoff; });
        copy = ring_;
    }
    struct acc {
        QualityRow row;
        std::vector<double> startups;
        double stallMS = 0;
        double watchedMS = 0;
    };
    std::map<std::pair<std::string, std::string>, acc> groups;
    QualitySnap snap;
    for (const playbackRec& p : copy) {
        acc& a = groups[{p.Kind, p.ID}];
        a.row.Kind = p.Kind;
        a.row.ID = p.ID;
        if (!p.Name.empty()) {
            a.row.Name = p.Name;  // the newest name wins
        }
        ++a.row.Plays;
        ++snap.Plays;
        // Plays without a frame still count in Plays but stay out of the percentiles, where -1
        // would pull the start-up times down.
        if (p.StartupMS >= 0) {
            ++a.row.Started;
            a.startups.push_back(p.StartupMS);
        }
        if (!p.Error.empty()) {
            ++a.row.Errors;
            ++snap.Errors;
            a.row.LastError = p.Error;
        }
        a.row.Stalls += p.Stalls;
        a.stallMS += p.StallMS;
        a.watchedMS += p.WatchedMS;
    }
    for (auto& [key, a] : groups) {
        QualityRow& row = a.row;
        if (row.Name.empty()) {
            row.Name = row.ID;
        }
        row.IsTitle = row.Kind == "title";
        row.StartP50 = percentile(a.startups, 50);
        row.StartP75 = percentile(a.startups, 75);
        // The dash tells "no play showed a frame" apart from a measured 0 ms, as percentile()
        // returns 0 for both.
        row.StartP50Disp = a.startups.empty() ? "—" : msText(row.StartP50);
        row.StartP75Disp = a.startups.empty() ? "—" : msText(row.StartP75);
        const double total = a.stallMS + a.watchedMS;
        // The guard covers groups with neither watched nor stalled time. With 3 s stalled and 57 s
        // watched the ratio is 3/60 = 0.05. Plays needs no guard below, as a group exists only
        // once a record has been counted in it.
        row.StallRatio = total > 0 ? a.stallMS / total : 0;
        row.ErrorRate = static_cast<double>(row.Errors) / static_cast<double>(row.Plays);
        row.StallDisp = pctText(row.StallRatio);
        row.ErrorDisp = pctText(row.ErrorRate);
        snap.Rows.push_back(std::move(row));
    }
    std::sort(snap.Rows.begin(), snap.Rows.end(), [](const QualityRow& a, const QualityRow& b) {
        if (a.ErrorRate != b.ErrorRate) {
            return a.ErrorRate > b.ErrorRate;
        }
        if (a.StallRatio != b.StallRatio) {
            return a.StallRatio > b.StallRatio;
        }
        if (a.StartP75 != b.StartP75) {
            return a.StartP75 > b.StartP75;
        }
        if (a.Plays != b.Plays) {
            return a.Plays > b.Plays;
        }
        // Kind and ID are unique per row, so this last key makes the order the same from one
        // snapshot to the next.
        return std::tie(a.Kind, a.ID) < std::tie(b.Kind, b.ID);
    });
    return snap;
}

std::optional<playbackRec> parsePlaybackReport(std::string_view body) {
    // With exceptions switched off, malformed input comes back as a discarded value, which the
    // next test turns into nullopt.
    nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return std::nullopt;
    }
    playbackRec rec;
    // Not a structured binding: clang 14 cannot capture one in the lambda below.
    for (const auto& item : doc.items()) {
        const std::string key = toLower(item.key());
        const nlohmann::json& v = item.value();
        auto text = [&v]() { return v.is_string() ? v.get<std::string>() : std::string(); };
        if (key == "kind") {
            rec.Kind = text();
        } else if (key == "id") {
            // Integer ids are turned into text so that 42 and "42" land in the same group.
            rec.ID = v.is_number_integer() ? std::to_string(v.get<int64_t>()) : text();
        } else if (key == "name") {
            rec.Name = text();
        } else if (key == "startup_ms") {
            rec.StartupMS = finiteOr(v, -1);
        } else if (key == "stalls") {
            // The clamp comes before the cast because converting a double outside the int64_t
            // range is undefined behaviour.
            rec.Stalls = static_cast<int64_t>(std::clamp(finiteOr(v, 0), 0.0, 1e6));
        } else if (key == "stall_ms") {
            rec.StallMS = finiteOr(v, 0);
        } else if (key == "watched_ms") {
            rec.WatchedMS = finiteOr(v, 0);
        } else if (key == "error") {
            rec.Error = text();
        } else if (key == "ended") {
            rec.Ended = text();
        }
    }
    return rec;
}
