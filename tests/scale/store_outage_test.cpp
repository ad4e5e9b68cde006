// The program over a real PostgreSQL, Redis and bucket while one of them fails: a write the store
// refused is never answered as done and leaves no file behind, a file the bucket refused is not
// taken for "no file", and a store that cannot be read is neither "signed out" nor "not found".
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "accounts/passwords.h"
#include "scale/scale_forms.h"
#include "storage/s3/s3_client.h"
#include "storage/storage_fixture.h"
#include "store/pg/pg_store.h"
#include "support/missing_dependency.h"
#include "support/shared_servers.h"
#include "support/test_server.h"

namespace {

using scale_test::kBoundary;
using scale_test::multipart;
using scale_test::Part;

constexpr const char* kDatabase = "outage";
constexpr const char* kBucket = "outage-media";
constexpr const char* kSameSite = "Sec-Fetch-Site: same-origin";

// One program on a PostgreSQL cluster, a bucket and (when asked) a Redis server of its own, so
// that a test may stop any of them. The account "mia" manages the site.
class StoreOutage : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bucket_.skipReason().empty()) {
            MISSING_DEPENDENCY(bucket_.skipReason());
        }
        ASSERT_TRUE(pg_.ok()) << pg_.error();
        url_ = pg_.createDatabase(kDatabase);
        auto db = openPGDatabase(url_);
        ASSERT_TRUE(db) << db.error().message;
        auto hash = hashPassword("pw-mia");
        ASSERT_TRUE(hash);
        ASSERT_TRUE(newUsersPG(*db)->create(User{"mia", *hash, "Mia", "manager"}));
        Video clip;
        clip.ID = "clip1";
        clip.Title = "Clip";
        clip.Src = "/x.mp4";
        clip.Owner = "mia";
        ASSERT_TRUE(newMediaPG(*db)->save(clip));
    }

    void start(bool withRedis = false) {
        ServerSetup setup;
        setup.env = storage_test::bucketSettings(bucket_.endpoint(), kBucket,
                                                 {{"DATABASE_URL", url_},
                                                  // No encoder: uploads are kept as sent.
                                                  {"PATH", "/nonexistent"}});
        if (withRedis) {
            redis_ = std::make_unique<RedisServer>();
            ASSERT_TRUE(redis_->ok()) << redis_->error();
            setup.env["REDIS_URL"] = redis_->url(0);
        }
        server_ = std::make_unique<TestServer>(setup);
        ASSERT_TRUE(server_->start()) << server_->stderrText();
        HttpReply in = postForm(server_->port(), "/login",
                                {{"username", "mia"}, {"password", "pw-mia"}}, {kSameSite});
        ASSERT_EQ(in.status, 303) << in.body;
        cookie_ = "Cookie: session=" + scale_test::sessionCookie(in);
    }

    // Every later write of the program's database is refused, as on a standby that took over
    // read-only; reads go on working. The program's open connections are ended so that its new
    // ones start read-only, and it is asked until its pool holds only those.
    void refuseWrites() {
        ASSERT_EQ(pg_.psql("postgres", std::string("ALTER DATABASE ") + kDatabase +
                                           " SET default_transaction_read_only = on")
                      .status,
                  0);
        ToolRun ended =
            pg_.psql("postgres", std::string("SELECT count(pg_terminate_backend(pid)) FROM "
                                             "pg_stat_activity WHERE datname = '") +
                                     kDatabase + "'");
        ASSERT_EQ(ended.status, 0) << ended.output;
        int answered = 0;
        for (int i = 0; i < 100 && answered < 10; ++i) {
            answered = get("/guide").status == 200 ? answered + 1 : 0;
        }
        ASSERT_EQ(answered, 10) << "the program did not reconnect";
    }

    HttpReply get(const std::string& target) const {
        return httpGet(server_->port(), target, {cookie_});
    }
    HttpReply postParts(const std::string& target, const std::vector<Part>& parts) const {
        return httpGet(server_->port(), target,
                       {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary),
                        cookie_, kSameSite},
                       "POST", multipart(parts));
    }
    HttpReply post(const std::string& target,
                   const std::map<std::string, std::string>& fields) const {
        return postForm(server_->port(), target, fields, {cookie_, kSameSite});
    }

    // How many rows the table holds now.
    std::string rows(const std::string& table) const {
        ToolRun run = pg_.psql(kDatabase, "SELECT count(*) FROM " + table);
        return std::string(trimSpace(run.output));
    }

    // The keys of the bucket's objects that were stored (PUT) and removed (DELETE).
    std::vector<std::string> requested(const std::string& method) const {
        std::string log = httpGet(bucket_.port(), "/_requests").body;
        std::vector<std::string> out;
        std::regex line("(?:^|\n)" + method + " /" + kBucket + "/([^ \n]+)");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), line);
             it != std::sregex_iterator(); ++it) {
            out.push_back((*it)[1].str());
        }
        return out;
    }

    // Whether the bucket still holds the object, asked with a presigned GET.
    int objectStatus(const std::string& key) const {
        S3ClientConfig c;
        c.endpoint = bucket_.endpoint();
        c.secure = false;
        c.accessKey = storage_test::kAccessKey;
        c.secretKey = storage_test::kSecretKey;
        std::string url = S3Client(c).presignGet(kBucket, key, std::chrono::seconds(60));
        return httpGet(bucket_.port(), url.substr(url.find('/', std::string("http://").size())))
            .status;
    }

    storage_test::S3TestServer bucket_;
    PostgresServer pg_;
    std::unique_ptr<RedisServer> redis_;
    std::string url_;
    std::unique_ptr<TestServer> server_;
    std::string cookie_;
};

