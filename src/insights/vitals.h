// Web Vitals: pages report LCP, INP, CLS and TTFB samples to /api/vitals; the server keeps the
// last 24 hours in memory and summarises each metric by its 75th percentile.
#pragma once

#include <boost/describe/class.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "insights/traffic.h"

// One stored sample.
struct vitalRec {
    std::chrono::system_clock::time_point At;
    std::string Name;  // lcp, inp, cls or ttfb
    std::string Path;  // "/" when sent empty, at most 80 bytes
    double Value = 0;
    std::string Rating;  // the browser's rating, as sent
};

// The summary of one metric.
struct VitalStat {
    double P75 = 0;
    int64_t Good = 0;
    int64_t NI = 0;
    int64_t Poor = 0;
    std::string Rating = "—";
    std::string Disp;
};
BOOST_DESCRIBE_STRUCT(VitalStat, (), (P75, Good, NI, Poor, Rating, Disp))

struct VitalSnap {
    int64_t Samples = 0;
    VitalStat LCP;
    VitalStat INP;
    VitalStat CLS;
    VitalStat TTFB;
    std::vector<InsightBar> ByPath;  // pages most often rated poor by the browser
};
BOOST_DESCRIBE_STRUCT(VitalSnap, (), (Samples, LCP, INP, CLS, TTFB, ByPath))

// The sample ring with its clock; one process-wide instance, tests build their own.
class VitalsLog {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    static constexpr size_t kMaxSamples = 4000;
    static constexpr size_t kKeepSamples = 2500;
    // Largest beacon body read, declared or not.
    static constexpr int64_t kMaxBody = 4096;

    explicit VitalsLog(Clock now = [] { return std::chrono::system_clock::now(); });

    // POST one JSON sample; 204 when accepted or dropped, 405/413/400 otherwise.
    [[nodiscard]] Status handle(const Request& r, ResponseWriter& w);
    // Keeps the sample when its name is one of the four metrics; false when dropped.
    bool add(std::string_view name, double value, std::string rating, std::string path);
    // Prunes samples older than 24 hours and summarises the rest.
    VitalSnap snapshot();
    std::vector<vitalRec> samples() const;

private:
    Clock now_;
    mutable std::mutex mu_;
    std::vector<vitalRec> ring_;  // guarded by mu_, oldest first
};

// 0 for none; else the value at (n-1)*75/100 of the sorted copy.
double p75(std::vector<double> values);
// Counts by the metric's thresholds, rates and formats the 75th percentile.
VitalStat statOf(const std::vector<double>& values, std::string_view name);
