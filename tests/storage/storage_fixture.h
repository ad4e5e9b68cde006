// Helpers of the object-store tests: scratch directories, a working directory and settings set
// for one test, byte streams, and the signature-checking S3 server of s3-test-server.js.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "common/result.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "http/request.h"
#include "support/temp_dir.h"

namespace storage_test {

inline constexpr const char* kAccessKey = "TARVIXSTOREKEY";
inline constexpr const char* kSecretKey = "store/secret+Key0123456789";

// The settings that keep a process's media in `bucket` of the S3 test server at `endpoint`
// ("host:port"), with `more` settings besides.
inline std::map<std::string, std::string> bucketSettings(
    const std::string& endpoint, const std::string& bucket,
    std::map<std::string, std::string> more = {}) {
    more.insert({{"S3_PROVIDER", "minio"},
                 {"S3_ENDPOINT", "http://" + endpoint},
                 {"S3_BUCKET", bucket},
                 {"S3_ACCESS_KEY", kAccessKey},
                 {"S3_SECRET_KEY", kSecretKey},
                 {"S3_PATH_STYLE", "true"}});
    return more;
}

using ::TempDir;

// Runs the test inside a directory (the stores use paths relative to the working directory) and
// goes back afterwards.
class InDir {
public:
    explicit InDir(const std::string& dir) : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDir() { std::filesystem::current_path(previous_); }
    InDir(const InDir&) = delete;
    InDir& operator=(const InDir&) = delete;

private:
    std::filesystem::path previous_;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Hands out `data` in pieces of at most `piece` bytes, then fails with "client went away" when
// asked to (after `failAfter` bytes).
class StringReader : public BodyReader {
public:
    explicit StringReader(std::string data, size_t piece = 7, size_t failAfter = std::string::npos)
        : data_(std::move(data)), piece_(piece), failAfter_(failAfter) {}

    Result<size_t> read(char* buf, size_t n) override {
        if (pos_ >= failAfter_) {
            return fail(ErrorCode::Unavailable, "client went away");
        }
        n = std::min({n, piece_, data_.size() - pos_, failAfter_ - pos_});
        std::copy_n(data_.data() + pos_, n, buf);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    size_t piece_;
    size_t failAfter_;
    size_t pos_ = 0;
};

// A loopback port nobody listens on: connections to it are refused at once.
inline int refusedPort() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// The S3-compatible server of tests/storage/s3-test-server.js (s3rver behind a proxy that checks
// every signature) with kAccessKey and kSecretKey. One instance serves the whole binary.
class S3TestServer {
public:
    static S3TestServer& instance() {
        static S3TestServer server;
        return server;
    }
    const std::string& skipReason() const { return skip_; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }

    ~S3TestServer() { stop(); }
    S3TestServer(const S3TestServer&) = delete;
    S3TestServer& operator=(const S3TestServer&) = delete;

    // Ends the server; its port then refuses connections. For a test that owns its instance.
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            pid_ = -1;
        }
    }

    // A server of the test's own, beside the shared instance.
    S3TestServer() {
        if (!onPath("node")) {
            skip_ = "node is not installed; the S3 store tests need it";
            return;
        }
        std::string script = std::string(TARVIX_SOURCE_DIR) + "/tests/storage/s3-test-server.js";
        int out[2];
        int in[2];
        if (::pipe(out) != 0 || ::pipe(in) != 0) {
            skip_ = "pipe failed";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::dup2(in[0], STDIN_FILENO);
            ::close(out[0]);
            ::close(in[1]);
            execlp("node", "node", script.c_str(), kAccessKey, kSecretKey, nullptr);
            _exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        stdin_ = UniqueFd(in[1]);  // the server stops when this closes
        UniqueFd reader(out[0]);
        std::string line;
        char c;
        pollfd p{reader.get(), POLLIN, 0};
        // Start-up takes well under a second; the bound only guards against a hang.
        while (::poll(&p, 1, 60000) == 1 && ::read(reader.get(), &c, 1) == 1 && c != '\n') {
            line.push_back(c);
        }
        long long port = 0;
        if (parseInt64(line, port) && port > 0) {
            port_ = static_cast<int>(port);
            return;
        }
        int status = 0;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        skip_ = WIFEXITED(status) && WEXITSTATUS(status) == 3
                    ? "npm packages s3rver and aws4 are missing; run scripts/install-deps"
                    : "the S3 test server did not start";
    }

private:
    static bool onPath(const std::string& program) {
        for (const auto& dir : split(getEnv("PATH"), ':')) {
            if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) {
                return true;
            }
        }
        return false;
    }

    pid_t pid_ = -1;
    int port_ = 0;
    UniqueFd stdin_;
    std::string skip_;
};

}  // namespace storage_test
