// Two real server processes behind nginx, configured from the shipped load-balancer file: an
// account made through one is signed in through the balancer, members of one room on different
// processes follow each other over WebSocket and polling, a TV pairs across processes, and when
// one process is killed outright the balancer goes on serving from the other, sessions intact.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "accounts/bot.h"
#include "common/strings.h"
#include "storage/storage_fixture.h"
#include "store/pg/pg_store.h"
#include "support/missing_dependency.h"
#include "support/nginx_front.h"
#include "support/shared_servers.h"
#include "support/test_server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kKey = "nginx-signing-key";

std::map<std::string, std::string> signupForm(const std::string& username) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::string started = std::to_string(now.count() - 10);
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

std::string sessionCookie(const HttpReply& reply) {
    for (const std::string& c : reply.headers.values("Set-Cookie")) {
        if (startsWith(c, "session=")) {
            return c.substr(8, c.find(';') - 8);
        }
    }
    return "";
}

std::string attr(const std::string& html, const std::string& name) {
    std::smatch m;
    return std::regex_search(html, m, std::regex(name + "=\"([^\"]*)\"")) ? m[1].str() : "";
}

// The account a page was made for ("" for a visitor).
std::string userOn(int port, const std::string& token) {
    return attr(httpGet(port, "/guide", {"Cookie: session=" + token}).body, "<body data-user");
}

// A WebSocket member of a room; a read gives up after 10 s of silence instead of hanging.
class Member {
public:
    Member(int port, const std::string& query) : ws_(ioc_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        ws_.handshake("127.0.0.1", "/ws/sync?" + query);
    }
    void send(const std::string& text) { ws_.write(asio::buffer(text)); }
    // Reads until a message satisfies `want` (at most 200 messages); false when none does or
    // the connection fails or falls silent first.
    template <class F>
    bool readUntil(F want) {
        for (int i = 0; i < 200; ++i) {
            beast::flat_buffer buf;
            bool done = false;
            beast::error_code failed;
            ws_.async_read(buf, [&](beast::error_code ec, std::size_t) {
                done = true;
                failed = ec;
            });
            ioc_.restart();
            ioc_.run_for(std::chrono::seconds(10));
            if (!done) {
                ws_.next_layer().cancel();
                ioc_.restart();
                ioc_.run();
                return false;
            }
            if (failed) {
                return false;
            }
            auto m = json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
            seen.push_back(m.dump());
            if (want(m)) {
                return true;
            }
        }
        return false;
    }
    std::vector<std::string> seen;  // every message read, for failure messages

private:
    asio::io_context ioc_;
    beast::websocket::stream<tcp::socket> ws_;
};

// A state message with this position and play flag.
auto isState(double t, bool playing) {
    return [t, playing](const json& m) {
        return m.is_object() && m.contains("video") && m.value("t", -1.0) == t &&
               m.value("playing", !playing) == playing;
    };
}

