// Process-wide metrics registry: counters, gauges and histograms keyed by a family name
// and a label set, written out in the Prometheus text exposition format by /metrics.
// Any subsystem may record into it; it depends on nothing but the standard library.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace metrics {

// Label pairs, e.g. {{"route", "page"}, {"code", "200"}}. Order is kept as given.
using Labels = std::vector<std::pair<std::string, std::string>>;

// Bucket upper bounds (seconds) used when a histogram is created without its own.
const std::vector<double>& defaultBuckets();

// Declares a family with its help text and type ("counter", "gauge" or "histogram").
// Recording into an undeclared family declares it with an empty help text, so a call
// site needs no set-up; declaring early makes the family show (at zero) before any sample.
void describe(std::string_view name, std::string_view type, std::string_view help,
              std::vector<double> buckets = {});

// counter += by (by ≥ 0).
void inc(std::string_view name, const Labels& labels = {}, double by = 1);
// gauge = v / gauge += d.
void set(std::string_view name, const Labels& labels, double v);
void add(std::string_view name, const Labels& labels, double d);
// One histogram observation (seconds for *_seconds families).
void observe(std::string_view name, const Labels& labels, double v);

// A gauge read at exposition time (e.g. open connections from the connection layer).
// Replaces an earlier callback of the same name and labels.
void gaugeFn(std::string_view name, std::string_view help, const Labels& labels, double (*read)());

// The whole registry in the Prometheus text format (version 0.0.4), families sorted by name.
std::string exposition();

// Current value of a counter or gauge (0 when absent); histogram: its sample count.
double value(std::string_view name, const Labels& labels = {});

// Records the seconds from construction to destruction into a histogram.
class Timer {
public:
    Timer(std::string_view name, Labels labels);
    ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

private:
    std::string name_;
    Labels labels_;
    int64_t startNs_;
};

}  // namespace metrics
