// Recordings behind two processes on one PostgreSQL database and one bucket: the schedule is
// shared, one process records each recording, and when it is killed the other goes on with it.
#include "store/pg/pg_recordings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "common/child_process.h"
#include "scale/scale_forms.h"
#include "storage/storage_fixture.h"
#include "store/pg/pg_store.h"
#include "support/clip_origin.h"
#include "support/missing_dependency.h"
#include "support/shared_servers.h"
#include "support/test_server.h"

namespace {

// A lease taken (or an airing added), and one refused, with the database answering.
bool yes(const Result<bool>& r) { return r && *r; }
bool no(const Result<bool>& r) { return r && !*r; }

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

class SharedRecordings : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s3 = storage_test::S3TestServer::instance();
        if (!s3.skipReason().empty()) {
            MISSING_DEPENDENCY(s3.skipReason());
        }
        if (findInPath("ffmpeg").empty()) {
            MISSING_DEPENDENCY("ffmpeg");
        }
        url_ = freshDatabase();
        auto db = openPGDatabase(url_);
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
        ASSERT_TRUE(newUsersPG(db_)->create(User{"mia", "pw-mia", "Mia", ""}));
        origin_ = std::make_unique<ClipOrigin>(makeClip(clipDir_, 90), 90);
        IPTVPlaylist list{"lista", "List A", "upload", "", "live", 1, "mia", 1};
        IPTVChannel channel{
            "a1", "lista", "Channel a1", "News", "", origin_->url("/live/a1.ts"), "live", "", ""};
        ASSERT_TRUE(newIPTVPG(db_)->saveIPTVPlaylist(list, {channel}));
        setup_.env = storage_test::bucketSettings(s3.endpoint(), "scale-recordings");
        setup_.env["DATABASE_URL"] = url_;
        setup_.env["SIGNING_KEY"] = "scale-signing-key";
        setup_.env["TARVIX_ALLOW_PRIVATE_UPSTREAMS"] = "127.0.0.1";
    }

    std::string cookieFor(const TestServer& server) {
        HttpReply in =
            postForm(server.port(), "/login", {{"username", "mia"}, {"password", "pw-mia"}});
        return "Cookie: session=" + scale_test::sessionCookie(in);
    }

    // The only recording in the database, as the shared book holds it.
    Recording theRecording() {
        auto all = newRecordingBookPG(url_)->all();
        EXPECT_TRUE(all) << all.error().message;
        return all && all->size() == 1 ? all->begin()->second : Recording{};
    }

    static bool hasFile(const TestServer& server, const std::string& id) {
        return std::filesystem::exists(server.dir() + "/data/recordings/" + id + ".ts");
    }

    TempDir clipDir_;
    std::string url_;
    std::shared_ptr<PGDatabase> db_;
    ServerSetup setup_;
    std::unique_ptr<ClipOrigin> origin_;
};

