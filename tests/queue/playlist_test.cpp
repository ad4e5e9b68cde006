/*
 * Checks how addresses, M3U text and stored titles become the entries of a watch queue, and how
 * that queue is written as JSON. The first tests call the classifying, parsing and
 * address-checking functions directly, with no network. The FetchM3U fixture then serves lists
 * from a loopback origin and fetches them under an address policy that a test can replace between
 * calls. WatchQueue builds on it with a store in a scratch directory, so a queue can mix library
 * titles with entries fetched from that origin.
 */
#include "queue/playlist.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app/modes.h"
#include "http/address_guard.h"
#include "http/client.h"
#include "http/request.h"
#include "store/repositories.h"
#include "support/loopback_origin.h"
#include "support/temp_dir.h"

namespace {

// Status and owner default to empty, which the queue tests treat as a title that anyone may see. A
// pending title with an owner is left out for an anonymous viewer.
Video title(const std::string& id, const std::string& name, const std::string& src,
            const std::string& status = "", const std::string& owner = "") {
    Video v;
    v.ID = id;
    v.Title = name;
    v.Src = src;
    v.Status = status;
    v.Owner = owner;
    return v;
}

// Reduces entries to their addresses, in order, for tests where titles and kinds do not matter.
std::vector<std::string> srcs(const std::vector<playItem>& items) {
    std::vector<std::string> out;
    for (const auto& it : items) {
        out.push_back(it.Src);
    }
    return out;
}

TEST(Playlist, HLSAndPlainM3UAddresses) {
    struct Case {
        std::string text;
        bool hls, plain;
    };
    // The end of the path decides for plain lists, whatever its case and whatever query or
    // fragment follows. A list name inside the query, as in get?f=list.m3u, does not count, while
    // EXT-X-STREAM in the query does mark HLS. The two answers are never both true here.
    const std::vector<Case> cases = {
        {"https://h.example/list.m3u", false, true},
        {"https://h.example/list.M3U?token=1", false, true},
        {"https://h.example/list.m3u#top", false, true},
        {"https://h.example/index.m3u8", true, false},
        {"https://h.example/get?f=list.m3u", false, false},
        {"https://h.example/x?type=EXT-X-STREAM", true, false},
        {"list.m3u", false, true},
        {"/media/lists/a.m3u", false, true},
        {"https://h.example/clip.mp4", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isHLS(c.text), c.hls) << c.text;
        EXPECT_EQ(isPlainM3U(c.text), c.plain) << c.text;
    }
}

TEST(Playlist, EntryKinds) {
    struct Case {
        std::string src, kind, embed;
    };
    const std::vector<Case> cases = {
        {"https://h.example/a.mp4", "file", ""},
        {"/media/encoded/x/720.mp4", "file", ""},
        {"https://h.example/live/index.m3u8", "hls", ""},
        {"https://h.example/stream", "file", ""},  // the classifier's HLS guess is not trusted
        {"rtmp://h.example/live", "file", ""},
        {"https://h.example/seg.ts", "file", ""},
        {"https://www.youtube.com/watch?v=Vid1", "youtube", "Vid1"},
        {"https://www.youtube.com/playlist?list=PL1", "youtube-pl", "PL1"},
        {"https://www.twitch.tv/chan/clips", "twitch", "chan"},
    };
    for (const auto& c : cases) {
        Video v = title("t1", "T", c.src);
        playItem a = itemFromVideo(v);
        // The role stays empty at this stage; the parsed lists and finished queues further down
        // carry "item" or "feature".
        EXPECT_EQ(a, (playItem{"t1", "T", c.kind, c.src, c.embed, ""})) << c.src;
        // An address alone has no stored id, so the embed value serves as the id: watch?v=Vid1
        // gives "Vid1" for both, and a plain file leaves both empty.
        playItem b = itemFromSrc(c.src, "Named");
        EXPECT_EQ(b, (playItem{c.embed, "Named", c.kind, c.src, c.embed, ""})) << c.src;
    }
}

TEST(Playlist, MarshalQueueIsSafeInsideAScript) {
    EXPECT_EQ(marshalQueue({}), "[]");
    // The title ends with the UTF-8 bytes of U+2028 and U+2029, which older JavaScript engines
    // take as line ends inside a string literal. Escaping the angle brackets keeps "</script>"
    // from closing the element that holds the queue.
    playItem it{"i",      "</script><b>&\xE2\x80\xA8\xE2\x80\xA9", "file", "/a.mp4?x=1&y=2", "",
                "feature"};
    EXPECT_EQ(marshalQueue({it}),
              R"([{"id":"i","title":"\u003c/script\u003e\u003cb\u003e\u0026\u2028\u2029",)"
              R"("kind":"file","src":"/a.mp4?x=1\u0026y=2","embed":"","role":"feature"}])");
    // Bytes that are not UTF-8 do not lose the queue.
    playItem bad{"b", "caf\xE9", "file", "/b.mp4", "", "item"};
    std::string text = marshalQueue({bad});
    EXPECT_NE(text, "[]");
    // The lone byte E9 is no complete UTF-8 sequence, so it comes out as U+FFFD, whose bytes are
    // EF BF BD, and the text before it is kept.
    EXPECT_NE(text.find("caf\xEF\xBF\xBD"), std::string::npos);
}

TEST(Playlist, ParseM3U) {
    const std::string base = "https://h.example/lists/tv.m3u?k=1";
    struct Case {
        std::string name, body;
        std::vector<playItem> want;
    };
    // Relative lines resolve against the directory of the base, so clip1.mp4 lands in /lists/ and
    // ../up.webm climbs to the root. An #EXTINF without a comma supplies no title, and the
    // resolved address stands in for it. In the HLS case the tag comes after clip1.mp4, yet that
    // earlier entry is dropped too.
    const std::vector<Case> cases = {
        {"titles and relative resolution",
         "#EXTM3U\r\n#EXTINF:-1 tvg-id=\"x\",  First Clip  \r\nclip1.mp4\r\n\r\n"
         "#EXTINF:-1 no comma\r\n../up.webm\r\n# comment\r\nhttps://o.example/live.m3u8\r\n"
         "#EXTINF:0,Tube\nhttps://youtu.be/Abc\n",
         {{"", "First Clip", "file", "https://h.example/lists/clip1.mp4", "", "item"},
          {"", "https://h.example/up.webm", "file", "https://h.example/up.webm", "", "item"},
          {"", "https://o.example/live.m3u8", "hls", "https://o.example/live.m3u8", "", "item"},
          {"Abc", "Tube", "youtube", "https://youtu.be/Abc", "Abc", "item"}}},
        {"an HLS playlist is no list of titles",
         "#EXTM3U\nclip1.mp4\n#EXT-X-TARGETDURATION:6\nseg1.ts\n",
         {}},
        {"only the first 50 entries",
         [] {
             std::string b;
             // Numbering starts at 0, so a cap of 50 entries makes 49.mp4 the last one kept.
             for (int i = 0; i < 60; ++i) {
                 b += "https://h.example/" + std::to_string(i) + ".mp4\n";
             }
             return b;
         }(),
         {}},
        {"an over-long line ends the list",
         "a.mp4\n#" + std::string(kM3ULineMax + 1, 'x') + "\nb.mp4\n",
         {{"", "https://h.example/lists/a.mp4", "file", "https://h.example/lists/a.mp4", "",
           "item"}}},
    };
    for (const auto& c : cases) {
        auto got = parseM3U(c.body, base);
        // This case leaves its expected list empty and is judged by count and last entry instead.
        // The text must match the name in the table, or the case would fall through to the
        // comparison with an empty list.
        if (c.name == "only the first 50 entries") {
            ASSERT_EQ(got.size(), 50u);
            EXPECT_EQ(got.back().Src, "https://h.example/49.mp4");
            continue;
        }
        EXPECT_EQ(got, c.want) << c.name;
    }
    // Without a usable base, relative lines stay as written.
    EXPECT_EQ(srcs(parseM3U("a b.mp4\nc.mp4\n", "")),
              (std::vector<std::string>{"a b.mp4", "c.mp4"}));
    // A base that is given but cannot be used behaves like an empty one.
    EXPECT_EQ(srcs(parseM3U("c.mp4\n", "::bad base")), (std::vector<std::string>{"c.mp4"}));
}

TEST(Playlist, SafePlaylistURLRefusesWithoutARequest) {
    auto strict = AddressPolicy::strict();
    struct Case {
        std::string url;
        bool ok;
    };
    const std::vector<Case> cases = {
        {" https://lists.example/a.m3u ", true},
        {"http://localhost/a.m3u", false},
        {"http://LocalHost:8080/a.m3u", false},
        {"http://tuner.local/a.m3u", false},
        {"http://127.0.0.1/a.m3u", false},
        {"http://127.9.9.9:81/a.m3u", false},
        {"http://0.0.0.0/a.m3u", false},
        {"http://[::1]/a.m3u", false},
        {"http://[::]/a.m3u", false},
        {"http://[::ffff:127.0.0.1]/a.m3u", false},
        {"ftp://lists.example/a.m3u", false},
        {"lists.example/a.m3u", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(safePlaylistURL(c.url, strict).has_value(), c.ok) << c.url;
    }
    // The address handed back has lost its surrounding spaces, so callers should use it rather
    // than their input.
    EXPECT_EQ(*safePlaylistURL(" https://lists.example/a.m3u ", strict),
              "https://lists.example/a.m3u");
}

// Fetches from an origin on 127.0.0.1, which the allowance lets through (and nothing else).
class FetchM3U : public ::testing::Test {
protected:
    // Reads the policy at each call, so a test can assign a new one and fetch again with the same
    // client.
    std::vector<playItem> fetch(const std::string& url) {
        return fetchM3U(client, Context::background(), url, policy);
    }

    AddressPolicy policy = AddressPolicy::parse("127.0.0.1");

    HttpClient client{HttpClient::Options{.pool = true}};

    // Titles and file names both count from 0: entry 3 is titled "3" and points to v3.mp4.
    static std::string numbered(int n) {
        std::string b = "#EXTM3U\n";
        for (int i = 0; i < n; ++i) {
            b += "#EXTINF:-1," + std::to_string(i) + "\nv" + std::to_string(i) + ".mp4\n";
        }
        return b;
    }

    // The handler refers to origin while that member is still being initialised. This works
    // because the body runs when a request arrives, after the fixture is built.
    LoopbackOrigin origin{[this](const std::string& uri) -> std::string {
        // Drops the query so that /sixty.m3u?x=1 matches its plain path. Without a '?', find
        // returns npos and substr keeps the whole string.
        std::string target = uri.substr(0, uri.find('?'));
        if (target == "/list.m3u") {
            return LoopbackOrigin::answer(200, "#EXTM3U\n#EXTINF:-1,One\none.mp4\ntwo.m3u8\n");
        }
        // The first hop redirects with a relative location and the second with an absolute one, so
        // both forms are followed in one chain.
        if (target == "/hop1.m3u") {
            return LoopbackOrigin::redirect("/hop2.m3u");
        }
        if (target == "/hop2.m3u") {
            return LoopbackOrigin::redirect(origin.url("/sub/list.m3u"));
        }
        if (target == "/sub/list.m3u") {
            return LoopbackOrigin::answer(200, "clip.mp4\n");
        }
        if (target == "/big.m3u") {
            // The comment line alone is longer than the body limit, which puts late.mp4 past the
            // cut and early.mp4 well before it.
            std::string b = "early.mp4\n#" + std::string(kM3UBodyMax, 'x') + "\nlate.mp4\n";
            return LoopbackOrigin::answer(200, b);
        }
        if (target == "/sixty.m3u") {
            return LoopbackOrigin::answer(200, numbered(60));
        }
        if (target == "/away.m3u") {
            return LoopbackOrigin::redirect(origin.url("/list.m3u", "127.0.0.2"));
        }
        if (target == "/loop.m3u") {
            return LoopbackOrigin::redirect("/loop.m3u");
        }
        if (target == "/hls.m3u") {
            return LoopbackOrigin::answer(200, "#EXTM3U\n#EXT-X-VERSION:3\nseg.ts\n");
        }
        return LoopbackOrigin::answer(404, "no");
    }};
};

TEST_F(FetchM3U, PlainListWithTheProgramsUserAgent) {
    auto got = fetch(origin.url("/list.m3u"));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (playItem{"", "One", "file", origin.url("/one.mp4"), "", "item"}));
    EXPECT_EQ(got[1].Kind, "hls");
    EXPECT_EQ(got[1].Title, origin.url("/two.m3u8"));
    ASSERT_EQ(origin.heads().size(), 1u);
    // The added line end lets the header match even if it is the last line of the head, and the
    // line end in the pattern makes the whole value count, not just its beginning.
    EXPECT_NE((origin.heads()[0] + "\r\n").find("User-Agent: Tarvix.TV/" + appVersion() + "\r\n"),
              std::string::npos)
        << origin.heads()[0];
}

TEST_F(FetchM3U, Limits) {
    // Redirects are followed; entries are relative to where the list was found.
    EXPECT_EQ(srcs(fetch(origin.url("/hop1.m3u"))),
              (std::vector<std::string>{origin.url("/sub/clip.mp4")}));
    // A body past 512 KiB is cut there, not refused.
    EXPECT_EQ(srcs(fetch(origin.url("/big.m3u"))),
              (std::vector<std::string>{origin.url("/early.mp4")}));
    auto sixty = fetch(origin.url("/sixty.m3u"));
    ASSERT_EQ(sixty.size(), 50u);
    EXPECT_EQ(sixty.back().Title, "49");
    // Failures give nothing.
    EXPECT_TRUE(fetch(origin.url("/missing.m3u")).empty());
    // The loop has to be given up by the fetcher, since the origin would redirect forever. The HLS
    // body arrives with status 200 and is emptied by the parser instead.
    EXPECT_TRUE(fetch(origin.url("/loop.m3u")).empty());
    EXPECT_TRUE(fetch(origin.url("/hls.m3u")).empty());
}

TEST_F(FetchM3U, RedirectOutsideTheAllowanceIsRefused) {
    EXPECT_TRUE(fetch(origin.url("/away.m3u")).empty());
    // The redirect's host is checked against the policy as well: the origin saw the first request,
    // and none for /list.m3u.
    EXPECT_EQ(origin.targets(), (std::vector<std::string>{"/away.m3u"}));
}

TEST_F(FetchM3U, LoopbackRefusedWithTheAllowanceOff) {
    policy = AddressPolicy::strict();
    for (const char* host : {"127.0.0.1", "[::ffff:127.0.0.1]", "localhost", "foo.localhost"}) {
        EXPECT_TRUE(fetch(origin.url("/list.m3u", host)).empty()) << host;
    }
    // An empty result could also come from a failed fetch, so the connection count is what shows
    // that the refusal came before any connection.
    EXPECT_EQ(origin.connections(), 0);
    policy = AddressPolicy::parse("1");
    // The same address now yields both entries, so it was the policy that stopped it above, not
    // the host name.
    EXPECT_EQ(fetch(origin.url("/list.m3u", "foo.localhost")).size(), 2u);
}

// Queues built from a real store in a scratch directory.
class WatchQueue : public FetchM3U {
protected:
    // Members are destroyed in reverse order, so the directory must be declared before the store
    // whose file lies in it.
    TempDir dir;
    std::shared_ptr<JSONDB> db = NewJSONDB(dir.file("store.json"));
    MediaJSON media{db};
    std::optional<User> anon;
    // The user name is all that is set; it equals the owner of the pending title "hid", which is
    // what lets bob see it.
    std::optional<User> bob = [] {
        User u;
        u.Username = "bob";
        return u;
    }();

