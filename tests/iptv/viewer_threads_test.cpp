// A thousand viewers of shared live streams through the real server over loopback: the
// process keeps a small, fixed number of threads, since no viewer holds one.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "http/conn/server.h"
#include "iptv/fanout.h"
#include "iptv/proxy.h"
#include "relay_fixture.h"

namespace {

constexpr int kStreams = 8;
constexpr int kViewersPerStream = 125;
constexpr int kMaxThreads = 16;
// Body bytes every viewer must have read before the run ends.
constexpr size_t kEnough = 64 << 10;

int threadsNow() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) {
            n += e->d_name[0] != '.';
        }
        ::closedir(d);
    }
    return n;
}

int listenLoopback(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 1024) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    port = ntohs(addr.sin_port);
    return fd;
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Endless live MPEG-TS streams without a length at /live/<n>.ts, all served by one thread:
// every 10 ms each connection gets 20 more packets.
class OneThreadOrigin {
public:
    OneThreadOrigin() {
        fd_ = listenLoopback(port_);
        thread_ = std::thread([this] { run(); });
    }
    ~OneThreadOrigin() {
        stopping_ = true;
        thread_.join();
        for (int c : conns_) {
            ::close(c);
        }
        ::close(fd_);
    }
    std::string url(int n) const {
        return "http://127.0.0.1:" + std::to_string(port_) + "/live/" + std::to_string(n) + ".ts";
    }
    int connections() const { return accepted_.load(); }

private:
    void run() {
        std::string burst;
        for (int i = 0; i < 20; ++i) {
            std::string p(188, '\xff');
            p[0] = '\x47';
            p[1] = '\x01';
            p[3] = static_cast<char>(0x10 | (i & 0xf));
            if (i == 0) {  // a keyframe to start from
                p[3] = '\x30';
                p[4] = '\x01';
                p[5] = '\x40';
            }
            burst += p;
        }
        const std::string head =
            "HTTP/1.1 200 OK\r\nContent-Type: video/mp2t\r\nConnection: close\r\n\r\n";
        while (!stopping_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0) {
                    char req[4096];
                    (void)::recv(c, req, sizeof req, 0);  // one request head, whatever it says
                    (void)::send(c, head.data(), head.size(), MSG_NOSIGNAL);
                    conns_.push_back(c);
                    ++accepted_;
                }
            }
            for (int c : conns_) {
                (void)::send(c, burst.data(), burst.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::vector<int> conns_;  // origin thread only
    std::thread thread_;
};

TEST(IPTVViewerThreads, ThousandViewersOfEightStreamsKeepSixteenThreads) {
    TestRelay relay;  // declared before the server, which goes first
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, std::min<rlim_t>(lim.rlim_max, 8192));
    ::setrlimit(RLIMIT_NOFILE, &lim);
    ASSERT_GE(lim.rlim_cur, 4200u) << "too few descriptors for the test";

    OneThreadOrigin origin;
    ServerOptions options;
    options.ioThreads = 2;
    options.maxWorkers = 4;  // a stream must not need the pool to grow
    auto listening = Server::listen(
        "127.0.0.1", "0",
        [&relay](const Request& r, ResponseWriter& w) { handleIPTVStream(*relay, r, w); }, options);
    ASSERT_TRUE(listening) << listening.error().message;
    std::unique_ptr<Server> server = std::move(*listening);
    std::thread serving([&] { (void)server->serve(); });

    struct Client {
        int fd = -1;
        std::string head;  // until the blank line
        size_t body = 0;
    };
    std::vector<Client> clients(kStreams * kViewersPerStream);
    for (size_t i = 0; i < clients.size(); ++i) {
        clients[i].fd = connectTo(server->port());
        ASSERT_GE(clients[i].fd, 0) << "viewer " << i;
        std::string req = "GET /iptv/stream?u=" + queryEscape(origin.url(i % kStreams)) +
                          " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        ASSERT_EQ(::send(clients[i].fd, req.data(), req.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(req.size()));
    }

    // Every viewer reads until it has enough; the threads are counted all along.
    int most = threadsNow();
    std::vector<pollfd> fds(clients.size());
    std::vector<char> buf(64 << 10);
    size_t satisfied = 0;
    for (int round = 0; round < 120000 && satisfied < clients.size(); ++round) {
        for (size_t i = 0; i < clients.size(); ++i) {
            fds[i] = {clients[i].fd, POLLIN, 0};
        }
        ::poll(fds.data(), fds.size(), 100);
        satisfied = 0;
        for (size_t i = 0; i < clients.size(); ++i) {
            Client& c = clients[i];
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                ssize_t n = ::recv(c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (n > 0) {
                    std::string_view got(buf.data(), static_cast<size_t>(n));
                    size_t end = c.head.find("\r\n\r\n");
                    if (end == std::string::npos) {
                        c.head.append(got);
                        end = c.head.find("\r\n\r\n");
                        if (end != std::string::npos) {
                            c.body += c.head.size() - end - 4;
                        }
                    } else {
                        c.body += got.size();
                    }
                } else if (n == 0) {
                    ADD_FAILURE() << "viewer " << i << " was closed: " << c.head.substr(0, 200);
                    satisfied = clients.size();
                    break;
                }
            }
            satisfied += c.body >= kEnough;
        }
        most = std::max(most, threadsNow());
        if (round % 50 == 0) {
            IPTVLiveUse use = relay->liveUse();
            if (use.viewers == kStreams * kViewersPerStream) {
                EXPECT_EQ(use.channels, kStreams);
            }
        }
    }
    IPTVLiveUse use = relay->liveUse();
    EXPECT_EQ(use.viewers, kStreams * kViewersPerStream);
    EXPECT_EQ(use.channels, kStreams);
    EXPECT_EQ(origin.connections(), kStreams);  // one upstream per stream
    size_t fed = 0;
    for (const Client& c : clients) {
        fed += c.body >= kEnough;
    }
    EXPECT_EQ(fed, clients.size());
    EXPECT_LE(most, kMaxThreads) << "threads in the process with " << clients.size() << " viewers";

    for (Client& c : clients) {
        ::close(c.fd);
    }
    relay->waitLiveIdle();
    server->stop();
    serving.join();
}

}  // namespace
