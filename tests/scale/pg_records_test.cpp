// Live channels, slideshows and saved IPTV playlists in a real PostgreSQL answer every call as
// the document store does, and leave the same records behind.
#include <gtest/gtest.h>

#include "scale/scale_fixture.h"
#include "store/document_store.h"
#include "store/pg/pg_store.h"
#include "support/temp_dir.h"

namespace {

// Each test makes the same calls on a fresh PostgreSQL database and on an empty document store,
// checks both against the same expected answers, then compares what the two have stored.
class Records : public ::testing::Test {
protected:
    // A failed ASSERT here keeps the test body from running, so the tests can use `pg_` without
    // checking it.
    void SetUp() override {
        auto db = openPGDatabase(freshDatabase());
        ASSERT_TRUE(db) << db.error().message;
        pg_ = *db;
        json_ = NewJSONDB(dir_.file("store.json"));
    }

    // The document store and the database, holding the same records.
    void expectSameRecords() {
        // The database is exported in the document's own form, so the records compare directly
        // with ==. This catches differences that no query in a test would show.
        auto exported = pgExportDocument(*pg_);
        ASSERT_TRUE(exported) << exported.error().message;
        // The callback returns a copy, which stays usable after read() has returned.
        dbFile doc = json_->read([](const dbFile& d) { return d; });
        EXPECT_EQ(exported->Live, doc.Live);
        EXPECT_EQ(exported->Shows, doc.Shows);
        EXPECT_EQ(exported->IPTVPlaylists, doc.IPTVPlaylists);
        EXPECT_EQ(exported->IPTVChannels, doc.IPTVChannels);
    }

    // Declared first and so destroyed last: `json_` lets go of its store before the directory
    // holding the file is removed.
    TempDir dir_;
    std::shared_ptr<PGDatabase> pg_;
    std::shared_ptr<JSONDB> json_;
};

// Keeps the order of the records, so comparing the result checks the sorting as well as the
// contents.
std::vector<std::string> ids(const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        out.push_back(r.ID);
    }
    return out;
}

