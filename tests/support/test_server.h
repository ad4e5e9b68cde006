// Runs the real tarvix binary in a temporary working directory and talks to
// it over loopback HTTP.
#pragma once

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

// Sends `request` as is and reads until the server closes (or `timeoutMs`).
std::string rawExchange(int port, const std::string& request, int timeoutMs = 5000);
// Parses one HTTP/1.x response (chunked bodies decoded).
HttpReply parseReply(const std::string& raw);
// One request with "Connection: close".
HttpReply httpGet(int port, const std::string& target, const std::vector<std::string>& headers = {},
                  const std::string& method = "GET", const std::string& body = "");

// A free TCP port on loopback (bound and released).
int freePort();

struct ServerSetup {
    std::map<std::string, std::string> env;  // on top of PATH and HOME
    std::vector<std::string> args;
    std::string programName = "tarvix";  // argument zero
    bool copyTemplates = true;
    std::map<std::string, std::string> files;  // relative path -> content, written before start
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

    int port() const { return port_; }
    const std::string& dir() const { return dir_; }
    std::string stdoutText() const;
    std::string stderrText() const;
    HttpReply get(const std::string& target, const std::vector<std::string>& headers = {}) const {
        return httpGet(port_, target, headers);
    }
    void writeFile(const std::string& rel, const std::string& content) const;

private:
    ServerSetup setup_;
    std::string dir_;
    int port_ = 0;
    pid_t pid_ = -1;
    int exitStatus_ = -1;
};

std::string readFile(const std::string& path);

// Checks a page with tidy; returns tidy's report when it finds errors, "" when
// the page is valid (warnings pass: this tidy predates some ARIA attributes).
std::string htmlErrors(const std::string& html, const std::string& scratchDir);
