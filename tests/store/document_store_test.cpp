/*
 * Checks the JSON-file store against real files in scratch directories. Records go in through
 * UsersJSON, MediaJSON or the JSONDB itself, and the file is then read back as raw text, through
 * decodeDocument or by a second JSONDB on the same path. Where a test needs the store closed
 * first, an inner block ends its life before the file is examined. Other tests feed hand-written
 * text to the decoder, run several threads against one store, or make writes fail to see that
 * memory and file keep their last good state.
 */
#include "store/document_store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <thread>

#include "common/strings.h"
#include "store/repositories.h"
#include "store/store_fixture.h"

namespace {

// Covers the three fields the tests below vary; the status stays empty, so such a title is neither
// pending nor private.
Video video(std::string id, std::string title, std::int64_t created = 1) {
    Video v;
    v.ID = std::move(id);
    v.Title = std::move(title);
    v.Created = created;
    return v;
}

// Kind is always "live"; the address and guide id stay empty unless the caller sets them, as
// saveGoldenRecords does.
IPTVChannel channel(std::string id, std::string playlist, std::string name, std::string group) {
    IPTVChannel c;
    c.ID = std::move(id);
    c.PlaylistID = std::move(playlist);
    c.Name = std::move(name);
    c.Group = std::move(group);
    c.Kind = "live";
    return c;
}

// Keeps the order of the input, so comparing the result with a list checks the order of a listing
// as well as its members.
std::vector<std::string> ids(const std::vector<IPTVChannel>& channels) {
    std::vector<std::string> out;
    for (const auto& c : channels) {
        out.push_back(c.ID);
    }
    return out;
}

// The records of the hand-written golden file, saved through the store's own operations.
void saveGoldenRecords(const std::shared_ptr<JSONDB>& db) {
    UsersJSON users(db);
    MediaJSON media(db);
    // A failed ASSERT returns from this helper only, not from the test that called it; the caller
    // goes on with fewer records and its own comparison then fails too.
    ASSERT_TRUE(users.create(
        {"alice", "$argon2id$v=19$m=65536,t=2,p=1$c2FsdA$aGFzaA", "Alice <A&B>", "super"}));
    ASSERT_TRUE(users.create({"Zed", "plain", "Zed", ""}));

    Video a;
    a.ID = "a1b2c3d4e5";
    a.Title = "<b>Tom & Jerry</b>";
    // Puts each kind of character the encoder must treat with care into one string: quote, tab,
    // newline, backslash, U+2028, U+2029, a control byte and plain non-ASCII text. The space after
    // \x01 is needed: hex escapes take as many digits as follow, so the c, a and f of the next
    // word would be swallowed.
    a.Description = "line one\nline \"two\"\ttab\\back\u2028sep\u2029para \x01 café —";
    a.Channel = "Bob";
    a.Category = "Music";
    a.Duration = "61:05";
    a.Views = 12;
    a.Thumb = "/media/encoded/a1b2c3d4e5/poster.jpg";
    a.Src = "/media/encoded/a1b2c3d4e5/720.mp4";
    a.Shelf = "clip";
    a.Status = "pending";
    a.Owner = "bob";
    a.Created = 1700000000;
    ASSERT_TRUE(media.save(a));
    // A second title with several fields never set and a negative creation time, so the golden
    // file also pins how empty strings, a zero count and a minus sign are written.
    Video s;
    s.ID = "seed-01";
    s.Title = "Big Buck";
    s.Channel = "Tarvix";
    s.Category = "Film";
    s.Duration = "—";
    s.Src = "https://example.com/a?x=1&y=2";
    s.Shelf = "movie";
    s.Created = -5;
    ASSERT_TRUE(media.save(s));

    // These records are filled by position, so the values must follow the order in which the
    // record types declare their fields. Reordering fields there changes what is saved here.
    EXPECT_TRUE(db->saveLive({"0a0b0c0d0e", "Cam", "door", "/media/live/0a0b0c0d0e/index.m3u8", "",
                              "rtsp", "alice", 1700000100}));
    EXPECT_TRUE(
        db->saveShow({"s1", "Trip", "alice", {"/media/a.jpg", "/media/b.jpg"}, "", 5, 1700000200}));
    EXPECT_TRUE(db->saveShow({"s2", "Empty", "bob", {}, "/media/song.mp3", 30, 1700000300}));
    IPTVChannel ch = channel("ch1", "tarvix-public", "News >", "All");
    ch.URL = "http://example.com/live.m3u8";
    ch.TvgID = "news.example";
    EXPECT_TRUE(db->saveIPTVPlaylist(
        {"tarvix-public", "Public", "/static/iptv/public.m3u", "", "live", 1, "alice", 1700000400},
        {ch}));
}

// Pins the exact bytes on disk, so any change of key order, indentation or escaping shows up here
// even when the file would still decode to the same records.
TEST(JSONDB, WrittenBytesMatchGoldenFile) {
    TempDir dir;
    // The store is a temporary argument: the test holds no reference to it once this statement
    // ends, and the file is read after that.
    saveGoldenRecords(NewJSONDB(dir.file("data/store.json")));
    std::string golden = readFile(TARVIX_SOURCE_DIR "/tests/store/testdata/golden_store.json");
    // readFile returns an empty string for a file it cannot open, so a missing golden file is
    // caught here and not reported as a difference in content.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(readFile(dir.file("data/store.json")), golden);

    struct stat st {};
    ASSERT_EQ(::stat(dir.file("data/store.json").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to 0 and put back at once. The
    // expected modes then follow the caller's mask: 022 leaves 0644 and 0755, while 077 leaves
    // 0600 and 0700.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    ASSERT_EQ(::stat(dir.file("data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"data"});  // no temporary file is left
}

TEST(JSONDB, WhatItWritesReadsBackEqual) {
    TempDir dir;
    // Declared outside the block so that the copy outlives the store that produced it; the file is
    // then opened afresh with the first store gone.
    dbFile written;
    {
        auto db = NewJSONDB(dir.file("store.json"));
        saveGoldenRecords(db);
        // The lambda returns the document by value, which gives a copy that can be used after
        // read() has ended.
        written = db->read([](const dbFile& d) { return d; });
    }
    JSONDB again(dir.file("store.json"));
    EXPECT_EQ(again.read([](const dbFile& d) { return d; }), written);
    EXPECT_EQ(again.getLive("0a0b0c0d0e")->Playback, "/media/live/0a0b0c0d0e/index.m3u8");
    // The golden file reads back to the same records too.
    auto golden =
        decodeDocument(readFile(TARVIX_SOURCE_DIR "/tests/store/testdata/golden_store.json"));
    ASSERT_TRUE(golden.has_value());
    // Photos written as null read back as an empty list, which is how they were saved.
    EXPECT_EQ(*golden, written);
}

// The two list fields are optional and keep three states apart: unset is written as null, set but
// empty as [], and filled as a list. Maps have no unset state and are written as {}. The text ends
// at the closing brace, without a newline.
TEST(JSONDB, EmptyDocumentForm) {
    EXPECT_EQ(encodeDocument(dbFile{}),
              "{\n  \"users\": {},\n  \"videos\": {},\n  \"live\": {},\n  \"slideshows\": {},\n"
              "  \"iptv_playlists\": null,\n  \"iptv_channels\": null\n}");
    dbFile lists;
    // emplace() makes the optional hold an empty vector, which is what turns null into [] in the
    // output.
    lists.IPTVPlaylists.emplace();
    lists.IPTVChannels.emplace();
    EXPECT_NE(encodeDocument(lists).find("\"iptv_playlists\": [],\n  \"iptv_channels\": []\n}"),
              std::string::npos);
}

TEST(JSONDB, InvalidUTF8IsWrittenAsReplacementCharacter) {
    dbFile doc;
    doc.Users["u"] = {"u", "", "bad \xff\xc3 end", ""};
    EXPECT_NE(encodeDocument(doc).find("\"bad \\ufffd\\ufffd end\""), std::string::npos);
}

// Hand-written stores with the quirks older or hand-edited files have.
struct LenientCase {
    // Shown through SCOPED_TRACE when a check fails, since all the cases share one loop.
    const char* name;
    const char* text;
    // Runs on the decoded document. A fatal assertion in it leaves only this function, so the
    // cases after it still run.
    std::function<void(const dbFile&)> check;
};

TEST(JSONDB, LoadsLeniently) {
    const LenientCase cases[] = {
        {"wrong-typed field leaves only that field empty",
         R"({"videos": {"v1": {"id": "v1", "title": "T", "views": "12", "created": 7},
                        "v2": {"id": "v2", "title": 5, "views": 3}}})",
         [](const dbFile& d) {
             // The size is asserted before at() is used, because at() throws on a missing key.
             ASSERT_EQ(d.Videos.size(), 2u);
             EXPECT_EQ(d.Videos.at("v1").Title, "T");
             // "12" is a string and not a number, so the count stays 0 while the title before it
             // and the creation time after it still load.
             EXPECT_EQ(d.Videos.at("v1").Views, 0);
             EXPECT_EQ(d.Videos.at("v1").Created, 7);
             EXPECT_EQ(d.Videos.at("v2").Title, "");
             EXPECT_EQ(d.Videos.at("v2").Views, 3);
         }},
        {"numbers that are not whole int64 values read as zero",
         R"({"videos": {"a": {"views": 1.5}, "b": {"views": 1e3}, "c": {"views": 99999999999999999999},
                        "d": {"views": -4}, "e": {"views": 9223372036854775807}}})",
         [](const dbFile& d) {
             EXPECT_EQ(d.Videos.at("a").Views, 0);
             // 1e3 equals 1000 but is not written as a plain integer, so it reads as zero just
             // like the fraction 1.5 and the value too large for 64 bits.
             EXPECT_EQ(d.Videos.at("b").Views, 0);
             EXPECT_EQ(d.Videos.at("c").Views, 0);
             EXPECT_EQ(d.Videos.at("d").Views, -4);
             // The largest int64 must come back exactly; a decoder that went through double would
             // round it up to 2^63.
             EXPECT_EQ(d.Videos.at("e").Views, 9223372036854775807);
         }},
        {"a record that is not an object is an empty record under its key",
         R"({"users": {"ann": 5, "bo": {"username": "bo"}}})",
         [](const dbFile& d) {
             ASSERT_EQ(d.Users.size(), 2u);
             // The key survives although its value was unusable, so the entry still counts: two
             // users, one of them equal to a default User.
             EXPECT_EQ(d.Users.at("ann"), User{});
             EXPECT_EQ(d.Users.at("bo").Username, "bo");
         }},
        {"a map of the wrong type is empty and the rest loads",
         R"({"users": [1, 2], "videos": {"v": {"id": "v"}}})",
         [](const dbFile& d) {
             EXPECT_TRUE(d.Users.empty());
             EXPECT_EQ(d.Videos.size(), 1u);
         }},
        {"null lists, null maps and missing maps read as empty",
         R"({"users": null, "iptv_playlists": null, "iptv_channels": null})",
         [](const dbFile& d) {
             EXPECT_TRUE(d.Users.empty());
             EXPECT_TRUE(d.Live.empty());
             // null leaves the optional unset and does not create an empty list, so encoding the
             // document again gives null once more.
             EXPECT_FALSE(d.IPTVPlaylists.has_value());
             EXPECT_FALSE(d.IPTVChannels.has_value());
         }},
        {"keys match in any letter case; unknown keys are ignored",
         R"({"Videos": {"v": {"ID": "v", "Title": "upper", "extra": [1, {"x": 2}]}},
             "IPTV_Playlists": [{"Id": "p", "EPG": "g"}], "future": {"a": 1}})",
         [](const dbFile& d) {
             // The section name "Videos" and the field names "ID" and "Title" all differ in case
             // from what the encoder writes. The nested value under "extra" has to be skipped
             // whole for the rest to load.
             EXPECT_EQ(d.Videos.at("v").ID, "v");
             EXPECT_EQ(d.Videos.at("v").Title, "upper");
             ASSERT_TRUE(d.IPTVPlaylists.has_value());
             EXPECT_EQ(d.IPTVPlaylists->at(0).ID, "p");
             EXPECT_EQ(d.IPTVPlaylists->at(0).EPG, "g");
         }},
        {"the exactly spelled key wins over another spelling",
         R"({"videos": {"v": {"TITLE": "shout", "title": "exact"}}})",
         [](const dbFile& d) { EXPECT_EQ(d.Videos.at("v").Title, "exact"); }},
        {"map keys are data and keep their case",
         R"({"users": {"Bob": {"username": "Bob"}, "bob": {"username": "bob"}}})",
         [](const dbFile& d) { EXPECT_EQ(d.Users.size(), 2u); }},
        {"photos: null and wrong-typed elements",
         R"({"slideshows": {"s": {"slides": ["a", 3, "c"]}, "t": {"slides": null}}})",
         [](const dbFile& d) {
             // The number in the middle becomes an empty string and is not dropped, so the list
             // keeps its length and "c" stays third.
             EXPECT_EQ(d.Shows.at("s").Slides, (std::vector<std::string>{"a", "", "c"}));
             EXPECT_TRUE(d.Shows.at("t").Slides.empty());
         }},
        {"invalid UTF-8 reads as U+FFFD",
         "{\"videos\": {\"v\": {\"title\": \"a\xff"
         "b\"}}}",
         [](const dbFile& d) { EXPECT_EQ(d.Videos.at("v").Title, "a\uFFFDb"); }},
        {"escapes read back", R"({"videos": {"v": {"title": "\u003cb\u003e \u0026 \u2028"}}})",
         [](const dbFile& d) { EXPECT_EQ(d.Videos.at("v").Title, "<b> & \u2028"); }},
        {"top-level null is an empty store", "null",
         [](const dbFile& d) { EXPECT_EQ(d, dbFile{}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto doc = decodeDocument(c.text);
        // Every text in the table must decode. One that doesn't ends the whole test here, as there
        // would be no document to hand to its check.
        ASSERT_TRUE(doc.has_value()) << doc.error().message;
        c.check(*doc);
    }
}

TEST(JSONDB, MissingMapsAreWrittenAsEmptyObjectsAtTheNextChange) {
    TempDir dir;
    writeFile(dir.file("store.json"), R"({"users": {}, "videos": {}})");
    JSONDB db(dir.file("store.json"));
    // Sections absent from the file can be listed straight away, before any write has added them.
    EXPECT_TRUE(db.listLive().empty());
    EXPECT_TRUE(db.listShows().empty());
    EXPECT_TRUE(db.deleteLive("nothing-here"));  // still rewrites the file
    std::string text = readFile(dir.file("store.json"));
    EXPECT_NE(text.find("\"live\": {}"), std::string::npos);
    EXPECT_NE(text.find("\"slideshows\": {}"), std::string::npos);
}

TEST(JSONDB, NoFileGivesEmptyStoreAndNoWriteUntilAChange) {
    TempDir dir;
    JSONDB db(dir.file("data/store.json"));
    // Opening a store creates neither the file nor its data folder; the first successful change
    // below makes both.
    EXPECT_TRUE(dir.entries().empty());
    auto missing = db.getLive("x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "not found");
    EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
    EXPECT_EQ(db.getShow("x").error().message, "not found");
    EXPECT_FALSE(db.getIPTVPlaylist("x").has_value());
    EXPECT_FALSE(db.getIPTVChannel("x").has_value());
    EXPECT_TRUE(db.saveShow({"s", "T", "o", {}, "", 3, 1}));
    EXPECT_TRUE(fileExists(dir.file("data/store.json")));
}

TEST(JSONDB, DamagedFileIsKeptAsideAndNeverOverwritten) {
    // Three ways to be damaged: text cut off in the middle, valid JSON whose top level is an
    // array, and an empty file. A top-level null is not among them; it decodes as an empty store.
    const char* damaged[] = {"{\"users\": {\"ann\": {", "[1, 2, 3]", ""};
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        TempDir dir;
        writeFile(dir.file("store.json"), text);
        JSONDB db(dir.file("store.json"));
        EXPECT_TRUE(db.read([](const dbFile& d) { return d.Users.empty(); }));
        // Saving must still work after the damaged file was set aside, and it must go to a new
        // store.json and not over the old bytes.
        EXPECT_TRUE(db.saveLive({"l", "t", "", "p", "", "hls", "ann", 1}));

        auto names = dir.entries();
        ASSERT_EQ(names.size(), 2u);
        // A name sorts before any longer name that starts with it, so the fresh store.json is
        // expected ahead of its damaged copy.
        EXPECT_EQ(names[0], "store.json");
        EXPECT_TRUE(startsWith(names[1], "store.json.damaged-")) << names[1];
        EXPECT_EQ(readFile(dir.file(names[1])), text);
        EXPECT_TRUE(decodeDocument(readFile(dir.file("store.json"))).has_value());
    }
}

// The old file is looked for in the folder of the store. Its playlists are taken over because the
// store has none yet, and the user already in the store has to survive that.
TEST(JSONDB, LegacyIPTVFileIsMigratedOnceAndKept) {
    TempDir dir;
    const std::string legacy = R"({"playlists": [
        {"id": "p1", "name": "One", "created": 1}, {"id": "p2", "name": "Two", "created": 2}],
      "channels": [{"id": "c1", "playlist_id": "p1", "name": "A"},
                   {"id": "c2", "playlist_id": "p2", "name": "B"}]})";
    writeFile(dir.file("data/iptv.json"), legacy);
    writeFile(dir.file("data/store.json"), R"({"users": {"ann": {"username": "ann"}}})");
    {
        JSONDB db(dir.file("data/store.json"));
        auto playlists = db.listIPTVPlaylists();
        ASSERT_EQ(playlists.size(), 2u);
        EXPECT_EQ(playlists[0].ID, "p2");  // newest first
        EXPECT_EQ(ids(db.iptvChannelsFor("p1", "", "")), std::vector<std::string>{"c1"});
    }
    EXPECT_EQ(readFile(dir.file("data/iptv.json")), legacy);
    // No change was made through the store, so finding the records on disk shows that opening it
    // was enough to write the migrated lists.
    auto onDisk = decodeDocument(readFile(dir.file("data/store.json")));
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(onDisk->IPTVPlaylists->size(), 2u);
    EXPECT_EQ(onDisk->IPTVChannels->size(), 2u);
    EXPECT_EQ(onDisk->Users.count("ann"), 1u);

    // With playlists in the store a changed legacy file is not read again.
    writeFile(dir.file("data/iptv.json"), R"({"playlists": [{"id": "p9"}]})");
    JSONDB again(dir.file("data/store.json"));
    EXPECT_FALSE(again.getIPTVPlaylist("p9").has_value());
    EXPECT_TRUE(again.getIPTVPlaylist("p1").has_value());
}