// The book's own rules, on the real database: one holder at a time, a lease taken over only once
// it has run out, and a stale copy that cannot undo a cancel.
TEST(RecordingBookPG, LeasesAndStaleCopies) {
    const std::string url = freshDatabase();
    ASSERT_TRUE(openPGDatabase(url));  // the migrations
    auto book = newRecordingBookPG(url);
    Recording r;
    r.ID = "r1";
    r.Owner = "mia";
    r.Title = "Quiz";
    r.Start = 100;
    r.Stop = 200;
    r.State = kRecordingScheduled;
    ASSERT_TRUE(yes(book->add(r)));
    EXPECT_TRUE(no(book->add(r))) << "the same airing scheduled twice";

    const std::chrono::seconds ttl{60};
    EXPECT_TRUE(yes(book->take("r1", "a", ttl)));
    EXPECT_TRUE(no(book->take("r1", "b", ttl)));
    EXPECT_TRUE(yes(book->take("r1", "a", ttl))) << "its holder again";
    EXPECT_TRUE(no(book->renew("r1", "b", ttl)));
    EXPECT_TRUE(yes(book->renew("r1", "a", ttl)));
    ASSERT_TRUE(book->release("r1", "b"));
    EXPECT_TRUE(no(book->take("r1", "b", ttl))) << "released by a non-holder";
    ASSERT_TRUE(book->release("r1", "a"));
    EXPECT_TRUE(yes(book->take("r1", "b", ttl)));
    EXPECT_TRUE(no(book->renew("r1", "a", ttl))) << "taken over";
    // An unrenewed lease runs out and another takes it; the old holder has lost it.
    ASSERT_TRUE(yes(book->take("r1", "b", std::chrono::seconds(1))));
    EXPECT_TRUE(within(10, [&] { return yes(book->take("r1", "c", ttl)); }));
    EXPECT_TRUE(no(book->renew("r1", "b", ttl)));

    // Cancelled in one process; another writes its older copy: the cancel stands.
    Recording cancelled = r;
    cancelled.State = kRecordingCancelled;
    cancelled.Stop = 150;
    ASSERT_TRUE(book->put(cancelled));
    Recording stale = r;
    stale.State = kRecordingRunning;
    stale.Bytes = 188;
    ASSERT_TRUE(book->put(stale));
    auto all = book->all();
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ(all->at("r1").State, kRecordingCancelled);
    EXPECT_EQ(all->at("r1").Stop, 150);
    EXPECT_EQ(all->at("r1").Bytes, 188);
    EXPECT_TRUE(no(book->take("r1", "d", ttl))) << "an ended recording";
    ASSERT_TRUE(book->erase("r1"));
    EXPECT_TRUE(book->all()->empty());
}

TEST_F(SharedRecordings, OneProcessRecordsAndTheOtherFinishesWhenItIsKilled) {
    TestServer a(setup_);
    TestServer b(setup_);
    ASSERT_TRUE(a.start()) << a.stderrText();
    ASSERT_TRUE(b.start()) << b.stderrText();
    const int64_t start = nowSeconds();
    HttpReply scheduled = postForm(
        a.port(), "/iptv/record",
        {{"ch", "a1"}, {"start", std::to_string(start)}, {"stop", std::to_string(start + 40)}},
        {cookieFor(a)});
    ASSERT_EQ(scheduled.status, 303) << scheduled.body;

    // The schedule made through A is B's too; one of them records, and only one.
    const std::string onB = cookieFor(b);
    EXPECT_TRUE(within(10, [&] {
        return b.get("/iptv/recordings", {onB}).body.find("data-recording=") != std::string::npos;
    }));
    ASSERT_TRUE(within(20, [&] { return theRecording().Bytes > 0; })) << a.stderrText();
    const std::string id = theRecording().ID;
    ASSERT_TRUE(within(5, [&] { return hasFile(a, id) || hasFile(b, id); }));
    const bool aRecords = hasFile(a, id);
    TestServer& holder = aRecords ? a : b;
    TestServer& other = aRecords ? b : a;
    ::sleep(3);  // both have had passes of their schedulers with the recording running
    EXPECT_FALSE(hasFile(other, id));
    EXPECT_EQ(origin_->requests("/live/a1.ts"), 1);

    // The holder dies; the other takes the recording over once the lease runs out.
    holder.kill();
    ASSERT_TRUE(within(40, [&] { return hasFile(other, id); })) << other.stderrText();
    ASSERT_TRUE(within(60, [&] { return theRecording().State == kRecordingFinished; }))
        << theRecording().State << " " << theRecording().Error << other.stderrText();
    const Recording done = theRecording();
    EXPECT_GE(done.Gaps, 1);
    EXPECT_GT(done.GapSeconds, 0);
    auto title = newMediaPG(db_)->get(done.VideoID);
    ASSERT_TRUE(title) << done.VideoID;
    EXPECT_EQ(title->Owner, "mia");
    EXPECT_EQ(title->Status, "private");
    // Never two recorders of the channel at once: two connections in all, one after the other.
    EXPECT_EQ(origin_->requests("/live/a1.ts"), 2);
    EXPECT_EQ(origin_->mostAtOnce("/live/a1.ts"), 1);
    HttpReply page = other.get("/iptv/recordings", {cookieFor(other)});
    EXPECT_NE(page.body.find("data-recording-gap"), std::string::npos) << page.body;
}

}  // namespace
