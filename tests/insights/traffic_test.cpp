/*
 * Tests the in-memory traffic log: which requests it records, what goes into each record, and how
 * records become the totals and bars of a snapshot. Records get in two ways: a request is run
 * through the handler that track() wraps, or a hitRec is appended directly so that a test can
 * choose its age, status, duration and visitor. Either way they are read back through hits() or
 * snapshotPerf(). Time comes from a clock held by the fixture, so ages and hour buckets are exact.
 * The helpers around the log (status capture, crawler names, referrer labels, visitor keys, bars,
 * short numbers) are tested separately, mostly with tables of cases.
 */
#include "insights/traffic.h"

#include <gtest/gtest.h>
#include <time.h>

#include <stdexcept>

#include "support/recording_writer.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// 2024-01-15 12:34:56.789 UTC: far from any daylight-saving change, so local
// hours are consecutive whatever the machine's zone.
const system_clock::time_point kNoon = system_clock::time_point(1705322096789ms);

// A traffic log whose clock only moves when the test moves it.
class TrafficLogTest : public ::testing::Test {
protected:
    // Declared before log_, whose clock reads it through `this`: members are built in this order,
    // so the clock has a value as soon as the log exists.
    system_clock::time_point now_ = kNoon;
    TrafficLog log_{[this] { return now_; }};

    // Appends a record without going through track(), so path filtering and header parsing play no
    // part. Hits count as the same visitor unless `uniq` is given, and a negative `age` puts the
    // record ahead of the clock.
    void addHit(std::string path, int64_t ms, system_clock::duration age = 0s, int status = 200,
                uint64_t uniq = 1) {
        hitRec h;
        h.at = now_ - age;
        h.path = std::move(path);
        h.status = status;
        h.ms = ms;
        h.uniq = uniq;
        log_.append(std::move(h));
    }

    // Runs one request through the tracked handler.
    void serve(const Handler& handler, const Request& r) {
        // The answer is dropped, since these tests look at the log. An exception from the handler
        // passes through to the caller, which the failing-handler test relies on.
        RecordingWriter w;
        handler(r, w);
    }
};

// The two-digit local hour, computed here independently of the log to check the labels of its hour
// bars.
std::string localHourOf(system_clock::time_point t) {
    time_t secs = system_clock::to_time_t(t);
    struct tm parts {};
    localtime_r(&secs, &parts);
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02d", parts.tm_hour);
    return buf;
}

