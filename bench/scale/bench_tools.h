// What the scale benches share: a sample library and wrk runs measured in server CPU time.
#pragma once

#include <fmt/core.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "store/records.h"
#include "support/scale_services.h"

namespace bench {

// User plus system time of a process so far, in seconds.
inline double cpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string f;
    long long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = std::stoll(f);
        } else if (i == 15) {
            stime = std::stoll(f);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Title number i of a sample library, its id of `digits` digits.
inline Video sampleVideo(int i, int digits = 6) {
    Video v;
    v.ID = fmt::format("v{:0{}d}", i, digits);
    v.Title = fmt::format("Title number {}", i);
    v.Description = "A sample title of the scale benchmarks.";
    v.Channel = fmt::format("Channel {}", i % 97);
    v.Category = i % 3 ? "Nature" : "Music";
    v.Duration = "3:25";
    v.Views = (i * 7919) % 10007;
    v.Src = "/media/" + v.ID + ".mp4";
    v.Created = 1'700'000'000 + i;
    return v;
}

struct Run {
    double requests = 0;
    double perSecond = 0;
    double cpu = 0;  // server CPU-seconds
    int errors = 0;
};

// wrk against the target for the given time, with the server processes' CPU time around it.
inline Run measure(int port, const std::vector<pid_t>& servers, int seconds,
                   const std::string& target = "/", int connections = 32) {
    double before = 0;
    for (pid_t p : servers) {
        before += cpuSeconds(p);
    }
    ToolRun wrk = runTool({"wrk", "-t2", "-c" + std::to_string(connections),
                           "-d" + std::to_string(seconds) + "s",
                           "http://127.0.0.1:" + std::to_string(port) + target});
    double after = 0;
    for (pid_t p : servers) {
        after += cpuSeconds(p);
    }
    Run run;
    run.cpu = after - before;
    std::smatch m;
    if (std::regex_search(wrk.output, m, std::regex(R"((\d+) requests in)"))) {
        run.requests = std::stod(m[1]);
    }
    if (std::regex_search(wrk.output, m, std::regex(R"(Requests/sec:\s+([\d.]+))"))) {
        run.perSecond = std::stod(m[1]);
    }
    if (std::regex_search(wrk.output, m, std::regex(R"(Non-2xx or 3xx responses: (\d+))"))) {
        run.errors = std::stoi(m[1]);
    }
    if (wrk.status != 0) {
        fmt::print(stderr, "wrk: {}\n", wrk.output);
    }
    return run;
}

}  // namespace bench
