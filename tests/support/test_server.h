// Runs the real tarvix binary in a temporary working directory and talks to
// it over loopback HTTP.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "http/headers.h"

struct HttpReply {
    int status = 0;
    Headers headers;
    std::string body;  // de-chunked
    std::string raw;   // everything the server sent
};

// A TCP connection to the loopback port (from `source` when given, "127.0.0.7"); -1 on failure.
int connectLoopback(int port, const std::string& source = "");
// Sends `request` as is and reads until the server closes (or `timeoutMs`); `closed`, when
// given, tells whether the server closed the connection.
std::string rawExchange(int port, const std::string& request, int timeoutMs = 5000,
                        bool* closed = nullptr);
// The same from a chosen loopback source address ("127.0.0.7"; "" for the default).
std::string rawExchangeFrom(const std::string& source, int port, const std::string& request,
                            int timeoutMs = 5000, bool* closed = nullptr);
// Parses one HTTP/1.x response (chunked bodies decoded).
HttpReply parseReply(const std::string& raw);
// One request with "Connection: close".
HttpReply httpGet(int port, const std::string& target, const std::vector<std::string>& headers = {},
                  const std::string& method = "GET", const std::string& body = "");

// One request with "Connection: close" from a chosen loopback source address.
HttpReply httpFrom(const std::string& source, int port, const std::string& method,
                   const std::string& target, const std::vector<std::string>& headers = {},
                   const std::string& body = "", int timeoutMs = 5000);
// "a=1&b=2" with both sides query-escaped.
std::string formBody(const std::map<std::string, std::string>& fields);
// A POST of the fields as a URL-encoded form.
HttpReply postForm(int port, const std::string& target,
                   const std::map<std::string, std::string>& fields,
                   std::vector<std::string> headers = {});

// A free TCP port on loopback (bound and released).
int freePort();

struct ServerSetup {
    std::map<std::string, std::string> env;  // on top of PATH and HOME
    std::vector<std::string> args;
    std::string programName = "tarvix";  // argument zero
    bool copyTemplates = true;
    std::map<std::string, std::string> files;  // relative path -> content, written before start
    // Largest file the server may write (RLIMIT_FSIZE, SIGXFSZ ignored so that writes past it
    // fail as on a full disk); 0 for no limit.
    long long fileSizeLimit = 0;
};

class TestServer {
public:
    explicit TestServer(ServerSetup setup = {});
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // Starts and waits until the port answers; false when the process exited.
    bool start();
    // Waits for the process to end on its own; returns its exit status (-1 on
    // timeout). Also gives the status of a process that ended during start().
    int waitExit(int timeoutMs);
    void stop();
    // Ends the process at once (SIGKILL), as a crash or an out-of-memory kill would.
    void kill();
    pid_t pid() const { return pid_; }
    // The process's resident memory now, in KiB (VmRSS); -1 when it is not running.
    long rssKiB() const;

    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string stdoutText() const;
    std::string stderrText() const;
    HttpReply get(const std::string& target, const std::vector<std::string>& headers = {}) const {
        return httpGet(port_, target, headers);
    }
    void writeFile(const std::string& rel, const std::string& content) const;

private:
    bool startOnce();
    ServerSetup setup_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

std::string readFile(const std::string& path);

// A suite of tests sharing one running server: `class Pages : public ServerSuite<Pages>`, with
// an optional `static ServerSetup setup()` in the derived class, and an optional
// `static void prepare(TestServer&)` for work in the scratch folder before the start.
template <class Suite>
class ServerSuite : public ::testing::Test {
public:
    static ServerSetup setup() { return {}; }
    static void prepare(TestServer&) {}

protected:
    static void SetUpTestSuite() {
        server_ = new TestServer(Suite::setup());
        Suite::prepare(*server_);
        ASSERT_TRUE(server_->start()) << server_->stderrText();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    static TestServer& server() { return *server_; }
    static int port() { return server_->port(); }

    static inline TestServer* server_ = nullptr;
};

// Checks a page with tidy; returns tidy's report when it finds errors, "" when
// the page is valid (warnings pass: this tidy predates some ARIA attributes).
std::string htmlErrors(const std::string& html, const std::string& scratchDir);
