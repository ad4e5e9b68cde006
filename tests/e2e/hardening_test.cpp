// A hostile client's view of the server: bounded memory under a storm of sign-ins, the sign-in
// throttle, forwarded addresses, human checks used twice, body limits, temporary files after a
// kill, and saves on a full disk.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "accounts/bot.h"
#include "support/test_server.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "hardening-key";
constexpr const char* kStore = R"({
  "users": {
    "zed": {
      "username": "zed",
      "password": "open sesame",
      "name": "Zed",
      "role": "admin"
    }
  }
})";

std::string flash(const std::string& html) {
    std::smatch m;
    static const std::regex re(R"re(<p class="flash error" role="alert">([^<]*)</p>)re");
    return std::regex_search(html, m, re) ? m[1].str() : "";
}

std::map<std::string, std::string> signupForm(const std::string& username, int ageSeconds) {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    std::string started =
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count() - ageSeconds);
    return {{"username", username},
            {"password", "pw"},
            {"website", ""},
            {"qa", "3"},
            {"qb", "5"},
            {"started", started},
            {"answer", "8"},
            {"ctok", botSign(kKey, {"3", "5", started})}};
}

HttpReply signIn(const std::string& from, int port, const std::string& user,
                 const std::string& password) {
    return httpFrom(from, port, "POST", "/login",
                    {"Content-Type: application/x-www-form-urlencoded"},
                    formBody({{"username", user}, {"password", password}}), 120000);
}

// Every file under the directory, relative, logs left out.
std::set<std::string> filesUnder(const std::string& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(e.path(), dir).string();
        if (e.is_regular_file() && rel.find(".log") == std::string::npos) {
            out.insert(rel);
        }
    }
    return out;
}

// Sends the head and then as much of the body as the server takes, while reading its answer:
// a server that refuses a body stops reading it, answers and closes.
HttpReply sendStreaming(int port, const std::string& head, int64_t bodyBytes, char fill) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return {};
    }
    std::thread sender([fd, head, bodyBytes, fill] {
        std::string chunk(64 << 10, fill);
        if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) {
            return;
        }
        for (int64_t sent = 0; sent < bodyBytes;) {
            size_t n = static_cast<size_t>(std::min<int64_t>(chunk.size(), bodyBytes - sent));
            ssize_t k = ::send(fd, chunk.data(), n, MSG_NOSIGNAL);
            if (k <= 0) {
                return;
            }
            sent += k;
        }
    });
    std::string raw;
    char buf[65536];
    while (true) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            break;
        }
        raw.append(buf, static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    sender.join();
    ::close(fd);
    return parseReply(raw);
}

class Hardening : public ServerSuite<Hardening> {
public:
    static ServerSetup setup() {
        ServerSetup s;
        s.env = {{"SIGNING_KEY", kKey}};
        s.files = {{"data/store.json", kStore}, {"static/hello.txt", "hello"}};
        return s;
    }
};

TEST_F(Hardening, ConcurrentWrongSignInsStayWithinAMemoryBound) {
    // 200 accounts from 200 addresses: no throttle answers them, every one costs a hash.
    constexpr int kClients = 200;
    std::atomic<int> done{0};
    std::atomic<long> peakKiB{server().rssKiB()};
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            std::string from =
                "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(2 + i % 250);
            HttpReply r = signIn(from, port(), "nobody" + std::to_string(i), "wrong");
            if (r.status != 200 || flash(r.body) != "Invalid username or password") {
                ++refused;
            }
            ++done;
        });
    }
    // A static file and a page keep answering meanwhile.
    int staticOK = 0;
    int pageOK = 0;
    int rounds = 0;
    while (done.load() < kClients) {
        long rss = server().rssKiB();
        peakKiB = std::max(peakKiB.load(), rss);
        if (rounds++ % 10 == 0) {
            staticOK += server().get("/static/hello.txt").body == "hello";
            pageOK += server().get("/guide").status == 200;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (auto& t : clients) {
        t.join();
    }
    EXPECT_EQ(refused.load(), 0);
    EXPECT_GT(staticOK, 0);
    EXPECT_GT(pageOK, 0);
    // One hash takes 64 MiB: no more than one per core at once, plus the server's own memory.
    long cores = std::max(1u, std::thread::hardware_concurrency());
    long boundKiB = (cores * 64 + 192) * 1024;
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's shadow memory and quarantine keep freed hash memory a while longer; the
    // bound still catches 200 hashes at once (12.5 GiB).
    boundKiB *= 2;
#endif
    EXPECT_LT(peakKiB.load(), boundKiB) << "peak " << peakKiB.load() / 1024 << " MiB";
}

TEST_F(Hardening, FailedSignInsAreThrottledPerAccountAndAddress) {
    const std::string from = "127.0.3.1";
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(flash(signIn(from, port(), "zed", "guess" + std::to_string(i)).body),
                  "Invalid username or password")
            << i;
    }
    // Past the limit even the right password is refused from there, before any hashing.
    for (const char* password : {"guess", "open sesame"}) {
        HttpReply r = signIn(from, port(), "zed", password);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(flash(r.body), "Too many attempts. Try again in 15 minutes.") << password;
    }
    // The owner signing in from elsewhere is not locked out; success clears that count.
    HttpReply ok = signIn("127.0.3.2", port(), "zed", "open sesame");
    EXPECT_EQ(ok.status, 303) << flash(ok.body);
    EXPECT_EQ(signIn("127.0.3.2", port(), "zed", "wrong").status, 200);
    EXPECT_EQ(signIn("127.0.3.2", port(), "zed", "open sesame").status, 303);
}