TEST_F(StoreOutage, UploadWhoseRecordIsRefusedAnswers503AndRemovesItsFile) {
    start();
    // While the database takes writes, an upload is kept and plays from the bucket.
    HttpReply kept = postParts("/upload", {{"title", "", "Kept"}, {"file", "a.mp4", "MP4-A"}});
    ASSERT_EQ(kept.status, 303) << kept.body;
    ASSERT_EQ(requested("PUT").size(), 1u);
    EXPECT_EQ(objectStatus(requested("PUT")[0]), 200);

    refuseWrites();
    HttpReply refused =
        postParts("/upload", {{"title", "", "Refused"}, {"file", "b.mp4", "MP4-B"}});
    EXPECT_EQ(refused.status, 503) << refused.body;
    EXPECT_TRUE(startsWith(refused.body, "Could not save: ")) << refused.body;
    EXPECT_NE(refused.body.find("read-only"), std::string::npos) << refused.body;
    EXPECT_EQ(rows("videos WHERE title = 'Refused'"), "0");
    // The file went to the bucket before the record was refused, and is gone from it again.
    auto puts = requested("PUT");
    ASSERT_EQ(puts.size(), 2u);
    EXPECT_EQ(requested("DELETE"), std::vector<std::string>{puts[1]});
    EXPECT_EQ(objectStatus(puts[1]), 404);
    EXPECT_EQ(objectStatus(puts[0]), 200);
}

// The database stops while a large upload streams into the bucket: the title cannot be saved,
// so the answer is 503 and the object the upload made is deleted again.
TEST_F(StoreOutage, UploadUnderWayWhenTheDatabaseStopsAnswers503AndRemovesItsFile) {
    start();
    // Larger than one part of the bucket client, so that a part goes up while the body streams.
    const std::string data(10 << 20, 'v');
    const std::string body = multipart({{"title", "", "Big"}, {"file", "big.mp4", data}});
    const std::string request =
        "POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookie_ + "\r\n" + kSameSite +
        "\r\nConnection: close\r\nContent-Type: multipart/form-data; "
        "boundary=" +
        kBoundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    const std::size_t cut = request.size() + body.size() - (1 << 20);
    const std::string whole = request + body;
    std::string key;
    HttpReply reply = parseReply(rawExchangeSplit(
        server_->port(), whole.substr(0, cut),
        [&] {
            // The first part is in the bucket: the upload was admitted and is storing.
            for (int i = 0; i < 1000 && key.empty(); ++i) {
                auto parts = requested("PUT");
                key = parts.empty() ? "" : parts[0];
                if (key.empty()) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
            ASSERT_FALSE(key.empty()) << "no part reached the bucket";
            ASSERT_TRUE(pg_.stop());
        },
        whole.substr(cut)));
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_TRUE(startsWith(reply.body, "Could not save: ")) << reply.body;
    ASSERT_FALSE(key.empty());
    EXPECT_EQ(requested("DELETE"), std::vector<std::string>{key});
    EXPECT_EQ(objectStatus(key), 404);
}

TEST_F(StoreOutage, UploadIntoAnUnreachableBucketAnswers503) {
    start();
    bucket_.stop();
    HttpReply sent = postParts("/upload", {{"title", "", "Lost"}, {"file", "c.mp4", "MP4-C"}});
    EXPECT_EQ(sent.status, 503) << sent.body;
    EXPECT_TRUE(startsWith(sent.body, "Could not store the file: ")) << sent.body;
    EXPECT_EQ(sent.body.find("choose an MP4 file"), std::string::npos);
    EXPECT_EQ(rows("videos WHERE title = 'Lost'"), "0");
}

// Each of these writes, refused by the database, is answered 503 with the store's reason, and
// nothing it would have made is left.
TEST_F(StoreOutage, RefusedWritesAnswer503OnEveryRoute) {
    start();
    refuseWrites();
    struct Case {
        std::string name;
        HttpReply reply;
        std::string table;  // where the record would be
    };
    const std::string playlist =
        "#EXTM3U\n#EXTINF:-1 group-title=\"News\",One\nhttp://127.0.0.1:9/one.m3u8\n";
    std::vector<Case> cases;
    cases.push_back(
        {"slideshow",
         postParts("/slideshows/new", {{"title", "", "Trip"}, {"photos", "one.jpg", "JPG-ONE"}}),
         "slideshows"});
    cases.push_back(
        {"IPTV import",
         postParts("/iptv/import",
                   {{"rights_agree", "", "1"}, {"name", "", "List"}, {"file", "l.m3u", playlist}}),
         "iptv_playlists"});
    cases.push_back(
        {"live channel",
         post("/live/new", {{"title", "Cam"}, {"playback", "https://127.0.0.1:9/cam.m3u8"}}),
         "live_channels"});
    cases.push_back({"asking to go public",
                     post("/my/publish", {{"id", "clip1"}, {"action", "make-private"}}),
                     "videos WHERE status = 'private'"});
    cases.push_back(
        {"admin delete", post("/admin/delete", {{"id", "clip1"}, {"confirm", "1"}}), ""});
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply.status, 503) << c.name << ": " << c.reply.body;
        EXPECT_TRUE(startsWith(c.reply.body, "Could not save: ")) << c.name << ": " << c.reply.body;
        if (!c.table.empty()) {
            EXPECT_EQ(rows(c.table), "0") << c.name;
        }
    }
    EXPECT_EQ(rows("videos WHERE id = 'clip1'"), "1");
    // The slideshow's photo went to the bucket and is gone from it again.
    auto puts = requested("PUT");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(objectStatus(puts[0]), 404);
}

