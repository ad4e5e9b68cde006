// "tarvix store import" and "tarvix store export": a document holding every kind of record goes
// into PostgreSQL and comes back byte for byte, and neither command overwrites by accident.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "store/document_codec.h"
#include "support/shared_servers.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

// Every kind of record, with texts that need escaping, in several scripts, and fields left out
// when empty both set and unset.
dbFile everyKind() {
    // The values below probe what a database round trip could change. The test compares encoded
    // bytes, so a field that is dropped, trimmed or defaulted on the way makes it fail.
    dbFile d;
    d.Users["alice"] = {"alice", "$argon2id$v=19$m=65536,t=2,p=1$abc", "Alice <A&B>", "super"};
    d.Users["Bob"] = {"Bob", "plain", "", ""};
    d.Users["odd key"] = {"other name", "x", "y", "manager"};  // a key unlike its record
    // The title and description carry quotes, a newline, a tab, a backslash and an emoji of four
    // UTF-8 bytes. The number 1234567890123 does not fit in 32 bits, so a narrower column or
    // conversion would show.
    d.Videos["v1"] = {
        "v1",          "Ocean \"Waves\"", "line\nbreak\ttab \\ é 🎬", "NATURE TV", "Nature", "3:07",
        1234567890123, "/thumbs/v1.jpg",  "/videos/v1.mp4",          "movie",     "",       "",
        1700000000};
    // Zero and the negative -5 have to come back as they are, not as a default or the current
    // time.
    d.Videos["v2"] = {"v2", "Новости", "",     "Σοφία",   "Новости", "—", 0,
                      "",   "",        "clip", "pending", "alice",   -5};
    d.Live["l1"] = {"l1", "Live", "desc",  "https://example.invalid/live.m3u8",
                    "",   "hls",  "alice", 1700000001};
    d.Live["l2"] = {"l2", "Cam", "", "rtmp://x/y", "rtmp://x/y", "rtmp", "Bob", 2};
    d.Shows["s1"] = {"s1",     "Holiday", "alice", {"/a.jpg", "/b \"c\".jpg", "/д.jpg"},
                     "/m.mp3", 5,         9};
    // A slideshow without photos must survive too, although it has no photo entries to store.
    d.Shows["s2"] = {"s2", "Empty", "Bob", {}, "", 0, 0};
    // These entries are not in id order (p2 before p1, then c9, c1, c5 below). Where the encoding
    // keeps list order, an export sorted by id would differ from the original.
    d.IPTVPlaylists = std::vector<IPTVPlaylist>{
        {"p2", "Second", "https://example.invalid/b.m3u", "", "", 1, "alice", 20},
        {"p1", "First", "https://example.invalid/a.m3u", "https://example.invalid/epg.xml", "live",
         2, "", 10},
    };
    d.IPTVChannels = std::vector<IPTVChannel>{
        {"c9", "p1", "Nine", "News", "", "http://example.invalid/9", "live", "nine.tv", ""},
        {"c1", "p1", "One", "", "logo.png", "http://example.invalid/1", "live", "", "One HD"},
        {"c5", "p2", "Film", "Movies", "", "http://example.invalid/f.mp4", "vod", "", ""},
    };
    return d;
}

// Binary mode keeps the bytes untranslated. A file that cannot be opened reads as an empty string,
// so comparing it with a document fails the test instead of throwing.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the built program with the arguments. An empty url passes no DATABASE_URL at all rather
// than an empty one. The tests name files relative to dir, so the program has to run there.
ToolRun tarvix(const std::vector<std::string>& args, const std::string& url,
               const std::string& dir) {
    std::vector<std::string> argv = {TARVIX_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv,
                   url.empty() ? std::map<std::string, std::string>{}
                               : std::map<std::string, std::string>{{"DATABASE_URL", url}},
                   dir);
}

TEST(StoreCommand, RoundTripsEveryKindByteForByte) {
    std::string url = freshDatabase();
    TempDir dir;
    // The folder must exist first, because an ofstream does not create directories.
    std::filesystem::create_directories(dir.file("data"));
    // Kept as the expected bytes for both later comparisons, as well as being the import's input.
    const std::string original = encodeDocument(everyKind());
    { std::ofstream(dir.file("data/store.json"), std::ios::binary) << original; }

    ToolRun in = tarvix({"store", "import"}, url, dir.path());
    ASSERT_EQ(in.status, 0) << in.output;
    EXPECT_NE(in.output.find("3 accounts, 2 titles, 2 live channels, 2 slideshows, 2 IPTV "
                             "playlists, 3 IPTV channels"),
              std::string::npos)
        << in.output;

    // The default file exists: export refuses to write over it and leaves it alone.
    ToolRun over = tarvix({"store", "export"}, url, dir.path());
    EXPECT_EQ(over.status, 1);
    EXPECT_NE(over.output.find("--replace"), std::string::npos) << over.output;
    EXPECT_EQ(slurp(dir.file("data/store.json")), original);

    // The test does not create the "back" folder beforehand, so the export has to.
    ToolRun out = tarvix({"store", "export", "back/store.json"}, url, dir.path());
    ASSERT_EQ(out.status, 0) << out.output;
    EXPECT_EQ(slurp(dir.file("back/store.json")), original);

    // A second import into a database with records is refused unless asked to replace them.
    dbFile unset;  // no record at all, the IPTV lists never set
    unset.Users["solo"] = {"solo", "p", "", ""};
    const std::string second = encodeDocument(unset);
    { std::ofstream(dir.file("second.json"), std::ios::binary) << second; }
    ToolRun refused = tarvix({"store", "import", "second.json"}, url, dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.output.find("already holds records"), std::string::npos) << refused.output;
    ToolRun replaced = tarvix({"store", "import", "--replace", "second.json"}, url, dir.path());
    ASSERT_EQ(replaced.status, 0) << replaced.output;
    // The first export already wrote this file, so overwriting it needs --replace.
    ToolRun again = tarvix({"store", "export", "--replace", "back/store.json"}, url, dir.path());
    ASSERT_EQ(again.status, 0) << again.output;
    // Equality with the second document shows that the import replaced the records instead of
    // merging them: a leftover "alice" or "v1" would appear here.
    EXPECT_EQ(slurp(dir.file("back/store.json")), second);
}

TEST(StoreCommand, RefusalsSayWhy) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string url;
        // The cases expect 2 for a malformed command line and 1 for a well-formed command that
        // fails.
        int status;
        std::string says;
    };
    // The missing.json case uses a running server, so the file is what fails. The last case points
    // at a free port, where no database should answer.
    const Case cases[] = {
        {{"store", "import"}, "", 1, "DATABASE_URL is not set"},
        {{"store", "export", "a", "b"}, "postgresql://x", 2, "usage:"},
        {{"store", "import", "--force"}, "postgresql://x", 2, "usage:"},
        {{"store", "import", "missing.json"}, sharedPostgres().url(), 1, "cannot read"},
        {{"store", "export", "out.json"},
         "postgresql://tarvix@127.0.0.1:" + std::to_string(freePort()) + "/x",
         1,
         "database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        ToolRun run = tarvix(c.args, c.url, dir.path());
        EXPECT_EQ(run.status, c.status) << run.output;
        EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
    // The cases share one folder, so a file left by any of them, such as out.json, would show up
    // here.
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});  // nothing written
}

}  // namespace