TEST_F(Records, LiveChannelsAndSlideshows) {
    auto live = newLivePG(pg_);
    auto shows = newShowsPG(pg_);
    // One JSONDB serves as both kinds of store. The arrays hold plain pointers; `live`, `shows`
    // and `json_` keep the objects alive.
    LiveStore* liveStores[] = {live.get(), json_.get()};
    ShowStore* showStores[] = {shows.get(), json_.get()};
    for (LiveStore* s : liveStores) {
        SCOPED_TRACE(s == live.get() ? "database" : "document");
        ASSERT_TRUE(
            s->saveLive({"b", "B", "", "https://example.invalid/b.m3u8", "", "hls", "", 5}));
        ASSERT_TRUE(s->saveLive({"a", "A", "d", "rtmp://x/a", "rtmp://x/a", "rtmp", "bob", 5}));
        ASSERT_TRUE(s->saveLive({"c", "C", "", "", "", "", "", 9}));
        // Saving an existing id replaces the whole record, its last number included. With 9 kept,
        // c would head the list; with 1 it comes after a and b, which share 5 and are ordered by
        // id.
        ASSERT_TRUE(s->saveLive({"c", "C2", "", "", "", "", "", 1}));
        EXPECT_EQ(ids(s->listLive()), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(s->getLive("c")->Title, "C2");
        EXPECT_TRUE(isNotFound(s->getLive("C").error()));
        EXPECT_TRUE(s->deleteLive("b"));
        // Deleting an id that is already gone succeeds too.
        EXPECT_TRUE(s->deleteLive("b"));
        EXPECT_EQ(ids(s->listLive()), (std::vector<std::string>{"a", "c"}));
    }
    for (ShowStore* s : showStores) {
        SCOPED_TRACE(s == shows.get() ? "database" : "document");
        // The quotes in the second path show that slide lists come back unchanged from either
        // store.
        ASSERT_TRUE(s->saveShow({"s2", "Two", "bob", {"/1.jpg", "/\"2\".jpg"}, "/m.mp3", 4, 7}));
        ASSERT_TRUE(s->saveShow({"s1", "One", "", {}, "", 0, 7}));
        ASSERT_TRUE(s->saveShow({"s3", "Three", "", {"/x.jpg"}, "", 3, 8}));
        // Highest last number first: s3 has 8, while s1 and s2 tie at 7 and go by id, although s2
        // was saved first.
        EXPECT_EQ(ids(s->listShows()), (std::vector<std::string>{"s3", "s1", "s2"}));
        EXPECT_EQ(s->getShow("s2")->Slides, (std::vector<std::string>{"/1.jpg", "/\"2\".jpg"}));
        EXPECT_TRUE(isNotFound(s->getShow("s9").error()));
    }
    expectSameRecords();
}

TEST_F(Records, IPTVPlaylistsKeepTheirOrder) {
    auto iptv = newIPTVPG(pg_);
    IPTVStore* stores[] = {iptv.get(), json_.get()};
    // Name and group vary because the searches below look at them; the address is built from the
    // id.
    auto channel = [](std::string id, std::string playlist, std::string name, std::string group) {
        return IPTVChannel{id,     playlist, name, group, "", "http://example.invalid/" + id,
                           "live", "",       ""};
    };
    for (IPTVStore* s : stores) {
        SCOPED_TRACE(s == iptv.get() ? "database" : "document");
        EXPECT_TRUE(s->listIPTVPlaylists().empty());
        EXPECT_FALSE(s->getIPTVChannel("c1").has_value());
        ASSERT_TRUE(
            s->saveIPTVPlaylist({"p1", "First", "https://example.invalid/1.m3u", "", "", 3, "", 10},
                                {channel("c1", "p1", "Новости 24", "Новости"),
                                 channel("c2", "p1", "Sport One", "SPORT"),
                                 channel("c3", "p1", "100%_Hits", "Music")}));
        // c1 is used again on purpose: a channel id is unique within its playlist, not across
        // playlists.
        ASSERT_TRUE(s->saveIPTVPlaylist(
            {"p2", "Second", "https://example.invalid/2.m3u", "", "vod", 1, "bob", 20},
            {channel("c1", "p2", "Same id, later", "x")}));
        // Saved again: in place, its channels replaced and moved to the end.
        ASSERT_TRUE(s->saveIPTVPlaylist(
            {"p1", "First again", "https://example.invalid/1.m3u", "g", "live", 2, "", 10},
            {channel("c4", "p1", "Sport Two", "sport"), channel("c1", "p1", "News", "НОВОСТИ")}));
        // A playlist with no channels.
        ASSERT_TRUE(s->saveIPTVPlaylist({"p3", "Empty", "", "", "", 0, "", 10}, {}));

        EXPECT_EQ(ids(s->listIPTVPlaylists()), (std::vector<std::string>{"p2", "p1", "p3"}));
        EXPECT_EQ(s->getIPTVPlaylist("p1")->Name, "First again");
        EXPECT_FALSE(s->getIPTVPlaylist("P1").has_value());
        // The lookup takes no playlist, and both p1 and p2 have a c1. Saving p1 again moved its
        // channels behind p2's, so p2 answers.
        EXPECT_EQ(s->getIPTVChannel("c1")->PlaylistID, "p2");  // first in stored order

        // An empty query or group doesn't filter. `want` is in stored order, hence c4 before c1.
        struct Case {
            std::string playlist, query, group;
            std::vector<std::string> want;
        };
        // Case is ignored beyond ASCII: "новости" finds "НОВОСТИ". The words of a query match
        // separately, in any order and over name and group together, so "two spo" finds "Sport
        // Two" and "news н" finds News by its group. "%" is plain text; as an SQL wildcard it
        // would return both channels of p1. An unknown playlist gives an empty list, not an error.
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
            EXPECT_EQ(ids(s->iptvChannelsFor(c.playlist, c.query, c.group)), c.want);
        }
    }
    // Runs after both stores have had every save, so it also covers the replaced and moved
    // channels of p1.
    expectSameRecords();
}

}  // namespace
