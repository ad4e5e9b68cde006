/*
 * Checks the guide grid JSON: which time window an instant gives, which programmes each channel
 * gets, and how text is escaped. The tests fill channels and an epgGuide by hand and pass a fixed
 * instant as now, so the wall clock plays no part. Results are mostly parsed back and compared as
 * values; only escaping is checked on the raw text.
 */
#include "epg/grid.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

namespace {

using namespace std::chrono;

// Hours are added as a duration, so they may pass 23: at(30, 0) is 06:00 on March 2.
EPGTime at(int h, int mi = 0, int s = 0) {
    return sys_days(year_month_day{year(2026), month(3), day(1)}) + hours(h) + minutes(mi) +
           seconds(s);
}

int64_t unix(EPGTime t) { return duration_cast<seconds>(t.time_since_epoch()).count(); }

IPTVChannel channel(const std::string& id, const std::string& tvgID) {
    IPTVChannel c;
    c.ID = id;
    c.Name = "Name " + id;
    c.Group = "All";
    c.TvgID = tvgID;
    return c;
}

class GuideGrid : public ::testing::Test {
protected:
    // The slot and programme labels are expected in UTC, so the zone is pinned; tzset makes the C
    // library reread TZ.
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// From the current half hour to the first half hour at or past six hours ahead.
TEST_F(GuideGrid, WindowCoversTheNextSixHours) {
    struct Case {
        EPGTime now, start, end;
    };
    // 9:10 plus six hours is 15:10, which goes up to 15:30; 9:00 gives 15:00, already on a half
    // hour, and stays.
    const Case cases[] = {
        {at(9, 0), at(9, 0), at(15, 0)},       {at(9, 10), at(9, 0), at(15, 30)},
        {at(9, 29, 59), at(9, 0), at(15, 30)}, {at(9, 30), at(9, 30), at(15, 30)},
        {at(23, 45), at(23, 30), at(30, 0)},
    };
    for (const auto& c : cases) {
        auto w = guideGridWindowAt(c.now);
        EXPECT_EQ(w.start, c.start) << unix(c.now);
        EXPECT_EQ(w.end, c.end) << unix(c.now);
    }
}

TEST_F(GuideGrid, ChannelsWithTheProgrammesInTheWindow) {
    epgGuide guide;
    guide.byID["news.one"] = {
        {"Ended", "", "", "", at(6), at(9)},                     // before the window
        {"Breakfast <Live> & More", "", "", "", at(8), at(10)},  // on now, starts before it
        {"Broken", "", "", "", at(10), at(10)},                  // no length
        {"Late", "", "", "", at(15), at(16)},                    // starts in the last column
        {"Tomorrow", "", "", "", at(15, 30), at(17)},            // after the window
    };
    IPTVChannel logo = channel("b", "");
    logo.Logo = "http://127.0.0.1:9/b.png";
    auto doc =
        nlohmann::json::parse(guideGridJSON({channel("a", "news.one"), logo}, &guide, at(9, 10)));
    EXPECT_EQ(doc["now"], unix(at(9, 10)));
    EXPECT_EQ(doc["start"], unix(at(9)));
    EXPECT_EQ(doc["end"], unix(at(15, 30)));
    EXPECT_EQ(doc["slot"], 1800);
    // 9:00 to 15:30 is 23400 seconds, or 13 slots of 1800; the last label names the start of its
    // slot, 15:00.
    ASSERT_EQ(doc["slots"].size(), 13u);
    EXPECT_EQ(doc["slots"][0], "9:00 AM");
    EXPECT_EQ(doc["slots"][12], "3:00 PM");
    ASSERT_EQ(doc["channels"].size(), 2u);
    const auto& a = doc["channels"][0];
    EXPECT_EQ(a["id"], "a");
    EXPECT_EQ(a["name"], "Name a");
    EXPECT_FALSE(a.contains("logo"));
    ASSERT_EQ(a["progs"].size(), 2u);
    EXPECT_EQ(a["progs"][0]["title"], "Breakfast <Live> & More");
    // A programme already running keeps its own start of 8:00 and is not clipped to the window's
    // 9:00.
    EXPECT_EQ(a["progs"][0]["when"], "8:00 AM \u2013 10:00 AM");
    EXPECT_EQ(a["progs"][0]["start"], unix(at(8)));
    EXPECT_EQ(a["progs"][0]["stop"], unix(at(10)));
    EXPECT_EQ(a["progs"][1]["title"], "Late");
    EXPECT_EQ(doc["channels"][1]["logo"], logo.Logo);
    EXPECT_TRUE(doc["channels"][1]["progs"].empty());
}

// The document can sit in a page as it is, and bad bytes in a guide do not stop it.
TEST_F(GuideGrid, SafeTextAndNoGuide) {
    epgGuide guide;
    guide.byID["x"] = {{"</script>\xff", "", "", "", at(9), at(10)}};
    const std::string text = guideGridJSON({channel("a", "x")}, &guide, at(9, 10));
    // Searched in the raw text, since parsing would turn the escapes back into angle brackets.
    EXPECT_EQ(text.find('<'), std::string::npos);
    EXPECT_NE(text.find("\\u003c/script\\u003e"), std::string::npos);
    // The byte 0xFF never occurs in UTF-8, so accept would refuse the text if it were copied
    // through unchanged.
    EXPECT_TRUE(nlohmann::json::accept(text));

    // A null guide still lists the channel, with an empty programme array.
    auto none = nlohmann::json::parse(guideGridJSON({channel("a", "x")}, nullptr, at(9, 10)));
    ASSERT_EQ(none["channels"].size(), 1u);
    EXPECT_TRUE(none["channels"][0]["progs"].empty());
}

}  // namespace
