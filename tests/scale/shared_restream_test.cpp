// A restream behind two processes on one PostgreSQL database and one bucket: it runs in one of
// them only, both serve it, and when that one is killed the other takes the channel over.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>

#include "storage/storage_fixture.h"
#include "store/pg/pg_store.h"
#include "support/missing_dependency.h"
#include "support/rtmp_source.h"
#include "support/shared_servers.h"
#include "support/test_server.h"

namespace {

using rtmp_test::ffmpegChildren;
using rtmp_test::RTMPSource;
using rtmp_test::segments;

size_t restreams(const TestServer& server) { return ffmpegChildren(server.pid()).size(); }

// The segments of the channel's playlist as the process serves it; empty unless served.
std::vector<std::string> servedSegments(const TestServer& server, const std::string& id) {
    HttpReply r = server.get("/livehls/" + id + "/index.m3u8");
    return r.status == 200 ? segments(r.body) : std::vector<std::string>{};
}

// A segment as a player gets it from the process.
HttpReply segmentFrom(const TestServer& server, const std::string& id, const std::string& name) {
    return server.get("/livehls/" + id + "/" + name);
}

class SharedRestream : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s3 = storage_test::S3TestServer::instance();
        if (!s3.skipReason().empty()) {
            MISSING_DEPENDENCY(s3.skipReason());
        }
        if (findInPath("ffmpeg").empty()) {
            MISSING_DEPENDENCY("ffmpeg");
        }
        const std::string url = freshDatabase();
        auto db = openPGDatabase(url);
        ASSERT_TRUE(db) << db.error().message;
        db_ = *db;
        // A member: the source's address passes the outbound guard (loopback allowed here).
        ASSERT_TRUE(newUsersPG(db_)->create(User{"mia", "pw-mia", "Mia", ""}));
        setup_.env = storage_test::bucketSettings(s3.endpoint(), "scale-live");
        setup_.env["DATABASE_URL"] = url;
        setup_.env["SIGNING_KEY"] = "scale-signing-key";
        setup_.env["TARVIX_ALLOW_PRIVATE_UPSTREAMS"] = "127.0.0.1";
        source_ = std::make_unique<RTMPSource>();
    }

    // Adds a channel of the source through the process and returns its id.
    std::string addChannel(const TestServer& server) {
        HttpReply in =
            postForm(server.port(), "/login", {{"username", "mia"}, {"password", "pw-mia"}});
        const std::string cookie = in.headers.get("Set-Cookie");
        EXPECT_NE(cookie.find("session="), std::string::npos) << in.body;
        HttpReply added =
            postForm(server.port(), "/live/new",
                     {{"title", "Cam"}, {"playback", source_->url}, {"description", ""}},
                     {"Cookie: " + cookie.substr(0, cookie.find(';'))});
        EXPECT_EQ(added.status, 303) << added.body;
        auto channels = newLivePG(db_)->listLive();
        EXPECT_EQ(channels.size(), 1u);
        if (channels.empty()) {
            return "";
        }
        EXPECT_EQ(channels[0].Playback, "/livehls/" + channels[0].ID + "/index.m3u8");
        return channels[0].ID;
    }

    // The camera, cut off with the process that read it, comes back at the same address.
    void restartSource() {
        source_->process->terminate();
        source_->process->wait();
        const int port = source_->port;
        source_.reset();
        source_ = std::make_unique<RTMPSource>(port);
    }

    std::shared_ptr<PGDatabase> db_;
    ServerSetup setup_;
    std::unique_ptr<RTMPSource> source_;
};

TEST_F(SharedRestream, RunsInOneProcessServedByBothAndTakenOverWhenItDies) {
    TestServer a(setup_);
    TestServer b(setup_);
    ASSERT_TRUE(a.start()) << a.stderrText();
    ASSERT_TRUE(b.start()) << b.stderrText();
    const std::string id = addChannel(a);
    ASSERT_FALSE(id.empty());

    // Both processes serve the playlist and its segments; the restream runs in A alone.
    ASSERT_TRUE(within(60, [&] { return !servedSegments(a, id).empty(); })) << a.stderrText();
    ASSERT_TRUE(within(60, [&] { return !servedSegments(b, id).empty(); })) << b.stderrText();
    // B passes on from the bucket the bytes A's ffmpeg wrote.
    const std::string onB = servedSegments(b, id).back();
    HttpReply fromBucket = segmentFrom(b, id, onB);
    EXPECT_EQ(fromBucket.status, 200);
    EXPECT_EQ(fromBucket.headers.get("Content-Type"), "video/mp2t");
    EXPECT_FALSE(fromBucket.body.empty()) << onB;
    EXPECT_EQ(fromBucket.body, readFile(a.dir() + "/data/live/" + id + "/" + onB));
    EXPECT_EQ(restreams(a), 1u);
    EXPECT_EQ(restreams(b), 0u);

    // A dies, and with it its ffmpeg; the camera comes back at the same address.
    std::set<std::string> before;
    for (const std::string& name : servedSegments(b, id)) {
        before.insert(name);
    }
    a.kill();
    restartSource();

    // B takes the lease over once it expires, restreams the channel and serves new segments
    // from its own folder.
    ASSERT_TRUE(within(30, [&] { return restreams(b) == 1; })) << b.stderrText();
    EXPECT_NE(b.stderrText().find("live restream " + id + ": resumed here"), std::string::npos);
    ASSERT_TRUE(within(60, [&] {
        for (const std::string& name : servedSegments(b, id)) {
            if (!before.contains(name)) {
                return true;
            }
        }
        return false;
    })) << b.stderrText();
    const std::string fresh = servedSegments(b, id).back();
    HttpReply local = segmentFrom(b, id, fresh);
    EXPECT_EQ(local.status, 200);
    EXPECT_FALSE(local.body.empty());
    EXPECT_EQ(restreams(b), 1u);
}

// A process stopped in order hands its leases over: the next process to start on the database
// resumes the channel from where the bucket's playlist left off.
TEST_F(SharedRestream, ARestartResumesTheChannel) {
    std::string id;
    std::vector<std::string> before;
    {
        TestServer a(setup_);
        ASSERT_TRUE(a.start()) << a.stderrText();
        id = addChannel(a);
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(within(60, [&] { return !servedSegments(a, id).empty(); })) << a.stderrText();
        a.stop();
        EXPECT_EQ(a.stderrText().find("its source ended"), std::string::npos) << a.stderrText();
    }
    restartSource();
    TestServer again(setup_);
    ASSERT_TRUE(again.start()) << again.stderrText();
    ASSERT_TRUE(within(30, [&] { return restreams(again) == 1; })) << again.stderrText();
    EXPECT_NE(again.stderrText().find("live restream " + id + ": resumed here"), std::string::npos);
    ASSERT_TRUE(within(60, [&] { return !servedSegments(again, id).empty(); }));
}

}  // namespace
