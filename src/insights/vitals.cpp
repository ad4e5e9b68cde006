/*
 * Takes in browser timing samples, keeps them in memory and condenses them into a rating per
 * metric. handle parses a JSON beacon and passes its fields to add, which appends to the ring
 * under mu_. snapshot prunes that ring and copies it under the same lock, then runs statOf and p75
 * on the copy, so the arithmetic never holds up add. One threshold table decides both which names
 * are accepted and how values are counted.
 */
#include "insights/vitals.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "http/response.h"
#include "insights/beacon_body.h"

namespace {

struct thresholds {
    double good;
    double ni;
};

// The match is exact and lower case, so add folds the name first. Null means an unknown metric.
const thresholds* thresholdsOf(std::string_view name) {
    static const thresholds lcp{2500, 4000}, inp{200, 500}, cls{0.1, 0.25}, ttfb{800, 1800};
    if (name == "lcp")
        return &lcp;
    if (name == "inp")
        return &inp;
    if (name == "cls")
        return &cls;
    if (name == "ttfb")
        return &ttfb;
    return nullptr;
}

}  // namespace

VitalsLog::VitalsLog(Clock now) : now_(std::move(now)) {}

bool VitalsLog::add(std::string_view name, double value, std::string rating, std::string path) {
    std::string key = toLower(trimSpace(name));
    if (!thresholdsOf(key))
        return false;
    if (path.empty())
        path = "/";
    if (path.size() > 80)
        path.resize(80);
    vitalRec rec{now_(), std::move(key), std::move(path), value, std::move(rating)};
    std::lock_guard lock(mu_);
    ring_.push_back(std::move(rec));
    // The 4001st sample drops the oldest 1501, so the shift is not paid on each add.
    if (ring_.size() > kMaxSamples) {
        ring_.erase(ring_.begin(), ring_.end() - static_cast<ptrdiff_t>(kKeepSamples));
    }
    return true;
}

Status VitalsLog::handle(const Request& r, ResponseWriter& w) {
    auto body = readBeaconBody(r, kMaxBody);
    if (!body) {
        return fail(body.error());
    }
    // With exceptions off, malformed input comes back as a discarded value.
    nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return fail(ErrorCode::Invalid, "bad json");
    }
    std::string name, rating, path;
    double value = 0;
    // Keys match in any case, unknown ones are ignored, and a null keeps the default.
    for (auto& [k, v] : doc.items()) {
        std::string key = toLower(k);
        if (key == "name" || key == "rating" || key == "path") {
            if (v.is_null())
                continue;
            if (!v.is_string()) {
                return fail(ErrorCode::Invalid, "bad json");
            }
            (key == "name" ? name : key == "rating" ? rating : path) = v.get<std::string>();
        } else if (key == "value") {
            if (v.is_null())
                continue;
            if (!v.is_number()) {
                return fail(ErrorCode::Invalid, "bad json");
            }
            value = v.get<double>();
        }
    }
    // The result is ignored, so an unknown metric still gets 204.
    add(name, value, std::move(rating), std::move(path));
    w.writeHeader(204);
    return {};
}

std::vector<vitalRec> VitalsLog::samples() const {
    std::lock_guard lock(mu_);
    return ring_;
}

VitalSnap VitalsLog::snapshot() {
    auto cutoff = now_() - std::chrono::hours(24);
    std::vector<vitalRec> copy;
    {
        std::lock_guard lock(mu_);
        std::erase_if(ring_, [&](const vitalRec& v) { return v.At <= cutoff; });
        copy = ring_;
    }
    VitalSnap snap;
    snap.Samples = static_cast<int64_t>(copy.size());
    std::map<std::string, std::vector<double>> byName;
    std::map<std::string, int64_t> poor;
    for (const auto& v : copy) {
        byName[v.Name].push_back(v.Value);
        // This relies on the rating as sent, while statOf applies its own thresholds, so the two
        // can disagree.
        if (v.Rating == "poor")
            ++poor[v.Path + " · " + v.Name];
    }
    // A metric without samples gets an empty vector here and is rated "—".
    snap.LCP = statOf(byName["lcp"], "lcp");
    snap.INP = statOf(byName["inp"], "inp");
    snap.CLS = statOf(byName["cls"], "cls");
    snap.TTFB = statOf(byName["ttfb"], "ttfb");
    snap.ByPath = barsFromMap(poor, 8, 1, false);
    return snap;
}

double p75(std::vector<double> values) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The integer division rounds down: 4 values give 3*75/100 = 2, the third smallest.
    return values[(values.size() - 1) * 75 / 100];
}

VitalStat statOf(const std::vector<double>& values, std::string_view name) {
    VitalStat s;
    if (const thresholds* t = thresholdsOf(name)) {
        for (double v : values) {
            // Both bounds are inclusive: an lcp of 2500 is good, 4000 is ni.
            if (v <= t->good)
                ++s.Good;
            else if (v <= t->ni)
                ++s.NI;
            else
                ++s.Poor;
        }
    }
    s.P75 = p75(values);
    int64_t total = s.Good + s.NI + s.Poor;
    if (total == 0)
        s.Rating = "—";
    else if (static_cast<double>(s.Good) >= 0.75 * static_cast<double>(total))
        s.Rating = "good";
    else if (s.Poor > s.Good)
        s.Rating = "poor";
    else
        s.Rating = "ni";
    char buf[64];
    if (name == "cls") {
        std::snprintf(buf, sizeof buf, "%.3f", s.P75);
        s.Disp = buf;
    } else {
        // Halves go up, 2.5 to 3; "%.0f" alone would typically print 2.
        std::snprintf(buf, sizeof buf, "%.0f ms", std::floor(s.P75 + 0.5));
        s.Disp = buf;
    }
    return s;
}