TEST(JSONDB, LegacyIPTVFileThatDoesNotDecodeInFullIsIgnored) {
    // A playlist count of the wrong type, a missing closing brace, and a top-level array. Unlike
    // the store's own file, where one wrong field only empties that field, the old file is taken
    // in full or not at all.
    const char* broken[] = {R"({"playlists": [{"id": "p1", "count": "many"}]})",
                            R"({"playlists": [{"id": "p1"}])", R"([{"id": "p1"}])"};
    for (const char* text : broken) {
        SCOPED_TRACE(text);
        TempDir dir;
        writeFile(dir.file("iptv.json"), text);
        JSONDB db(dir.file("store.json"));
        EXPECT_TRUE(db.listIPTVPlaylists().empty());
        // With nothing taken over there is no change to save, so no store file appears.
        EXPECT_FALSE(fileExists(dir.file("store.json")));
    }
}

// The prefixes a and b keep the ids of the threads apart, so 2 × 1000 saves must give 2000 titles.
// The file is read while the store is still open: each save has to be on disk once it has
// returned, whichever thread made it.
TEST(JSONDB, TwoThreadsSavingThousandTitlesEachAllReachDisk) {
    TempDir dir;
    auto db = NewJSONDB(dir.file("store.json"));
    MediaJSON media(db);
    auto saver = [&](char prefix) {
        for (int i = 0; i < 1000; ++i) {
            EXPECT_TRUE(media.save(video(std::string(1, prefix) + std::to_string(i), "t")));
        }
    };
    std::thread a(saver, 'a');
    std::thread b(saver, 'b');
    a.join();
    b.join();
    auto onDisk = decodeDocument(readFile(dir.file("store.json")));
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(onDisk->Videos.size(), 2000u);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"store.json"});
}

