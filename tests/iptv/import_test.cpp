/*
 * Checks whose playlist an import replaces, using a real JSON store in a temporary directory. Each
 * test fills in a form with fileForm, passes it through the fixture's import helper to
 * importIPTVPlaylist, and then compares the returned id and the stored rows. The id is the key
 * result: getting an old id back means that playlist was updated, while a new one means another
 * was created.
 */
#include "iptv_pages/import.h"

#include <gtest/gtest.h>

#include "iptv/saved.h"
#include "store/document_store.h"
#include "support/temp_dir.h"

namespace {

const std::string kList =
    "#EXTM3U\n#EXTINF:-1,One\nhttp://127.0.0.1:9/one.ts\n#EXTINF:-1,Two\nhttp://127.0.0.1:9/"
    "two.ts\n";

// The url stays empty unless a test aims the import at an existing playlist by id; the channels
// come from the file text either way.
iptvImportForm fileForm(const std::string& fileName, const std::string& text,
                        const std::string& url = "") {
    iptvImportForm form;
    form.rightsAgree = "1";
    form.url = url;
    form.hasFile = true;
    form.fileName = fileName;
    form.fileText = text;
    return form;
}

class IPTVImport : public ::testing::Test {
protected:
    std::string import(const iptvImportForm& form, const iptvImporter& who) {
        // The downloader always fails, so an import can only succeed by using the text in the
        // form.
        auto id = importIPTVPlaylist(
            *db_, form, who,
            [](const std::string&) -> Result<std::string> {
                return tl::unexpected(Error{ErrorCode::Unavailable, "no downloads here"});
            },
            nullptr);
        // An ASSERT macro cannot be used in a function that returns a value, so a failure is
        // recorded here and the caller goes on with an empty id.
        EXPECT_TRUE(id) << (id ? "" : id.error().message);
        return id ? *id : "";
    }
    // Must be declared before db_, whose initialiser takes its path from it; destruction runs the
    // other way, so the fixture drops its store before the directory.
    TempDir dir_;
    std::shared_ptr<JSONDB> db_ = NewJSONDB(dir_.file("store.json"));
};

// Importing a file of the same name as another member's playlist makes a playlist of one's own.
TEST_F(IPTVImport, ReimportMatchesOnlyTheMembersOwnPlaylists) {
    const iptvImporter alice{"alice"}, bob{"bob"};
    const std::string alices = import(fileForm("alice.m3u", kList), alice);
    const auto before = db_->getIPTVPlaylist(alices);
    const auto channelsBefore = db_->iptvChannelsFor(alices, "", "");
    ASSERT_TRUE(before);

    // Bob's file has the same name but one channel instead of two, so an overwrite of Alice's
    // playlist would show in the snapshots taken above.
    const std::string bobs = import(
        fileForm("alice.m3u", "#EXTM3U\n#EXTINF:-1,Bob TV\nhttp://127.0.0.1:9/bob.ts\n"), bob);
    EXPECT_NE(bobs, alices);
    EXPECT_EQ(db_->listIPTVPlaylists().size(), 2u);
    EXPECT_EQ(db_->getIPTVPlaylist(alices), before);
    EXPECT_EQ(db_->iptvChannelsFor(alices, "", ""), channelsBefore);
    EXPECT_EQ(db_->getIPTVPlaylist(bobs)->Owner, "bob");

    // Each member's own re-import still updates their own playlist.
    EXPECT_EQ(import(fileForm("alice.m3u", kList), alice), alices);
    EXPECT_EQ(import(fileForm("alice.m3u", kList), bob), bobs);
    EXPECT_EQ(db_->listIPTVPlaylists().size(), 2u);
}

// The public playlist is the super user's to replace, whatever a member calls themselves.
TEST_F(IPTVImport, PublicPlaylistIsOnlyTheSuperUsers) {
    // Saved with no channels, so a Count of 2 later can only come from importing kList.
    IPTVPlaylist pub{kPublicPlaylistID, "Public", kPublicPlaylistID, "", "live", 0, "tarvix", 7};
    ASSERT_TRUE(db_->saveIPTVPlaylist(pub, {}));
    struct Case {
        iptvImporter who;
        bool replacesPublic;
    };
    // The super user has to come last: that import raises the stored Count to 2, while the two
    // before it expect 0. The first user bears the name stored in the public playlist, so a match
    // by name alone would let that import through.
    for (const Case& c :
         {Case{{"tarvix"}, false}, Case{{"mia"}, false}, Case{{"boss", true}, true}}) {
        const std::string id = import(fileForm("x.m3u", kList, kPublicPlaylistID), c.who);
        EXPECT_EQ(id == kPublicPlaylistID, c.replacesPublic) << c.who.username;
        EXPECT_EQ(db_->getIPTVPlaylist(kPublicPlaylistID)->Count, c.replacesPublic ? 2 : 0)
            << c.who.username;
    }
}

}  // namespace
