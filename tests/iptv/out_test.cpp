// The pieces of a member's addresses for other apps: the book of tokens and choices (and its
// reading of damaged files), the channel count per token, and the texts the playlist and the
// guide are made of.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>
#include <set>

#include "iptv/m3u.h"
#include "iptv/out_book.h"
#include "iptv/out_list.h"
#include "iptv/out_streams.h"
#include "iptv_pages/out_guide.h"
#include "support/temp_dir.h"

namespace {

// A file that cannot be opened gives an empty string, so a test that only checks for missing text
// would pass on it; pair it with a check for text that must be there.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Has the shape the book accepts for a token hash: 64 hex digits.
const std::string kHash(64, 'a');

TEST(IPTVOutBookFile, ReadsBackWhatItWrites) {
    IPTVOutMembers members{
        {"mia", {2, kHash, {{"playlist", "p1"}, {"channel", "c9"}}}},
        {"bob", {1, std::string(64, 'b'), {}}},
    };
    EXPECT_EQ(parseIPTVOutBook(serializeIPTVOutBook(members)), members);
}

TEST(IPTVOutBookFile, LeavesOutWhatIsOfTheWrongShape) {
    // A complete, valid record, so in the last two cases only what surrounds it can decide: an
    // empty member name loses the record, while a null neighbour is dropped and mia stays, giving
    // 1.
    const std::string good = R"({"generation": 1, "token_hash": ")" + kHash + R"("})";
    struct Case {
        std::string doc;
        size_t members;
    } cases[] = {
        {"", 0},
        {"[]", 0},
        {R"({"members": []})", 0},
        {R"({"members": {"mia": 3}})", 0},
        {R"({"members": {"mia": {"generation": "1", "token_hash": ")" + kHash + R"("}}})", 0},
        {R"({"members": {"mia": {"generation": 0, "token_hash": ")" + kHash + R"("}}})", 0},
        {R"({"members": {"mia": {"generation": 1, "token_hash": "XYZ"}}})", 0},
        {R"({"members": {"": )" + good + "}}", 0},
        {R"({"members": {"mia": )" + good + R"(, "bob": null}})", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseIPTVOutBook(c.doc).size(), c.members) << c.doc;
    }
    // A bad item costs only itself, not the member or the other items. Dropped are an unknown
    // kind, an id with a space, an entry without an id and a bare number; p1 and c2 remain in
    // order.
    auto kept = parseIPTVOutBook(
        R"({"members": {"mia": {"generation": 1, "token_hash": ")" + kHash +
        R"(", "items": [{"kind": "playlist", "id": "p1"}, {"kind": "file", "id": "x"},
           {"kind": "channel", "id": "a b"}, {"kind": "channel"}, 7, {"kind": "channel", "id": "c2"}]}}})");
    // Checked first because kept["mia"] would quietly insert an empty member if none had been
    // read.
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept["mia"].items, (std::vector<IPTVOutItem>{{"playlist", "p1"}, {"channel", "c2"}}));
}

// Fuzz-safe reading: thousands of damaged copies of a real book read without a fault, and
// whatever is read keeps the book's rules.
TEST(IPTVOutBookFile, SurvivesDamagedFiles) {
    const std::string doc = serializeIPTVOutBook(
        {{"mia", {3, kHash, {{"playlist", "p1"}, {"channel", "c9"}}}}, {"bob", {1, kHash, {}}}});
    // The fixed seed makes the same damage on every run, so a failure can be repeated.
    std::mt19937 rng(29);
    for (int i = 0; i < 5000; ++i) {
        std::string bad = doc;
        // Between one and eight edits per copy, each overwriting a byte, erasing up to eight, or
        // inserting a character that matters to JSON.
        for (int k = 0; k < 1 + i % 8; ++k) {
            size_t at = rng() % bad.size();
            switch (rng() % 3) {
                case 0:
                    bad[at] = static_cast<char>(rng());
                    break;
                case 1:
                    // erase stops at the end of the string, so a count that reaches past it is
                    // harmless.
                    bad.erase(at, 1 + rng() % 8);
                    break;
                default:
                    // The literal has exactly eight characters; changing it means changing the
                    // modulus too.
                    bad.insert(at, 1, "{}[]\",:0"[rng() % 8]);
            }
            // An empty string would make the next rng() % bad.size() divide by zero.
            if (bad.empty()) {
                bad = "{";
            }
        }
        // Many damaged copies yield no members; for those the test is just that parsing returns.
        for (const auto& [name, m] : parseIPTVOutBook(bad)) {
            EXPECT_FALSE(name.empty());
            EXPECT_GE(m.generation, 1);
            EXPECT_EQ(m.tokenHash.size(), 64u);
            for (const auto& item : m.items) {
                EXPECT_TRUE(item.kind == "playlist" || item.kind == "channel");
                EXPECT_FALSE(item.id.empty());
            }
        }
    }
}