TEST(JSONDB, ConcurrentViewCountsAreAllCountedOnDisk) {
    TempDir dir;
    auto db = NewJSONDB(dir.file("store.json"));
    MediaJSON media(db);
    ASSERT_TRUE(media.save(video("v", "t")));
    std::vector<std::thread> threads;
    // 8 threads with 50 bumps each on one title make 400. A read and write of the count that let
    // another thread in between would lose some.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) {
                EXPECT_TRUE(media.bumpViews("v"));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(media.get("v")->Views, 400);  // counted at once
    // Written by the background flush without any other write or call.
    std::string onDiskText;
    // Waits at most about 5 seconds, 100 tries of 50 ms. A file this small is due after a delay of
    // 500 ms (see writeSoonDelay), so the loop normally ends much sooner. Nothing here calls the
    // store, so only its own timer can cause the write.
    for (int i = 0; i < 100; ++i) {
        onDiskText = readFile(dir.file("store.json"));
        auto doc = decodeDocument(onDiskText);
        if (doc && doc->Videos.at("v").Views == 400) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Judges the text that ended the loop and does not read the file again, so the result belongs
    // to the last try.
    auto onDisk = decodeDocument(onDiskText);
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(onDisk->Videos.at("v").Views, 400);
}

// The block ends right after the bumps, normally well before the deferred write is due, so closing
// the store has to write the counts itself.
TEST(JSONDB, PendingViewCountsAreWrittenWhenTheStoreCloses) {
    TempDir dir;
    {
        auto db = NewJSONDB(dir.file("store.json"));
        MediaJSON media(db);
        ASSERT_TRUE(media.save(video("v", "t")));
        EXPECT_TRUE(media.bumpViews("v"));
        EXPECT_TRUE(media.bumpViews("v"));
    }
    auto onDisk = decodeDocument(readFile(dir.file("store.json")));
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(onDisk->Videos.at("v").Views, 2);
}

TEST(JSONDB, FailedWriteIsReportedRolledBackAndLeavesTheFile) {
    TempDir dir;
    auto db = NewJSONDB(dir.file("store.json"));
    MediaJSON media(db);
    UsersJSON users(db);
    ASSERT_TRUE(media.save(video("first", "saved")));
    std::string good = readFile(dir.file("store.json"));
    {
        // One byte less than the present file needs. The store rewrites the whole document, so
        // every write in this block is too long, even one that adds nothing. The expected message
        // is the system's text for EFBIG.
        FullDisk full(good.size() - 1);
        auto saved = media.save(video("second", std::string(200, 'x')));
        ASSERT_FALSE(saved.has_value());
        EXPECT_NE(saved.error().message.find("File too large"), std::string::npos)
            << saved.error().message;
        EXPECT_TRUE(isNotFound(media.get("second").error()));  // rolled back in memory
        // The users go through the same write and must be rolled back in the same way.
        EXPECT_FALSE(users.create({"ann", "pw", "Ann", ""}).has_value());
        EXPECT_FALSE(users.get("ann").has_value());
        EXPECT_FALSE(users.modify("nobody", [](User&) { return true; }).has_value());
        // View counts keep the Part's handling: kept in memory, written later.
        (void)media.bumpViews("first");
        EXPECT_EQ(media.get("first")->Views, 1);
        EXPECT_EQ(readFile(dir.file("store.json")), good);  // the last good copy is untouched
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"store.json"});  // no temporary left
    }
    // The limit ended with the block. This save writes the whole document, so the view counted
    // during the failures reaches the disk with it, and the total is two titles: first and third,
    // without the rolled-back second.
    ASSERT_TRUE(media.save(video("third", "t")));
    auto onDisk = decodeDocument(readFile(dir.file("store.json")));
    ASSERT_TRUE(onDisk.has_value());
    EXPECT_EQ(onDisk->Videos.size(), 2u);
    EXPECT_EQ(onDisk->Videos["first"].Views, 1);
}

// The clean-up matches the store's own file name followed by .tmp-, so another store in the same
// folder keeps its temporary file.
TEST(JSONDB, LeftoverTemporaryFilesAreRemovedAtStart) {
    TempDir dir;
    writeFile(dir.file("store.json"), "{}");
    writeFile(dir.file("store.json.tmp-0123456789ab"), "{\"half");
    writeFile(dir.file("other.json.tmp-0123456789ab"), "not ours");
    JSONDB db(dir.file("store.json"));
    EXPECT_EQ(dir.entries(),
              (std::vector<std::string>{"other.json.tmp-0123456789ab", "store.json"}));
}

}  // namespace
