/*
 * Checks the path from a guide download to a searchable epgGuide: name normalising, time stamps,
 * XMLTV parsing, gzip unpacking and the HTTP fetch. The parser tests build documents around a
 * fixed now, while the fetch test with a full guide uses the system clock, because fetchXMLTV is
 * handed no instant. Downloads run against a loopback origin, so whether they succeed also depends
 * on the AddressPolicy passed in.
 */
#include "epg/xmltv.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <optional>
#include <thread>
#include <tuple>

#include "http/client.h"
#include "support/loopback_origin.h"

namespace {

// The client the downloads go through, as the App hands one down.
const HttpClient kClient;

using namespace std::chrono;

EPGTime at(int y, unsigned m, unsigned d, int h, int mi = 0) {
    return sys_days(year_month_day{year(y), month(m), day(d)}) + hours(h) + minutes(mi);
}

// XMLTV stamp of an instant, UTC.
std::string stamp(EPGTime t) {
    // The stamp ends in a fixed +0000, so the fields must come from gmtime_r; local time would
    // shift the instant.
    std::time_t tt = system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S +0000", &tm);
    return buf;
}

std::string gzip(const std::string& s) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
    // wrapper. The single deflate call with Z_FINISH needs room for the whole result, hence
    // deflateBound.
    deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, s.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
    z.avail_in = static_cast<uInt>(s.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    // Cut to the bytes written; otherwise the zero padding would follow the gzip member as stray
    // data.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

TEST(XMLTV, Norm) {
    // Quality marks such as HD, SD and (1080p) vanish, a dot becomes a space, and case is folded
    // beyond ASCII, as Ⅻ to ⅻ shows. A name made only of punctuation ends up empty.
    const std::pair<const char*, const char*> cases[] = {
        {"News 24 HD", "news 24"},
        {"Sports Plus (1080p)", "sports plus"},
        {"Kino.de", "kino de"},
        {"Music@HD", "music"},
        {"Café Noir", "café noir"},
        {"  Erste Welle HD ", "erste welle"},
        {"Doc SD", "doc"},
        {"Ⅻ ½ Kanal", "ⅻ ½ kanal"},
        {"---", ""},
    };
    for (const auto& [in, want] : cases) {
        EXPECT_EQ(epgNorm(in), want) << in;
    }
}

TEST(XMLTV, Times) {
    const EPGTime noon = at(2026, 3, 1, 12);
    EXPECT_EQ(parseXMLTVTime("20260301120000 +0000"), noon);
    // The offset is subtracted to reach UTC: 13:00 at +0100 and 07:00 at -0500 are both 12:00.
    EXPECT_EQ(parseXMLTVTime("20260301130000 +0100"), noon);
    EXPECT_EQ(parseXMLTVTime("20260301130000 +01:00"), noon);
    EXPECT_EQ(parseXMLTVTime("20260301130000+01:00"), noon);
    EXPECT_EQ(parseXMLTVTime("20260301070000 -0500"), noon);
    EXPECT_EQ(parseXMLTVTime(" 20260301120000 "), noon);
    // A zone name is not applied: the digits count as UTC, though 12:00 EST would be 17:00 UTC.
    EXPECT_EQ(parseXMLTVTime("20260301120000 EST"), noon);
    EXPECT_EQ(parseXMLTVTime(""), EPGTime{});
    // A stamp that is too short or has a stray letter gives the zero EPGTime, so callers see
    // failure as that value and not as an error.
    EXPECT_EQ(parseXMLTVTime("2026030112"), EPGTime{});
    EXPECT_EQ(parseXMLTVTime("2026x301120000"), EPGTime{});
    // Years the clock cannot hold are no time at all.
    EXPECT_EQ(parseXMLTVTime("40520101000000 +0000"), EPGTime{});
    EXPECT_EQ(parseXMLTVTime("00010101000000"), EPGTime{});
}

TEST(XMLTV, WindowLimitsAndNames) {
    const EPGTime now = at(2026, 3, 1, 12);
    // Each programme carries two titles, and the later one wins after trimming. With an empty
    // title argument the later one is blank, and the programme is dropped even though the first
    // said "x".
    auto prog = [&](const std::string& ch, EPGTime s, EPGTime e, const std::string& title,
                    const std::string& desc = "") {
        return "<programme start=\"" + stamp(s) + "\" stop=\"" + stamp(e) + "\" channel=\"" + ch +
               "\"><title>x</title><title> " + title + " </title><desc>" + desc +
               "</desc><category> News </category><icon src=\"http://i/1.png\"/></programme>\n";
    };
    std::string doc =
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<tv>\n"
        "<channel id=\"ew.de\"><display-name>Erste Welle HD</display-name>"
        "<display-name>EW</display-name></channel>\n"
        "<channel id=\"empty\"><display-name>Nothing</display-name></channel>\n";
    // These four straddle the limits: an end two hours back is kept and four hours back is not; a
    // start 29 hours ahead is kept and 31 hours ahead is not.
    doc += prog("ew.de", now - hours(4), now - hours(2), "Ended two hours ago");
    doc += prog("ew.de", now - hours(5), now - hours(4), "Ended four hours ago");
    doc += prog("ew.de", now + hours(29), now + hours(30), "In 29 hours", std::string(300, 'd'));
    doc += prog("ew.de", now + hours(31), now + hours(32), "In 31 hours");
    doc += prog("ew.de", now, now + hours(1), "", std::string(280, 'e'));  // no title
    doc += prog("ew.de", now, now + hours(1), "Caf\xE9", std::string(280, 'e'));
    // The padded channel id must be trimmed to "many", and 14 programmes sharing the same times
    // must all survive.
    for (int i = 0; i < 14; ++i) {
        doc += prog(" many ", now, now + hours(1), "P" + std::to_string(i));
    }
    doc += "</tv>\n";
    epgGuide g = parseXMLTV(doc, now);
    ASSERT_EQ(g.byID.count("ew.de"), 1u);
    const auto& ew = g.byID.at("ew.de");
    // Three of the six remain, in document order and not by start: the one 29 hours ahead comes
    // before the one starting now.
    ASSERT_EQ(ew.size(), 3u);
    EXPECT_EQ(ew[0].Title, "Ended two hours ago");
    EXPECT_EQ(ew[1].Title, "In 29 hours");
    // The limit is 280 bytes: 277 letters plus the three UTF-8 bytes of the ellipsis. The
    // description of exactly 280 bytes further down stays whole.
    EXPECT_EQ(ew[1].Desc, std::string(277, 'd') + "\u2026");
    EXPECT_EQ(ew[2].Title, "Caf\xE9");  // bytes as the document has them
    EXPECT_EQ(ew[2].Desc.size(), 280u);
    EXPECT_EQ(ew[2].Category, "News");
    EXPECT_EQ(ew[2].Icon, "http://i/1.png");
    EXPECT_EQ(ew[2].Start, now);
    ASSERT_EQ(g.byID.at("many").size(), 14u);
    EXPECT_EQ(g.byID.at("many").back().Title, "P13");
    // Either display name finds the list, and so does the channel id itself, normalised from
    // "ew.de" to "ew de".
    for (const char* name : {"erste welle", "ew", "ew de"}) {
        ASSERT_NE(g.byNormName(name), nullptr) << name;
        EXPECT_EQ(g.byNormName(name)->size(), 3u);
    }
    // The channel is declared under this name but has no programmes, so the lookup gives null.
    EXPECT_EQ(g.byNormName("nothing"), nullptr);

    // A cut document keeps what came before the cut; an undeclared entity stops the reading.
    epgGuide cut = parseXMLTV(doc.substr(0, doc.find("In 29 hours")), now);
    // The cut falls inside the third programme's title. The first is kept, the second lies outside
    // the window, and the unfinished third does not count.
    EXPECT_EQ(cut.byID.at("ew.de").size(), 1u);
    std::string bad = doc;
    // XML predefines only five entities and nbsp is not among them. Placed before the first
    // programme, it leaves nothing read to keep.
    bad.insert(bad.find("<programme"), "<x>&nbsp;</x>");
    EXPECT_TRUE(parseXMLTV(bad, now).byID.empty());
}

// Programmes without a stop end where the next one on their channel starts, the last an hour
// after its start; those that thereby ended before the window are not kept and hold no place.
TEST(XMLTV, ProgrammesWithoutStop) {
    const EPGTime now = at(2026, 3, 1, 12);
    auto prog = [&](const std::string& ch, EPGTime s, const std::string& title,
                    std::optional<EPGTime> e = std::nullopt) {
        std::string stop = e ? " stop=\"" + stamp(*e) + "\"" : "";
        return "<programme start=\"" + stamp(s) + "\"" + stop + " channel=\"" + ch + "\"><title>" +
               title + "</title></programme>\n";
    };
    std::string doc = "<tv>\n";
    // The end comes from the next programme on the same channel, not the next in the document:
    // Morning stops at 11:30 with Midday, although one of b's stands between them.
    doc += prog("a", now - hours(1), "Morning");
    // Starts at 02:00 and ends at 03:00 where "Then" begins, so it is dropped; "Late" gets the
    // one-hour default, 10:00 to 11:00, and stays.
    doc += prog("b", now - hours(10), "Long ago");
    doc += prog("a", now - minutes(30), "Midday", now + minutes(30));
    doc += prog("a", now + minutes(30), "Afternoon");
    doc += prog("b", now - hours(9), "Then", now - hours(8));
    doc += prog("b", now - hours(2), "Late");
    doc += prog("c", now - hours(5), "Over");
    for (int i = 0; i < 14; ++i) {
        // Starts run hourly from 30 to 17 hours back. The last of them lasts until "Break" starts
        // four hours back, which is still too early to keep.
        doc += prog("d", now - hours(30 - i), "Old " + std::to_string(i));
    }
    doc += prog("d", now - hours(4), "Break", now - hours(3) - minutes(30));
    doc += prog("d", now, "Current");
    // Written out by hand because prog can only produce readable stops.
    doc += "<programme start=\"" + stamp(now) +
           "\" stop=\"soon\" channel=\"e\"><title>Unreadable stop</title></programme>\n";
    doc += "</tv>\n";
    epgGuide g = parseXMLTV(doc, now);
    auto titlesAndTimes = [&](const std::string& ch) {
        std::vector<std::tuple<std::string, EPGTime, EPGTime>> out;
        // An unknown channel gives an empty list here, where at() would throw.
        if (g.byID.count(ch)) {
            for (const auto& p : g.byID.at(ch)) {
                out.emplace_back(p.Title, p.Start, p.Stop);
            }
        }
        return out;
    };
    using Row = std::tuple<std::string, EPGTime, EPGTime>;
    EXPECT_EQ(titlesAndTimes("a"),
              (std::vector<Row>{{"Morning", now - hours(1), now - minutes(30)},
                                {"Midday", now - minutes(30), now + minutes(30)},
                                {"Afternoon", now + minutes(30), now + minutes(90)}}));
    EXPECT_EQ(titlesAndTimes("b"), (std::vector<Row>{{"Late", now - hours(2), now - hours(1)}}));
    // A channel whose programmes were all dropped has no entry at all, not an empty one.
    EXPECT_EQ(g.byID.count("c"), 0u);
    EXPECT_EQ(titlesAndTimes("d"), (std::vector<Row>{{"Current", now, now + hours(1)}}));
    // A stop that does not read is no stop.
    EXPECT_EQ(titlesAndTimes("e"), (std::vector<Row>{{"Unreadable stop", now, now + hours(1)}}));
}

TEST(XMLTV, Gunzip) {
    std::string a = std::string(100000, 'a'), b = "second member";
    // A gzip stream may hold several members in a row, and unpacking must carry on past the first.
    std::string packed = gzip(a) + gzip(b);
    std::string out;
    Gunzip gz;
    // Seven bytes is less than the ten of a gzip header or the eight of its trailer, so both are
    // split across calls and state must carry over between them.
    for (size_t i = 0; i < packed.size(); i += 7) {
        ASSERT_TRUE(gz.feed(std::string_view(packed).substr(i, 7), [&](std::string_view s) {
            out.append(s);
            return true;
        }));
    }
    EXPECT_EQ(out, a + b);
    Gunzip notGz;
    // Plain XML lacks the gzip magic bytes, so feed fails at once and headerBad gives the reason.
    EXPECT_FALSE(notGz.feed("<tv></tv>", [](std::string_view) { return true; }));
    EXPECT_TRUE(notGz.headerBad());
}

TEST(XMLTV, FetchPlainGzipAndGuard) {
    const EPGTime now = system_clock::now();
    // On air from five minutes ago to 55 minutes ahead, so it stays within the window whatever the
    // time of the run.
    const std::string doc = "<tv><programme start=\"" + stamp(now - minutes(5)) + "\" stop=\"" +
                            stamp(now + minutes(55)) +
                            "\" channel=\"c1\"><title>Now</title></programme></tv>";
    const std::string packed = gzip(doc);
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        if (target == "/guide.xml") {
            return LoopbackOrigin::answer(200, doc);
        }
        if (target == "/guide.xml.gz" || target == "/packed.xml") {
            return LoopbackOrigin::answer(200, packed);
        }
        if (target == "/encoded") {
            return LoopbackOrigin::answer(200, packed, "Content-Encoding: gzip\r\n");
        }
        if (target == "/bad.gz") {
            return LoopbackOrigin::answer(200, doc);
        }
        if (target == "/hop") {
            return LoopbackOrigin::redirect("/guide.xml.gz");
        }
        if (target == "/away") {
            return LoopbackOrigin::redirect("http://[::ffff:127.0.0.2]:9/guide.xml");
        }
        // The body is a valid guide, so a failure on this path can only come from the status 500.
        return LoopbackOrigin::answer(500, doc);
    });
    const AddressPolicy one = AddressPolicy::parse("127.0.0.1");
    // Returns -1 when the fetch gives no guide and 0 when a guide came back without c1, which
    // keeps a failed download apart from one that parsed to nothing.
    auto programmes = [&](const std::string& path, const AddressPolicy& policy) -> int {
        auto g = fetchXMLTV(kClient, origin.url(path), policy);
        if (!g) {
            return -1;
        }
        return g->byID.count("c1") ? static_cast<int>(g->byID.at("c1").size()) : 0;
    };
    EXPECT_EQ(programmes("/guide.xml", one), 1);
    EXPECT_EQ(programmes("/guide.xml.gz", one), 1);
    EXPECT_EQ(programmes("/encoded", one), 1);
    // The requested path has no .gz ending; only the redirect target does, so the final address
    // decides about unpacking.
    EXPECT_EQ(programmes("/hop", one), 1);
    EXPECT_EQ(programmes("/packed.xml", one), 0);  // gzip not announced: read as XML, in vain
    // The .gz name promises gzip but the body is plain XML, so the fetch fails instead of falling
    // back to reading it.
    EXPECT_EQ(programmes("/bad.gz", one), -1);
    EXPECT_EQ(programmes("/fails", one), -1);
    EXPECT_EQ(programmes("/away", one), -1);  // a hop outside the allowance
    // The strict policy must refuse loopback in each spelling tried: the plain address, a name
    // under localhost, and the IPv4 address mapped into IPv6.
    EXPECT_EQ(programmes("/guide.xml", AddressPolicy::strict()), -1);
    EXPECT_FALSE(
        fetchXMLTV(kClient, origin.url("/guide.xml", "foo.localhost"), AddressPolicy::strict()));
    EXPECT_FALSE(fetchXMLTV(
        kClient, "http://[::ffff:127.0.0.1]:" + std::to_string(origin.port()) + "/guide.xml",
        AddressPolicy::strict()));
    // The address is allowed here, so it is the scheme that must be refused.
    EXPECT_FALSE(fetchXMLTV(kClient, "ftp://127.0.0.1/x", one));
}

TEST(XMLTVFetch, CancelledDownloadEndsWithoutAGuide) {
    // Announces more than it sends, then stalls.
    LoopbackOrigin origin([](const std::string&) -> std::string {
        return "HTTP/1.1 200 X\r\nContent-Length: 100000\r\n\r\n<tv><channel id=\"c1\">";
    });
    Context ctx;
    std::thread canceller([&] {
        // Waits until the origin has seen the request, so the cancel meets a download under way
        // and not one yet to start.
        while (origin.targets().empty()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ctx.cancel();
    });
    // Must stay an EXPECT: a failing ASSERT would return before the join, and destroying a
    // joinable std::thread ends the process.
    EXPECT_FALSE(
        fetchXMLTV(kClient, origin.url("/guide.xml"), AddressPolicy::parse("127.0.0.1"), ctx));
    canceller.join();
}

}  // namespace