TEST(IPTVOutItems, ReadsOnlyTheFormsEntries) {
    struct Case {
        std::string text;
        std::optional<IPTVOutItem> item;
    } cases[] = {
        {"p:abc", IPTVOutItem{"playlist", "abc"}},
        {"c:pub-news", IPTVOutItem{"channel", "pub-news"}},
        {"p:", std::nullopt},
        {"x:abc", std::nullopt},
        {"pabc", std::nullopt},
        {"c:a b", std::nullopt},
        {"c:a\nb", std::nullopt},
        {"c:" + std::string(65, 'a'), std::nullopt},
        {"", std::nullopt},
    };
    // Only the prefixes p: and c: name a kind. An empty id, one with a space or line break, and
    // one of 65 characters are all refused.
    for (const auto& c : cases) {
        EXPECT_EQ(parseIPTVOutItem(c.text), c.item) << c.text;
    }
}

TEST(IPTVOutBookTokens, RenewalReplacesTheTokenAndTheFileHoldsOnlyItsHash) {
    TempDir dir;
    IPTVOutBook book(dir.path());
    // The first request creates the token; asking again must return the same one, or addresses
    // already given out would stop working.
    auto mia = book.token("mia");
    ASSERT_TRUE(mia);
    EXPECT_EQ(mia->size(), 32u);
    EXPECT_EQ(*book.token("mia"), *mia);
    auto bob = book.token("bob");
    ASSERT_TRUE(bob);
    EXPECT_NE(*bob, *mia);
    ASSERT_TRUE(book.memberOf(*mia));
    EXPECT_EQ(book.memberOf(*mia)->first, "mia");
    EXPECT_FALSE(book.memberOf(std::string(32, '0')));
    EXPECT_FALSE(book.memberOf("not a token"));

    ASSERT_TRUE(book.setItems("mia", {{"playlist", "p1"}}));
    // Renewal changes the token but leaves the chosen items alone. The old token must fail both
    // ways, by memberOf and by its hash through current.
    auto renewed = book.renew("mia");
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, *mia);
    EXPECT_FALSE(book.memberOf(*mia));
    EXPECT_FALSE(book.current(iptvOutTokenHash(*mia)));
    EXPECT_EQ(book.memberOf(*renewed)->first, "mia");
    EXPECT_EQ(book.items("mia"), (std::vector<IPTVOutItem>{{"playlist", "p1"}}));

    const std::string file = slurp(dir.file("iptv-out.json"));
    // The second check also proves the file was really read, since an empty string would pass the
    // first.
    EXPECT_EQ(file.find(*renewed), std::string::npos);
    EXPECT_NE(file.find(iptvOutTokenHash(*renewed)), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("iptv-out.key").c_str(), &st), 0);
    // The key file must give no permission bits to group or others.
    EXPECT_EQ(st.st_mode & 0077, 0u);

    // Another process reading the same files knows the same tokens.
    IPTVOutBook again(dir.path());
    EXPECT_EQ(*again.token("mia"), *renewed);
    EXPECT_EQ(again.memberOf(*bob)->first, "bob");
}

TEST(IPTVOutStreamCount, CountsDifferentChannelsAndEndsThemAtRenewal) {
    IPTVOutStreams streams;
    // The stream table and these contexts are declared before the handles, so they are destroyed
    // after them.
    Context a, b, c;
    auto one = streams.open("h1", "ch1", a, 2);
    auto sameAgain = streams.open("h1", "ch1", b, 2);
    auto two = streams.open("h1", "ch2", c, 2);
    ASSERT_TRUE(one && sameAgain && two);
    // Three streams are open but two share ch1, and the limit of 2 counts channels, not streams.
    EXPECT_EQ(streams.channelsOpen("h1"), 2);
    Context d;
    auto three = streams.open("h1", "ch3", d, 2);
    ASSERT_FALSE(three);
    EXPECT_EQ(three.error().code, ErrorCode::Unavailable);
    // The returned handle is a temporary, so this stream ends with the statement and leaves
    // nothing open on h2.
    EXPECT_TRUE(streams.open("h2", "ch3", d, 2));  // another token counts on its own
    { auto gone = std::move(*two); }
    EXPECT_EQ(streams.channelsOpen("h1"), 1);
    EXPECT_TRUE(streams.open("h1", "ch3", d, 2));

    // Cancels through the contexts given to open; one and sameAgain still hold their streams here,
    // so both a and b are reached.
    streams.endAll("h1");
    EXPECT_TRUE(a.cancelled());
    EXPECT_TRUE(b.cancelled());
    EXPECT_FALSE(c.cancelled());  // its stream had ended
}

