// The catalogue a start leaves behind on a public host and on a personal copy, a folder of
// files joining the library, the pack reload, and members' titles on a public host (private
// first, no files without their own bucket).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/test_server.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Binary mode keeps the sample video and picture byte for byte. A file that cannot be opened reads
// as an empty string, not as an error.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Looks at the store on disk, so it shows what the server has really saved. Parsing runs with
// exceptions off: a missing or broken file gives a discarded value, which is no object, and the
// caller gets an empty one.
json videos(const TestServer& s) {
    json doc = json::parse(slurp(s.dir() + "/data/store.json"), nullptr, false);
    return doc.is_object() && doc.contains("videos") ? doc["videos"] : json::object();
}

// Comparing whole sets makes an unexpected title fail a test just as a missing one does.
std::set<std::string> ids(const json& vs) {
    std::set<std::string> out;
    for (const auto& [id, v] : vs.items()) {
        out.insert(id);
    }
    return out;
}

// Turns the first cookie of the sign-in answer into a request header, cut before its attributes:
// "session=ab; Path=/" becomes "Cookie: session=ab". The result is empty when no cookie was set,
// which callers take as a failed sign-in.
std::string signIn(int port, const std::string& user, const std::string& pass) {
    HttpReply r = postForm(port, "/login", {{"username", user}, {"password", pass}});
    for (const auto& c : r.headers.values("Set-Cookie")) {
        return "Cookie: " + c.substr(0, c.find(';'));
    }
    return "";
}

// Fields in extra replace the defaults or join them. Without an "owner" there, the title belongs
// to nobody, which decides its fate on a personal copy.
json title(const std::string& id, const std::string& name, json extra = json::object()) {
    json v = {{"id", id}, {"title", name}, {"src", "/media/" + id + ".mp4"}, {"created", 5}};
    v.update(extra);
    return v;
}

// Titles are keyed by their own id, so of two with the same id the later one stays. The member mia
// is there in each store, ready to sign in.
std::string store(const std::vector<json>& titles) {
    json doc = {
        {"users", {{"mia", {{"username", "mia"}, {"password", "pw-mia"}, {"name", "Mia"}}}}},
        {"videos", json::object()}};
    for (const auto& t : titles) {
        doc["videos"][t["id"].get<std::string>()] = t;
    }
    return doc.dump();
}

// The sample files are copied from the source tree into the server's own folder, because the host
// has to serve them from there.
ServerSetup publicHost(const std::string& storeText) {
    ServerSetup s;
    s.env = {{"OPERATOR", "1"}, {"ADMIN_PASS", "pw-admin"}};
    s.files = {{"data/store.json", storeText}};
    for (const char* f : {"sintel-trailer.mp4", "cycles-preview.jpg"}) {
        s.files[std::string("static/samples/") + f] =
            slurp(std::string(TARVIX_SOURCE_DIR) + "/static/samples/" + f);
    }
    return s;
}

}  // namespace

TEST(Seed, PublicHostAddsSamplesAndPackOnceAndBringsBackDeletedOnes) {
    TestServer server(publicHost(store({title(
        "mine", "My Trailer", {{"category", "Music"}, {"shelf", "movie"}, {"owner", "mia"}})})));
    ASSERT_TRUE(server.start()) << server.stderrText();
    json vs = videos(server);
    // Three samples, the eleven titles of the pack and mia's own one make 15.
    EXPECT_EQ(vs.size(), 3u + 11u + 1u);
    EXPECT_EQ(vs["sintel-trailer"]["src"], "/static/samples/sintel-trailer.mp4");
    EXPECT_EQ(server.get("/static/samples/sintel-trailer.mp4").status, 200);
    EXPECT_EQ(server.get("/static/samples/cycles-preview.jpg").status, 200);
    EXPECT_EQ(vs["yt-u8Y6S6ev-Vg"]["category"], "Trailers");  // "Cosmos Laundromat — trailer"
    EXPECT_EQ(vs["yt-u8Y6S6ev-Vg"]["shelf"], "clip");
    EXPECT_EQ(vs["yt-mN0zPOpADL4"]["category"], "Animation");  // its blurb says teaser
    EXPECT_EQ(vs["yt-mN0zPOpADL4"]["shelf"], "movie");
    // This title was stored as Music on the movie shelf. The start sorts titles that were already
    // there again, not just the ones it adds.
    EXPECT_EQ(vs["mine"]["category"], "Trailers");
    EXPECT_EQ(vs["mine"]["shelf"], "clip");
    EXPECT_NE(server.stderrText().find("set DEMO_PASS"), std::string::npos);

    // The reload answer, then a restart after an administrator removed one pack title.
    const std::string admin = signIn(server.port(), "admin", "pw-admin");
    ASSERT_FALSE(admin.empty());
    // The pack has been in the store since the start, yet the answer says 11: the number is the
    // size of the pack, not how many titles were new.
    HttpReply reload = postForm(server.port(), "/admin/trailers", {}, {admin});
    EXPECT_EQ(reload.headers.get("Location"), "/admin?ok=Loaded+11+open+movies");
    const std::string mia = signIn(server.port(), "mia", "pw-mia");
    EXPECT_EQ(postForm(server.port(), "/admin/trailers", {}, {mia}).status, 403);
    // The server has to be down while the store is edited, so that the next start reads the edited
    // file and nothing saves over it.
    server.stop();

    json doc = json::parse(slurp(server.dir() + "/data/store.json"));
    doc["videos"].erase("yt-UXqq0ZvbOnk");
    server.writeFile("data/store.json", doc.dump());
    ASSERT_TRUE(server.start()) << server.stderrText();
    // The edit left 14 titles. A count of 15 shows that the one removed came back and that the
    // others were not added twice.
    EXPECT_EQ(videos(server).size(), 15u);
    EXPECT_TRUE(videos(server).contains("yt-UXqq0ZvbOnk"));
}