TEST_F(TrafficLogTest, RecordsAllButAssetsSocketsFaviconAndBeacon) {
    struct Case {
        const char* target;
        bool recorded;
    };
    // The pairs show where matching is by prefix and where it is exact: "/static/app.css" is left
    // out but "/static" is recorded, while "/favicon.ico.bak" and "/api/vitals/x" are recorded
    // because only the exact paths are left out.
    const Case cases[] = {
        {"/static/app.css", false}, {"/ws/sync", false},        {"/favicon.ico", false},
        {"/api/vitals", false},     {"/static", true},          {"/", true},
        {"/api/vitals/x", true},    {"/favicon.ico.bak", true}, {"/watch/abc?t=1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A new log for each case, so its size is 0 or 1 for this target alone.
        TrafficLog log([this] { return now_; });
        bool ran = false;
        serve(log.track([&](const Request&, ResponseWriter& w) {
            ran = true;
            w.write("x");
        }),
              makeRequest("GET", c.target));
        // A request that is not recorded must still be served.
        EXPECT_TRUE(ran);
        EXPECT_EQ(log.hits().size(), c.recorded ? 1u : 0u);
    }
}

TEST_F(TrafficLogTest, RecordsTheStatusTheClientSaw) {
    struct Case {
        const char* name;
        Handler handler;
        int status;
    };
    // The first thing that commits the header decides the status: an explicit writeHeader, or a
    // body write or flush, which imply 200. Later calls change nothing on the wire, so the log
    // must not take them over. A handler that does nothing also ends as 200.
    const Case cases[] = {
        {"body only", [](const Request&, ResponseWriter& w) { w.write("hello"); }, 200},
        {"nothing at all", [](const Request&, ResponseWriter&) {}, 200},
        {"not found", [](const Request&, ResponseWriter& w) { notFound(w); }, 404},
        {"status then body",
         [](const Request&, ResponseWriter& w) {
             w.writeHeader(201);
             w.write("made");
         },
         201},
        {"status after body",
         [](const Request&, ResponseWriter& w) {
             w.write("x");
             w.writeHeader(500);
         },
         200},
        {"second status ignored",
         [](const Request&, ResponseWriter& w) {
             w.writeHeader(303);
             w.writeHeader(500);
         },
         303},
        {"flush first",
         [](const Request&, ResponseWriter& w) {
             w.flush();
             w.writeHeader(404);
         },
         200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrafficLog log([this] { return now_; });
        serve(log.track(c.handler), makeRequest("GET", "/p"));
        auto hits = log.hits();
        ASSERT_EQ(hits.size(), 1u);
        EXPECT_EQ(hits[0].status, c.status);
    }
}

TEST_F(TrafficLogTest, AFailingHandlerCountsAsAServerError) {
    auto handler =
        log_.track([](const Request&, ResponseWriter&) { throw std::runtime_error("boom"); });
    // The wrapper has to do both: record the request as a 500 and let the exception go on to its
    // caller.
    EXPECT_THROW(serve(handler, makeRequest("GET", "/broken")), std::runtime_error);
    ASSERT_EQ(log_.hits().size(), 1u);
    EXPECT_EQ(log_.hits()[0].status, 500);
}

TEST_F(TrafficLogTest, BuildsTheRecordFromTheRequest) {
    auto handler = log_.track([this](const Request&, ResponseWriter& w) {
        // Moving the clock inside the handler stands for the time it takes. The record's `at` is
        // read after the handler, so it includes this step, and 300.999 ms is stored as 300.
        now_ += 300ms + 999us;  // truncated to whole milliseconds
        w.write("page");
    });
    Request r = makeRequest("GET", "/watch/abc?x=1");
    r.headers.set("Referer", "https://News.Example.org/item?id=1");
    r.headers.set("User-Agent", "Mozilla/5.0 (compatible; Googlebot/2.1)");
    serve(handler, r);

    auto hits = log_.hits();
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits[0].at, kNoon + 300ms + 999us);
    EXPECT_EQ(hits[0].path, "/watch/abc");
    // Only the host of the Referer is kept, in lower case; the path and query are dropped, as is
    // the query of the request's own path.
    EXPECT_EQ(hits[0].ref, "news.example.org");
    EXPECT_EQ(hits[0].bot, "googlebot");
    EXPECT_EQ(hits[0].status, 200);
    EXPECT_EQ(hits[0].ms, 300);
    // The log must use the same key as a direct call, or one visitor would be counted under two
    // keys.
    EXPECT_EQ(hits[0].uniq, uniqKey(r, parseTrustedProxies("")));
}

TEST_F(TrafficLogTest, KeepsTheNewest5000AfterPassing8000) {
    auto handler = log_.track([](const Request&, ResponseWriter&) {});
    for (int i = 1; i <= 8000; ++i) {
        serve(handler, makeRequest("GET", "/" + std::to_string(i)));
    }
    // Exactly 8000 records are still all kept; trimming starts with the next one.
    EXPECT_EQ(log_.hits().size(), 8000u);

    serve(handler, makeRequest("GET", "/8001"));
    auto hits = log_.hits();
    ASSERT_EQ(hits.size(), 5000u);
    // The 8001st record triggers one cut down to 5000, so the oldest left is 8001 - 5000 + 1 =
    // 3002. Cutting in bulk means that most appends move nothing.
    EXPECT_EQ(hits.front().path, "/3002");
    EXPECT_EQ(hits.back().path, "/8001");
}

// A writer whose zero-copy and takeover paths can be observed.
class FileWriter : public RecordingWriter {
public:
    // The header is written on this inner writer, where the wrapper cannot see it. The test below
    // then checks that the wrapper itself counts a successful sendFile as a 200 already sent.
    bool sendFile(int fd, off_t offset, size_t len) override {
        sent = {fd, offset, len};
        writeHeader(200);
        return true;
    }
    Result<std::unique_ptr<HijackedConn>> hijack() override {
        struct Conn : HijackedConn {
            // Just a number to recognise; no descriptor is opened here.
            int fd() const override { return 42; }
            std::string takeBuffered() override { return "rest"; }
        };
        return std::make_unique<Conn>();
    }
    // Starts at -1, so a call that never arrived cannot match the expected values.
    std::tuple<int, off_t, size_t> sent{-1, 0, 0};
};

TEST(StatusWriter, ForwardsToTheWrappedWriter) {
    FileWriter inner;
    statusWriter w(inner);

    // Compares addresses, not contents: headers set through the wrapper must land in the wrapped
    // writer's own object, not in a copy.
    EXPECT_EQ(&w.header(), &inner.header());
    EXPECT_EQ(w.unwrap(), &inner);

    EXPECT_TRUE(w.sendFile(7, 1024, 4096));
    EXPECT_EQ(inner.sent, std::make_tuple(7, off_t{1024}, size_t{4096}));
    EXPECT_TRUE(w.wroteHeader());
    EXPECT_EQ(w.code(), 200);

    auto conn = w.hijack();
    ASSERT_TRUE(conn.has_value());
    EXPECT_EQ((*conn)->fd(), 42);
}

TEST(StatusWriter, HijackFailsWhenTheWrappedWriterCannot) {
    RecordingWriter inner;
    statusWriter w(inner);
    auto conn = w.hijack();
    // The failure comes back as an error value, so a caller can test for it without catching
    // anything.
    ASSERT_FALSE(conn.has_value());
    EXPECT_EQ(conn.error().message, "hijack not supported");
}

TEST(IsBotUA, NamesCrawlersFirstMatchWins) {
    struct Case {
        const char* ua;
        const char* label;
    };
    // Matching ignores case, and an empty label means no crawler. Known names are tried before the
    // general words: "Screaming Frog SEO Spider" also contains "spider" but keeps its own name,
    // while an unlisted agent such as "SomeNewCRAWLER/1.0" falls back to "bot".
    const Case cases[] = {
        {"", ""},
        {"Mozilla/5.0 (X11; Linux x86_64) Firefox/120.0", ""},
        {"Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "googlebot"},
        {"Mozilla/5.0 (compatible; bingbot/2.0)", "bingbot"},
        {"Mozilla/5.0 (compatible; Yahoo! Slurp)", "slurp"},
        {"facebookexternalhit/1.1", "facebookexternalhit"},
        {"Screaming Frog SEO Spider/19.0", "screaming frog"},
        {"ia_archiver (+http://www.alexa.com/site/help/webmasters)", "ia_archiver"},
        {"Mozilla/5.0 AppleWebKit (compatible; ClaudeBot/1.0)", "claudebot"},
        {"GPTBot and bingbot", "bingbot"},  // list order, not position in the text
        {"SomeNewCRAWLER/1.0", "bot"},
        {"friendly-spider", "bot"},
        {"RoBoT", "bot"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isBotUA(c.ua), c.label) << c.ua;
    }
}

TEST(RefHost, LabelsTheReferringSite) {
    struct Case {
        const char* referer;
        const char* host;
        const char* label;
    };
    const Case cases[] = {
        {"", "example.com", "(direct)"},
        {"   ", "example.com", "(direct)"},
        {"not a url", "example.com", "(direct)"},
        {"/relative/path", "example.com", "(direct)"},
        {"http://[::1", "example.com", "(direct)"},
        {"http://bad host/", "example.com", "(direct)"},
        {"http://a.com:port/", "example.com", "(direct)"},
        {"https://example.com/page", "example.com", ""},
        {"https://example.com:8443/page", "example.com", ""},
        {"https://example.com/page", "example.com:8080", ""},
        {"http://EXAMPLE.com:80/", "Example.COM:8080", ""},
        {"https://www.example.com/", "example.com", ""},
        {"https://notexample.com/", "example.com", "notexample.com"},
        {"  https://Search.Engine.ORG/q?x=1  ", "example.com", "search.engine.org"},
        {"http://Other.Site:8080/x", "example.com", "other.site:8080"},
        {"//cdn.other.net/a", "example.com", "cdn.other.net"},
        {"https://user:pw@friend.org/", "example.com", "friend.org"},
        {"http://[2001:db8::1]:8080/", "example.com", "[2001:db8::1]:8080"},
        {"android-app://com.google.android.gm/", "example.com", "com.google.android.gm"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refHost(c.referer, c.host), c.label) << c.referer << " on " << c.host;
    }
}

TEST(UniqKey, HashesClientAddressAndUserAgent) {
    auto req = [](const char* remote, const char* forwarded, const char* ua) {
        Request r = makeRequest("GET", "/");
        r.remoteAddr = remote;
        // An empty string means no header at all, while "  " sets a blank one; the cases below
        // need both.
        if (*forwarded) {
            r.headers.set("X-Forwarded-For", forwarded);
        }
        r.headers.set("User-Agent", ua);
        return r;
    };
    // Behind the default trusted proxies (loopback and the private ranges).
    const auto trusted = parseTrustedProxies("");
    auto key = [&](const Request& r) { return uniqKey(r, trusted); };
    // FNV-1a 64 of "203.0.113.7\nMozilla/5.0".
    EXPECT_EQ(key(req("203.0.113.7:5000", "", "Mozilla/5.0")), 0x371a932882811244ull);

    const uint64_t base = key(req("203.0.113.7:5000", "", "Mozilla/5.0"));
    struct Case {
        const char* remote;
        const char* forwarded;
        const char* ua;
        bool same;
    };
    const Case cases[] = {
        {"203.0.113.7:6000", "", "Mozilla/5.0", true},                   // another port
        {"10.0.0.1:1", " 203.0.113.7 , 10.0.0.2", "Mozilla/5.0", true},  // proxy's client
        {"203.0.113.7:5000", "  ", "Mozilla/5.0", true},                 // blank header
        {"203.0.113.7:5000", "", "curl/8.0", false},                     // other browser
        {"203.0.113.8:5000", "", "Mozilla/5.0", false},                  // other address
        {"203.0.113.7", "", "Mozilla/5.0", true},                        // no port
        {"198.51.100.9:1", "203.0.113.7", "Mozilla/5.0", false},         // not our proxy
    };
    for (const auto& c : cases) {
        EXPECT_EQ(key(req(c.remote, c.forwarded, c.ua)) == base, c.same)
            << c.remote << " / " << c.forwarded << " / " << c.ua;
    }
    // An IPv6 peer is reduced to its bare address, without brackets and port, so it matches the
    // same address named by a proxy.
    EXPECT_EQ(key(req("[2001:db8::1]:443", "", "x")), key(req("127.0.0.1:1", "2001:db8::1", "x")));
}

TEST_F(TrafficLogTest, EmptySummary) {
    PerfSnap s = log_.snapshotPerf();
    EXPECT_EQ(s.Hits, 0);
    EXPECT_EQ(s.Humans, 0);
    EXPECT_EQ(s.Bots, 0);
    EXPECT_EQ(s.Errors, 0);
    EXPECT_EQ(s.Unique, 0);
    // With no hits the average and percentile are 0 rather than a division by zero.
    EXPECT_EQ(s.AvgMS, 0);
    EXPECT_EQ(s.P95MS, 0);
    EXPECT_EQ(s.HitsDisp, "0");
    EXPECT_EQ(s.AvgDisp, "0 ms");
    EXPECT_EQ(s.P95Disp, "0 ms");
    EXPECT_TRUE(s.Paths.empty());
    EXPECT_TRUE(s.Refs.empty());
    EXPECT_TRUE(s.Crawlers.empty());
    EXPECT_TRUE(s.Slow.empty());
    EXPECT_TRUE(s.Codes.empty());
    // The hour bars are there even without traffic, while the other lists are empty.
    ASSERT_EQ(s.Hours.size(), 24u);
    for (const auto& b : s.Hours) {
        EXPECT_EQ(b.N, 0);
        EXPECT_EQ(b.Pct, 0);
        EXPECT_EQ(b.Disp, "0");
    }
}

TEST_F(TrafficLogTest, OneSlowHit) {
    addHit("/watch/x", 300);
    PerfSnap s = log_.snapshotPerf();
    EXPECT_EQ(s.AvgMS, 300);
    EXPECT_EQ(s.P95MS, 300);
    EXPECT_EQ(s.AvgDisp, "300 ms");
    EXPECT_EQ(s.P95Disp, "300 ms");
    ASSERT_EQ(s.Slow.size(), 1u);
    EXPECT_EQ(s.Slow[0].Label, "/watch/x");
    EXPECT_EQ(s.Slow[0].N, 300);
    // Bars are scaled to the slowest hit, so a single one fills the full length.
    EXPECT_EQ(s.Slow[0].Pct, 100);
    EXPECT_EQ(s.Slow[0].Disp, "300ms");
    EXPECT_EQ(s.Slow[0].Sub, "300 ms");
    EXPECT_EQ(s.Slow[0].Href, "");
}

TEST_F(TrafficLogTest, AverageAndPercentile) {
    // Added slowest first, so the percentile is right only if the durations are sorted before
    // picking.
    for (int ms = 20; ms >= 1; --ms) {
        addHit("/p", ms);
    }
    PerfSnap s = log_.snapshotPerf();
    // 95% of 20 is 19, so this is the 19th smallest value, not the maximum of 20.
    EXPECT_EQ(s.P95MS, 19);
    EXPECT_EQ(s.AvgMS, 10);  // 210 / 20, truncated
}

TEST_F(TrafficLogTest, CountsVisitorsCrawlersReferrersAndCodes) {
    auto add = [this](std::string path, std::string ref, std::string bot, int status,
                      uint64_t uniq) {
        // Here `ref` and `bot` are finished labels, as refHost() and isBotUA() give them, and not
        // raw headers.
        log_.append(hitRec{.at = now_,
                           .path = std::move(path),
                           .ref = std::move(ref),
                           .bot = std::move(bot),
                           .status = status,
                           .ms = 0,
                           .uniq = uniq});
    };
    add("/", "(direct)", "", 200, 1);
    add("/", "", "", 200, 1);
    add("/watch/a", "news.example.org", "", 200, 2);
    add("/nope", "(direct)", "googlebot", 404, 3);
    add("/admin", "", "bot", 500, 3);
    PerfSnap s = log_.snapshotPerf();

    EXPECT_EQ(s.Hits, 5);
    EXPECT_EQ(s.HitsDisp, "5");
    // Hits with an empty `bot` are human. The 404 and the 500 both count as errors, and the keys
    // 1, 2 and 3 make three unique visitors, the crawlers' key included.
    EXPECT_EQ(s.Humans, 3);
    EXPECT_EQ(s.Bots, 2);
    EXPECT_EQ(s.Errors, 2);
    EXPECT_EQ(s.Unique, 3);

    auto labels = [](const std::vector<InsightBar>& bars) {
        std::vector<std::pair<std::string, int64_t>> out;
        for (const auto& b : bars) {
            out.emplace_back(b.Label, b.N);
        }
        return out;
    };
    using Bars = std::vector<std::pair<std::string, int64_t>>;
    // Equal counts are ordered by label, which keeps the list stable. Crawler hits count here too:
    // "/admin" and "/nope" came only from crawlers.
    EXPECT_EQ(labels(s.Paths), (Bars{{"/", 2}, {"/admin", 1}, {"/nope", 1}, {"/watch/a", 1}}));
    EXPECT_EQ(s.Paths[0].Href, "/");
    // The second "(direct)" comes from the crawler's hit on "/nope". Hits with an empty referrer
    // label, meaning the site itself, get no bar.
    EXPECT_EQ(labels(s.Refs), (Bars{{"(direct)", 2}, {"news.example.org", 1}}));
    EXPECT_EQ(labels(s.Crawlers), (Bars{{"bot", 1}, {"googlebot", 1}}));
    EXPECT_EQ(labels(s.Codes), (Bars{{"200", 3}, {"404", 1}, {"500", 1}}));
    EXPECT_EQ(s.Refs[0].Href, "");
}

TEST_F(TrafficLogTest, ForgetsHitsOlderThanADay) {
    // The limit is exclusive: a record exactly 24 hours old is gone, and one a millisecond younger
    // stays.
    addHit("/old", 1, 24h);
    addHit("/older", 1, 25h);
    addHit("/kept", 1, 24h - 1ms);
    PerfSnap s = log_.snapshotPerf();
    EXPECT_EQ(s.Hits, 1);
    // The old records are missing from hits() as well, not just from the figures.
    ASSERT_EQ(log_.hits().size(), 1u);
    EXPECT_EQ(log_.hits()[0].path, "/kept");
    EXPECT_EQ(s.Hours[0].N, 1);
}

TEST_F(TrafficLogTest, HoursEndWithTheCurrentLocalHour) {
    addHit("/", 1, 0s);
    addHit("/", 1, 59min);
    addHit("/", 1, 1h);
    addHit("/", 1, 23h + 59min);
    addHit("/", 1, -30min);  // a clock step backwards still lands in the last hour
    PerfSnap s = log_.snapshotPerf();
    ASSERT_EQ(s.Hours.size(), 24u);
    // Buckets are full hours of age, not clock hours: 59 minutes before 12:34 is 11:35, yet it
    // belongs to the last bar. An age of 1 h goes to bar 22, and 23 h 59 min to bar 0.
    EXPECT_EQ(s.Hours[23].N, 3);
    EXPECT_EQ(s.Hours[22].N, 1);
    EXPECT_EQ(s.Hours[0].N, 1);
    EXPECT_EQ(s.Hours[23].Disp, "3");
    EXPECT_EQ(s.Hours[23].Pct, 100);
    // 1 of the busiest hour's 3 hits, cut to a whole percent.
    EXPECT_EQ(s.Hours[22].Pct, 33);
    for (int l = 0; l < 24; ++l) {
        // Bar l is labelled with the local hour 23 - l hours ago, so bar 23 carries the current
        // hour.
        EXPECT_EQ(s.Hours[static_cast<size_t>(l)].Label,
                  localHourOf(kNoon + std::chrono::hours(l - 23)))
            << l;
    }
}

TEST_F(TrafficLogTest, SmallBarsStayVisible) {
    for (int i = 0; i < 1000; ++i) {
        addHit("/popular", 1);
    }
    addHit("/rare", 1, 5h);
    PerfSnap s = log_.snapshotPerf();
    ASSERT_EQ(s.Paths.size(), 2u);
    EXPECT_EQ(s.Paths[1].Label, "/rare");
    // 1 of 1000 would be 0%, so the bar is raised to a minimum of 4. Hour bars have their own
    // minimum of 6, checked below.
    EXPECT_EQ(s.Paths[1].Pct, 4);
    EXPECT_EQ(s.Paths[0].Disp, "1.0k");
    // Five hours old, so bar 23 - 5 = 18.
    EXPECT_EQ(s.Hours[18].N, 1);
    EXPECT_EQ(s.Hours[18].Pct, 6);
    EXPECT_EQ(s.Hours[23].Pct, 100);
}

TEST_F(TrafficLogTest, SlowestEightOnePerRequest) {
    // All have the same path, yet each request gets its own bar; grouping by path would leave one.
    // Of the twelve, the eight slowest remain, scaled to 1000 ms: 260 gives 26.
    for (int ms : {100, 249, 250, 400, 300, 1000, 260, 270, 280, 290, 500, 250}) {
        addHit("/same", ms);
    }
    PerfSnap s = log_.snapshotPerf();
    std::vector<int64_t> ns;
    std::vector<int> pcts;
    for (const auto& b : s.Slow) {
        ns.push_back(b.N);
        pcts.push_back(b.Pct);
    }
    EXPECT_EQ(ns, (std::vector<int64_t>{1000, 500, 400, 300, 290, 280, 270, 260}));
    EXPECT_EQ(pcts, (std::vector<int>{100, 50, 40, 30, 29, 28, 27, 26}));
}

TEST(BarsFromMap, SortsLimitsAndScales) {
    // The map is ordered by label, so the result must be sorted by count. The entry with the empty
    // label has the largest count, to show that it is dropped before the scale is chosen: 200 is
    // then the full length and 100 gives 50%.
    const std::map<std::string, int64_t> counts = {{"/a", 50}, {"", 500}, {"b", 200},
                                                   {"/c", 1},  {"/d", 0}, {"/e", 100}};
    auto bars = barsFromMap(counts, 3, 1, true);
    ASSERT_EQ(bars.size(), 3u);
    EXPECT_EQ(bars[0].Label, "b");  // the empty label is skipped, not the largest
    EXPECT_EQ(bars[0].Pct, 100);
    // Linking is on, but only labels that start with "/" become links.
    EXPECT_EQ(bars[0].Href, "");
    EXPECT_EQ(bars[0].Disp, "200");
    EXPECT_EQ(bars[1].Label, "/e");
    EXPECT_EQ(bars[1].Pct, 50);
    EXPECT_EQ(bars[1].Href, "/e");
    EXPECT_EQ(bars[2].Label, "/a");
    EXPECT_EQ(bars[2].Sub, "");

    auto all = barsFromMap(counts, 10, 1, false);
    // A limit above the number of entries returns them all, five without the empty label.
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3].Label, "/c");
    EXPECT_EQ(all[3].Pct, 4);  // 1 of 200 rounds to 0, shown as a sliver
    EXPECT_EQ(all[4].Label, "/d");
    EXPECT_EQ(all[4].Pct, 0);  // nothing to show
    EXPECT_EQ(all[2].Href, "");
}

