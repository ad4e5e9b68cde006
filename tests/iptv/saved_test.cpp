#include "iptv/saved.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "http/client.h"
#include "store/document_store.h"
#include "support/loopback_origin.h"
#include "support/temp_dir.h"

namespace {

IPTVChannel chan(const std::string& id, const std::string& url) {
    IPTVChannel c;
    c.ID = id;
    c.URL = url;
    return c;
}

TEST(IPTVSaved, StableChannelIDs) {
    std::vector<IPTVChannel> stored = {chan("aaaaaaaaaa", "http://s/1"),
                                       chan("bbbbbbbbbb", "http://s/2"),
                                       chan("cccccccccc", "http://s/2"), chan("dddddddddd", "")};
    // The fourth entry repeats the first URL, and the third is unknown to the stored list.
    std::vector<IPTVChannel> fresh = {chan("", "http://s/1"), chan("", "http://s/2"),
                                      chan("", "http://s/new"), chan("", "http://s/1")};
    assignIPTVChannelIDs(stored, fresh, "pl");
    EXPECT_EQ(fresh[0].ID, "aaaaaaaaaa");
    EXPECT_EQ(fresh[1].ID, "cccccccccc");  // the later of two stored channels wins
    EXPECT_EQ(fresh[2].ID.size(), 10u);
    // The new channel gets an id of its own and does not take over that of the stored channel with
    // an empty URL.
    EXPECT_NE(fresh[2].ID, "dddddddddd");
    EXPECT_EQ(fresh[3].ID, "aaaaaaaaaa");  // one URL, one id
    for (const auto& c : fresh) {
        EXPECT_EQ(c.PlaylistID, "pl");
    }
}

// One "-" per character whatever its length in UTF-8, and one per invalid byte.
TEST(IPTVSaved, PublicChannelIDsCountCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"News.One.uk", "pub-news-one-uk"},
        {"Ça.TV", "pub--a-tv"},        // two bytes
        {"€1", "pub--1"},              // three bytes
        {"新闻", "pub---"},            // three bytes each
        {"tv📺", "pub-tv-"},            // four bytes
        {"Нов.ru", "pub-----ru"},      // Cyrillic capitals, lower-cased first
        {"a\xFF\xFE-b", "pub-a---b"},  // invalid bytes
        {"x\xE2\x82", "pub-x--"},      // a truncated sequence
        {"\xC0\xAF", "pub---"},        // an overlong "/"
        {"K9", "pub-k9"},              // the Kelvin sign lower-cases to k
    };
    for (const auto& [tvgID, want] : cases) {
        EXPECT_EQ(publicChannelID(tvgID), want) << tvgID;
    }
    EXPECT_TRUE(publicChannelID("").starts_with("pub-"));
    EXPECT_EQ(publicChannelID("").size(), 12u);
}

class IPTVSavedDir : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
        std::filesystem::create_directories("static/iptv");
        std::filesystem::create_directories("data");
        db_ = NewJSONDB("data/store.json");
    }
    void TearDown() override { std::filesystem::current_path(old_); }
    TempDir dir_;
    std::filesystem::path old_;
    std::shared_ptr<JSONDB> db_;
};

TEST_F(IPTVSavedDir, PublicPlaylistIDs) {
    seedPublicIPTV(*db_);  // no file: nothing
    EXPECT_FALSE(db_->getIPTVPlaylist("tarvix-public"));
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the seeding reads it.
    std::ofstream("static/iptv/public.m3u")
        << "#EXTM3U url-tvg=\"http://g/x.xml\"\n#EXTINF:-1 tvg-id=\"News.One.uk\",News\n"
           "http://a.example/n.m3u8\n#EXTINF:-1,Other\nhttp://a.example/o.m3u8\n";
    seedPublicIPTV(*db_);
    auto first = db_->iptvChannelsFor("tarvix-public", "", "");
    seedPublicIPTV(*db_);
    auto second = db_->iptvChannelsFor("tarvix-public", "", "");
    ASSERT_EQ(first.size(), 2u);
    ASSERT_EQ(second.size(), 2u);
    // The id comes from the tvg id, in lower case and with dashes for dots, which keeps it the
    // same across restarts.
    EXPECT_EQ(first[0].ID, "pub-news-one-uk");
    EXPECT_EQ(second[0].ID, "pub-news-one-uk");
    EXPECT_NE(first[1].ID, second[1].ID);  // no tvg id: a new id at every start
    auto p = db_->getIPTVPlaylist("tarvix-public");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Name, "Public");
    // The guide address in the playlist's header is not taken over for the public list.
    EXPECT_EQ(p->EPG, "");
    EXPECT_EQ(p->Count, 2);
}

TEST_F(IPTVSavedDir, RefreshKeepsIDsAndSkipsFailures) {
    std::string body =
        "#EXTM3U x-tvg-url=\"http://g.example/guide.xml\"\n"
        "#EXTINF:-1,Kept\nhttp://a.example/1.ts\n#EXTINF:-1,New\nhttp://a.example/9.ts\n";
    LoopbackOrigin origin([&](const std::string& target) -> std::string {
        return target == "/list.m3u" ? LoopbackOrigin::answer(200, body)
                                     : LoopbackOrigin::answer(200, "<html></html>");
    });
    IPTVPlaylist ok{"p1", "One", origin.url("/list.m3u"), "", "live", 1, "ann", 5};
    IPTVPlaylist broken{"p2", "Two", origin.url("/broken.m3u"), "", "live", 1, "ann", 6};
    IPTVChannel c1 = chan("keepkeepke", "http://a.example/1.ts");
    c1.PlaylistID = "p1";
    IPTVChannel c2 = chan("oldoldoldo", "http://a.example/old.ts");
    c2.PlaylistID = "p2";
    ASSERT_TRUE(db_->saveIPTVPlaylist(ok, {c1}));
    ASSERT_TRUE(db_->saveIPTVPlaylist(broken, {c2}));
    std::vector<std::string> guides;
    refreshSavedIPTV(HttpClient(), *db_, AddressPolicy::parse("127.0.0.1"),
                     [&](const std::string& url) { guides.push_back(url); });
    auto chans = db_->iptvChannelsFor("p1", "", "");
    ASSERT_EQ(chans.size(), 2u);
    EXPECT_EQ(chans[0].ID, "keepkeepke");
    auto p = db_->getIPTVPlaylist("p1");
    EXPECT_EQ(p->Count, 2);
    EXPECT_EQ(p->EPG, "http://g.example/guide.xml");
    EXPECT_EQ(p->Created, 5);
    EXPECT_EQ(guides, std::vector<std::string>{"http://g.example/guide.xml"});
    EXPECT_EQ(db_->iptvChannelsFor("p2", "", "")[0].ID, "oldoldoldo");
}

}  // namespace
