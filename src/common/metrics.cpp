/*
 * Keeps counters, gauges and histograms in one process-wide registry and renders them in the
 * Prometheus text format. Recording calls find or create a family by name, then a series by its
 * labels, so nothing has to be declared first; describe() adds help text and buckets. One mutex
 * covers recording, reading and rendering. Timer feeds observe() with the seconds between its
 * construction and destruction.
 */
#include "common/metrics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>

namespace metrics {
namespace {

// The family's type decides which of these fields are used.
struct Series {
    double value = 0;              // counter / gauge
    std::vector<uint64_t> counts;  // histogram: per bucket (not cumulative)
    uint64_t count = 0;            // histogram: observations
    double sum = 0;                // histogram: total
    double (*read)() = nullptr;    // gauge read at exposition time
};

struct Family {
    std::string type = "counter";
    std::string help;
    std::vector<double> buckets;
    std::map<Labels, Series> series;
};

// std::less<> lets find() take a string_view without building a string.
struct Registry {
    std::mutex mu;
    std::map<std::string, Family, std::less<>> families;
};

Registry& registry() {
    static Registry* r = new Registry;  // never destroyed: recorded into until exit
    return *r;
}

// The caller holds r.mu. The type matters only when the family is created; an existing one keeps
// its own. The reference stays valid as families are added, because map nodes do not move.
Family& familyLocked(Registry& r, std::string_view name, std::string_view type) {
    auto it = r.families.find(name);
    if (it == r.families.end()) {
        it = r.families.emplace(std::string(name), Family{}).first;
        it->second.type = std::string(type);
        if (type == "histogram")
            it->second.buckets = defaultBuckets();
    }
    return it->second;
}

std::string escapeLabel(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

// Help text is not quoted in the output, so unlike in label values a double quote stays as it is.
std::string escapeHelp(std::string_view v) {
    std::string out;
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

std::string number(double v) {
    if (std::isnan(v))
        return "NaN";
    if (std::isinf(v))
        return v > 0 ? "+Inf" : "-Inf";
    // Whole numbers print without a fraction or exponent: 3.0 gives "3", 0.25 goes on to "%.9g".
    // Below 1e15 a double holds integers exactly and the cast cannot overflow.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        return std::to_string(static_cast<int64_t>(v));
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    return buf;
}

std::string labelText(const Labels& labels, std::string_view extraKey = {},
                      std::string_view extraVal = {}) {
    if (labels.empty() && extraKey.empty())
        return "";
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : labels) {
        if (!first)
            out += ',';
        first = false;
        out += k + "=\"" + escapeLabel(v) + "\"";
    }
    if (!extraKey.empty()) {
        if (!first)
            out += ',';
        // extraVal is not escaped: it is a bucket bound from number() or "+Inf", which hold
        // nothing to escape.
        out += std::string(extraKey) + "=\"" + std::string(extraVal) + "\"";
    }
    out += '}';
    return out;
}

}  // namespace

const std::vector<double>& defaultBuckets() {
    static const std::vector<double> b = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                          0.25,  0.5,    1,     2.5,  5,     10};
    return b;
}

void describe(std::string_view name, std::string_view type, std::string_view help,
              std::vector<double> buckets) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    Family& f = familyLocked(r, name, type);
    f.type = std::string(type);
    f.help = std::string(help);
    if (type == "histogram") {
        if (!buckets.empty()) {
            // observe() finds its bucket by binary search, which needs ascending bounds.
            std::sort(buckets.begin(), buckets.end());
            f.buckets = std::move(buckets);
        } else if (f.buckets.empty()) {
            f.buckets = defaultBuckets();
        }
    }
}

void inc(std::string_view name, const Labels& labels, double by) {
    // Written as a negation so that NaN is turned away along with negative amounts; a counter must
    // not go down.
    if (!(by >= 0))
        return;
    auto& r = registry();
    std::lock_guard lock(r.mu);
    familyLocked(r, name, "counter").series[labels].value += by;
}

void set(std::string_view name, const Labels& labels, double v) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    familyLocked(r, name, "gauge").series[labels].value = v;
}

void add(std::string_view name, const Labels& labels, double d) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    familyLocked(r, name, "gauge").series[labels].value += d;
}

void observe(std::string_view name, const Labels& labels, double v) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    Family& f = familyLocked(r, name, "histogram");
    Series& s = f.series[labels];
    // A new series has no counts yet; its first observation gives it one slot per bucket.
    if (s.counts.size() != f.buckets.size())
        s.counts.assign(f.buckets.size(), 0);
    // Finds the first bound not below v, so a value equal to a bound belongs to that bucket. With
    // the default buckets 0.003 and 0.005 both land in the 0.005 one. A value of 12 is above them
    // all and shows up only in count and sum.
    auto at = std::lower_bound(f.buckets.begin(), f.buckets.end(), v);
    if (at != f.buckets.end())
        ++s.counts[static_cast<size_t>(at - f.buckets.begin())];
    ++s.count;
    s.sum += v;
}

// Once read is set, it takes precedence over a value stored by set() or add() for the same labels.
// It is called with the registry locked, so it must not call back into these functions: the mutex
// is not recursive and the thread would deadlock.
void gaugeFn(std::string_view name, std::string_view help, const Labels& labels, double (*read)()) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    Family& f = familyLocked(r, name, "gauge");
    f.type = "gauge";
    if (!help.empty())
        f.help = std::string(help);
    f.series[labels].read = read;
}

double value(std::string_view name, const Labels& labels) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.families.find(name);
    if (it == r.families.end())
        return 0;
    auto s = it->second.series.find(labels);
    if (s == it->second.series.end())
        return 0;
    // A histogram has no single value, so its number of observations stands in.
    if (it->second.type == "histogram")
        return static_cast<double>(s->second.count);
    return s->second.read ? s->second.read() : s->second.value;
}

std::string exposition() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    std::string out;
    for (const auto& [name, f] : r.families) {
        out += "# HELP " + name + " " + escapeHelp(f.help.empty() ? name : f.help) + "\n";
        out += "# TYPE " + name + " " + f.type + "\n";
        for (const auto& [labels, s] : f.series) {
            if (f.type == "histogram") {
                // Stored counts are per bucket, while the format wants each to include the smaller
                // ones: 1, 0, 2 is written as 1, 1, 3. The +Inf line uses count, which also covers
                // values above the last bound.
                uint64_t cum = 0;
                for (size_t i = 0; i < f.buckets.size(); ++i) {
                    cum += i < s.counts.size() ? s.counts[i] : 0;
                    out += name + "_bucket" + labelText(labels, "le", number(f.buckets[i])) + " " +
                           std::to_string(cum) + "\n";
                }
                out += name + "_bucket" + labelText(labels, "le", "+Inf") + " " +
                       std::to_string(s.count) + "\n";
                out += name + "_sum" + labelText(labels) + " " + number(s.sum) + "\n";
                out += name + "_count" + labelText(labels) + " " + std::to_string(s.count) + "\n";
            } else {
                double v = s.read ? s.read() : s.value;
                out += name + labelText(labels) + " " + number(v) + "\n";
            }
        }
    }
    return out;
}

// The steady clock keeps durations right when the system time is changed.
static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Timer::Timer(std::string_view name, Labels labels)
    : name_(name), labels_(std::move(labels)), startNs_(nowNs()) {}

// Recording in the destructor covers early returns and exceptions too. Nanoseconds become seconds:
// 250000000 is observed as 0.25.
Timer::~Timer() { observe(name_, labels_, static_cast<double>(nowNs() - startNs_) / 1e9); }

}  // namespace metrics