TEST(BarsFromMap, FloorSetsTheFullLength) {
    struct Case {
        int64_t floor;
        int pct;
    };
    // The full length is the larger of the floor and the biggest count, here 2. A floor of 4 gives
    // 2 / 4 = 50%, and 1000 gives 0.2%, raised to the minimum of 4. Zero or negative floors have
    // no effect, so the scale never drops to zero here.
    const Case cases[] = {{-3, 100}, {0, 100}, {1, 100}, {4, 50}, {1000, 4}};
    for (const auto& c : cases) {
        auto bars = barsFromMap({{"x", 2}}, 8, c.floor, false);
        ASSERT_EQ(bars.size(), 1u);
        EXPECT_EQ(bars[0].Pct, c.pct) << "floor " << c.floor;
    }
    EXPECT_TRUE(barsFromMap({}, 8, 1, false).empty());
}

TEST(CompactN, FormatsThousandsAndMillions) {
    struct Case {
        int64_t n;
        const char* text;
    };
    // Numbers below 1000, negative ones included, are printed as they are. The unit is chosen
    // before rounding, so 999999 becomes "1000.0k" and not "1.0M", and nothing goes beyond M.
    // Exact halves go to the even digit: 1.05 to 1.0 but 1.15 to 1.2, and 1.25 to 1.2 but 1.35 to
    // 1.4.
    const Case cases[] = {
        {0, "0"},
        {-1234567, "-1234567"},
        {999, "999"},
        {1000, "1.0k"},
        {1049, "1.0k"},
        {1050, "1.0k"},  // halfway: to the even digit
        {1150, "1.2k"},
        {1051, "1.1k"},
        {12345, "12.3k"},
        {999949, "999.9k"},
        {999999, "1000.0k"},
        {1000000, "1.0M"},
        {1250000, "1.2M"},
        {1350000, "1.4M"},
        {1250001, "1.3M"},
        {987654321, "987.7M"},
        {INT64_MAX, "9223372036854.8M"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(compactN(c.n), c.text) << c.n;
    }
}

}  // namespace
