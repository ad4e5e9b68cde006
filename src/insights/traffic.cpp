/*
 * Records handled HTTP requests and condenses the last 24 hours of them into counters and bars.
 * track() wraps a handler: the request runs against a statusWriter that notes the status, and
 * afterwards a record with its duration, referrer, crawler name and visitor hash is appended.
 * snapshotPerf() prunes and copies the shared list under the mutex, then computes from the copy so
 * that requests are not held up meanwhile. The wrapped handler keeps a pointer to the log, so the
 * log must outlive it.
 */
#include "insights/traffic.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <unordered_set>
#include <utility>

#include "common/client_address.h"
#include "common/strings.h"

namespace {

using std::chrono::system_clock;

constexpr auto kWindow = std::chrono::hours(24);
constexpr int64_t kSlowMS = 250;

// Paths whose requests are not worth a record: assets, sockets that live for
// hours, the beacons that would otherwise count every page view again, and the TV waiting to be
// paired.
bool untracked(std::string_view path) {
    // The two directories match by prefix and the other paths only exactly, so a path below one of
    // the listed endpoints is still recorded.
    return startsWith(path, "/static/") || startsWith(path, "/ws/") || path == "/favicon.ico" ||
           path == "/api/vitals" || path == "/api/progress" || path == "/api/playback" ||
           path == "/api/pair/wait";
}

// Go's rule for an optional ":port": a colon followed by digits only.
bool validOptionalPort(std::string_view port) {
    if (port.empty()) {
        return true;
    }
    if (port[0] != ':') {
        return false;
    }
    // A lone ":" passes, since all_of is true for an empty range.
    return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Characters a URL host may hold unescaped; bytes from 0x80 up are names in
// other scripts and pass too.
bool validHostChar(unsigned char c) {
    // The parameter is unsigned because std::isalnum is undefined for negative char values.
    if (c >= 0x80 || std::isalnum(c)) {
        return true;
    }
    return std::string_view("-._~!$&'()*+,;=:[]<>\"").find(static_cast<char>(c)) !=
           std::string_view::npos;
}

// The host of an absolute or scheme-relative URL ("" when it has none), or
// false when the URL is malformed in a way that makes the host unreliable.
bool urlHost(std::string_view url, std::string& host) {
    host.clear();
    for (unsigned char c : url) {
        if (c < 0x20 || c == 0x7f) {
            return false;
        }
    }
    // The fragment goes first, so a colon or slash inside it cannot be mistaken for part of the
    // scheme or host.
    url = url.substr(0, url.find('#'));
    // A scheme is a letter followed by letters, digits, '+', '-' or '.', then ':'.
    std::string_view rest = url;
    bool hasScheme = false;
    for (size_t i = 0; i < url.size(); ++i) {
        auto c = static_cast<unsigned char>(url[i]);
        if (std::isalpha(c)) {
            continue;
        }
        if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) {
            continue;
        }
        if (c == ':') {
            if (i == 0) {
                return false;  // missing scheme
            }
            hasScheme = true;
            rest = url.substr(i + 1);
        }
        break;
    }
    rest = rest.substr(0, rest.find('?'));
    // Only "//" introduces a host. "/watch" and "mailto:x" therefore succeed with `host` empty,
    // which refHost() reports as "(direct)".
    if (!startsWith(rest, "//")) {
        // Without a scheme, a colon before the first slash is not a relative path.
        if (!hasScheme && rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
            return false;
        }
        return true;
    }
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find('/'));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority = authority.substr(at + 1);
    }
    // A bracketed IPv6 address has colons of its own, so its port is looked for only after the
    // closing bracket.
    if (startsWith(authority, "[")) {
        auto close = authority.find(']');
        if (close == std::string_view::npos || !validOptionalPort(authority.substr(close + 1))) {
            return false;
        }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
        if (!validOptionalPort(authority.substr(colon))) {
            return false;
        }
    }
    for (unsigned char c : authority) {
        if (!validHostChar(c)) {
            return false;
        }
    }
    // The host keeps its port and letter case; refHost() lowers it and uses hostName() where the
    // port is in the way.
    host = std::string(authority);
    return true;
}

