// A real RTMP source for restream tests: a second ffmpeg serving a generated clip in real time on
// loopback, as OBS would send it, and what the tests read about the restreams it feeds.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/child_process.h"
#include "support/test_server.h"

namespace rtmp_test {

// Live ffmpeg processes whose parent is `parent`.
inline std::vector<pid_t> ffmpegChildren(pid_t parent) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(e.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) {
            continue;
        }
        // "pid (comm) state ppid ..."; comm may hold blanks, so read after its last ')'.
        size_t close = line.rfind(')');
        if (close == std::string::npos || line.find("(ffmpeg)") == std::string::npos) {
            continue;
        }
        std::istringstream rest(line.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent && state != "Z") {
            out.push_back(std::stoi(line.substr(0, line.find(' '))));
        }
    }
    return out;
}

// Whether something listens on 127.0.0.1:port (read from /proc: a probing connection would be
// taken as the one client a listening ffmpeg serves).
inline bool listening(int port) {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[32];
    std::snprintf(want, sizeof want, "0100007F:%04X", port);
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string sl, local, remote, state;
        in >> sl >> local >> remote >> state;
        if (local == want && state == "0A") {
            return true;
        }
    }
    return false;
}

// Segment names in the playlist, in order.
inline std::vector<std::string> segments(const std::string& playlist) {
    std::vector<std::string> out;
    std::istringstream in(playlist);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line[0] != '#') {
            out.push_back(line);
        }
    }
    return out;
}

// The source listens for one client at a time on the port (a fresh one unless given).
struct RTMPSource {
    int port;
    std::string url;
    std::unique_ptr<ChildProcess> process;

    explicit RTMPSource(int onPort = freePort())
        : port(onPort), url("rtmp://127.0.0.1:" + std::to_string(port) + "/live/x") {
        ChildCommand c;
        c.args = {"ffmpeg",    "-hide_banner",
                  "-loglevel", "error",
                  "-nostdin",  "-re",
                  "-f",        "lavfi",
                  "-i",        "testsrc=size=320x240:rate=25",
                  "-f",        "lavfi",
                  "-i",        "sine=frequency=440:sample_rate=44100",
                  "-c:v",      "libx264",
                  "-preset",   "ultrafast",
                  "-tune",     "zerolatency",
                  "-g",        "25",
                  "-pix_fmt",  "yuv420p",
                  "-c:a",      "aac",
                  "-listen",   "1",
                  "-f",        "flv",
                  url};
        c.err = STDERR_FILENO;
        auto started = ChildProcess::start(c);
        EXPECT_TRUE(started.has_value()) << started.error().message;
        if (started) {
            process = std::move(*started);
        }
        bool up = false;
        for (int i = 0; i < 600 && !up; ++i) {
            up = listening(port);
            if (!up) {
                ::usleep(50000);
            }
        }
        EXPECT_TRUE(up) << "source did not listen";
    }
};

}  // namespace rtmp_test
