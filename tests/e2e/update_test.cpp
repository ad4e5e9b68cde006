// Self-update against the real binary in operator mode: a matching archive is installed, named
// in the redirect, and the process exits with status 0; refused archives change nothing.
#include "admin/update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "../admin/zip_util.h"
#include "common/strings.h"
#include "support/loopback_origin.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {

// Every test here signs in with this account, and signIn posts the same name and password, so a
// change to either has to be made in both places.
ServerSetup operatorSetup() {
    ServerSetup setup;
    // The last entry lets the server fetch from the loopback address, which the download cases
    // need for their LoopbackOrigin.
    setup.env = {{"OPERATOR", "1"},
                 {"ADMIN_USER", "chief"},
                 {"ADMIN_PASS", "pw-chief"},
                 {"TARVIX_ALLOW_PRIVATE_UPSTREAMS", "127.0.0.1"}};
    setup.files = {{"VERSION", "1.0.0\n"}};
    return setup;
}

// Returns a whole request header, such as "Cookie: session=abc". The value is cut at the first ';'
// so that attributes like Path are not sent back.
std::string signIn(int port) {
    HttpReply r = httpGet(port, "/login", {"Content-Type: application/x-www-form-urlencoded"},
                          "POST", formBody({{"username", "chief"}, {"password", "pw-chief"}}));
    for (const std::string& c : r.headers.values("Set-Cookie")) {
        if (startsWith(c, "session="))
            return "Cookie: " + c.substr(0, c.find(';'));
    }
    // ADD_FAILURE only records the failure. The ASSERT macros return without a value, so they
    // cannot be used in a function that returns a string.
    ADD_FAILURE() << "no session\n" << r.body;
    return "";
}

HttpReply upload(int port, const std::string& cookie, const std::string& zip,
                 const std::string& sha) {
    // The boundary as the header names it. In the body each part is introduced by two more dashes,
    // and the last one is closed by two dashes after it as well.
    std::string b = "----tarvixupdate";
    std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"sha256\"\r\n\r\n" +
                       sha + "\r\n--" + b +
                       "\r\nContent-Disposition: form-data; name=\"zip\"; filename=\"r.zip\"\r\n"
                       "Content-Type: application/zip\r\n\r\n" +
                       zip + "\r\n--" + b + "--\r\n";
    return httpGet(port, "/admin/update",
                   {"Content-Type: multipart/form-data; boundary=" + b, cookie}, "POST", body);
}

// Every file of the working directory with its content (the request-time temporary folder left
// out: it belongs to requests, not to the release).
std::map<std::string, std::string> tree(const std::string& dir) {
    // Keys are relative paths, so two snapshots can be compared with ==. Folders are entered as
    // "<dir>", which makes even an empty folder left behind count as a change.
    std::map<std::string, std::string> out;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        if (rel.starts_with("data/tmp"))
            continue;
        out[rel] = e.is_regular_file() ? readFile(e.path().string()) : "<dir>";
    }
    return out;
}