// "example.com:8080" -> "example.com", "[::1]:80" -> "::1".
std::string_view hostName(std::string_view host) {
    // An address without a port survives this step: in "[::1]" the text from the last colon is
    // ":1]", which is no port, so only the brackets are removed below.
    if (auto colon = host.rfind(':');
        colon != std::string_view::npos && validOptionalPort(host.substr(colon))) {
        host = host.substr(0, colon);
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    return host;
}

int64_t toMS(system_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The local hour of day of `t`, as two digits.
std::string localHour(system_clock::time_point t) {
    time_t secs = system_clock::to_time_t(t);
    struct tm parts {};
    // localtime_r fills the caller's struct, so concurrent calls do not share the static buffer
    // that localtime uses.
    localtime_r(&secs, &parts);
    std::array<char, 4> buf{};
    std::snprintf(buf.data(), buf.size(), "%02d", parts.tm_hour);
    return buf.data();
}

}  // namespace

void statusWriter::writeHeader(int status) {
    // Later calls are ignored by the wrapped writer, so the first one is what
    // the client saw.
    if (!wroteHeader_) {
        wroteHeader_ = true;
        code_ = status;
    }
    inner_.writeHeader(status);
}

bool statusWriter::write(std::string_view data) {
    // Sending body data commits the status, so a writeHeader() that comes later must not change
    // code_. flush() and sendFile() set the flag for the same reason.
    wroteHeader_ = true;
    return inner_.write(data);
}

bool statusWriter::flush() {
    wroteHeader_ = true;
    return inner_.flush();
}

bool statusWriter::sendFile(int fd, off_t offset, size_t len) {
    wroteHeader_ = true;
    return inner_.sendFile(fd, offset, len);
}

TrafficLog::TrafficLog(Clock now) : now_(std::move(now)) {}

Handler TrafficLog::track(Handler next, std::function<std::vector<IPRange>()> trusted) {
    return [this, next = std::move(next), trusted = std::move(trusted)](const Request& r,
                                                                        ResponseWriter& w) {
        // Untracked requests get the original writer and leave no record.
        if (untracked(r.path)) {
            next(r, w);
            return;
        }
        statusWriter sw(w);
        auto start = now_();
        auto record = [&](int status) {
            auto end = now_();
            hitRec rec;
            rec.at = end;
            rec.path = r.path;
            rec.ref = refHost(r.headers.get("Referer"), r.host);
            rec.bot = isBotUA(r.headers.get("User-Agent"));
            rec.status = status;
            // The clock is wall time and may be set back during a request, so a negative duration
            // is raised to 0.
            rec.ms = std::max<int64_t>(0, toMS(end - start));
            // The proxy list is asked for on each request, so a change to it applies without
            // wrapping the handler again.
            rec.uniq = uniqKey(r, trusted ? trusted() : parseTrustedProxies(""));
            append(std::move(rec));
        };
        try {
            next(r, sw);
        } catch (...) {
            // The server answers 500 when nothing was sent yet; count it so a
            // failing page shows among the errors.
            record(sw.wroteHeader() ? sw.code() : 500);
            // Rethrown so that the server still produces its error answer; the log only observes.
            throw;
        }
        record(sw.code());
    };
}

void TrafficLog::append(hitRec rec) {
    std::scoped_lock lock(mu_);
    hits_.push_back(std::move(rec));
    // Appends go to the end, so the newest kKeepHits records are the ones that stay.
    if (hits_.size() > kMaxHits) {
        hits_.erase(hits_.begin(), hits_.end() - kKeepHits);
    }
}

std::vector<hitRec> TrafficLog::hits() const {
    std::scoped_lock lock(mu_);
    return hits_;
}

PerfSnap TrafficLog::snapshotPerf() {
    auto now = now_();
    auto cutoff = now - kWindow;
    std::vector<hitRec> hits;
    {
        std::scoped_lock lock(mu_);
        // Removing records of exactly 24 hours as well means that those left have an age below 24
        // in whole hours, which the hour slots rely on.
        std::erase_if(hits_, [&](const hitRec& h) { return h.at <= cutoff; });
        hits = hits_;
    }

    PerfSnap s;
    s.Hits = static_cast<int64_t>(hits.size());
    std::unordered_set<uint64_t> visitors;
    std::vector<int64_t> durations;
    durations.reserve(hits.size());
    std::map<std::string, int64_t> paths, refs, crawlers, codes;
    std::array<int64_t, 24> hours{};
    std::vector<InsightBar> slow;
    int64_t total = 0;
    // Starts at 1 so that the division for the bar widths never has a zero divisor.
    int64_t slowest = 1;
    for (const auto& h : hits) {
        if (h.bot.empty()) {
            ++s.Humans;
        } else {
            ++s.Bots;
            ++crawlers[h.bot];
        }
        if (h.status >= 400) {
            ++s.Errors;
        }
        // Crawlers are included here, so Unique counts distinct clients, not only people.
        visitors.insert(h.uniq);
        total += h.ms;
        durations.push_back(h.ms);
        ++paths[h.path];
        // An empty ref marks a visit from the site's own pages, which is left out of the
        // referrers.
        if (!h.ref.empty()) {
            ++refs[h.ref];
        }
        ++codes[std::to_string(h.status)];
        // Truncated towards zero, as a record a moment in the future still
        // belongs to the current hour.
        auto age = std::chrono::duration_cast<std::chrono::hours>(now - h.at).count();
        // Slot 23 is the hour just past: a record 30 minutes old has age 0 and lands there, one
        // 23.5 hours old lands in slot 0. A negative age, possible after the clock is set back, is
        // skipped.
        if (age >= 0 && age < 24) {
            ++hours[static_cast<size_t>(23 - age)];
        }
        // Each slow request gets its own bar, so one path can appear several times.
        if (h.ms >= kSlowMS) {
            slowest = std::max(slowest, h.ms);
            InsightBar b;
            b.Label = h.path;
            b.Sub = std::to_string(h.ms) + " ms";
            b.N = h.ms;
            b.Disp = std::to_string(h.ms) + "ms";
            slow.push_back(std::move(b));
        }
    }
    s.Unique = static_cast<int64_t>(visitors.size());
    // Guards both the division and the index. For 20 hits the index is 19*95/100 = 18, the 19th
    // smallest duration.
    if (!hits.empty()) {
        s.AvgMS = total / s.Hits;
        std::sort(durations.begin(), durations.end());
        s.P95MS = durations[static_cast<size_t>((s.Hits - 1) * 95 / 100)];
    }
    s.HitsDisp = compactN(s.Hits);
    s.AvgDisp = std::to_string(s.AvgMS) + " ms";
    s.P95Disp = std::to_string(s.P95MS) + " ms";

    // Only the paths become links, as the other labels are hosts, crawler names and status codes.
    s.Paths = barsFromMap(paths, 8, 1, true);
    s.Refs = barsFromMap(refs, 8, 1, false);
    s.Crawlers = barsFromMap(crawlers, 8, 1, false);
    s.Codes = barsFromMap(codes, 6, 1, false);

    // A stable sort keeps requests of equal duration in the order they were recorded.
    std::stable_sort(slow.begin(), slow.end(),
                     [](const InsightBar& a, const InsightBar& b) { return a.N > b.N; });
    if (slow.size() > 8) {
        slow.resize(8);
    }
    for (auto& b : slow) {
        // The slowest request is always among those kept, so the first bar is 100 wide; 500 ms
        // beside 2000 ms gives 25.
        b.Pct = static_cast<int>(b.N * 100 / slowest);
    }
    s.Slow = std::move(slow);

    int64_t busiest = std::max<int64_t>(1, *std::max_element(hours.begin(), hours.end()));
    for (int l = 0; l < 24; ++l) {
        int64_t n = hours[static_cast<size_t>(l)];
        int pct = static_cast<int>(n * 100 / busiest);
        // An hour with few hits stays visible: 1 beside a busiest hour of 200 rounds down to 0 and
        // is raised to 6.
        if (pct == 0 && n > 0) {
            pct = 6;
        }
        InsightBar b;
        // Slots are rolling hours counted back from now, not clock hours; each is labelled with
        // the local hour at its recent end, so the last bar carries the current hour.
        b.Label = localHour(now + std::chrono::hours(l - 23));
        b.N = n;
        b.Pct = pct;
        b.Disp = std::to_string(n);
        s.Hours.push_back(std::move(b));
    }
    return s;
}

// Returns the first token of the list found anywhere in the lowered user agent, or "" for a
// presumed person. The list's order decides when several match, and its tokens must be lower case
// to match at all.
std::string isBotUA(std::string_view ua) {
    static constexpr std::array<std::string_view, 23> kCrawlers = {"googlebot",
                                                                   "bingbot",
                                                                   "slurp",
                                                                   "duckduckbot",
                                                                   "yandex",
                                                                   "baiduspider",
                                                                   "facebookexternalhit",
                                                                   "facebot",
                                                                   "twitterbot",
                                                                   "linkedinbot",
                                                                   "slackbot",
                                                                   "applebot",
                                                                   "semrush",
                                                                   "ahrefs",
                                                                   "mj12bot",
                                                                   "dotbot",
                                                                   "gptbot",
                                                                   "claudebot",
                                                                   "bytespider",
                                                                   "amazonbot",
                                                                   "petalbot",
                                                                   "screaming frog",
                                                                   "ia_archiver"};
    std::string lower = toLower(ua);
    for (auto token : kCrawlers) {
        if (lower.find(token) != std::string::npos) {
            return std::string(token);
        }
    }
    // Tried only after the named crawlers, since "googlebot" also contains "bot" and would lose
    // its name. An agent such as "MyCrawler/1.0" ends up under the common label "bot".
    for (std::string_view generic : {"bot", "crawler", "spider"}) {
        if (lower.find(generic) != std::string::npos) {
            return "bot";
        }
    }
    return "";
}

// Has three kinds of result: "(direct)" when there is no usable referrer, "" when the visit came
// from the site itself, and otherwise the lowered host with its port, if any.
std::string refHost(std::string_view referer, std::string_view requestHost) {
    std::string host;
    if (!urlHost(trimSpace(referer), host) || host.empty()) {
        return "(direct)";
    }
    host = toLower(host);
    std::string self = toLower(requestHost.substr(0, requestHost.find(':')));
    std::string_view name = hostName(host);
    if (name == self || endsWith(name, "." + self)) {
        return "";
    }
    return host;
}

// Identifies a visitor by client address and user agent, keeping only a hash of the two. People
// who share both count as one, and a changed user agent makes a new visitor.
uint64_t uniqKey(const Request& r, const std::vector<IPRange>& trusted) {
    std::string client = clientAddress(r.remoteAddr, r.headers.get("X-Forwarded-For"), trusted);
    std::string ua = r.headers.get("User-Agent");
    // This is 64-bit FNV-1a: each byte is XORed in before the multiplication, and the product
    // wraps modulo 2^64, which unsigned arithmetic defines.
    uint64_t h = 14695981039346656037ull;
    auto mix = [&h](std::string_view bytes) {
        for (unsigned char c : bytes) {
            h ^= c;
            h *= 1099511628211ull;
        }
    };
    mix(client);
    // The separator keeps the boundary between the two parts, so "ab" with "c" does not hash like
    // "a" with "bc".
    mix("\n");
    mix(ua);
    return h;
}

std::vector<InsightBar> barsFromMap(const std::map<std::string, int64_t>& counts, size_t limit,
                                    int64_t floor, bool links) {
    // `floor` is the smallest count that may fill a whole bar: with a floor of 10, a highest count
    // of 2 draws 20 rather than 100. Raising it to at least 1 also rules out a division by zero.
    int64_t top = std::max<int64_t>(floor, 1);
    // The labels are views into the keys of `counts`, so they are copied into each bar before the
    // function returns.
    std::vector<std::pair<std::string_view, int64_t>> entries;
    for (const auto& [label, n] : counts) {
        if (label.empty()) {
            continue;
        }
        top = std::max(top, n);
        entries.emplace_back(label, n);
    }
    // The map yields its labels in sorted order and the stable sort keeps that among equal counts,
    // which also settles which of them survive the limit.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (entries.size() > limit) {
        entries.resize(limit);
    }
    std::vector<InsightBar> bars;
    bars.reserve(entries.size());
    for (const auto& [label, n] : entries) {
        InsightBar b;
        b.Label = std::string(label);
        b.N = n;
        b.Disp = compactN(n);
        b.Pct = static_cast<int>(n * 100 / top);
        // A sliver stays visible beside a bar a hundred times longer.
        if (b.Pct == 0 && n > 0) {
            b.Pct = 4;
        }
        // The test on the slash keeps labels that are not site paths from becoming links.
        if (links && startsWith(label, "/")) {
            b.Href = b.Label;
        }
        bars.push_back(std::move(b));
    }
    return bars;
}

std::string compactN(int64_t n) {
    // Negative numbers also leave here, so the remainder arithmetic below sees only positive
    // values.
    if (n < 1000) {
        return std::to_string(n);
    }
    // Tenths of the unit, rounded half to even on the exact value; integer
    // arithmetic keeps 1,250,000 at "1.2M" where a double might drift.
    int64_t unit = n > 999'999 ? 1'000'000 : 1'000;
    int64_t tenth = unit / 10;
    int64_t q = n / tenth;
    int64_t r = n % tenth;
    // For 1,350 the tenth is 100, so q = 13 and r = 50: an exact tie with q odd, which rounds up
    // to 14 and prints "1.4k".
    if (r * 2 > tenth || (r * 2 == tenth && q % 2 == 1)) {
        ++q;
    }
    return std::to_string(q / 10) + "." + std::to_string(q % 10) + (unit == 1000 ? "k" : "M");
}