    void SetUp() override {
        FetchM3U::SetUp();
        put(title("feat", "Feature", "/media/encoded/feat/720.mp4"));
        put(title("a", "A", "https://h.example/a.m3u8"));
        put(title("hid", "Hidden", "/h.mp4", "pending", "bob"));
        put(title("ytpl", "List", "https://www.youtube.com/playlist?list=PLx"));
        put(title("m3u", "Remote", origin.url("/sixty.m3u?x=1")));
        put(title("hlsm3u", "Not a list", origin.url("/hls.m3u")));
        // Five more than the 40 entries a library playlist may hold, so the cap can be seen.
        for (int i = 0; i < 45; ++i) {
            put(title("n" + std::to_string(i), "N", "/n.mp4"));
        }
    }
    // ASSERT_TRUE returns from the enclosing function without a value, so this helper has to
    // return void.
    void put(Video v) { ASSERT_TRUE(media.save(v)); }

    std::string queue(const std::string& id, const std::string& rawQuery,
                      const std::optional<User>& viewer) {
        Request r;
        r.rawQuery = rawQuery;
        auto v = media.get(id);
        // An unknown id is passed on as a null title, which gives the empty queue "[]".
        return buildWatchQueue(client, r, media, policy, v ? &*v : nullptr, viewer);
    }
    static std::string entry(const std::string& id, const std::string& title,
                             const std::string& kind, const std::string& src,
                             const std::string& embed, const std::string& role) {
        // Goes through marshalQueue itself, so a comparison with it checks the entry's fields; the
        // JSON layout is checked against handwritten text elsewhere.
        return marshalQueue({{id, title, kind, src, embed, role}});
    }
};

TEST_F(WatchQueue, LibraryPlaylists) {
    // Stops before the role, because this title appears as the feature and, when the playlist
    // names it again, as an item.
    const std::string feat = R"({"id":"feat","title":"Feature","kind":"file",)"
                             R"("src":"/media/encoded/feat/720.mp4","embed":"",)";
    const std::string a = R"({"id":"a","title":"A","kind":"hls","src":"https://h.example/a.m3u8",)"
                          R"("embed":"","role":"item"})";
    const std::string hid = R"({"id":"hid","title":"Hidden","kind":"file","src":"/h.mp4",)"
                            R"("embed":"","role":"item"})";
    struct Case {
        std::string query;
        std::optional<User> viewer;
        std::string want;
    };
    // The opened title comes first as the feature and the playlist follows in its own order.
    // Unknown, empty and blank ids are skipped without ending the list, and the feature is not
    // removed when listed again.
    const std::vector<Case> cases = {
        {"", anon, "[" + feat + R"("role":"feature"}])"},
        {"playlist=feat,a", anon, "[" + feat + R"("role":"feature"},)" + a + "]"},
        {"playlist=zz,,a,%20", anon, "[" + feat + R"("role":"feature"},)" + a + "]"},
        {"playlist=a,feat", anon,
         "[" + feat + R"("role":"feature"},)" + a + "," + feat + R"("role":"item"}])"},
        {"playlist=hid", anon, "[" + feat + R"("role":"feature"}])"},
        {"playlist=hid", bob, "[" + feat + R"("role":"feature"},)" + hid + "]"},
        {"playlist=zz", anon, "[" + feat + R"("role":"feature"}])"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(queue("feat", c.query, c.viewer), c.want) << c.query;
    }
    std::string many = "playlist=";
    for (int i = 0; i < 45; ++i) {
        many += "n" + std::to_string(i) + ",";
    }
    // "playlist=" is nine characters long, so substr(9) leaves the bare list of ids.
    auto lib = libraryPlaylist(Context::background(), media, many.substr(9), anon);
    EXPECT_EQ(lib.size(), 40u);
    std::string q = queue("feat", many, anon);
    // Each entry is one flat object, so counting opening braces counts entries: the feature plus
    // the 40 that the cap lets through.
    EXPECT_EQ(std::count(q.begin(), q.end(), '{'), 41);
    EXPECT_EQ(queue("nope", "", anon), "[]");
}

TEST_F(WatchQueue, PlaylistSources) {
    EXPECT_EQ(queue("ytpl", "", anon),
              entry("ytpl", "List", "youtube-pl", "https://www.youtube.com/playlist?list=PLx",
                    "PLx", "feature"));
    // A remote list: its entries alone, the first as the feature.
    std::string remote = queue("m3u", "", anon);
    EXPECT_EQ(std::count(remote.begin(), remote.end(), '{'), 50);
    // Position 1 is directly after the opening bracket, so this entry is the first. Its id is
    // empty because it comes from the remote list, not from the store.
    EXPECT_EQ(remote.find(R"({"id":"","title":"0","kind":"file","src":")" + origin.url("/v0.mp4") +
                          R"(","embed":"","role":"feature"})"),
              1u);
    EXPECT_EQ(remote.find("\"feature\"", 2), remote.find("\"feature\""));
    // A list that turns out to be HLS falls back to the title alone.
    EXPECT_EQ(queue("hlsm3u", "", anon),
              entry("hlsm3u", "Not a list", "file", origin.url("/hls.m3u"), "", "feature"));
}

}  // namespace