// OPERATOR is not set here, which makes this a personal copy. Of the four stored titles just "up1"
// has an owner, and it alone survives the start.
TEST(Seed, PersonalCopyKeepsOnlyTheOwnersTitlesAndDemoSignsInWithDemoPass) {
    ServerSetup s;
    s.env = {{"DEMO_PASS", "demo-secret"}};
    s.files = {
        {"data/store.json",
         store({title("yt-_cMxraX_5RE", "Sprite Fright (2021)"), title("sintel-trailer", "Sintel"),
                title("bbb", "Old demo"), title("up1", "Holiday", {{"owner", "mia"}})})}};
    TestServer server(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    EXPECT_EQ(ids(videos(server)), std::set<std::string>{"up1"});
    // The store holds no demo account, so the start must have made one with this password. The log
    // must not repeat the password.
    EXPECT_FALSE(signIn(server.port(), "demo", "demo-secret").empty());
    EXPECT_EQ(server.stderrText().find("demo-secret"), std::string::npos);
}

TEST(Seed, FolderImportAddsNewFilesOnce) {
    std::string folder = (fs::temp_directory_path() / "tarvix-import-XXXXXX").string();
    // mkdtemp writes the real name over the six X in place, so from here on folder holds the path
    // that was created.
    ASSERT_NE(::mkdtemp(folder.data()), nullptr);
    for (const char* f : {"a.mp4", "b.WEBM", "notes.txt"}) {
        std::ofstream(folder + "/" + f) << "x";
    }
    // A folder with a video's ending must be passed over, as must the text file; that leaves two
    // files to import.
    fs::create_directory(folder + "/sub.mp4");
    ServerSetup s;
    s.env = {{"IMPORT_FOLDER", folder}};
    s.files = {{"data/store.json", store({})}};
    TestServer server(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    json vs = videos(server);
    // The ending is recognised in capitals too, but only the lower-case one is cut off: "a.mp4"
    // becomes "imp-a", while "b.WEBM" keeps its ending in both id and title.
    EXPECT_EQ(ids(vs), (std::set<std::string>{"imp-a", "imp-b.WEBM"}));
    EXPECT_EQ(vs["imp-a"]["title"], "a");
    EXPECT_EQ(vs["imp-a"]["src"], "/import/a.mp4");
    EXPECT_EQ(vs["imp-b.WEBM"]["title"], "b.WEBM");
    EXPECT_NE(server.stderrText().find("IMPORT_FOLDER: added 2 file(s) from " + folder),
              std::string::npos);
    EXPECT_EQ(server.get("/import/a.mp4").status, 200);
    server.stop();
    ASSERT_TRUE(server.start());
    // The first start logged 2, so this text can come only from the second one, which found both
    // files in the store already.
    EXPECT_NE(server.stderrText().find("IMPORT_FOLDER: added 0 file(s)"), std::string::npos);
    fs::remove_all(folder);
}

// On a public host a member's title starts private, a file needs the member's own bucket, and
// the super user's title is public.
TEST(OperatorUpload, MembersPrivateFirst) {
    TestServer server(publicHost(store({})));
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string mia = signIn(server.port(), "mia", "pw-mia");
    const std::string admin = signIn(server.port(), "admin", "pw-admin");
    const std::string boundary = "b0undary";
    // Builds the form by hand: a title part first, then extra as a second part. The caller's text
    // must bring its own header, the blank line and a closing line break, since the next boundary
    // has to start on a new line.
    auto send = [&](const std::string& cookie, const std::string& extra) {
        std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nT\r\n--" +
                           boundary + "\r\n" + extra + "--" + boundary + "--\r\n";
        return httpFrom("", server.port(), "POST", "/upload",
                        {cookie, "Content-Type: multipart/form-data; boundary=" + boundary}, body);
    };
    const std::string link =
        "Content-Disposition: form-data; name=\"url\"\r\n\r\nhttps://v.example/a.mp4\r\n";
    HttpReply member = send(mia, link);
    EXPECT_EQ(member.headers.get("Location"), "/my?ok=private");
    HttpReply file = send(mia,
                          "Content-Disposition: form-data; name=\"file\"; filename=\"a.mp4\""
                          "\r\n\r\nvideo\r\n");
    // The refusal comes as text on the page; the count at the end shows that no title was stored
    // for the file.
    EXPECT_NE(file.body.find("This host does not store member files. Add your Storj or S3 keys "
                             "under Storage, then upload."),
              std::string::npos);
    HttpReply super = send(admin, link);
    EXPECT_EQ(super.headers.get("Location").rfind("/watch/", 0), 0u);
    int privateCount = 0;
    // The copy needs a name: items() only refers to the object it walks, and a temporary would be
    // gone before the loop body runs.
    const json all = videos(server);
    for (const auto& [id, v] : all.items()) {
        if (v.value("owner", "") == "mia") {
            EXPECT_EQ(v["status"], "private");
            ++privateCount;
        }
    }
    // Exactly one, from the link. Without this count the loop would also pass if mia had no title
    // at all.
    EXPECT_EQ(privateCount, 1);
}