TEST_F(Hardening, ASolvedHumanCheckWorksOnce) {
    auto form = signupForm("carol", 20);
    HttpReply first = httpFrom("127.0.4.1", port(), "POST", "/register",
                               {"Content-Type: application/x-www-form-urlencoded"}, formBody(form));
    ASSERT_EQ(first.status, 303) << flash(first.body);
    form["username"] = "dave";
    HttpReply again = httpFrom("127.0.4.1", port(), "POST", "/register",
                               {"Content-Type: application/x-www-form-urlencoded"}, formBody(form));
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(flash(again.body), "Refresh the page and solve the check again.");
}

TEST_F(Hardening, BodiesPastTheirRouteLimitGet413AndLeaveNothingOnDisk) {
    auto before = filesUnder(server().dir());
    struct Case {
        std::string target;
        std::string contentType;
        int64_t size;
        bool chunked;
        std::string limit;
    };
    const int64_t MiB = 1 << 20;
    const Case cases[] = {
        {"/login", "application/x-www-form-urlencoded", 11 * MiB, false, "10 MiB"},
        {"/login", "application/x-www-form-urlencoded", 11 * MiB, true, "10 MiB"},
        {"/register", "multipart/form-data; boundary=B", 11 * MiB, true, "10 MiB"},
        {"/guide", "application/x-www-form-urlencoded", 2 * MiB, false, "1 MiB"},
        {"/static/hello.txt", "application/octet-stream", 2 * MiB, false, "1 MiB"},
    };
    for (const Case& c : cases) {
        std::string head = "POST " + c.target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " + c.contentType +
                           "\r\n";
        int64_t bodyBytes = c.size;
        std::string prefix;
        if (c.contentType.starts_with("multipart")) {
            // A file part that would have been spilled to a temporary file whole.
            prefix =
                "--B\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n";
        }
        if (c.chunked) {
            // One chunk announcing the whole size: the server sees the size only while reading.
            std::ostringstream hex;
            hex << std::hex << bodyBytes;
            head += "Transfer-Encoding: chunked\r\n\r\n" + hex.str() + "\r\n" + prefix;
            bodyBytes -= static_cast<int64_t>(prefix.size());
        } else {
            head += "Content-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
        }
        HttpReply r = sendStreaming(port(), head, bodyBytes, 'a');
        EXPECT_EQ(r.status, 413) << c.target << (c.chunked ? " chunked" : "");
        EXPECT_EQ(r.body, "Request body too large (limit " + c.limit + ")\n") << c.target;
    }
    EXPECT_EQ(filesUnder(server().dir()), before);
    EXPECT_TRUE(fs::is_empty(server().dir() + "/data/tmp"));
    // The session of a small form is still read from its body (sign-out by form).
    HttpReply out = postForm(port(), "/logout", {{"sid", "whatever"}});
    EXPECT_EQ(out.status, 303);
}

TEST(HardeningSetups, ForwardedForFromAnUntrustedPeerCountsAgainstThePeer) {
    ServerSetup s;
    s.env = {{"SIGNING_KEY", kKey}, {"TRUSTED_PROXIES", "192.0.2.1"}};
    TestServer server(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    for (int i = 0; i < 8; ++i) {
        auto form = signupForm("spoof" + std::to_string(i), 20 + i);
        form["answer"] = "9";  // every attempt past the hidden field counts
        HttpReply r = postForm(server.port(), "/register", form,
                               {"X-Forwarded-For: 203.0.113." + std::to_string(i + 1)});
        EXPECT_EQ(flash(r.body), "Human check failed. 3 + 5 is not 9.") << i;
    }
    HttpReply r = postForm(server.port(), "/register", signupForm("spoof9", 40),
                           {"X-Forwarded-For: 198.51.100.77"});
    EXPECT_EQ(flash(r.body), "Too many sign-ups from this network. Wait a few minutes.");
    std::string log = server.stderrText();
    size_t first = log.find("X-Forwarded-For from 127.0.0.1 is ignored");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("X-Forwarded-For from", first + 1), std::string::npos);  // logged once
}

TEST(HardeningSetups, TemporaryFilesOfAKilledServerAreGoneAfterRestart) {
    TestServer server;
    ASSERT_TRUE(server.start()) << server.stderrText();
    // What a killed process leaves behind in its temporary folder.
    server.writeFile("data/tmp/tarvix-upload-abc123", std::string(1 << 20, 'x'));
    server.writeFile("data/tmp/nested/part", "x");
    server.kill();
    ASSERT_TRUE(server.start()) << server.stderrText();
    EXPECT_TRUE(fs::is_empty(server.dir() + "/data/tmp"));
}

TEST(HardeningSetups, AFullDiskKeepsTheLastGoodStoreAndSaysSo) {
    ServerSetup s;
    s.env = {{"SIGNING_KEY", kKey}};
    s.files = {{"data/store.json", kStore}};
    // Room for the store as it is, not for one more account.
    s.fileSizeLimit = static_cast<long long>(std::string(kStore).size()) + 100;
    TestServer server(s);
    ASSERT_TRUE(server.start()) << server.stderrText();
    std::string good = readFile(server.dir() + "/data/store.json");
    HttpReply r = postForm(server.port(), "/register", signupForm("newcomer", 20));
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.body.rfind("Could not save: ", 0), 0u) << r.body;
    EXPECT_EQ(readFile(server.dir() + "/data/store.json"), good);
    // Nothing was kept that a restart would lose: the account does not exist.
    HttpReply signin =
        postForm(server.port(), "/login", {{"username", "newcomer"}, {"password", "pw"}});
    EXPECT_EQ(flash(signin.body), "Invalid username or password");
}

}  // namespace
