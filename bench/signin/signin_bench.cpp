// Sign-in load against a running server, from distinct loopback source addresses so that the
// per-address throttle never answers before the password is checked.
//
//   signin_bench storm PID PORT CLIENTS   wrong passwords for CLIENTS accounts at once; prints
//                                         peak RSS (MiB), seconds to finish, slowest page (ms)
//   signin_bench rate PID PORT CLIENTS SECONDS  right passwords in a loop per client (accounts
//                                         user0..); prints sign-ins per second and per server
//                                         CPU-second, and failures
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

std::string sourceFor(int i) {
    return "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
}

// One request with "Connection: close"; returns the status (0 on failure).
int exchange(const std::string& source, int port, const std::string& request) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    // An empty source skips the bind and lets the kernel choose the address. When bound, the port
    // stays 0, so the kernel still picks a free one.
    if (!source.empty()) {
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return 0;
    }
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[16384];
    ssize_t n;
    // Reads until the server closes the connection, which is why the requests ask for "Connection:
    // close"; on a connection kept open this loop would go on waiting.
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    // The status starts after the nine characters of "HTTP/1.1 ", and atoi stops at the space
    // behind it. More than 12 bytes means that all three digits have arrived.
    return reply.size() > 12 ? std::atoi(reply.c_str() + 9) : 0;
}

// The values go into the form body without percent-encoding, so they must hold no reserved
// characters; the callers pass only letters and digits.
std::string signInRequest(const std::string& user, const std::string& password) {
    std::string body = "username=" + user + "&password=" + password;
    return "POST /login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// A field of /proc/PID/status in KiB (VmRSS, VmHWM), -1 when it cannot be read.
long statusKiB(int pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::atol(line.c_str() + field.size() + 1);
        }
    }
    return -1;
}

int storm(int pid, int port, int clients) {
    std::atomic<int> done{0};
    // The peak is the kernel's high-water mark over the storm alone: reset to the present size.
    if (!(std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5" << std::flush)) {
        std::fprintf(stderr, "signin_bench: cannot reset the peak of %d; it counts from start\n",
                     pid);
    }
    auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            exchange(sourceFor(i), port, signInRequest("nobody" + std::to_string(i), "wrong"));
            ++done;
        });
    }
    double slowestPage = 0;
    std::string page = "GET /guide HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    auto nextPage = Clock::now();
    while (done.load() < clients) {
        if (Clock::now() >= nextPage) {
            auto t0 = Clock::now();
            exchange("", port, page);
            double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
            slowestPage = std::max(slowestPage, ms);
            nextPage = Clock::now() + std::chrono::milliseconds(200);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& t : threads) {
        t.join();
    }
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    long peak = statusKiB(pid, "VmHWM");
    if (peak < 0) {
        std::fprintf(stderr, "signin_bench: no VmHWM for %d\n", pid);
        return 1;
    }
    std::printf("%.0f %.1f %.0f\n", static_cast<double>(peak) / 1024, secs, slowestPage);
    return 0;
}

// User plus system CPU seconds the process has used.
double cpuSeconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name before this point is in parentheses and may itself contain spaces or
    // parentheses, so parsing starts after the last one. Skipping two characters lands on field 3.
    // The process must still exist, as substr throws on empty text.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    // i follows the kernel's field numbering, in which 14 is user time and 15 is system time, both
    // in clock ticks. At 100 ticks per second, a sum of 250 is 2.5 seconds.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) {
            utime = std::stoull(f);
        } else if (i == 15) {
            stime = std::stoull(f);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int rate(int pid, int port, int clients, int seconds) {
    double cpu0 = cpuSeconds(pid);
    std::atomic<long> ok{0};
    std::atomic<long> failed{0};
    auto until = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            std::string req = signInRequest("user" + std::to_string(i), "pw" + std::to_string(i));
            // The deadline is checked only between requests, so one already begun is completed and
            // counted. Status 303 counts as a sign-in; anything else, including 0 for no
            // connection, counts as failed.
            while (Clock::now() < until) {
                (exchange(sourceFor(i), port, req) == 303 ? ok : failed)++;
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Read after the joins, so the server's work for the last requests is included.
    double cpu = cpuSeconds(pid) - cpu0;
    // 600 sign-ins in 30 seconds at a cost of 12 CPU seconds print as 20.0 and 50.0. CPU use too
    // small to register prints 0.0 instead of dividing by zero.
    std::printf("%.1f %.1f %ld\n", static_cast<double>(ok.load()) / seconds,
                cpu > 0 ? static_cast<double>(ok.load()) / cpu : 0.0, failed.load());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "storm" && argc == 5) {
        return storm(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
    }
    if (mode == "rate" && argc == 6) {
        return rate(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
    }
    std::fprintf(stderr,
                 "usage: signin_bench storm PID PORT CLIENTS | rate PID PORT CLIENTS SECONDS\n");
    return 2;
}
