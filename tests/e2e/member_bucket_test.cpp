// A member's own bucket on a public host: the title keeps references to its file, poster and
// prepared rendition (a presigned link kept instead stops playing once it expires), the pages
// sign them with the member's bucket when they are built, and a record still holding an
// expired link of that bucket is signed afresh.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "common/child_process.h"
#include "storage/storage_fixture.h"
#include "support/missing_dependency.h"
#include "support/test_server.h"

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

std::string signIn(int port, const std::string& user) {
    HttpReply r = postForm(port, "/login", {{"username", user}, {"password", "pw-" + user}});
    for (const auto& c : r.headers.values("Set-Cookie")) {
        return "Cookie: " + c.substr(0, c.find(';'));
    }
    return "";
}

json videos(const TestServer& s) {
    json doc = json::parse(readFile(s.dir() + "/data/store.json"), nullptr, false);
    return doc.is_object() && doc.contains("videos") ? doc["videos"] : json::object();
}

// An attribute of the watch page's player ("data-src", "poster"), "&amp;" read as "&".
std::string playerAttribute(const std::string& watchPage, const std::string& name) {
    std::smatch m;
    std::regex re("<video class=\"player-video\"[^>]* " + name + "=\"([^\"]*)\"");
    return std::regex_search(watchPage, m, re)
               ? std::regex_replace(m[1].str(), std::regex("&amp;"), "&")
               : "<none>";
}

// What the S3 test server answers for a link a page gave out.
int fetched(const std::string& link) {
    const std::string endpoint = storage_test::S3TestServer::instance().endpoint();
    const std::string prefix = "http://" + endpoint;
    if (link.rfind(prefix, 0) != 0) {
        return -1;
    }
    const int port = std::stoi(endpoint.substr(endpoint.rfind(':') + 1));
    return httpGet(port, link.substr(prefix.size())).status;
}

std::string jobState(int port, const std::string& cookie, const std::string& id) {
    json all = json::parse(httpGet(port, "/api/encodes?ids=" + id, {cookie}).body, nullptr, false);
    return all.is_object() && all.contains(id) ? all[id].value("state", "") : "";
}

}  // namespace

TEST(MemberBucket, TitlesKeepReferencesSignedWhenShown) {
    auto& s3 = storage_test::S3TestServer::instance();
    if (!s3.skipReason().empty()) {
        MISSING_DEPENDENCY(s3.skipReason());
    }
    ServerSetup setup;
    setup.env = {{"OPERATOR", "1"},
                 {"ADMIN_USER", "chief"},
                 {"ADMIN_PASS", "pw-chief"},
                 {"FFMPEG_ENCODER", "x264"},
                 {"TARVIX_ALLOW_PRIVATE_UPSTREAMS", "127.0.0.1"}};
    setup.files = {{"data/store.json", R"({"users": {"alice": {"username": "alice",
        "password": "pw-alice", "name": "Alice", "role": ""}}})"}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::string alice = signIn(server.port(), "alice");
    HttpReply saved = postForm(server.port(), "/storage",
                               {{"action", "save"},
                                {"provider", "minio"},
                                {"endpoint", "http://" + s3.endpoint()},
                                {"region", ""},
                                {"bucket", "alice-own"},
                                {"access_key", storage_test::kAccessKey},
                                {"secret_key", storage_test::kSecretKey},
                                {"public_base", ""}},
                               {alice});
    ASSERT_EQ(saved.headers.get("Location"), "/storage?ok=1") << saved.body;

    const std::string clip = server.dir() + "/clip.mp4";
    ChildCommand make;
    make.args = {findInPath("ffmpeg"),
                 "-v",
                 "error",
                 "-y",
                 "-f",
                 "lavfi",
                 "-i",
                 "testsrc2=size=320x240:rate=25:duration=1",
                 "-c:v",
                 "libx264",
                 "-preset",
                 "ultrafast",
                 clip};
    ASSERT_EQ(*runChild(make), 0);
    const std::string boundary = "----member-bucket";
    HttpReply up = httpFrom(
        "", server.port(), "POST", "/upload",
        {alice, "Content-Type: multipart/form-data; boundary=" + boundary},
        multipartBody({{"title", "", "Own"}, {"file", "own.mp4", readFile(clip)}}, boundary),
        60000);
    ASSERT_EQ(up.status, 303) << up.body << server.stderrText();
    // A member's upload on a public host starts private: its id is that of alice's one title.
    EXPECT_EQ(up.headers.get("Location"), "/my?ok=private");
    std::string id;
    const json titles = videos(server);
    for (const auto& [key, v] : titles.items()) {
        if (v.is_object() && v.value("owner", "") == "alice") {
            id = key;
        }
    }
    ASSERT_FALSE(id.empty());

    // The record keeps the reference, not a link that expires.
    EXPECT_EQ(videos(server)[id]["src"], "s3:" + id + ".mp4");
    for (int i = 0; i < 1200 && jobState(server.port(), alice, id) != "ready"; ++i) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(jobState(server.port(), alice, id), "ready") << server.stderrText();
    const json jobs = json::parse(readFile(server.dir() + "/data/encodes.json"));
    EXPECT_EQ(jobs["jobs"][id]["playback"], "s3:encoded/" + id + "/720.mp4");
    EXPECT_EQ(jobs["jobs"][id]["poster"], "s3:encoded/" + id + "/poster.jpg");

    // The page signs the rendition and its poster with the member's bucket.
    HttpReply page = server.get("/watch/" + id, {alice});
    const std::string played = playerAttribute(page.body, "data-src");
    EXPECT_NE(played.find("/alice-own/encoded/" + id + "/720.mp4?"), std::string::npos) << played;
    EXPECT_EQ(fetched(played), 200) << played;
    EXPECT_EQ(fetched(playerAttribute(page.body, "poster")), 200)
        << playerAttribute(page.body, "poster");

    // A record an older build left with a presigned link of the member's bucket, long expired:
    // shown, it is signed afresh.
    server.stop();
    json doc = json::parse(readFile(server.dir() + "/data/store.json"));
    const std::string expired =
        "http://" + s3.endpoint() + "/alice-own/" + id +
        ".mp4?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=" + storage_test::kAccessKey +
        "%2F20200101%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date="
        "20200101T000000Z&X-Amz-Expires=1&X-Amz-SignedHeaders=host&X-Amz-"
        "Signature=0000";
    ASSERT_EQ(fetched(expired), 403);
    doc["videos"][id]["src"] = expired;
    server.writeFile("data/store.json", doc.dump());
    server.writeFile("data/encodes.json", R"({"jobs":{}})");
    ASSERT_TRUE(server.start()) << server.stderrText();
    alice = signIn(server.port(), "alice");
    const std::string again = playerAttribute(server.get("/watch/" + id, {alice}).body, "data-src");
    EXPECT_NE(again, expired);
    EXPECT_NE(again.find("/alice-own/" + id + ".mp4?"), std::string::npos) << again;
    EXPECT_EQ(fetched(again), 200) << again;
}