// Polls the room through `port` until the state shows; false after 20 s.
bool pollUntil(int port, const std::string& query, double t, bool playing) {
    for (int i = 0; i < 400; ++i) {
        HttpReply r = httpGet(port, "/api/sync?" + query);
        if (r.status == 200 && isState(t, playing)(json::parse(r.body, nullptr, false))) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

class BehindNginx : public ::testing::Test {
protected:
    void SetUp() override {
        auto& s3 = storage_test::S3TestServer::instance();
        if (!s3.skipReason().empty()) {
            MISSING_DEPENDENCY(s3.skipReason());
        }
        ASSERT_TRUE(sharedRedis().ok()) << sharedRedis().error();
        ASSERT_EQ(sharedRedis().command("SELECT 8\r\nFLUSHDB").find("-"), std::string::npos);
        ServerSetup setup;
        setup.env = storage_test::bucketSettings(s3.endpoint(), "nginx-media",
                                                 {{"DATABASE_URL", freshDatabase()},
                                                  {"REDIS_URL", sharedRedis().url(8)},
                                                  {"SIGNING_KEY", kKey},
                                                  {"PATH", "/nonexistent"}});
        a_ = std::make_unique<TestServer>(setup);
        b_ = std::make_unique<TestServer>(setup);
        ASSERT_TRUE(a_->start()) << a_->stderrText();
        ASSERT_TRUE(b_->start()) << b_->stderrText();
        nginx_ = std::make_unique<NginxFront>(std::vector<int>{a_->port(), b_->port()});
        ASSERT_TRUE(nginx_->ok()) << nginx_->error();
    }

    std::unique_ptr<TestServer> a_;
    std::unique_ptr<TestServer> b_;
    std::unique_ptr<NginxFront> nginx_;
};

TEST_F(BehindNginx, SessionsRoomsAndPairingSpanBothProcesses) {
    EXPECT_NE(b_->stderrText().find("rooms and pairing codes: Redis"), std::string::npos);
    const int front = nginx_->port();

    // Signed up through one process, signed in through the balancer, whichever process answers.
    HttpReply up = postForm(a_->port(), "/register", signupForm("alice"));
    ASSERT_EQ(up.status, 303) << up.body;
    const std::string alice = sessionCookie(up);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(userOn(front, alice), "alice") << i;
    }
    EXPECT_EQ(userOn(b_->port(), alice), "alice");

    // One room, members on both processes and through the balancer; a poller on each side.
    const std::string room = "room=film";
    (void)httpGet(b_->port(), "/api/sync?" + room + "&peer=p4");
    Member m1(a_->port(), room + "&peer=m1");
    Member m2(front, room + "&peer=m2");
    Member m3(b_->port(), room + "&peer=m3");
    // Counted over both processes as one process counts them: the four peer ids (members
    // count as pollers too).
    EXPECT_TRUE(m1.readUntil([](const json& m) { return m.value("peers", 0) == 4; }))
        << testing::PrintToString(m1.seen);

    double slowest = 0;
    auto note = [&](Clock::time_point from) {
        slowest = std::max(slowest, std::chrono::duration<double>(Clock::now() - from).count());
    };
    // Play on A: followed on B, through the balancer, and by the pollers.
    auto sent = Clock::now();
    m1.send(R"({"video":"v1","t":0,"playing":true})");
    EXPECT_TRUE(m3.readUntil(isState(0, true)));
    note(sent);
    EXPECT_TRUE(m2.readUntil(isState(0, true)));
    EXPECT_TRUE(pollUntil(b_->port(), room + "&peer=p4", 0, true));
    note(sent);
    // Pause on B: followed on A.
    sent = Clock::now();
    m3.send(R"({"video":"v1","t":5,"playing":false})");
    EXPECT_TRUE(m1.readUntil(isState(5, false)));
    note(sent);
    EXPECT_TRUE(m2.readUntil(isState(5, false)));
    // A seek posted by a poller on A: followed by the members on B and the poller through the
    // balancer.
    sent = Clock::now();
    HttpReply seek =
        httpGet(a_->port(), "/api/sync?" + room + "&peer=p5", {"Content-Type: application/json"},
                "POST", R"({"video":"v1","t":42,"playing":false})");
    EXPECT_EQ(seek.status, 200);
    EXPECT_TRUE(m3.readUntil(isState(42, false)));
    note(sent);
    EXPECT_TRUE(m1.readUntil(isState(42, false)));
    EXPECT_TRUE(m2.readUntil(isState(42, false)));
    EXPECT_TRUE(pollUntil(front, room, 42, false));
    RecordProperty("slowest_follow_ms", static_cast<int>(slowest * 1000));
    std::printf("slowest follow across processes: %.1f ms\n", slowest * 1000);

    // A TV pairs through one process while its code is confirmed through the other.
    HttpReply screen = httpGet(a_->port(), "/tv/pair");
    const std::string code = attr(screen.body, "data-code");
    const std::string wait = attr(screen.body, "data-pair-wait");
    ASSERT_EQ(code.size(), 6u) << screen.body;
    HttpReply waited;
    std::thread tv([&] {
        waited =
            httpGet(front, "/api/pair/wait", {"Content-Type: application/x-www-form-urlencoded"},
                    "POST", formBody({{"w", wait}}));
    });
    HttpReply confirmed = postForm(b_->port(), "/pair", {{"code", code}, {"name", "Den TV"}},
                                   {"Cookie: session=" + alice});
    tv.join();
    EXPECT_EQ(confirmed.status, 303) << confirmed.body;
    ASSERT_EQ(waited.status, 200) << waited.body;
    EXPECT_EQ(json::parse(waited.body)["state"], "paired");
    const std::string tvSession = sessionCookie(waited);
    EXPECT_EQ(userOn(a_->port(), tvSession), "alice");
    // The code worked once.
    HttpReply again = postForm(a_->port(), "/pair", {{"code", code}}, {"Cookie: session=" + alice});
    EXPECT_EQ(again.status, 200);

    // A killed outright: the balancer serves from B, every session intact, the room still there.
    a_->kill();
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(userOn(front, alice), "alice") << i;
        EXPECT_EQ(userOn(front, tvSession), "alice") << i;
    }
    EXPECT_TRUE(pollUntil(front, room, 42, false));
    Member m4(front, room + "&peer=m4");
    m4.send(R"({"video":"v1","t":50,"playing":true})");
    EXPECT_TRUE(m3.readUntil(isState(50, true)));
}

