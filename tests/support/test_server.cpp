/*
 * Forks the server binary into a scratch directory, waits until its port accepts a connection, and
 * exchanges hand-built HTTP/1.1 text with it over loopback sockets. The request helpers end in
 * rawExchangeFrom, which connects, sends and reads until the peer closes or the time is up, and
 * parseReply turns the bytes into a reply. The constructor of TestServer fills the directory, so a
 * test can add files before start(). The child writes its output to log files there, which start()
 * reads to recognise a taken port. pid_ is above 0 only while a child is still to be reaped.
 */
#include "support/test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/strings.h"

namespace fs = std::filesystem;

int connectLoopback(int port, const std::string& source) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!source.empty()) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        // The source port stays 0, so the kernel picks one. Malformed address text ends in -1,
        // just like an address that cannot be bound.
        if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A file that cannot be opened gives an empty string, so the log readers and rssKiB need no check
// of their own.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string htmlErrors(const std::string& html, const std::string& scratchDir) {
    std::string file = scratchDir + "/tidy-check.html";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before tidy opens it.
    std::ofstream(file, std::ios::binary) << html;
    FILE* p = ::popen(("tidy -errors -q -utf8 " + file + " 2>&1").c_str(), "r");
    if (p == nullptr) {
        return "tidy could not be started";
    }
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    int status = ::pclose(p);
    // tidy exits with 1 for warnings and 2 for errors, so a report of warnings alone is dropped.
    // When tidy is not installed the shell exits with 127, and its message is returned instead of
    // a pass.
    return WIFEXITED(status) && WEXITSTATUS(status) >= 2 ? out : std::string();
}

// Port 0 in the bind asks the kernel for an unused port, and getsockname reads back which one it
// chose.
int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string rawExchange(int port, const std::string& request, int timeoutMs, bool* closed) {
    return rawExchangeFrom("", port, request, timeoutMs, closed);
}

namespace {

// send may take only part of the data: if 60 of 100 bytes go out, the next round sends 40 from
// offset 60. A failure just ends the loop, so the caller still reads whatever the server answered
// before it closed.
void sendAll(int fd, const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the test process.
        ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        off += static_cast<size_t>(n);
    }
}

// Reads until the peer closes or the time is up, then closes fd.
std::string readUntilClosed(int fd, int timeoutMs, bool* closed = nullptr) {
    std::string out;
    char buf[65536];
    // One deadline covers the whole reply. With 5000 ms allowed and 1800 used, the next poll waits
    // at most 3200, so a server that trickles bytes cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0) {
            break;
        }
        pollfd p{fd, POLLIN, 0};
        // On a timeout or a poll error `closed` is left untouched, so callers must set it to false
        // beforehand. The bytes read so far are still returned.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) {
            break;
        }
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative value an error such as a reset; both count as
        // closed.
        if (n <= 0) {
            if (closed != nullptr) {
                *closed = true;
            }
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

}  // namespace

std::string rawExchangeFrom(const std::string& source, int port, const std::string& request,
                            int timeoutMs, bool* closed) {
    int fd = connectLoopback(port, source);
    if (fd < 0) {
        // An empty string stands for a failed connection, and parseReply turns it into status 0.
        return {};
    }
    sendAll(fd, request);
    return readUntilClosed(fd, timeoutMs, closed);
}

std::string rawExchangeSplit(int port, const std::string& first,
                             const std::function<void()>& between, const std::string& rest,
                             int timeoutMs) {
    int fd = connectLoopback(port, "");
    if (fd < 0) {
        return {};
    }
    sendAll(fd, first);
    // Runs once the kernel has taken `first`, which does not mean that the server has read it.
    between();
    sendAll(fd, rest);
    return readUntilClosed(fd, timeoutMs);
}

