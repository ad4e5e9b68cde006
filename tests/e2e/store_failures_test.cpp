// The document store on a disk that takes no more bytes (the file-size limit of the process): an
// upload or a slideshow whose record cannot be written answers 503 and leaves no file in
// data/uploads.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/strings.h"
#include "support/test_server.h"

namespace {

constexpr const char* kBoundary = "----store-failures-41ab";

// One account, and a title long enough that the store file is larger than the limit below.
std::string storeLargerThanTheLimit() {
    nlohmann::json doc = {{"users", nlohmann::json::object()},
                          {"videos", nlohmann::json::object()}};
    doc["users"]["mia"] = {{"username", "mia"}, {"password", "pw-mia"}, {"name", "Mia"}};
    doc["videos"]["long"] = {
        {"id", "long"}, {"title", "Long"}, {"description", std::string(8000, 'd')}};
    return doc.dump(2);
}

std::vector<std::string> uploadedFiles(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/data/uploads", ec)) {
        out.push_back(e.path().filename().string());
    }
    return out;
}

TEST(StoreFailures, ARecordThatCannotBeWrittenAnswers503AndKeepsNoFile) {
    ServerSetup setup;
    setup.files = {{"data/store.json", storeLargerThanTheLimit()}};
    setup.fileSizeLimit = 4096;              // the store file is larger: every store write fails
    setup.env = {{"PATH", "/nonexistent"}};  // no encoder: uploads are kept as sent
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    HttpReply in = postForm(server.port(), "/login", {{"username", "mia"}, {"password", "pw-mia"}},
                            {"Sec-Fetch-Site: same-origin"});
    ASSERT_EQ(in.status, 303) << in.body;
    std::string cookie = in.headers.get("Set-Cookie");
    cookie = "Cookie: " + cookie.substr(0, cookie.find(';'));

    struct Case {
        const char* target;
        std::vector<FormPart> parts;
    };
    const Case cases[] = {
        {"/upload", {{"title", "", "Clip"}, {"file", "clip.mp4", "MP4-BYTES"}}},
        {"/slideshows/new",
         {{"title", "", "Trip"}, {"photos", "one.jpg", "JPG-ONE"}, {"music", "a.mp3", "MP3"}}},
    };
    for (const Case& c : cases) {
        HttpReply sent =
            httpGet(server.port(), c.target,
                    {"Content-Type: multipart/form-data; boundary=" + std::string(kBoundary),
                     cookie, "Sec-Fetch-Site: same-origin"},
                    "POST", multipartBody(c.parts, kBoundary));
        EXPECT_EQ(sent.status, 503) << c.target << ": " << sent.body;
        EXPECT_TRUE(startsWith(sent.body, "Could not save: ")) << c.target << ": " << sent.body;
        EXPECT_EQ(uploadedFiles(server.dir()), std::vector<std::string>{}) << c.target;
    }
    EXPECT_EQ(server.get("/my", {cookie}).body.find("Clip"), std::string::npos);
}

}  // namespace