TEST(SelfUpdate, RefusedArchivesChangeNothing) {
    TestServer server(operatorSetup());
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::string cookie = signIn(server.port());
    std::string good =
        makeZip({{"templates/extra.html", "aaaa"}, {"VERSION", "2.0.0"}}, server.dir() + "/z1.zip");
    std::string damaged = good;
    // Turns the stored "aaaa" into "baaa" while the checksum in the archive still belongs to the
    // old text. This works only if makeZip stores the entry uncompressed, because otherwise the
    // text is not there to be found.
    damaged[damaged.find("aaaa")] = 'b';
    // 40 << 20 is 41,943,040 bytes, so this entry is exactly one byte over the limit of 40 MiB.
    std::string big =
        makeZip({{"VERSION", "2.0.0"}, {"static/big.bin", std::string((40 << 20) + 1, 0)}},
                server.dir() + "/z2.zip");
    // Apart from the first two cases, `sha` is the true digest of the bytes sent. The digest check
    // therefore passes, and the refusal has to come from the later check that the case is about.
    struct Case {
        const char* what;
        std::string zip;
        std::string sha;
        const char* location;
    } cases[] = {
        {"digest mismatch", good, sha256Hex(good + "x"),
         "/admin?err=SHA-256+does+not+match:+nothing+installed"},
        {"no digest", good, "", "/admin?err=Give+the+SHA-256+of+the+archive"},
        {"damaged", damaged, sha256Hex(damaged), "/admin?err=could+not+read+templates/extra.html"},
        {"entry over 40 MiB", big, sha256Hex(big),
         "/admin?err=static/big.bin+is+larger+than+40+MiB"},
        {"not a zip", "hello", sha256Hex("hello"), "/admin?err=not+a+zip"},
    };
    // Taken after signing in and after both makeZip calls, which are given paths inside this
    // directory, so that whatever they leave there belongs to the baseline.
    auto before = tree(server.dir());
    for (const auto& c : cases) {
        HttpReply r = upload(server.port(), cookie, c.zip, c.sha);
        // A refusal and a success are both a 303 to /admin, so only the err or ok text in Location
        // tells them apart.
        EXPECT_EQ(r.status, 303) << c.what;
        EXPECT_EQ(r.headers.get("Location"), c.location) << c.what;
        EXPECT_EQ(tree(server.dir()), before) << c.what;
    }
    // The same address also takes a plain form with `url` instead of an archive. The scheme is
    // refused first, so the short digest never comes into play.
    HttpReply ftp = httpGet(server.port(), "/admin/update",
                            {"Content-Type: application/x-www-form-urlencoded", cookie}, "POST",
                            "url=ftp%3A%2F%2Fexample.test%2Fr.zip&sha256=00");
    EXPECT_EQ(ftp.headers.get("Location"), "/admin?err=URL+must+be+http+or+https");
    // Downloads: the status line of a refusal is named; a download is held to the digest too.
    LoopbackOrigin origin([&](const std::string& target) {
        if (target == "/release.zip")
            return LoopbackOrigin::answer(200, good, "", true);
        // The reason phrase matters: "404 Not Found" from this status line is repeated in the
        // message expected below.
        return std::string(
            "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    // The first download carries a digest that would fit, so only the status can refuse it. The
    // second arrives whole and fails on its digest alone.
    struct Download {
        std::string path;
        std::string sha;
        const char* location;
    } downloads[] = {
        {"/missing.zip", sha256Hex(good), "/admin?err=Download+status+404+Not+Found"},
        {"/release.zip", sha256Hex("other"),
         "/admin?err=SHA-256+does+not+match:+nothing+installed"},
    };
    for (const auto& d : downloads) {
        HttpReply r = httpGet(server.port(), "/admin/update",
                              {"Content-Type: application/x-www-form-urlencoded", cookie}, "POST",
                              formBody({{"url", origin.url(d.path)}, {"sha256", d.sha}}));
        EXPECT_EQ(r.headers.get("Location"), d.location) << d.path;
        EXPECT_EQ(tree(server.dir()), before) << d.path;
    }
    EXPECT_EQ(server.get("/healthz").status, 200);  // still running
}

TEST(SelfUpdate, InstallsNamesVersionAndExits) {
    TestServer server(operatorSetup());
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::string cookie = signIn(server.port());
    // The entries sit under one top folder, `release/`, which must be dropped on installing:
    // release/VERSION ends up as VERSION.
    std::string zip = makeZip({{"release/templates/extra.html", "<p>new</p>"},
                               {"release/VERSION", "1.4.98\n"},
                               {"release/data/store.json", "{}"}},
                              server.dir() + "/z3.zip");
    HttpReply r = upload(server.port(), cookie, zip, sha256Hex(zip));
    ASSERT_EQ(r.status, 303) << r.body;
    // The version is read from the archive's own VERSION file, with the line break trimmed:
    // "1.4.98\n" is shown as 1.4.98.
    EXPECT_EQ(r.headers.get("Location"), "/admin?ok=Installed+1.4.98+—+restarting");
    // Waiting for the exit before reading the files means they are checked in their final state.
    EXPECT_EQ(server.waitExit(10000), 0);
    EXPECT_EQ(readFile(server.dir() + "/templates/extra.html"), "<p>new</p>");
    EXPECT_EQ(readFile(server.dir() + "/VERSION"), "1.4.98\n");
    // The archive brings its own data/store.json, but an update must leave the data of the running
    // copy alone.
    EXPECT_NE(readFile(server.dir() + "/data/store.json"), "{}");
}

}  // namespace

// A copy installed from a package refuses to replace its own files, however good the archive.
TEST(SelfUpdate, PackagedCopyRefuses) {
    ServerSetup setup = operatorSetup();
    // This file is the only difference from the setup of the other tests, so the refusal below is
    // due to it. The archive and its digest are good.
    setup.files["packaged"] = "";
    TestServer server(setup);
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::string cookie = signIn(server.port());
    std::string zip = makeZip({{"templates/extra.html", "<p>new</p>"}, {"VERSION", "2.0.0"}},
                              server.dir() + "/z.zip");
    // Taken once the archive has been made, for the same reason as in
    // RefusedArchivesChangeNothing.
    auto before = tree(server.dir());
    HttpReply r = upload(server.port(), cookie, zip, sha256Hex(zip));
    EXPECT_EQ(r.status, 303);
    EXPECT_EQ(r.headers.get("Location"),
              "/admin?err=This+copy+was+installed+from+a+package:+update+it+through+the+package+"
              "manager");
    EXPECT_EQ(tree(server.dir()), before);
    EXPECT_EQ(server.get("/healthz").status, 200);  // still running
}