HttpReply parseReply(const std::string& raw) {
    HttpReply reply;
    reply.raw = raw;
    size_t end = raw.find("\r\n\r\n");
    // Status stays 0 when the header block is incomplete. The 12 is the length of "HTTP/1.1 200",
    // which keeps the three digits at offset 9 in range.
    if (end == std::string::npos || raw.size() < 12) {
        return reply;
    }
    reply.status = std::atoi(raw.substr(9, 3).c_str());
    std::string_view head(raw.data(), end);
    // pos rests on the line break before each header, so starting at the first one skips the
    // status line. A reply without headers has no break in `head`, and the loop does not run.
    size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        std::string_view line =
            head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
        if (auto colon = line.find(':'); colon != std::string_view::npos) {
            reply.headers.add(line.substr(0, colon), trimSpace(line.substr(colon + 1)));
        }
        pos = next;
    }
    std::string body = raw.substr(end + 4);
    if (equalsFold(reply.headers.get("Transfer-Encoding"), "chunked")) {
        std::string decoded;
        size_t p = 0;
        while (p < body.size()) {
            size_t lineEnd = body.find("\r\n", p);
            if (lineEnd == std::string::npos) {
                break;
            }
            // The size is hexadecimal, and strtoul stops at the first other character, so a chunk
            // extension after ";" is ignored.
            size_t n = std::strtoul(body.substr(p, lineEnd - p).c_str(), nullptr, 16);
            if (n == 0) {
                break;
            }
            decoded.append(body, lineEnd + 2, n);
            // Steps over the size line's break, the data and the break after it. For
            // "5\r\nhello\r\n0\r\n\r\n", lineEnd is 1 and p becomes 1 + 2 + 5 + 2 = 10, the "0"
            // that ends the loop.
            p = lineEnd + 2 + n + 2;
        }
        body = decoded;
    }
    reply.body = body;
    return reply;
}