TEST_F(StoreOutage, SessionsThatCannotBeReadAnswer503NotTheVisitorPage) {
    start(/*withRedis=*/true);
    const std::regex user(R"re(<body data-user="mia")re");
    ASSERT_TRUE(std::regex_search(get("/guide").body, user));
    redis_->stop();
    for (const char* target : {"/guide", "/", "/upload", "/watch/clip1"}) {
        HttpReply signedIn = get(target);
        EXPECT_EQ(signedIn.status, 503) << target << ": " << signedIn.body;
        EXPECT_TRUE(startsWith(signedIn.body, "Could not read: ")) << target;
    }
    // A visitor without a session is not asked about: the pages go on.
    EXPECT_EQ(httpGet(server_->port(), "/guide").status, 200);
}

TEST_F(StoreOutage, RecordsThatCannotBeReadAnswer503NotNotFoundOrSignedOut) {
    start();
    EXPECT_EQ(httpGet(server_->port(), "/watch/clip1").status, 200);
    EXPECT_EQ(httpGet(server_->port(), "/watch/nosuch").status, 404);
    ASSERT_TRUE(pg_.stop());
    for (const char* target : {"/watch/clip1", "/watch/nosuch"}) {
        HttpReply r = httpGet(server_->port(), target);
        EXPECT_EQ(r.status, 503) << target << ": " << r.body;
        EXPECT_TRUE(startsWith(r.body, "Could not read: ")) << target << ": " << r.body;
    }
    // Signed in, the session's account cannot be read either: 503, not the visitor page.
    HttpReply signedIn = get("/guide");
    EXPECT_EQ(signedIn.status, 503) << signedIn.body;
    // Nor is a sign-in told its password is wrong.
    HttpReply in = postForm(server_->port(), "/login",
                            {{"username", "mia"}, {"password", "pw-mia"}}, {kSameSite});
    EXPECT_EQ(in.status, 503) << in.body;
    EXPECT_EQ(in.body.find("Invalid username or password"), std::string::npos);
}

// The titles' table is gone while the accounts and sessions answer: every page made of titles
// answers 503 with the store's reason, not an empty list, a 404 or the next step of a form.
TEST_F(StoreOutage, TitlesThatCannotBeReadAnswer503NotAnEmptyPage) {
    start();
    ASSERT_EQ(get("/my").status, 200);
    ASSERT_EQ(pg_.psql(kDatabase, "ALTER TABLE videos RENAME TO videos_away").status, 0);
    struct Case {
        const char* name;
        HttpReply reply;
    } cases[] = {
        {"my videos", get("/my")},
        {"dashboard", get("/admin")},
        {"analytics", get("/admin/analytics")},
        {"resume position", get("/api/progress?id=clip1")},
        {"removing a title", post("/admin/delete", {{"id", "clip1"}})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.reply.status, 503) << c.name << ": " << c.reply.body;
        EXPECT_TRUE(startsWith(c.reply.body, "Could not read: ")) << c.name << ": " << c.reply.body;
    }
}

}  // namespace
