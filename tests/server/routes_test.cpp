/*
 * Builds the route table under different options and checks which handler a path reaches. Most
 * tests compare match results: a path that gives the same result as "/" has no route of its own
 * and falls to the catch-all. The fixture supplies the App and a private working directory,
 * because registering routes also creates folders on disk.
 */
#include "server/routes.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "http/router.h"
#include "iptv/proxy.h"
#include "support/recording_writer.h"

namespace {

// Registers routes in a scratch working directory (the table creates its
// served directories relative to it).
class RouteTable : public ::testing::Test {
protected:
    void SetUp() override {
        old_ = std::filesystem::current_path();
        // The process id and test name together keep tests that run in parallel out of each
        // other's folders.
        dir_ = std::filesystem::temp_directory_path() /
               ("tarvix-routes-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
        std::filesystem::current_path(dir_);
        ::umask(022);
    }
    void TearDown() override {
        // The working directory moves back first, so the process is not standing in the folder
        // being removed.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    Router build(RouteOptions o) {
        // The relay is set before registerRoutes runs, and replaced on each build. Its settings
        // callback asks app_ at the time of the call instead of holding a copy.
        app_.iptvRelay = std::make_shared<IPTVRelay>(IPTVRelay::Deps{
            .settings = [this] { return app_.settings(); }, .openOutStream = nullptr});
        Router r;
        registerRoutes(r, app_, o);
        return r;
    }
    // Belongs to the fixture, so it outlives the routers, which are locals of the test bodies.
    App app_;
    std::filesystem::path old_, dir_;
};

TEST_F(RouteTable, MostSpecificPatternWins) {
    Router r = build({});
    struct Case {
        const char* path;
        const char* reaches;
    } cases[] = {
        {"/iptv/ch/5", "/iptv/ch/"},
        {"/iptv/abc", "/iptv/"},
        {"/tv/watch/x", "/tv/watch/"},
        {"/live/new", "/live/new"},
        {"/live/abc", "/live/"},
        {"/watch/abc", "/watch/"},
        {"/my/anything", "/"},
        {"/favicon.ico", "/"},
        {"/media/encoded/a", "/media/encoded/"},
        {"/media/x.mp4", "/media/"},
        {"/static/app.css", "/static/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.match(c.path), r.match(c.reaches)) << c.path;
    }
    // Guards the loop above, which would also pass if every path led to one single handler.
    EXPECT_NE(r.match("/live/new"), r.match("/live/"));
    EXPECT_NE(r.match("/iptv/ch/5"), r.match("/iptv/"));
}

TEST_F(RouteTable, OperatorRoutesOnlyInOperatorMode) {
    Router plain = build({});
    RouteOptions op;
    op.operatorMode = true;
    Router withOperator = build(op);
    for (const char* p : {"/admin/review", "/admin/look", "/admin/update", "/admin/trailers"}) {
        // Without operator mode these paths are not refused specially; they land on the catch-all
        // like any unknown path.
        EXPECT_EQ(plain.match(p), plain.match("/")) << p;
        EXPECT_NE(withOperator.match(p), withOperator.match("/")) << p;
    }
}

TEST_F(RouteTable, ImportRouteOnlyWhenFolderSetAndFullTable) {
    RouteOptions o;
    Router without = build(o);
    EXPECT_EQ(without.match("/import/a.mp4"), without.match("/"));
    o.importFolder = "imports";
    Router full = build(o);
    EXPECT_NE(full.match("/import/a.mp4"), full.match("/"));
    EXPECT_TRUE(std::filesystem::is_directory("imports"));
    // importFolder is still set here, so only the TV-only table can account for the route being
    // gone.
    o.tvOnly = true;
    Router tv = build(o);
    EXPECT_EQ(tv.match("/import/a.mp4"), tv.match("/"));
}

TEST_F(RouteTable, TVOnlyTableRedirectsEverythingElseToTV) {
    RouteOptions o;
    o.tvOnly = true;
    Router r = build(o);
    for (const char* target : {"/", "/watch/x", "/admin", "/upload"}) {
        RecordingWriter w;
        r.serve(makeRequest("GET", target), w);
        EXPECT_EQ(w.status(), 303) << target;
        EXPECT_EQ(w.sentHeaders().get("Location"), "/tv") << target;
    }
    // The TV and channel paths keep handlers of their own; redirecting them too would send /tv
    // back to itself.
    EXPECT_NE(r.match("/tv/watch/x"), r.match("/"));
    EXPECT_NE(r.match("/iptv/ch/1"), r.match("/"));
}

TEST_F(RouteTable, TVOnlyIsIgnoredInCinemaMode) {
    RouteOptions o;
    o.tvOnly = true;
    o.cinemaMode = true;
    // Cinema mode wins when both flags are set, so the full table is built and /upload has its own
    // route again.
    EXPECT_FALSE(usesTVOnlyTable(o));
    Router r = build(o);
    EXPECT_NE(r.match("/upload"), r.match("/"));
}

TEST_F(RouteTable, ServedDirectoriesAreCreated) {
    // The router is thrown away: creating the folders is a side effect of registering the routes.
    build({});
    for (const char* d : {"static", "data/encoded", "data/uploads", "data/live"}) {
        EXPECT_TRUE(std::filesystem::is_directory(d)) << d;
        // SetUp fixes the umask at 022, and 0777 without those bits is 0755. Under an inherited
        // umask the result could differ from one machine to another.
        EXPECT_EQ(std::filesystem::status(d).permissions(), std::filesystem::perms(0755)) << d;
    }
}

}  // namespace