HttpReply httpGet(int port, const std::string& target, const std::vector<std::string>& headers,
                  const std::string& method, const std::string& body) {
    // "Connection: close" matters: the reader stops when the server closes, so a connection kept
    // alive would use up the whole timeout. Extra headers come without their line ending.
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    for (const auto& h : headers) {
        req += h + "\r\n";
    }
    if (!body.empty()) {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    return parseReply(rawExchange(port, req));
}

HttpReply httpFrom(const std::string& source, int port, const std::string& method,
                   const std::string& target, const std::vector<std::string>& headers,
                   const std::string& body, int timeoutMs) {
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                      "\r\nConnection: close\r\n";
    for (const auto& h : headers) {
        req += h + "\r\n";
    }
    if (!body.empty()) {
        req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    req += "\r\n" + body;
    return parseReply(rawExchangeFrom(source, port, req, timeoutMs));
}

// The boundary must not occur in any content, and the caller must name the same one in the
// Content-Type header.
std::string multipartBody(const std::vector<FormPart>& parts, const std::string& boundary) {
    std::string body;
    for (const FormPart& p : parts) {
        body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
        if (!p.filename.empty()) {
            body += "; filename=\"" + p.filename + "\"\r\nContent-Type: application/octet-stream";
        }
        body += "\r\n\r\n" + p.content + "\r\n";
    }
    return body + "--" + boundary + "--\r\n";
}

std::string formBody(const std::map<std::string, std::string>& fields) {
    std::string out;
    // The map is walked in key order, so the same fields give the same body whatever order they
    // were added in.
    for (const auto& [k, v] : fields) {
        if (!out.empty()) {
            out += "&";
        }
        out += queryEscape(k) + "=" + queryEscape(v);
    }
    return out;
}

HttpReply postForm(int port, const std::string& target,
                   const std::map<std::string, std::string>& fields,
                   std::vector<std::string> headers) {
    headers.push_back("Content-Type: application/x-www-form-urlencoded");
    return httpGet(port, target, headers, "POST", formBody(fields));
}

TestServer::TestServer(ServerSetup setup) : setup_(std::move(setup)) {
    std::string tmpl = (fs::temp_directory_path() / "tarvix-e2e-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    if (setup_.copyTemplates) {
        fs::copy(fs::path(TARVIX_SOURCE_DIR) / "templates", fs::path(dir_) / "templates",
                 fs::copy_options::recursive);
    }
    // Written after the templates are copied, so an entry here can replace one of them.
    for (const auto& [rel, content] : setup_.files) {
        writeFile(rel, content);
    }
}

TestServer::~TestServer() {
    // The server has to be gone before its directory is removed, or it could still be writing
    // there.
    stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

void TestServer::writeFile(const std::string& rel, const std::string& content) const {
    fs::path p = fs::path(dir_) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

bool TestServer::start() {
    // The free port is found before the server binds it, so a test running beside this one can
    // take it first: start again on another port when that happened.
    for (int attempt = 0;; ++attempt) {
        if (startOnce()) {
            return true;
        }
        bool portTaken = stderrText().find("address already in use") != std::string::npos;
        // A port fixed by the test would be the same on the next try, so only a chosen one is
        // retried, five tries in all.
        if (!portTaken || setup_.env.count("PORT") > 0 || attempt == 4) {
            return false;
        }
    }
}

bool TestServer::startOnce() {
    port_ = freePort();
    // The environment is built from nothing: of the test process's own variables only PATH is
    // passed on. Entries of the setup override these three.
    std::map<std::string, std::string> env = {
        {"PATH", getEnv("PATH")}, {"HOME", dir_}, {"PORT", std::to_string(port_)}};
    for (const auto& [k, v] : setup_.env) {
        env[k] = v;
    }
    if (auto it = env.find("PORT"); it != env.end() && it->second != std::to_string(port_)) {
        long long p = 0;
        // A value that does not parse leaves port_ at 0, which makes the wait loop below look for
        // the port in the output.
        port_ = parseInt64(it->second, p) ? static_cast<int>(p) : 0;
    }
    // A program name other than "tarvix" is given through a link in the working dir.
    std::string program = TARVIX_BINARY;
    if (setup_.programName != "tarvix") {
        program = dir_ + "/" + setup_.programName;
        // symlink_status looks at the link itself, so a second try finds the link already made and
        // does not create it again.
        if (!fs::exists(fs::symlink_status(program))) {
            fs::create_symlink(TARVIX_BINARY, program);
        }
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::chdir(dir_.c_str());
        if (setup_.fileSizeLimit > 0) {
            ::signal(SIGXFSZ, SIG_IGN);  // kept across exec: writes past the limit fail instead
            rlimit limit{static_cast<rlim_t>(setup_.fileSizeLimit),
                         static_cast<rlim_t>(setup_.fileSizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        }
        // Opened after the chdir, so both logs land in the scratch directory. Truncating them
        // keeps an earlier try's "address already in use" from being read as this one's.
        int out = ::open("stdout.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = ::open("stderr.log", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<std::string> envStrings;
        for (const auto& [k, v] : env) {
            envStrings.push_back(k + "=" + v);
        }
        // The pointers refer into envStrings, which must be complete first: growing it could move
        // the strings.
        std::vector<char*> envp;
        for (auto& s : envStrings) {
            envp.push_back(s.data());
        }
        envp.push_back(nullptr);
        std::vector<std::string> argStrings = {program};
        argStrings.insert(argStrings.end(), setup_.args.begin(), setup_.args.end());
        std::vector<char*> argv;
        for (auto& s : argStrings) {
            argv.push_back(s.data());
        }
        // execve returns only on failure. _exit then ends the child without running the test
        // process's exit handlers, and the parent sees status 127.
        argv.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    // Up to 30 s: a sanitizer build on a busy two-core machine starts slowly.
    for (int i = 0; i < 1500; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A child ended by a signal is reported as 128 plus its number, so SIGKILL (9) gives
            // 137.
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        if (port_ <= 0) {
            // The port comes from the settings file: read it off the banner.
            std::string out = stdoutText();
            if (auto at = out.find("http://localhost:"); at != std::string::npos) {
                port_ = std::atoi(out.c_str() + at + 17);
            }
        }
        if (port_ > 0) {
            int fd = connectLoopback(port_);
            if (fd >= 0) {
                ::close(fd);
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child is still running here and pid_ is kept, so stop() or the destructor can end it.
    return false;
}

int TestServer::waitExit(int timeoutMs) {
    if (pid_ <= 0) {
        return exitStatus_;
    }
    // The status is checked before the first sleep, so a timeout of 0 still makes one check.
    for (int waited = 0; waited <= timeoutMs; waited += 10) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return exitStatus_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

void TestServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // waitExit keeps pid_ when it times out, which is what marks a server that ignored SIGTERM
        // for 3 seconds. A server that ended in time has left its status for a later waitExit.
        if (waitExit(3000) == -1 && pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }
}

// Waits for the killed process to be reaped, so it is gone on return. exitStatus_ is not updated.
void TestServer::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

long TestServer::rssKiB() const {
    if (pid_ <= 0) {
        return -1;
    }
    std::string status = readFile("/proc/" + std::to_string(pid_) + "/status");
    auto at = status.find("VmRSS:");
    if (at == std::string::npos) {
        return -1;
    }
    // Skips the 6 characters of "VmRSS:"; atol passes over the blanks and stops before the unit,
    // so "VmRSS:   20480 kB" gives 20480.
    return std::atol(status.c_str() + at + 6);
}

// Read afresh on each call, so a running server's log can grow between two calls.
std::string TestServer::stdoutText() const { return readFile(dir_ + "/stdout.log"); }
std::string TestServer::stderrText() const { return readFile(dir_ + "/stderr.log"); }
