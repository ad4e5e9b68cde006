/*
 * Runs a real nginx as a child process on a scratch port, with its configuration, logs and
 * temporary folders all in one scratch folder. The constructor makes the folder and tries up to
 * five ports; each try rewrites the shipped site file, forks nginx and polls it over HTTP until it
 * answers or ends. The port is stored only on success, and that is what ok() reports. The
 * destructor stops the process before removing the folder.
 */
#include "support/nginx_front.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/test_server.h"

namespace fs = std::filesystem;

std::string NginxFront::siteConfig(const std::string& shipped, const std::vector<int>& upstreams,
                                   int listenPort) {
    // The shipped list of processes goes; ours takes the place of its first line.
    std::string servers;
    for (int p : upstreams) {
        servers += "    server 127.0.0.1:" + std::to_string(p) + " max_fails=1 fail_timeout=5s;\n";
    }
    std::string out;
    bool placed = false;
    std::istringstream lines(shipped);
    std::string line;
    static const std::regex upstreamServer(R"(^\s*server\s+[0-9.]+:[0-9]+.*;\s*$)");
    // Matches a plain port 80 line only; other listen forms are copied unchanged. The group keeps
    // the indentation.
    static const std::regex listen(R"(^(\s*)listen\s+80;\s*$)");
    while (std::getline(lines, line)) {
        if (std::regex_match(line, upstreamServer)) {
            // The first match is replaced by the whole new list and later ones are dropped, so
            // three shipped servers and two ports give two lines.
            if (!placed) {
                out += servers;
                placed = true;
            }
            continue;
        }
        std::smatch m;
        if (std::regex_match(line, m, listen)) {
            out += m[1].str() + "listen 127.0.0.1:" + std::to_string(listenPort) + ";\n";
            continue;
        }
        out += line + "\n";
    }
    return out;
}

NginxFront::NginxFront(const std::vector<int>& upstreamPorts) {
    std::string pattern = (fs::temp_directory_path() / "tarvix-nginx-XXXXXX").string();
    // mkdtemp fills in the X's in place, so the pattern then holds the real folder name.
    if (::mkdtemp(pattern.data()) == nullptr) {
        error_ = "cannot make a scratch folder";
        return;
    }
    dir_ = pattern;
    // Another process may take a port before nginx binds it, hence a new port per try. error_ can
    // still hold an earlier try's message after a success, so callers judge by ok().
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
        (void)startOn(freePort(), upstreamPorts);
    }
}

bool NginxFront::startOn(int port, const std::vector<int>& upstreams) {
    std::string shipped = readFile(std::string(TARVIX_SOURCE_DIR) + "/deploy/nginx.conf");
    if (shipped.empty()) {
        error_ = "deploy/nginx.conf is missing";
        return false;
    }
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // nginx starts.
    std::ofstream(dir_ + "/site.conf") << siteConfig(shipped, upstreams, port);
    for (const char* sub : {"body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        fs::create_directories(dir_ + "/" + sub);
    }
    // "daemon off" keeps nginx as the forked child itself, so pid_ is the process to wait for and
    // signal. As root, workers would otherwise switch to an unprivileged account, which cannot
    // enter the private folder made by mkdtemp.
    std::ofstream(dir_ + "/nginx.conf")
        << "daemon off;\n"
           "worker_processes 1;\n"
        << (::geteuid() == 0 ? "user root;\n" : "") << "pid " << dir_
        << "/nginx.pid;\n"
           "error_log "
        << dir_
        << "/error.log;\n"
           "events { worker_connections 1024; }\n"
           "http {\n"
           "    access_log off;\n"
           "    client_body_temp_path "
        << dir_ << "/body;\n    proxy_temp_path " << dir_ << "/proxy;\n    fastcgi_temp_path "
        << dir_ << "/fastcgi;\n    uwsgi_temp_path " << dir_ << "/uwsgi;\n    scgi_temp_path "
        << dir_ << "/scgi;\n    include " << dir_ << "/site.conf;\n}\n";
    pid_ = ::fork();
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlives a suite that was killed
        ::execlp("nginx", "nginx", "-p", dir_.c_str(), "-c", (dir_ + "/nginx.conf").c_str(), "-e",
                 (dir_ + "/error.log").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // A thousand rounds with 10 ms pauses allow at least ten seconds.
    for (int i = 0; i < 1000; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Already reaped, so the destructor must not signal this number, which may belong to
            // another process by then.
            pid_ = -1;
            error_ = "nginx ended: " + readFile(dir_ + "/error.log");
            return false;
        }
        // Any answer means it listens (the processes behind it may not run yet).
        if (httpGet(port, "/healthz").status > 0) {
            port_ = port;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    error_ = "nginx did not answer: " + readFile(dir_ + "/error.log");
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return false;
}

// Waiting for nginx to end keeps it from writing into the folder during removal.
NginxFront::~NginxFront() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}
