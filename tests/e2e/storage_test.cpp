// The storage page over the wire, against the signature-checking S3 test server: who may use
// it, switching the site's store while it serves, members' own buckets on an operator host, the
// private settings files, and that the secret key never comes back to a browser.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "common/strings.h"
#include "storage/s3/s3_client.h"
#include "storage/storage_fixture.h"
#include "support/missing_dependency.h"
#include "support/test_server.h"

namespace {

using storage_test::kAccessKey;
using storage_test::kSecretKey;
using storage_test::S3TestServer;

using Form = std::map<std::string, std::string>;

// Drives the storage page by HTTP and compares the redirects, the page's markup and the settings
// files the server leaves on disk. signIn turns an account into a Cookie header, bucketForm gives
// a complete set of fields, post and get send them, and small regex readers pick one fact out of
// the returned HTML. The two fixtures keep one server and its sign-ins for a whole suite, so their
// SetUp must disconnect before each test; the two plain tests start a server of their own because
// they need another environment. Tests that need a working bucket ask s3Skip first.
std::string s3Skip() { return S3TestServer::instance().skipReason(); }
std::string s3Endpoint() { return "http://" + S3TestServer::instance().endpoint(); }

// The cookie is a whole header line as signIn returns it, and an empty one sends the request
// signed out. Form is a sorted map, so fields go out in name order and a name occurs once. Both
// names and values are escaped: the secret key holds a '/' and a '+', and a bare '+' in a form
// body would be read as a space.
HttpReply post(int port, const std::string& target, const Form& form,
               const std::string& cookie = "") {
    std::string body;
    for (const auto& [name, value] : form) {
        // An empty value still goes out as "name=", so a test can send a field blank, which is not
        // the same as leaving it out.
        body += (body.empty() ? "" : "&") + queryEscape(name) + "=" + queryEscape(value);
    }
    std::vector<std::string> headers = {"Content-Type: application/x-www-form-urlencoded"};
    if (!cookie.empty()) {
        headers.push_back(cookie);
    }
    return httpGet(port, target, headers, "POST", body);
}

// Takes the same whole Cookie line as post; for an empty one the header list stays empty instead
// of holding a blank header.
HttpReply get(int port, const std::string& target, const std::string& cookie = "") {
    return httpGet(port, target,
                   cookie.empty() ? std::vector<std::string>{} : std::vector<std::string>{cookie});
}

// The first capture of `pattern` in `html`; "<missing>" when it does not occur.
std::string match(const std::string& html, const std::string& pattern) {
    std::smatch m;
    // Finds the pattern anywhere in the page and needs one capture group in it. The result is raw
    // HTML, with entities left as they are. An empty result means the element is there with an
    // empty value, which tests can tell from "<missing>".
    return std::regex_search(html, m, std::regex(pattern)) ? m[1].str() : "<missing>";
}

std::string footerLabel(const std::string& html) {
    return match(html, R"re(<span class="store-label">([^<]*)</span>)re");
}
// Gives "<missing>" on a page without an error, so tests can also pass it to a failing assertion
// to print why a save was refused.
std::string errorFlash(const std::string& html) {
    return match(html, R"re(<p class="flash error" role="alert">([^<]*)</p>)re");
}
std::string okFlash(const std::string& html) {
    return match(html, R"re(<p class="flash ok" role="status">([^<]*)</p>)re");
}
std::string personalAttr(const std::string& html) {
    return match(html, R"re(<form[^>]* data-personal="([^"]*)")re");
}
// The pattern expects id, name and value in this order and "checked" as the last attribute, so a
// change in the template's attribute order reads as "<missing>", not as another provider.
std::string checkedProvider(const std::string& html) {
    return match(
        html,
        R"re(<input type="radio" id="provider-[^"]*" name="provider" value="([^"]*)"[^>]* checked>)re");
}
// The id and the name of the input must be equal and stand side by side. The name goes into the
// regex unescaped, so it must hold no regex characters.
std::string inputValue(const std::string& html, const std::string& name) {
    return match(html, "<input id=\"" + name + "\" name=\"" + name + "\"[^>]* value=\"([^\"]*)\"");
}
// Kinds come back in page order, so comparing the vector checks the order of the groups as well as
// which ones are offered.
std::vector<std::string> groupKinds(const std::string& html) {
    std::vector<std::string> out;
    // The iterator keeps a pointer to the regex, so the regex has to outlive the loop; a temporary
    // would not.
    static const std::regex re(R"re(<fieldset class="storage-group" data-kind="([^"]*)")re");
    for (auto it = std::sregex_iterator(html.begin(), html.end(), re); it != std::sregex_iterator();
         ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

// The mask drops the file type bits, so a regular file with mode 0100600 gives 0600. A file that
// cannot be read by stat gives 0, which fails a comparison with 0600 just as a wrong mode does.
mode_t fileMode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Counts characters, not bytes: the bullet takes three bytes in UTF-8, so it is no single char
// that the string constructor could repeat, and bullets(18) is 54 bytes long.
std::string bullets(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += "•";
    }
    return out;
}

// Maps each user name to a role, "admin" for a site manager and empty for a member. The password
// is "pw-" plus the name, the rule signIn relies on. Names and roles are pasted in without JSON
// escaping, so they must be plain text.
std::string storeJSON(const std::map<std::string, std::string>& users) {
    std::string out = R"({
  "users": {)";
    bool first = true;
    for (const auto& [name, role] : users) {
        out += first ? "\n" : ",\n";
        out += "    \"" + name + "\": {\"username\": \"" + name + "\", \"password\": \"pw-" + name +
               "\", \"name\": \"\", \"role\": \"" + role + "\"}";
        first = false;
    }
    return out + "\n  }\n}";
}

// Signs in through the real form; the Cookie header that carries the session.
std::string signIn(int port, const std::string& user) {
    // Works for accounts whose password is "pw-" plus the name. The checks here are EXPECT and not
    // ASSERT, because a fatal assertion returns without a value and cannot stand in a function
    // that returns a string.
    HttpReply r = post(port, "/login", {{"username", user}, {"password", "pw-" + user}});
    EXPECT_EQ(r.status, 303) << user << "\n" << r.body;
    for (const std::string& c : r.headers.values("Set-Cookie")) {
        if (startsWith(c, "session=")) {
            // Keeps the name and value and drops the attributes: "session=ab; Path=/" becomes
            // "Cookie: session=ab". Without a ';' the whole text is kept.
            return "Cookie: " + c.substr(0, c.find(';'));
        }
    }
    // The empty string that follows makes later requests go out signed out, so this failure is the
    // one to read first.
    ADD_FAILURE() << "no session for " << user;
    return "";
}

// A bucket on the S3 test server as the form would send it.
Form bucketForm(const std::string& bucket) {
    // Complete enough to be accepted as it stands, so a test that changes one field knows which
    // one caused a refusal. The region is left blank on purpose of the defaults check: the saved
    // file is expected to hold "us-east-1".
    return {{"action", "save"},         {"provider", "minio"},
            {"endpoint", s3Endpoint()}, {"region", ""},
            {"bucket", bucket},         {"access_key", kAccessKey},
            {"secret_key", kSecretKey}, {"public_base", ""}};
}

// A plain server with one site manager and one member.
class SiteStorage : public ServerSuite<SiteStorage> {
public:
    static ServerSetup setup() {
        ServerSetup setup;
        setup.files = {{"data/store.json", storeJSON({{"boss", "admin"}, {"mia", ""}})}};
        return setup;
    }

protected:
    static void SetUpTestSuite() {
        // The server has to run before the sign-ins, which need its port. The cookies are static
        // because they are taken once and used by every test of the suite.
        ServerSuite::SetUpTestSuite();
        boss_ = signIn(port(), "boss");
        mia_ = signIn(port(), "mia");
    }
    // Every test starts on the disk store with nothing saved.
    void SetUp() override {
        // Disconnecting must answer 303 even when nothing is saved, as before the first test. A
        // fatal failure in SetUp keeps the test body from running on a store left by another test.
        ASSERT_EQ(post(port(), "/storage", {{"action", "disconnect"}}, boss_).status, 303);
    }
    static std::string file(const std::string& rel) { return server_->dir() + "/" + rel; }

    static std::string boss_;
    static std::string mia_;
};

std::string SiteStorage::boss_;
std::string SiteStorage::mia_;

// The refused POST rows carry a full bucket form, so what stops them is the account and not a
// missing field. The site manager's row is a GET, so no row may save anything.
TEST_F(SiteStorage, OnlySignedInSiteManagersGetIn) {
    struct Case {
        const char* name;
        std::string cookie;
        std::string method;
        int status;
        std::string location;
        std::string body;
    } cases[] = {
        {"signed out", "", "GET", 303, "/login", ""},
        {"signed out post", "", "POST", 303, "/login", ""},
        {"member", mia_, "GET", 403, "", "Site manager only\n"},
        {"member post", mia_, "POST", 403, "", "Site manager only\n"},
        {"site manager", boss_, "GET", 200, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpReply r = c.method == "GET" ? get(port(), "/storage", c.cookie)
                                        : post(port(), "/storage", bucketForm("nope"), c.cookie);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.headers.get("Location"), c.location);
        // An empty body in the table means "not compared", as for the redirects and the full page.
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
    }
    // One check after the loop covers both refused posts, since SetUp had left no settings file.
    EXPECT_FALSE(std::filesystem::exists(file("data/storage.json")));
}

TEST_F(SiteStorage, PageOffersEveryGroupWithLabelledFields) {
    HttpReply r = get(port(), "/storage", boss_);
    ASSERT_EQ(r.status, 200);
    const std::string& h = r.body;
    EXPECT_EQ(match(h, R"re(<title>([^<]*)</title>)re"), "Cloud storage · Tarvix.TV");
    EXPECT_EQ(match(h, R"re(<h1>([^<]*)</h1>)re"), "Cloud storage");
    EXPECT_EQ(match(h, R"re(<body[^>]* data-active="([^"]*)")re"), "storage");
    EXPECT_EQ(personalAttr(h), "false");
    EXPECT_EQ(groupKinds(h), (std::vector<std::string>{"local", "s3", "decentralized"}));
    EXPECT_EQ(checkedProvider(h), "local");
    EXPECT_EQ(h.find("class=\"masked-key\""), std::string::npos);  // nothing saved
    // Every visible field has its label.
    static const std::regex field(R"re(<input (?:type="radio" )?id="([^"]+)")re");
    // Counted along with the matches, because the loop alone would pass on a page where the
    // pattern matches no input at all.
    int fields = 0;
    for (auto it = std::sregex_iterator(h.begin(), h.end(), field); it != std::sregex_iterator();
         ++it, ++fields) {
        EXPECT_NE(h.find("<label for=\"" + (*it)[1].str() + "\""), std::string::npos) << (*it)[1];
    }
    // The second number agrees with bucketForm, which sends six fields besides the action and the
    // provider. A new preset or field changes this sum.
    EXPECT_EQ(fields, 8 + 6);  // the presets and the bucket fields
    EXPECT_EQ(htmlErrors(h, server_->dir()), "");
}

// Follows one bucket through connecting, saving again with blank keys and both ways back to the
// disk, all on a server that keeps running.
TEST_F(SiteStorage, ConnectingSwitchesEveryPageAndDisconnectingReturnsToDisk) {
    if (!s3Skip().empty()) {
        MISSING_DEPENDENCY(s3Skip());
    }
    const std::string label = "s3 · minio · site-media @ " + s3Endpoint();
    HttpReply saved = post(port(), "/storage", bucketForm("site-media"), boss_);
    // A refused save answers with the page itself instead of a redirect, so its error flash
    // explains a failure here.
    ASSERT_EQ(saved.status, 303) << errorFlash(saved.body);
    EXPECT_EQ(saved.headers.get("Location"), "/storage?ok=1");
    // Fetched without a cookie and without a restart: the new store must already show on another
    // page, for a visitor who is signed out.
    EXPECT_EQ(footerLabel(get(port(), "/guide").body), label);
    // The file holds the secret key in clear text, so only its owner may read it.
    EXPECT_EQ(fileMode(file("data/storage.json")), 0600u);
    // The whole text is compared, so the order of the keys and the indentation count too. The
    // blank region is stored as "us-east-1", and secure, path_style and kind are added by the
    // server, as the form sends none of them.
    EXPECT_EQ(storage_test::readFile(file("data/storage.json")), R"({
  "provider": "minio",
  "endpoint": ")" + s3Endpoint() + R"(",
  "region": "us-east-1",
  "bucket": "site-media",
  "access_key": "TARVIXSTOREKEY",
  "secret_key": "store/secret+Key0123456789",
  "public_base": "",
  "secure": true,
  "path_style": true,
  "kind": "s3"
})");

    HttpReply shown = get(port(), "/storage?ok=1", boss_);
    EXPECT_EQ(okFlash(shown.body), "Connected. New uploads go to " + label + ".");
    EXPECT_EQ(footerLabel(shown.body), label);
    EXPECT_EQ(checkedProvider(shown.body), "minio");
    EXPECT_EQ(inputValue(shown.body, "bucket"), "site-media");
    // Empty and not "<missing>": the field is on the page but does not carry the stored key.
    EXPECT_EQ(inputValue(shown.body, "secret_key"), "");
    // The mask keeps the first and last four characters. The secret has 26, so 26 - 8 = 18 bullets
    // stand between "stor" and "6789".
    EXPECT_NE(shown.body.find("<span class=\"masked-key\">stor" + bullets(18) + "6789</span>"),
              std::string::npos);
    EXPECT_EQ(shown.body.find(kSecretKey), std::string::npos);
    EXPECT_EQ(htmlErrors(shown.body, server_->dir()), "");

    // Saving again with blank key fields keeps the stored keys.
    Form again = bucketForm("site-media");
    // Blank keys are accepted here only because a bucket is already saved; with nothing saved the
    // same form is refused, as the next test shows.
    again["access_key"] = "";
    again["secret_key"] = "";
    // The spaces around the value and both trailing slashes must be gone from the saved file, so
    // that it ends in "media".
    again["public_base"] = " https://cdn.example/media// ";
    ASSERT_EQ(post(port(), "/storage", again, boss_).status, 303);
    std::string json = storage_test::readFile(file("data/storage.json"));
    EXPECT_NE(json.find(R"("access_key": "TARVIXSTOREKEY")"), std::string::npos) << json;
    EXPECT_NE(json.find(R"("secret_key": "store/secret+Key0123456789")"), std::string::npos);
    EXPECT_NE(json.find(R"("public_base": "https://cdn.example/media",)"), std::string::npos);

    // Both ways back to the disk: the disconnect button, or saving with "This server".
    for (Form back :
         {Form{{"action", "disconnect"}}, Form{{"action", "save"}, {"provider", "local"}}}) {
        // Each round needs a fresh connection, with full keys, because the round before deleted
        // the settings file and the keys with it.
        ASSERT_EQ(post(port(), "/storage", bucketForm("site-media"), boss_).status, 303);
        HttpReply r = post(port(), "/storage", back, boss_);
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.headers.get("Location"), "/storage?ok=local");
        // Going back to the disk removes the file instead of writing "local" into it, so no keys
        // stay behind.
        EXPECT_FALSE(std::filesystem::exists(file("data/storage.json")));
        HttpReply page = get(port(), "/storage?ok=local", boss_);
        EXPECT_EQ(okFlash(page.body), "Using local storage on this server.");
        EXPECT_EQ(checkedProvider(page.body), "local");
        EXPECT_EQ(footerLabel(get(port(), "/guide").body), "local · this server");
    }
}

TEST_F(SiteStorage, RefusalsAreShownInTheirOwnWordsWithoutTheSecret) {
    // Used both as the key of one row and as a text to search for, so a leak of the rejected key
    // is caught as well as one of the real key.
    const std::string wrongSecret = "wrong/secret+Value-42";
    struct Case {
        const char* name;
        Form change;
        std::string wantPrefix;  // of the error flash
        bool exact;
        bool needsS3 = false;  // the bucket check must reach the S3 test server
    } cases[] = {
        {"no bucket", {{"bucket", " "}}, "Bucket, access key, and secret key are required.", true},
        {"no access key",
         {{"access_key", ""}},
         "Bucket, access key, and secret key are required.",
         true},
        {"no secret key",
         {{"secret_key", ""}},
         "Bucket, access key, and secret key are required.",
         true},
        {"aws without an endpoint",
         {{"provider", "aws"}, {"endpoint", ""}},
         "Could not reach that cloud: s3 endpoint is empty",
         true},
        {"wrong secret",
         {{"secret_key", wrongSecret}},
         "Could not reach that cloud: s3 bucket check: ",
         false,
         true},
        {"nobody listening",
         {{"endpoint", "http://127.0.0.1:" + std::to_string(storage_test::refusedPort())}},
         "Could not reach that cloud: s3 bucket check: ",
         false},
    };
    // Collected instead of skipping the whole test, since only one row needs the S3 test server
    // and the others can run without it.
    std::string notRun;  // rows that could not run here
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsS3 && !s3Skip().empty()) {
            notRun += notRun.empty() ? c.name : std::string(", ") + c.name;
            continue;
        }
        // Each row starts from the valid form and overwrites only its own fields, so the refusal
        // comes from that change. A bucket of one space counts as missing. Blank keys are refused
        // because nothing is saved that they could be taken from.
        Form form = bucketForm("refused-media");
        for (const auto& [name, value] : c.change) {
            form[name] = value;
        }
        HttpReply r = post(port(), "/storage", form, boss_);
        // A refusal shows the form again with status 200; a redirect would mean that the settings
        // were taken.
        EXPECT_EQ(r.status, 200);
        std::string error = errorFlash(r.body);
        // Where the bucket check itself fails, the text after the prefix depends on the connection
        // or the S3 server's answer, so only the start is compared.
        if (c.exact) {
            EXPECT_EQ(error, c.wantPrefix);
        } else {
            EXPECT_TRUE(startsWith(error, c.wantPrefix)) << error;
        }
        EXPECT_EQ(r.body.find(kSecretKey), std::string::npos);
        EXPECT_EQ(r.body.find(wrongSecret), std::string::npos);
        // A failed attempt must change neither the store in use nor the disk, which the next check
        // confirms.
        EXPECT_EQ(footerLabel(r.body), "local · this server");
        EXPECT_FALSE(std::filesystem::exists(file("data/storage.json")));
    }
    // The keys must not reach the server's error output either.
    EXPECT_EQ(server_->stderrText().find(kSecretKey), std::string::npos);
    EXPECT_EQ(server_->stderrText().find(wrongSecret), std::string::npos);
    if (!notRun.empty()) {
        // Comes last, so that the rows that could run have been checked before the missing one is
        // reported.
        MISSING_DEPENDENCY(s3Skip() << "; rows not run: " << notRun);
    }
}

// With nothing saved, the page shows the bucket of the S3_* settings (unreachable here, so the
// site itself serves from the disk).
TEST(StorageFromSettings, PageShowsTheEnvironmentsBucket) {
    // A port that refuses connections, written without a scheme; the page must show the setting
    // just as it was given.
    const std::string endpoint = "127.0.0.1:" + std::to_string(storage_test::refusedPort());
    ServerSetup setup;
    setup.env = {{"S3_BUCKET", "env-media"},
                 {"S3_ENDPOINT", endpoint},
                 {"S3_ACCESS_KEY", "ENVACCESS"},
                 {"S3_SECRET_KEY", "env-secret-0123456"}};
    setup.files = {{"data/store.json", storeJSON({{"boss", "admin"}})}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    HttpReply r = get(server.port(), "/storage", signIn(server.port(), "boss"));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(inputValue(r.body, "bucket"), "env-media");
    EXPECT_EQ(inputValue(r.body, "endpoint"), endpoint);
    EXPECT_EQ(inputValue(r.body, "access_key"), "ENVACCESS");
    // No setting names a provider, yet the page has to pick a preset for these values.
    EXPECT_EQ(checkedProvider(r.body), "minio");
    // The same masking as for a saved key: 18 characters less the eight shown leave 10 bullets.
    EXPECT_NE(r.body.find("<span class=\"masked-key\">env-" + bullets(10) + "3456</span>"),
              std::string::npos);
    EXPECT_EQ(r.body.find("env-secret-0123456"), std::string::npos);
    EXPECT_EQ(footerLabel(r.body), "this server (local disk)");
}

// An operator host: the super user manages the site, members bring their own buckets.
class MemberStorage : public ServerSuite<MemberStorage> {
public:
    static ServerSetup setup() {
        ServerSetup setup;
        // The S3 test server listens on loopback, which members may reach only when allowed.
        setup.env = {{"OPERATOR", "1"},
                     {"ADMIN_USER", "chief"},
                     {"ADMIN_PASS", "pw-chief"},
                     {"TARVIX_ALLOW_PRIVATE_UPSTREAMS", "127.0.0.1"}};
        // The store lists only the two members. The super user comes from the environment above,
        // with a password that follows signIn's "pw-" rule.
        setup.files = {{"data/store.json", storeJSON({{"alice", ""}, {"bob", ""}})}};
        return setup;
    }

protected:
    static void SetUpTestSuite() {
        ServerSuite::SetUpTestSuite();
        chief_ = signIn(port(), "chief");
        alice_ = signIn(port(), "alice");
        bob_ = signIn(port(), "bob");
    }
    void SetUp() override {
        // Only the members are reset, because the tests of this suite use the super user for
        // reading and never save the site's own store.
        for (const std::string& member : {alice_, bob_}) {
            ASSERT_EQ(post(port(), "/storage", {{"action", "disconnect"}}, member).status, 303);
        }
    }
    static std::string file(const std::string& rel) { return server_->dir() + "/" + rel; }

    static std::string chief_, alice_, bob_;
};

std::string MemberStorage::chief_;
std::string MemberStorage::alice_;
std::string MemberStorage::bob_;

TEST_F(MemberStorage, MembersGetPersonalModeWithoutTheHostsDisk) {
    HttpReply member = get(port(), "/storage", alice_);
    ASSERT_EQ(member.status, 200);
    EXPECT_EQ(personalAttr(member.body), "true");
    EXPECT_EQ(groupKinds(member.body), (std::vector<std::string>{"s3", "decentralized"}));
    // Leaving out the group is not enough: no input elsewhere on the page may offer the disk
    // either.
    EXPECT_EQ(member.body.find("value=\"local\""), std::string::npos);
    EXPECT_EQ(checkedProvider(member.body), "storj");
    EXPECT_EQ(footerLabel(member.body), "your S3 · not Tarvix disk");
    EXPECT_EQ(htmlErrors(member.body, server_->dir()), "");

    HttpReply super = get(port(), "/storage", chief_);
    ASSERT_EQ(super.status, 200);
    EXPECT_EQ(personalAttr(super.body), "false");
    EXPECT_EQ(groupKinds(super.body), (std::vector<std::string>{"local", "s3", "decentralized"}));

    // The provider is empty and not "local", since "local" from a member means removing the keys.
    // The bucket and keys are filled in so that the message about required fields does not come
    // first.
    Form disk = {{"action", "save"},
                 {"provider", ""},
                 {"bucket", "b"},
                 {"access_key", "a"},
                 {"secret_key", "s"}};
    EXPECT_EQ(errorFlash(post(port(), "/storage", disk, alice_).body),
              "Members cannot use this host’s disk. Pick Storj or another S3.");
}

TEST_F(MemberStorage, MembersConnectTheirOwnBucketsAndRemoveThem) {
    if (!s3Skip().empty()) {
        MISSING_DEPENDENCY(s3Skip());
    }
    HttpReply saved = post(port(), "/storage", bucketForm("alice-media"), alice_);
    ASSERT_EQ(saved.status, 303) << errorFlash(saved.body);
    EXPECT_EQ(saved.headers.get("Location"), "/storage?ok=1");
    // A second member's bucket is saved so that the removal below can show that only one entry
    // goes.
    ASSERT_EQ(post(port(), "/storage", bucketForm("bob-media"), bob_).status, 303);

    HttpReply shown = get(port(), "/storage?ok=1", alice_);
    EXPECT_EQ(okFlash(shown.body),
              "Connected. Your uploads go to your bucket, not this server’s disk.");
    EXPECT_EQ(footerLabel(shown.body), "minio · alice-media");
    EXPECT_EQ(shown.body.find(kSecretKey), std::string::npos);
    EXPECT_NE(shown.body.find("class=\"masked-key\""), std::string::npos);
    // The site's own store is untouched.
    EXPECT_EQ(footerLabel(get(port(), "/guide", alice_).body), "this server (local disk)");
    EXPECT_FALSE(std::filesystem::exists(file("data/storage.json")));

    // One file holds the keys of all members, so it needs the same narrow mode as the site's
    // settings.
    EXPECT_EQ(fileMode(file("data/user-s3.json")), 0600u);
    std::string json = storage_test::readFile(file("data/user-s3.json"));
    EXPECT_TRUE(
        std::regex_search(json, std::regex(R"(^\{\n  "alice": \{\n    "provider": "minio",)")))
        << json;
    EXPECT_NE(json.find("\"bucket\": \"bob-media\""), std::string::npos);

    // The same form switches the site to its disk when a site manager sends it, but from a member
    // it removes the keys, hence "cleared" and not "local" in the redirect.
    HttpReply cleared =
        post(port(), "/storage", {{"action", "save"}, {"provider", "local"}}, alice_);
    EXPECT_EQ(cleared.headers.get("Location"), "/storage?ok=cleared");
    HttpReply after = get(port(), "/storage?ok=cleared", alice_);
    EXPECT_EQ(okFlash(after.body),
              "Your cloud keys were removed. File uploads stay blocked until you add a bucket.");
    EXPECT_EQ(footerLabel(after.body), "your S3 · not Tarvix disk");
    json = storage_test::readFile(file("data/user-s3.json"));
    // Looks for the bare name, which would also find the bucket "alice-media", so no part of the
    // entry may remain.
    EXPECT_EQ(json.find("alice"), std::string::npos);
    EXPECT_NE(json.find("bob-media"), std::string::npos);
}

// On a public host a member's endpoint must not reach the host itself: refused before any
// request goes out, in words that name no address the member did not type, and nothing is saved.
// The super user may point the site's own bucket there.
TEST(MemberStorageGuard, EndpointsThatLeadInsideAreRefusedForMembers) {
    // The S3 test server must really listen: the endpoints below then lead to a working bucket,
    // and a member's save could succeed if the refusal were gone.
    if (!s3Skip().empty()) {
        MISSING_DEPENDENCY(s3Skip());
    }
    ServerSetup setup;
    // The same host as in MemberStorage but without TARVIX_ALLOW_PRIVATE_UPSTREAMS, so loopback is
    // closed to members.
    setup.env = {{"OPERATOR", "1"}, {"ADMIN_USER", "chief"}, {"ADMIN_PASS", "pw-chief"}};
    setup.files = {{"data/store.json", storeJSON({{"alice", ""}})}};
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    const std::string alice = signIn(server.port(), "alice");
    const std::string endpoint = S3TestServer::instance().endpoint();
    // Takes the text after the last colon, so each host below is tried with the port on which the
    // S3 test server listens.
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    for (const std::string host :
         {"127.0.0.1", "foo.localhost", "localhost", "[::ffff:127.0.0.1]", "127.1"}) {
        // The hosts are different spellings of loopback: the plain address, two names, the IPv4
        // address mapped into IPv6, and the short form with two parts. Comparing only the typed
        // text with a list would miss some of them.
        Form form = bucketForm("alice-media");
        form["endpoint"] = "http://" + host + ":" + port;
        HttpReply r = post(server.port(), "/storage", form, alice);
        EXPECT_EQ(r.status, 200) << host;
        // The whole message is compared and repeats the host as typed, so a name must not be
        // answered with the address it resolves to.
        EXPECT_EQ(errorFlash(r.body), "Could not reach that cloud: s3 bucket check: HEAD http://" +
                                          host + ":" + port + ": " + kEndpointNotAllowed)
            << host;
        EXPECT_FALSE(std::filesystem::exists(server.dir() + "/data/user-s3.json")) << host;
    }
    const std::string chief = signIn(server.port(), "chief");
    // The same loopback endpoint on the same server, now accepted: the limit depends on who asks,
    // not on the address alone.
    HttpReply site = post(server.port(), "/storage", bucketForm("site-media"), chief);
    EXPECT_EQ(site.status, 303) << errorFlash(site.body);
}

}  // namespace
