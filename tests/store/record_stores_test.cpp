// Every LiveStore, ShowStore and IPTVStore, written once: order, replacement, exact ids and the
// channel filter, on the JSON document and on PostgreSQL.
#include <gtest/gtest.h>

#include "support/store_suites.h"

namespace {

using LiveSuite = StoreSuite<LiveStore>;
using ShowSuite = StoreSuite<ShowStore>;
using IPTVSuite = StoreSuite<IPTVStore>;

// Sorts on the last number of each record, highest first. The two channels at 5 are listed a
// before b although b was saved first, so insertion order does not settle a tie.
TEST_P(LiveSuite, NewestFirstReplacedAndRemoved) {
    const LiveChannel b{"b", "B", "", "https://example.invalid/b.m3u8", "", "hls", "", 5};
    // No field is left empty, so the whole-record comparison further down notices one that a store
    // fails to write or read back.
    const LiveChannel a{"a", "A", "d", "rtmp://x/a", "rtmp://x/a", "rtmp", "bob", 5};
    ASSERT_TRUE(store_->saveLive(b));
    ASSERT_TRUE(store_->saveLive(a));
    ASSERT_TRUE(store_->saveLive({"c", "C", "", "", "", "", "", 9}));
    EXPECT_EQ(idsOf(store_->listLive()), (std::vector<std::string>{"c", "a", "b"}));
    // Replacing a record also replaces its sort key: c drops from 9 to 1 and moves from the front
    // of the list to the back, with no second entry left behind.
    ASSERT_TRUE(store_->saveLive({"c", "C2", "", "", "", "", "", 1}));
    EXPECT_EQ(idsOf(store_->listLive()), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(store_->getLive("c")->Title, "C2");
    EXPECT_EQ(*store_->getLive("a"), a);  // records come back whole
    // Ids are case-sensitive: only "c" was saved, so "C" must give a not-found error.
    EXPECT_TRUE(isNotFound(store_->getLive("C").error()));
    EXPECT_TRUE(store_->deleteLive("b"));
    // Removing an id that is already gone still reports success, so callers may repeat a delete.
    EXPECT_TRUE(store_->deleteLive("b"));
    EXPECT_EQ(idsOf(store_->listLive()), (std::vector<std::string>{"a", "c"}));
    restart();
    EXPECT_EQ(idsOf(store_->listLive()), (std::vector<std::string>{"a", "c"}));
}

// The same ordering rule as for live channels, plus a list field: slides must keep their order and
// their exact text through storage.
TEST_P(ShowSuite, NewestFirstAndWhole) {
    // The quotes inside the second slide's path check that the list is escaped when it is encoded
    // and restored unchanged when it is read.
    const Slideshow two{"s2", "Two", "bob", {"/1.jpg", "/\"2\".jpg"}, "/m.mp3", 4, 7};
    ASSERT_TRUE(store_->saveShow(two));
    ASSERT_TRUE(store_->saveShow({"s1", "One", "", {}, "", 0, 7}));
    ASSERT_TRUE(store_->saveShow({"s3", "Three", "", {"/x.jpg"}, "", 3, 8}));
    // s3 leads with 8; s1 and s2 tie at 7 and come out in that order although s2 was saved first.
    EXPECT_EQ(idsOf(store_->listShows()), (std::vector<std::string>{"s3", "s1", "s2"}));
    EXPECT_EQ(*store_->getShow("s2"), two);
    EXPECT_TRUE(isNotFound(store_->getShow("s9").error()));
    // The key falls from 8 to 1, so s3 goes from first to last, and its slide list is replaced by
    // an empty one rather than merged.
    ASSERT_TRUE(store_->saveShow({"s3", "Three again", "", {}, "", 3, 1}));
    EXPECT_EQ(idsOf(store_->listShows()), (std::vector<std::string>{"s1", "s2", "s3"}));
    restart();
    EXPECT_EQ(store_->getShow("s3")->Title, "Three again");
    // A show without slides must come back as an empty list, not as a failed read or a list
    // holding one empty path.
    EXPECT_TRUE(store_->getShow("s1")->Slides.empty());
}

IPTVChannel channel(std::string id, std::string playlist, std::string name, std::string group) {
    // The id is copied, not moved, into the first field, because the address later in the same
    // braces is still built from it.
    return IPTVChannel{id,     playlist, name, group, "", "http://example.invalid/" + id,
                       "live", "",       ""};
}

// Saves p1, p2 and p3, then p1 again with other channels, and checks what that does to playlist
// order, to lookup by channel id and to the filter.
TEST_P(IPTVSuite, PlaylistsKeepTheirPlaceAndTheirChannelsAreReplaced) {
    EXPECT_TRUE(store_->listIPTVPlaylists().empty());
    EXPECT_FALSE(store_->getIPTVChannel("c1").has_value());
    // Gives p1 three channels that the second save must drop; c1 is also used by p2 below, so
    // channel ids are not unique across playlists.
    ASSERT_TRUE(store_->saveIPTVPlaylist(
        {"p1", "First", "https://example.invalid/1.m3u", "", "", 3, "", 10},
        {channel("c1", "p1", "Новости 24", "Новости"), channel("c2", "p1", "Sport One", "SPORT"),
         channel("c3", "p1", "100%_Hits", "Music")}));
    const IPTVPlaylist second{"p2",  "Second", "https://example.invalid/2.m3u", "", "vod", 1,
                              "bob", 20};
    IPTVChannel later = channel("c1", "p2", "Same id, later", "x");
    // The helper leaves these without a useful value; setting them makes the comparison of the
    // whole channel below cover them too.
    later.TvgID = "later.tv";
    later.Logo = "/logo.png";
    ASSERT_TRUE(store_->saveIPTVPlaylist(second, {later}));
    // A playlist with no channels, as old as the first.
    ASSERT_TRUE(store_->saveIPTVPlaylist({"p3", "Empty", "", "", "", 0, "", 10}, {}));
    // Saved again: in place (still ahead of p3), its channels replaced and moved to the end.
    ASSERT_TRUE(store_->saveIPTVPlaylist(
        {"p1", "First again", "https://example.invalid/1.m3u", "g", "live", 2, "", 10},
        {channel("c4", "p1", "Sport Two", "sport"), channel("c1", "p1", "News", "НОВОСТИ")}));

    // p2 leads with 20, while p1 and p3 tie at 10.
    EXPECT_EQ(idsOf(store_->listIPTVPlaylists()), (std::vector<std::string>{"p2", "p1", "p3"}));
    EXPECT_EQ(store_->getIPTVPlaylist("p1")->Name, "First again");
    EXPECT_EQ(*store_->getIPTVPlaylist("p2"), second);  // records come back whole
    EXPECT_FALSE(store_->getIPTVPlaylist("P1").has_value());
    // Both p1 and p2 hold a c1. Saving p1 again put its channels behind p2's, so the lookup by id
    // alone now finds p2's.
    EXPECT_EQ(*store_->getIPTVChannel("c1"), later);         // first in stored order
    EXPECT_FALSE(store_->getIPTVChannel("c2").has_value());  // replaced with its playlist

    struct Case {
        std::string playlist, query, group;
        std::vector<std::string> want;
    };
    // Query and group must both match, and an empty one matches everything. The query is looked
    // for in name, space, group with case ignored: "news н" is found across "News НОВОСТИ", and
    // "two spo" across "Sport Two sport". "%" is plain text; taken as a wildcard it would return
    // both channels. An unknown playlist gives an empty list.
    const Case cases[] = {
        {"p1", "", "", {"c4", "c1"}},
        {"p1", "", "SPORT", {"c4"}},
        {"p1", "", "новости", {"c1"}},
        {"p1", "news н", "", {"c1"}},
        {"p1", "two spo", "", {"c4"}},
        {"p1", "%", "", {}},
        {"p2", "LATER", "X", {"c1"}},
        {"p3", "", "", {}},
        {"zz", "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.playlist + " q=" + c.query + " g=" + c.group);
        EXPECT_EQ(idsOf(store_->iptvChannelsFor(c.playlist, c.query, c.group)), c.want);
    }
    restart();
    EXPECT_EQ(idsOf(store_->listIPTVPlaylists()), (std::vector<std::string>{"p2", "p1", "p3"}));
    // c4 before c1 is the order in which the channels were given, so it has to be stored; sorting
    // by id would swap them.
    EXPECT_EQ(idsOf(store_->iptvChannelsFor("p1", "", "")), (std::vector<std::string>{"c4", "c1"}));
}

// Checks the filter on one fixed playlist. Channel 9 sits in playlist "P" and would match several
// of the queries, so it shows up in a result if playlist ids are compared without case.
TEST_P(IPTVSuite, ChannelFilterMatchesNameOrGroupInAnyCase) {
    ASSERT_TRUE(store_->saveIPTVPlaylist(
        {"p", "P", "", "", "", 5, "ann", 1},
        {channel("1", "p", "BBC NEWS", "News"), channel("2", "p", "Sky", "news"),
         channel("3", "p", "Cartoons", "Kids"), channel("4", "p", "Новости 24", "Россия"),
         channel("5", "p", "Weather", "Latest News")}));
    // Playlist ids are exact.
    ASSERT_TRUE(store_->saveIPTVPlaylist({"P", "other case", "", "", "", 1, "ann", 1},
                                         {channel("9", "P", "BBC NEWS", "News")}));
    struct Case {
        const char* query;
        const char* group;
        std::vector<std::string> want;
    };
    // The group must equal the whole group name, ignoring case: "news" takes 1 and 2 but not 5,
    // whose group is "Latest News", and "New" takes none. The query is a substring: "news" also
    // finds 5 through its group. "s news" leaves out 2 and 5, because "Sky news" has a y before
    // the space and "Latest News" a t.
    const Case cases[] = {
        {"", "", {"1", "2", "3", "4", "5"}},
        {"", "news", {"1", "2"}},
        {"news", "", {"1", "2", "5"}},  // name or group
        {"s news", "", {"1"}},          // "BBC NEWS News": one substring, spaces as given
        {"", "РОССИЯ", {"4"}},
        {"новости", "", {"4"}},
        {" news", "kids", {}},
        {"", "New", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.query) + "|" + c.group);
        EXPECT_EQ(idsOf(store_->iptvChannelsFor("p", c.query, c.group)), c.want);
    }
}

// The JSON document implements all three; PostgreSQL one repository each.
const Implementation<LiveStore> kLiveStores[] = {
    {"Document", [](Backing& b) { return b.document(); }},
    {"Postgres", [](Backing& b) { return newLivePG(b.postgres()); }},
};
const Implementation<ShowStore> kShowStores[] = {
    {"Document", [](Backing& b) { return b.document(); }},
    {"Postgres", [](Backing& b) { return newShowsPG(b.postgres()); }},
};
const Implementation<IPTVStore> kIPTVStores[] = {
    {"Document", [](Backing& b) { return b.document(); }},
    {"Postgres", [](Backing& b) { return newIPTVPG(b.postgres()); }},
};
// Each test of the suite runs once for every entry of the array, so a further implementation is
// covered by adding an entry there.
INSTANTIATE_TEST_SUITE_P(Stores, LiveSuite, ::testing::ValuesIn(kLiveStores),
                         implementationName<LiveStore>);
INSTANTIATE_TEST_SUITE_P(Stores, ShowSuite, ::testing::ValuesIn(kShowStores),
                         implementationName<ShowStore>);
INSTANTIATE_TEST_SUITE_P(Stores, IPTVSuite, ::testing::ValuesIn(kIPTVStores),
                         implementationName<IPTVStore>);

}  // namespace
