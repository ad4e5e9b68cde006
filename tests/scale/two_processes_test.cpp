// Two real server processes on one PostgreSQL database and one Redis server: an account made
// through one signs in on the other, views counted through both all land, signing out on one
// ends the session on both, and one process killed leaves the other serving its sessions.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "../admin/zip_util.h"
#include "accounts/bot.h"
#include "admin/update.h"
#include "common/strings.h"
#include "scale/scale_forms.h"
#include "storage/storage_fixture.h"
#include "store/pg/pg_store.h"
#include "support/missing_dependency.h"
#include "support/shared_servers.h"
#include "support/test_server.h"

namespace {

using scale_test::kBoundary;
using scale_test::multipart;
using scale_test::sessionCookie;

constexpr const char* kKey = "scale-signing-key";

// A sign-up form for 3 + 5, made some seconds ago; each one another (a solved check works once).
std::map<std::string, std::string> signupForm(const std::string& username) {
    static const auto firstCall = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    static std::atomic<int> made{0};
    std::string started = std::to_string(firstCall.count() - 10 - made++);
    return {{"username", username},
            {"password", "pw-" + username},
            {"name", ""},
            {"website", ""},
            {"qa", "3"},
            {"qb", "5"},
            {"started", started},
            {"answer", "8"},
            {"ctok", botSign(kKey, {"3", "5", started})}};
}

// The account a page was made for ("" for a visitor).
std::string userOn(int port, const std::string& token) {
    HttpReply r = httpGet(port, "/guide", {"Cookie: session=" + token});
    EXPECT_EQ(r.status, 200);
    std::smatch m;
    return std::regex_search(r.body, m, std::regex(R"re(<body data-user="([^"]*)")re")) ? m[1].str()
                                                                                        : "";
}

// Every first group of the pattern in the text, "&amp;" read as "&".
std::vector<std::string> all(const std::string& text, const std::string& pattern) {
    std::vector<std::string> out;
    std::regex re(pattern);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
         ++it) {
        out.push_back(std::regex_replace((*it)[1].str(), std::regex("&amp;"), "&"));
    }
    return out;
}

class TwoProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s3 = storage_test::S3TestServer::instance();
        if (!s3.skipReason().empty()) {
            MISSING_DEPENDENCY(s3.skipReason());
        }
        s3Port_ = std::stoi(s3.endpoint().substr(s3.endpoint().rfind(':') + 1));
        ASSERT_TRUE(sharedRedis().ok()) << sharedRedis().error();
        url_ = freshDatabase();
        auto db = openPGDatabase(url_);
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
        ASSERT_EQ(sharedRedis().command("SELECT 7\r\nFLUSHDB").find("-"), std::string::npos);
        ServerSetup& setup = setup_;
        setup.env = storage_test::bucketSettings(s3.endpoint(), "scale-media",
                                                 {{"DATABASE_URL", url_},
                                                  {"REDIS_URL", sharedRedis().url(7)},
                                                  {"SIGNING_KEY", kKey},
                                                  // No encoder: uploads are kept as sent.
                                                  {"PATH", "/nonexistent"}});
        a_ = std::make_unique<TestServer>(setup);
        b_ = std::make_unique<TestServer>(setup);
        ASSERT_TRUE(a_->start()) << a_->stderrText();
        ASSERT_TRUE(b_->start()) << b_->stderrText();
    }

    // The shared settings in operator mode, with the super user "chief".
    ServerSetup operatorSetup() const {
        ServerSetup setup = setup_;
        setup.env["OPERATOR"] = "1";
        setup.env["ADMIN_USER"] = "chief";
        setup.env["ADMIN_PASS"] = "pw-chief";
        return setup;
    }
    // The cookie header of chief signed in on the process.
    static std::string signInChief(const TestServer& server) {
        HttpReply in =
            postForm(server.port(), "/login", {{"username", "chief"}, {"password", "pw-chief"}});
        EXPECT_EQ(in.status, 303) << in.body;
        return "Cookie: session=" + sessionCookie(in);
    }

    int s3Port_ = 0;
    ServerSetup setup_;
    std::string url_;
    std::shared_ptr<PGDatabase> db_;
    std::unique_ptr<TestServer> a_;
    std::unique_ptr<TestServer> b_;
};

TEST_F(TwoProcesses, AccountsSessionsAndViewsAreShared) {
    EXPECT_NE(a_->stderrText().find("records: PostgreSQL"), std::string::npos);
    EXPECT_NE(b_->stderrText().find("sessions: Redis"), std::string::npos);

    // Signed up through one process, signed in on the other.
    HttpReply up = postForm(a_->port(), "/register", signupForm("alice"));
    ASSERT_EQ(up.status, 303) << up.body;
    std::string token = sessionCookie(up);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(userOn(b_->port(), token), "alice");
    // The account is in the database, and the name is taken on both processes.
    EXPECT_TRUE(newUsersPG(db_)->get("alice").has_value());
    HttpReply twice = postForm(b_->port(), "/register", signupForm("alice"));
    EXPECT_EQ(twice.status, 200);
    EXPECT_NE(twice.body.find("username taken"), std::string::npos);

    // Sign-up attempts from one network count on both processes together.
    for (int i = 0; i < 9; ++i) {
        auto form = signupForm("x" + std::to_string(i));
        form["answer"] = "1";
        HttpReply r = postForm(i % 2 ? a_->port() : b_->port(), "/register", form,
                               {"X-Forwarded-For: 203.0.113.50"});
        bool refused = r.body.find("Too many sign-ups from this network") != std::string::npos;
        EXPECT_EQ(refused, i == 8) << i;
    }

    // 64 clients watching through both processes: every view counted.
    auto media = newMediaPG(db_);
    Video shared;
    shared.ID = "shared1";
    shared.Title = "Shared";
    shared.Src = "/x.mp4";
    ASSERT_TRUE(media->save(shared));
    constexpr int kClients = 64;
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        int port = i % 2 ? a_->port() : b_->port();
        clients.emplace_back([port, &served] {
            if (httpGet(port, "/watch/shared1").status == 200) {
                ++served;
            }
        });
    }
    for (auto& c : clients) {
        c.join();
    }
    EXPECT_EQ(served, kClients);
    EXPECT_EQ(media->get("shared1")->Views, kClients);
    // A title saved through the database shows on both processes' home pages.
    EXPECT_NE(a_->get("/").body.find("Shared"), std::string::npos);