// Markup characters are escaped, while control characters and malformed UTF-8 are left out: a
// cut-off sequence, an overlong form and a surrogate all vanish without taking valid neighbours
// along. The control character literal is split because \x1f followed directly by b would be read
// as one longer hex escape.
TEST(IPTVOutTexts, GuideTextDropsWhatXMLCannotCarry) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"News & <More>", "News &amp; &lt;More&gt;"},
        {std::string("a\x01\x1f"
                     "b\x7f",
                     5),
         "ab"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xc3", "bad"},
        {"bad\xc0\xaf", "bad"},
        {"\xed\xa0\x80x", "x"},
        {"\xef\xbf\xbe"
         "y",
         "y"},
        {"\xf0\x9f\x93\xba", "\xf0\x9f\x93\xba"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(iptvOutXMLText(c.in), c.out) << c.in;
    }
}

TEST(IPTVOutTexts, GuideIDsAreNamesXMLTVTakesOnePerChannel) {
    // Asks for at least two parts joined by dots, each of letters, digits and hyphens, so an empty
    // or blank id must still produce a full name.
    const std::regex name(R"(^[-a-zA-Z0-9]+(\.[-a-zA-Z0-9]+)+$)");
    std::set<std::string> seen;
    // The lookalike ids guard against collisions. If a dot became -2e while existing hyphens
    // stayed as they were, "a.b" and "a-2eb" would both give "a-2eb".
    for (const std::string& id :
         std::vector<std::string>{"b2", "pub-news", "pub-2dnews", "a.b", "a-2eb", "", "ü", " "}) {
        const std::string out = iptvOutGuideID(id);
        EXPECT_TRUE(std::regex_match(out, name)) << out;
        EXPECT_TRUE(seen.insert(out).second) << out;
    }
    EXPECT_EQ(iptvOutGuideID("b2"), "b2.tarvix");
}

TEST(IPTVOutTexts, PlaylistOfHostileNamesReadsBackChannelForChannel) {
    std::vector<IPTVChannel> channels;
    // Each name tries to break out of its place: a quote could close an attribute, a line break
    // could split the entry, and a comma could cut the name.
    for (const std::string& name : std::vector<std::string>{
             std::string("Quote \" in"), std::string("Line\nbreak,#EXTINF:-1,x"),
             std::string("Comma, and \r"), std::string("Plain")}) {
        IPTVChannel c;
        // The size is read before the push, so the ids run from id0 to id3.
        c.ID = "id" + std::to_string(channels.size());
        c.Name = name;
        c.Group = name;
        c.Logo = "http://logo.example/x.png";
        channels.push_back(c);
    }
    const std::string m3u = iptvOutM3U(channels, "http://tv.example", std::string(32, 'f'));
    auto back = parseIPTVM3U(m3u);
    ASSERT_EQ(back.size(), channels.size()) << m3u;
    for (size_t i = 0; i < back.size(); ++i) {
        // Matching addresses by position proves that no entry was lost, added or moved. Only the
        // plain name is compared below, as the others need not come back unchanged.
        EXPECT_EQ(back[i].URL,
                  iptvOutStreamURL("http://tv.example", std::string(32, 'f'), channels[i].ID));
    }
    EXPECT_EQ(back[3].Name, "Plain");
    EXPECT_EQ(parseM3UEPGURL(m3u), "http://tv.example/iptv/out/" + std::string(32, 'f') + ".xml");
}

TEST(IPTVOutTexts, GzipSinkMakesOneMemberTheGuideReaderInflates) {
    std::string packed;
    // Compressed output arrives in pieces of any size, so they are appended and not assigned.
    GzipSink gz([&](std::string_view piece) {
        packed.append(piece);
        return true;
    });
    std::string plain;
    for (int i = 0; i < 20000; ++i) {
        plain += "<programme n=\"" + std::to_string(i) + "\"/>\n";
    }
    // The split at 1000 falls at an arbitrary point in the text; both writes must end up in one
    // continuous gzip member.
    ASSERT_TRUE(gz.write(plain.substr(0, 1000)));
    ASSERT_TRUE(gz.write(plain.substr(1000)));
    // Has to come after the last write, because a gzip member closes with a checksum and length
    // over all its data.
    ASSERT_TRUE(gz.finish());
    std::string back;
    Gunzip unzip;
    EXPECT_TRUE(unzip.feed(packed, [&](std::string_view piece) {
        back.append(piece);
        return true;
    }));
    EXPECT_EQ(back, plain);
}

}  // namespace
