// Traffic tracking: every answered request leaves one small record in memory,
// and the admin pages read a 24-hour summary of them. Nothing reaches the disk.
#pragma once

#include <boost/describe/class.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/client_address.h"
#include "http/handler.h"

// One labelled bar of any insight chart.
struct InsightBar {
    std::string Label;
    std::string Sub;   // secondary text, may be empty
    int64_t N = 0;     // the value
    int Pct = 0;       // bar length, 0-100
    std::string Href;  // link target, may be empty
    std::string Disp;  // the value as displayed
};
BOOST_DESCRIBE_STRUCT(InsightBar, (), (Label, Sub, N, Pct, Href, Disp))

// The traffic of the last 24 hours.
struct PerfSnap {
    int64_t Hits = 0;
    int64_t Humans = 0;
    int64_t Bots = 0;
    int64_t Errors = 0;
    int64_t Unique = 0;
    int64_t AvgMS = 0;
    int64_t P95MS = 0;
    std::string HitsDisp;
    std::string AvgDisp;
    std::string P95Disp;
    std::vector<InsightBar> Paths;
    std::vector<InsightBar> Refs;
    std::vector<InsightBar> Crawlers;
    std::vector<InsightBar> Slow;
    std::vector<InsightBar> Codes;
    std::vector<InsightBar> Hours;  // 24 bars, oldest hour first
};
BOOST_DESCRIBE_STRUCT(PerfSnap, (),
                      (Hits, Humans, Bots, Errors, Unique, AvgMS, P95MS, HitsDisp, AvgDisp, P95Disp,
                       Paths, Refs, Crawlers, Slow, Codes, Hours))

// One tracked request.
struct hitRec {
    std::chrono::system_clock::time_point at;  // when the handler returned
    std::string path;
    std::string ref;  // refHost label: foreign host, "(direct)", or "" for the same site
    std::string bot;  // isBotUA label, "" for humans
    int status = 200;
    int64_t ms = 0;  // whole milliseconds spent in the handler
    uint64_t uniq = 0;
};

// Records the status a handler sent on its way to the wrapped writer.
class statusWriter : public ResponseWriter {
public:
    explicit statusWriter(ResponseWriter& inner) : inner_(inner) {}

    Headers& header() override { return inner_.header(); }
    void writeHeader(int status) override;
    bool write(std::string_view data) override;
    bool flush() override;
    bool sendFile(int fd, off_t offset, size_t len) override;
    Result<std::unique_ptr<HijackedConn>> hijack() override { return inner_.hijack(); }
    ResponseWriter* unwrap() override { return &inner_; }

    // The status sent (200 when the handler never chose one).
    int code() const { return code_; }
    // Whether a status went out, chosen or implied by a body write.
    bool wroteHeader() const { return wroteHeader_; }

private:
    ResponseWriter& inner_;
    int code_ = 200;
    bool wroteHeader_ = false;
};

// The hit ring with its clock. The App's instance tracks every request and serves the
// operators' figures; tests build their own with a clock they move.
class TrafficLog {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // The ring never holds more than kMaxHits; past that it keeps the newest
    // kKeepHits, so the copy happens once every 3,000 requests, not on each one.
    static constexpr size_t kMaxHits = 8000;
    static constexpr size_t kKeepHits = 5000;

    explicit TrafficLog(Clock now = [] { return std::chrono::system_clock::now(); });

    // Wraps a handler so that each request it answers is recorded, except the
    // static files, WebSocket upgrades, favicon and the Web Vitals beacon. The
    // log must outlive the handler. `trusted` gives the proxies whose X-Forwarded-For names
    // the visitor, per request; unset: loopback and the private ranges.
    Handler track(Handler next, std::function<std::vector<IPRange>()> trusted = {});
    // Appends one record, trimming the ring when it grows past kMaxHits.
    void append(hitRec rec);
    // Drops records older than 24 hours and summarises the rest.
    PerfSnap snapshotPerf();
    // A copy of the ring, oldest first.
    std::vector<hitRec> hits() const;

private:
    Clock now_;
    mutable std::mutex mu_;
    std::vector<hitRec> hits_;  // guarded by mu_
};

// The crawler named by a user agent, "bot" for an unnamed one, "" for a human.
std::string isBotUA(std::string_view ua);
// The referring site: its host (lower case, port kept), "(direct)" when there is
// none or it cannot be read, "" when it is this site or one of its sub-domains.
std::string refHost(std::string_view referer, std::string_view requestHost);
// An anonymous visitor key: FNV-1a 64 of the client address (X-Forwarded-For believed from
// `trusted` proxies) and user agent.
uint64_t uniqKey(const Request& r, const std::vector<IPRange>& trusted);

// Bars for a label -> count table, largest first, at most `limit` of them.
// Lengths are relative to the largest count (at least `floor`, itself at least
// 1); a non-zero count never gets less than 4%. With `links`, labels that are
// paths link to themselves.
std::vector<InsightBar> barsFromMap(const std::map<std::string, int64_t>& counts, size_t limit,
                                    int64_t floor, bool links);
// 999 -> "999", 12345 -> "12.3k", 1250000 -> "1.2M" (halfway goes to the even digit).
std::string compactN(int64_t n);