    // Photos and music sent through one process land in the bucket; the slideshow plays on the
    // other.
    HttpReply made =
        httpGet(a_->port(), "/slideshows/new",
                {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary),
                 "Cookie: session=" + token},
                "POST",
                multipart({{"title", "", "Trip"},
                           {"photos", "one.jpg", "JPG-ONE"},
                           {"music", "tune.ogg", "OGG-TUNE"}}));
    ASSERT_EQ(made.status, 303) << made.body;
    HttpReply show = httpGet(b_->port(), made.headers.get("Location"));
    ASSERT_EQ(show.status, 200);
    std::vector<std::string> files = all(show.body, R"re(<img class="slide" src="([^"]*)")re");
    auto music = all(show.body, R"re(data-music="([^"]*)")re");
    files.insert(files.end(), music.begin(), music.end());
    ASSERT_EQ(files.size(), 2u) << show.body;
    const std::vector<std::string> want = {"JPG-ONE", "OGG-TUNE"};
    for (std::size_t i = 0; i < files.size(); ++i) {
        std::string path = files[i].substr(files[i].find("/scale-media/"));
        EXPECT_EQ(httpGet(s3Port_, path).body, want[i]) << files[i];
    }

    // A title uploaded through one process plays from the bucket on the other.
    HttpReply sent =
        httpGet(a_->port(), "/upload",
                {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary),
                 "Cookie: session=" + token},
                "POST", multipart({{"title", "", "Clip"}, {"file", "clip.mp4", "MP4-BYTES"}}));
    ASSERT_EQ(sent.status, 303) << sent.body;
    std::string watchPath = sent.headers.get("Location");
    HttpReply watched = httpGet(b_->port(), watchPath, {"Cookie: session=" + token});
    ASSERT_EQ(watched.status, 200) << watchPath;
    auto played = all(watched.body, R"re(<video class="player-video"[^>]* data-src="([^"]*)")re");
    ASSERT_EQ(played.size(), 1u) << watched.body;
    ASSERT_NE(played[0].find("/scale-media/"), std::string::npos) << played[0];
    EXPECT_EQ(httpGet(s3Port_, played[0].substr(played[0].find("/scale-media/"))).body,
              "MP4-BYTES");

    // Signing out on one process ends the session on both.
    HttpReply second =
        postForm(b_->port(), "/login", {{"username", "alice"}, {"password", "pw-alice"}});
    ASSERT_EQ(second.status, 303) << second.body;
    std::string other = sessionCookie(second);
    ASSERT_EQ(userOn(a_->port(), other), "alice");
    (void)httpGet(b_->port(), "/logout", {"Cookie: session=" + token});
    EXPECT_EQ(userOn(a_->port(), token), "");
    EXPECT_EQ(userOn(a_->port(), other), "alice");

    // One process killed outright: the other goes on serving, sessions intact.
    a_->kill();
    EXPECT_EQ(userOn(b_->port(), other), "alice");
    EXPECT_EQ(httpGet(b_->port(), "/watch/shared1").status, 200);
    EXPECT_EQ(media->get("shared1")->Views, kClients + 1);
}

TEST_F(TwoProcesses, PositionsAndSettingsAreShared) {
    HttpReply up = postForm(a_->port(), "/register", signupForm("dora"));
    ASSERT_EQ(up.status, 303) << up.body;
    std::string cookie = "Cookie: session=" + sessionCookie(up);
    Video clip;
    clip.ID = "clip1";
    clip.Title = "Clip";
    clip.Src = "/x.mp4";
    ASSERT_TRUE(newMediaPG(db_)->save(clip));

    // A position saved through one process is offered by the other.
    HttpReply saved =
        postForm(a_->port(), "/api/progress",
                 {{"id", "clip1"}, {"position", "75"}, {"duration", "600"}}, {cookie});
    EXPECT_EQ(saved.status, 204) << saved.body;
    HttpReply got = httpGet(b_->port(), "/api/progress?id=clip1", {cookie});
    EXPECT_EQ(got.status, 200);
    EXPECT_NE(got.body.find("\"position\":75"), std::string::npos) << got.body;
    EXPECT_NE(httpGet(b_->port(), "/", {cookie}).body.find("Continue watching"), std::string::npos);

    // A playlist saved through one process lists and plays on the other.
    HttpReply imported = httpGet(
        a_->port(), "/iptv/import",
        {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary), cookie}, "POST",
        multipart({{"rights_agree", "", "1"},
                   {"name", "", "Shared list"},
                   {"file", "list.m3u",
                    "#EXTM3U\n#EXTINF:-1 group-title=\"News\",Channel One\n"
                    "http://127.0.0.1:9/one.m3u8\n"}}));
    ASSERT_EQ(imported.status, 303) << imported.body;
    std::string playlist = imported.headers.get("Location");
    EXPECT_EQ(newIPTVPG(db_)->getIPTVPlaylist(playlist.substr(playlist.rfind('/') + 1))->Name,
              "Shared list");
    HttpReply listed = httpGet(b_->port(), playlist, {cookie});
    EXPECT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find("Channel One"), std::string::npos);

    // The site look kept in the database is every process's.
    ASSERT_TRUE(newSettingsPG(db_)->write("site-look.json", R"({"theme": "amber"})"));
    for (int port : {a_->port(), b_->port()}) {
        EXPECT_NE(httpGet(port, "/").body.find(R"(data-site-theme="amber")"), std::string::npos)
            << port;
    }
}

TEST_F(TwoProcesses, HealthNamesTheFailingPartAndPagesNameTheProcess) {
    EXPECT_EQ(a_->get("/healthz").status, 200);
    // A process of its own on a Redis server of its own, to be stopped under it.
    auto redis = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis->ok()) << redis->error();
    ServerSetup setup = operatorSetup();
    setup.env["REDIS_URL"] = redis->url();
    setup.env["PROCESS_NAME"] = "web-3";
    TestServer c(setup);
    ASSERT_TRUE(c.start()) << c.stderrText();
    EXPECT_EQ(c.get("/healthz").status, 200);

    // Pages showing one process's rings say which process they show.
    const std::string cookie = signInChief(c);
    for (const char* page : {"/admin/analytics", "/admin/quality"}) {
        HttpReply r = httpGet(c.port(), page, {cookie});
        EXPECT_EQ(r.status, 200) << page;
        EXPECT_NE(r.body.find("<b>web-3</b>"), std::string::npos) << page;
    }

    redis.reset();
    HttpReply noRedis = c.get("/healthz");
    EXPECT_EQ(noRedis.status, 503);
    EXPECT_TRUE(startsWith(noRedis.body, "redis: ")) << noRedis.body;

    std::string name = url_.substr(url_.rfind('/') + 1);
    ToolRun dropped = sharedPostgres().psql("postgres", "DROP DATABASE " + name + " WITH (FORCE)");
    ASSERT_EQ(dropped.status, 0) << dropped.output;
    HttpReply noDatabase = a_->get("/healthz");
    EXPECT_EQ(noDatabase.status, 503);
    EXPECT_TRUE(startsWith(noDatabase.body, "database: ")) << noDatabase.body;
}

// The room list of /party is the same on every process: a room made on one, before the other
// started or with its members all on the one, is listed by the other with its count.
TEST_F(TwoProcesses, PartyListsTheRoomsOfEveryProcess) {
    b_->kill();
    HttpReply set =
        httpGet(a_->port(), "/api/sync?room=film&peer=p1", {"Content-Type: application/json"},
                "POST", R"({"video":"v1","t":7,"playing":true})");
    ASSERT_EQ(set.status, 200) << set.body;
    ASSERT_EQ(httpGet(a_->port(), "/api/sync?room=quiet&peer=p2").status, 200);
    TestServer c(setup_);
    ASSERT_TRUE(c.start()) << c.stderrText();
    const std::string list = c.get("/party").body;
    EXPECT_EQ(all(list, R"re(<li class="room" data-room="([^"]*)")re"),
              (std::vector<std::string>{"film", "quiet"}))
        << list;
    EXPECT_NE(list.find(R"(data-room="film" data-video="v1" data-peers="1" data-playing="true")"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find(R"(data-room="quiet" data-video="" data-peers="1")"), std::string::npos)
        << list;
}

// A process on the shared database never replaces its own files: the others would stay on the
// old release.
TEST_F(TwoProcesses, SelfUpdateRefusesAndNamesTheWayToUpdate) {
    ServerSetup setup = operatorSetup();
    setup.files["VERSION"] = "1.0.0\n";
    TestServer c(setup);
    ASSERT_TRUE(c.start()) << c.stderrText();
    const std::string cookie = signInChief(c);
    const std::string zip = makeZip(
        {{"VERSION", "2.0.0\n"}, {"templates/extra.html", "<p>new</p>"}}, c.dir() + "/release.zip");
    ASSERT_FALSE(zip.empty());
    HttpReply r =
        httpGet(c.port(), "/admin/update",
                {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary), cookie},
                "POST", multipart({{"sha256", "", sha256Hex(zip)}, {"zip", "release.zip", zip}}));
    EXPECT_EQ(r.status, 303) << r.body;
    EXPECT_EQ(r.headers.get("Location"),
              "/admin?err=This+copy+shares+its+database+with+other+processes:+update+every+"
              "process+through+its+package+or+deployment");
    EXPECT_EQ(readFile(c.dir() + "/VERSION"), "1.0.0\n");
    EXPECT_FALSE(std::filesystem::exists(c.dir() + "/templates/extra.html"));
    EXPECT_EQ(c.get("/healthz").status, 200);  // still running
}

TEST_F(TwoProcesses, HomePageListsALargeLibraryInParts) {
    auto media = newMediaPG(db_);
    for (int i = 0; i < 205; ++i) {
        Video v;
        v.ID = "t" + std::to_string(i);
        v.Title = "Title " + std::to_string(i);
        v.Category = "Nature";
        v.Src = "/x.mp4";
        v.Created = 1000 + i;  // t204 is the newest
        ASSERT_TRUE(media->save(v));
    }
    auto cards = [](const std::string& body) {
        return all(body, R"re(<a class="card" data-id="([^"]*)")re");
    };
    auto more = [](const std::string& body) {
        auto links = all(body, R"re(<a class="more" rel="next" href="([^"]*)")re");
        return links.empty() ? std::string() : links[0];
    };
    HttpReply first = httpGet(a_->port(), "/?cat=Nature");
    ASSERT_EQ(first.status, 200);
    auto head = cards(first.body);
    ASSERT_EQ(head.size(), 200u);
    EXPECT_EQ(head.front(), "t204");
    EXPECT_EQ(head.back(), "t5");
    ASSERT_TRUE(startsWith(more(first.body), "/?cat=Nature&from=200&after=")) << more(first.body);
    // The next part, from either process.
    HttpReply second = httpGet(b_->port(), more(first.body));
    ASSERT_EQ(second.status, 200);
    EXPECT_EQ(cards(second.body), (std::vector<std::string>{"t4", "t3", "t2", "t1", "t0"}));
    EXPECT_EQ(more(second.body), "");
}

// Records in the database but files on one process's disk would show titles other processes
// cannot play: the start is refused.
// A member's addresses for other apps, made on one process, work on the other, and a renewal on
// either refuses the old ones on both: the book lives in the database.
TEST_F(TwoProcesses, AddressesForOtherAppsAreShared) {
    HttpReply up = postForm(a_->port(), "/register", signupForm("erin"));
    ASSERT_EQ(up.status, 303) << up.body;
    std::string cookie = "Cookie: session=" + sessionCookie(up);
    HttpReply imported = httpGet(
        a_->port(), "/iptv/import",
        {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary), cookie}, "POST",
        multipart({{"rights_agree", "", "1"},
                   {"name", "", "Out list"},
                   {"file", "list.m3u",
                    "#EXTM3U\n#EXTINF:-1,Channel Out\nhttp://127.0.0.1:9/out.ts\n"}}));
    ASSERT_EQ(imported.status, 303) << imported.body;
    const std::string playlist = imported.headers.get("Location").substr(6);
    ASSERT_EQ(
        postForm(a_->port(), "/iptv/apps", {{"action", "add"}, {"item", "p:" + playlist}}, {cookie})
            .status,
        303);
    auto m3uOf = [&](int port) {
        auto found = all(httpGet(port, "/iptv/apps", {cookie}).body,
                         R"re(value="http://[^/"]+(/iptv/out/[0-9a-f]+\.m3u)" data-apps-m3u)re");
        return found.empty() ? std::string() : found[0];
    };
    const std::string old = m3uOf(a_->port());
    ASSERT_FALSE(old.empty());
    EXPECT_EQ(m3uOf(b_->port()), old);
    HttpReply listed = httpGet(b_->port(), old);
    EXPECT_EQ(listed.status, 200);
    EXPECT_NE(listed.body.find("Channel Out"), std::string::npos);

    ASSERT_EQ(postForm(b_->port(), "/iptv/apps", {{"action", "renew"}}, {cookie}).status, 303);
    for (int port : {a_->port(), b_->port()}) {
        EXPECT_EQ(httpGet(port, old).status, 404) << port;
    }
    const std::string fresh = m3uOf(a_->port());
    EXPECT_NE(fresh, old);
    EXPECT_EQ(httpGet(a_->port(), fresh).status, 200);
    EXPECT_TRUE(newSettingsPG(db_)->read("iptv-out.json").has_value());
}

TEST(DatabaseWithoutBucket, StartIsRefused) {
    ServerSetup setup;
    setup.env = {{"DATABASE_URL", freshDatabase()}};
    TestServer server(setup);
    EXPECT_FALSE(server.start());
    EXPECT_EQ(server.waitExit(10000), 1);
    EXPECT_NE(server.stderrText().find("must be kept in a bucket"), std::string::npos)
        << server.stderrText();
}

}  // namespace