// A process whose database is gone answers 503; the balancer takes each GET to the other
// process instead, so that no visitor sees the failure.
TEST(BehindNginxOneSick, GetsAreAnsweredByTheHealthyProcess) {
    auto& s3 = storage_test::S3TestServer::instance();
    if (!s3.skipReason().empty()) {
        MISSING_DEPENDENCY(s3.skipReason());
    }
    ServerSetup setup;
    setup.env =
        storage_test::bucketSettings(s3.endpoint(), "nginx-sick-media", {{"PATH", "/nonexistent"}});
    // Each on a database of its own with the same title, so that one can be taken from under
    // its process.
    auto withClip = [] {
        const std::string url = freshDatabase();
        auto db = openPGDatabase(url);
        EXPECT_TRUE(db) << db.error().message;
        Video clip;
        clip.ID = "clip1";
        clip.Title = "Clip";
        clip.Src = "/x.mp4";
        EXPECT_TRUE(db && newMediaPG(*db)->save(clip));
        return url;
    };
    const std::string sickURL = withClip();
    setup.env["DATABASE_URL"] = sickURL;
    TestServer sick(setup);
    setup.env["DATABASE_URL"] = withClip();
    TestServer healthy(setup);
    ASSERT_TRUE(sick.start()) << sick.stderrText();
    ASSERT_TRUE(healthy.start()) << healthy.stderrText();
    NginxFront nginx({sick.port(), healthy.port()});
    ASSERT_TRUE(nginx.ok()) << nginx.error();

    const std::string name = sickURL.substr(sickURL.rfind('/') + 1);
    ToolRun dropped = sharedPostgres().psql("postgres", "DROP DATABASE " + name + " WITH (FORCE)");
    ASSERT_EQ(dropped.status, 0) << dropped.output;
    for (const char* target : {"/watch/clip1", "/healthz"}) {
        EXPECT_EQ(httpGet(sick.port(), target).status, 503) << target;
    }
    for (int i = 0; i < 8; ++i) {
        for (const char* target : {"/watch/clip1", "/healthz"}) {
            HttpReply r = httpGet(nginx.port(), target);
            EXPECT_EQ(r.status, 200) << i << " " << target << ": " << r.body;
        }
    }
}

// The shipped file keeps its locations and settings; only the processes and the port change.
TEST(NginxSiteConfig, OnlyProcessesAndPortAreReplaced) {
    std::string shipped = readFile(std::string(TARVIX_SOURCE_DIR) + "/deploy/nginx.conf");
    std::string site = NginxFront::siteConfig(shipped, {7001, 7002}, 7000);
    EXPECT_NE(site.find("server 127.0.0.1:7001 "), std::string::npos);
    EXPECT_NE(site.find("server 127.0.0.1:7002 "), std::string::npos);
    EXPECT_NE(site.find("listen 127.0.0.1:7000;"), std::string::npos);
    EXPECT_EQ(site.find(":8081"), std::string::npos);
    EXPECT_EQ(site.find("listen 80;"), std::string::npos);
    for (const char* kept : {"location /ws/", "proxy_set_header Upgrade", "location /iptv/stream",
                             "proxy_request_buffering off", "least_conn"}) {
        EXPECT_NE(site.find(kept), std::string::npos) << kept;
    }
}

}  // namespace
