// WebSocket peers that send too much, too slowly, or read nothing, against the limits of the
// connection layer, over raw loopback sockets.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "http/websocket.h"
#include "loopback_clients.h"

namespace {

using namespace conntest;

constexpr size_t kMiB = size_t{1} << 20;

// A masked frame as a client sends it.
std::string clientFrame(bool fin, int opcode, std::string_view payload) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    uint64_t n = payload.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) {
            f.push_back(static_cast<char>((n >> shift) & 0xff));
        }
    }
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    f.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < payload.size(); ++i) {
        f.push_back(static_cast<char>(payload[i] ^ static_cast<char>(key[i % 4])));
    }
    return f;
}

std::string textMessage(std::string_view payload) { return clientFrame(true, 1, payload); }
std::string firstFragment(std::string_view payload) { return clientFrame(false, 1, payload); }
std::string moreFragment(std::string_view payload) { return clientFrame(false, 0, payload); }
std::string lastFragment(std::string_view payload) { return clientFrame(true, 0, payload); }

// What the server sent: its text messages, and the code of its close frame (0 for none).
struct ServerSaid {
    std::vector<std::string> texts;
    int closeCode = 0;
};

ServerSaid parseServerFrames(std::string_view b) {
    ServerSaid out;
    while (b.size() >= 2) {
        int opcode = static_cast<unsigned char>(b[0]) & 0x0f;
        uint64_t n = static_cast<unsigned char>(b[1]) & 0x7f;
        size_t head = 2;
        if (n == 126 || n == 127) {
            size_t bytes = n == 126 ? 2 : 8;
            if (b.size() < 2 + bytes) {
                break;
            }
            n = 0;
            for (size_t i = 0; i < bytes; ++i) {
                n = (n << 8) | static_cast<unsigned char>(b[2 + i]);
            }
            head += bytes;
        }
        if (b.size() < head + n) {
            break;
        }
        std::string_view payload = b.substr(head, n);
        if (opcode == 1) {
            out.texts.emplace_back(payload);
        } else if (opcode == 8 && payload.size() >= 2) {
            out.closeCode = (static_cast<unsigned char>(payload[0]) << 8) |
                            static_cast<unsigned char>(payload[1]);
        }
        b.remove_prefix(head + n);
    }
    return out;
}

// Reads what the server sends until `enough`, the end of the connection, or a bound.
template <class Enough>
ServerSaid hear(int fd, Enough enough, std::chrono::milliseconds limit = 10s) {
    Received got = readUntil(
        fd, [&](const std::string& b) { return enough(parseServerFrames(b)); }, limit);
    return parseServerFrames(got.bytes);
}

ServerSaid hearClose(int fd) {
    return hear(fd, [](const ServerSaid& s) { return s.closeCode != 0; });
}

std::string hearText(int fd) {
    ServerSaid said = hear(fd, [](const ServerSaid& s) { return !s.texts.empty(); });
    return said.texts.empty() ? "" : said.texts.front();
}

// A WebSocket client connection on `path`, upgraded.
UniqueFd openSocket(int port, const std::string& path, int receiveBuffer = 0, int sendBuffer = 0) {
    UniqueFd fd = connectTo(port, "", receiveBuffer, sendBuffer);
    sendText(fd.get(), "GET " + path +
                           " HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                           "Sec-WebSocket-Version: 13\r\n"
                           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
    // Read the answer's header alone: the server sends nothing after it unasked, but on /flood.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(fd.get(), &c, 1, 0) == 1) {
        head.push_back(c);
    }
    EXPECT_EQ(head.substr(0, 12), "HTTP/1.1 101") << head;
    return fd;
}

// Sets the process's limits for one test.
class Limits {
public:
    explicit Limits(WebSocketLimits l) { setWebSocketLimits(l); }
    ~Limits() { setWebSocketLimits({}); }
};

// The members the server holds, and a gate the reading handler waits at.
struct Members {
    std::mutex mu;
    std::vector<std::shared_ptr<WebSocket>> listening;  // guarded by mu
    std::atomic<bool> floodedClosed{false};
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::once_flag gateOpened;
    void openGate() {
        std::call_once(gateOpened, [this] { gate.set_value(); });
    }
    std::promise<std::vector<std::string>> heldRead;
};

// "/size" answers each message with its size; "/flood" sends 16 MiB at once to a peer that
// may not read; "/held" reads nothing until the gate opens, then reads 1000 messages.
Handler membersHandler(std::shared_ptr<Members> m) {
    return [m](const Request& r, ResponseWriter& w) {
        auto ws = WebSocket::accept(r, w);
        if (!ws) {
            return;
        }
        if (r.path == "/held") {
            m->opened.wait();
            std::vector<std::string> got;
            for (int i = 0; i < 1000; ++i) {
                auto msg = (*ws)->readMessage();
                if (!msg) {
                    break;
                }
                got.push_back(msg->substr(0, 4));
            }
            m->heldRead.set_value(std::move(got));
            return;
        }
        auto self = std::make_shared<std::weak_ptr<WebSocket>>();
        WebSocket::Events events;
        if (r.path == "/flood") {
            events.onClose = [m] { m->floodedClosed = true; };
        } else {
            events.onMessage = [self](std::string msg) {
                if (auto s = self->lock()) {
                    s->sendText("got " + std::to_string(msg.size()));
                }
            };
        }
        auto handle = (*ws)->listen(std::move(events));
        *self = handle;
        if (r.path == "/flood") {
            for (int i = 0; i < 128; ++i) {
                handle->sendText(std::string(128 * 1024, 'f'));
            }
        }
        std::scoped_lock lock(m->mu);
        m->listening.push_back(handle);
    };
}

class WebSocketLimitsTest : public ::testing::Test {
protected:
    std::shared_ptr<Members> members = std::make_shared<Members>();
    Served server{membersHandler(members), [] {
                      ServerOptions o = quickOptions();
                      o.clientTimeout = 30s;
                      return o;
                  }()};
    int port() const { return server.port(); }
    // A handler still at the gate would keep the server from stopping, and members must go
    // before the event loops that serve them.
    void TearDown() override {
        members->openGate();
        // A handler may still be storing its member: wait for the handlers to return, so that
        // no member is stored after the list is emptied.
        waitFor([&] { return server.server().requestsInFlight() == 0; });
        std::scoped_lock lock(members->mu);
        members->listening.clear();
    }
};

TEST_F(WebSocketLimitsTest, MessageOverFourMiBClosesWith1009) {
    UniqueFd fd = openSocket(port(), "/size");
    sendText(fd.get(), textMessage(std::string(4 * kMiB, 'm')));
    EXPECT_EQ(hearText(fd.get()), "got 4194304");
    sendText(fd.get(), textMessage(std::string(4 * kMiB + 1, 'm')));
    ServerSaid said = hearClose(fd.get());
    EXPECT_TRUE(said.texts.empty());
    EXPECT_EQ(said.closeCode, 1009);
}

TEST_F(WebSocketLimitsTest, UnfinishedMessageHasADeadline) {
    Limits limits({.messageTimeout = 300ms});
    UniqueFd quick = openSocket(port(), "/size");
    sendText(quick.get(), firstFragment("ab") + lastFragment("cd"));
    EXPECT_EQ(hearText(quick.get()), "got 4");

    UniqueFd stalled = openSocket(port(), "/size");
    sendText(stalled.get(), firstFragment("ab"));
    EXPECT_EQ(hearClose(stalled.get()).closeCode, 1008);
    EXPECT_TRUE(waitFor([] { return webSocketUnfinishedBytes() == 0; }));
}

// Four peers hold an unfinished MiB each against a cap of three: the one that began last goes
// with 1009, and when an older one grows, the newest left goes; the rest finish their messages.
TEST_F(WebSocketLimitsTest, UnfinishedBytesAreCappedForTheProcess) {
    Limits limits({.maxUnfinishedBytes = 3 * kMiB});
    const std::string mib(kMiB, 'u');
    std::vector<UniqueFd> peers;
    for (size_t i = 0; i < 3; ++i) {
        peers.push_back(openSocket(port(), "/size"));
        sendText(peers.back().get(), firstFragment(mib));
        ASSERT_TRUE(waitFor([&] { return webSocketUnfinishedBytes() == (i + 1) * kMiB; }));
    }
    UniqueFd fourth = openSocket(port(), "/size");
    sendText(fourth.get(), firstFragment(mib));
    EXPECT_EQ(hearClose(fourth.get()).closeCode, 1009);
    EXPECT_TRUE(waitFor([&] { return webSocketUnfinishedBytes() == 3 * kMiB; }));

    sendText(peers[0].get(), moreFragment(std::string(kMiB / 2, 'u')));
    EXPECT_EQ(hearClose(peers[2].get()).closeCode, 1009);
    sendText(peers[0].get(), lastFragment("end"));
    EXPECT_EQ(hearText(peers[0].get()), "got " + std::to_string(kMiB + kMiB / 2 + 3));
    sendText(peers[1].get(), lastFragment(""));
    EXPECT_EQ(hearText(peers[1].get()), "got " + std::to_string(kMiB));
    EXPECT_TRUE(waitFor([] { return webSocketUnfinishedBytes() == 0; }));
}

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

TEST_F(WebSocketLimitsTest, MemoryGoesBackOnceUnfinishedMessagesClose) {
    // A large message whole and gone first: the heap then keeps blocks of that size for itself
    // instead of handing them back, as it does in a server that has run for a while.
    {
        UniqueFd first = openSocket(port(), "/size");
        sendText(first.get(), textMessage(std::string(4 * kMiB, 'w')));
        EXPECT_EQ(hearText(first.get()), "got 4194304");
    }
    const std::string mib = firstFragment(std::string(kMiB, 'r'));
    std::vector<UniqueFd> peers;
    for (int i = 0; i < 48; ++i) {
        peers.push_back(openSocket(port(), "/size"));
        sendText(peers.back().get(), mib);
    }
    ASSERT_TRUE(waitFor([] { return webSocketUnfinishedBytes() == 48 * kMiB; }));
    long peak = residentKiB();
    peers.clear();
    EXPECT_TRUE(waitFor([] { return webSocketUnfinishedBytes() == 0; }));
#if !defined(__SANITIZE_ADDRESS__)
    // (AddressSanitizer keeps freed memory in quarantine, so there the count alone is checked.)
    EXPECT_TRUE(waitFor([&] { return residentKiB() < peak - 32 * 1024; }))
        << "resident " << residentKiB() << " KiB after a peak of " << peak << " KiB";
#else
    (void)peak;
#endif
}

// A peer that reads nothing is dropped once 4 MiB wait for it, well before 256 messages do.
TEST_F(WebSocketLimitsTest, PeerThatReadsNothingIsDropped) {
    UniqueFd fd = openSocket(port(), "/flood", 16 * 1024);
    EXPECT_TRUE(waitFor([&] { return members->floodedClosed.load(); }, 20s));
}

// A handler that reads nothing stops the reading of its connection: the peer's sending stalls,
// and resumes in order once the handler reads.
TEST_F(WebSocketLimitsTest, HandlerThatReadsNothingPausesReading) {
    UniqueFd fd = openSocket(port(), "/held", 0, 64 * 1024);
    constexpr int kMessages = 1000;
    std::atomic<size_t> sent{0};
    std::string frames;
    for (int i = 0; i < kMessages; ++i) {
        char index[8];
        std::snprintf(index, sizeof index, "%04d", i);
        frames += textMessage(index + std::string(60000, 'h'));
    }
    std::thread writer([&] {
        std::string_view rest = frames;
        while (!rest.empty()) {
            ssize_t n =
                ::send(fd.get(), rest.data(), std::min<size_t>(rest.size(), 65536), MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            rest.remove_prefix(static_cast<size_t>(n));
            sent += static_cast<size_t>(n);
        }
    });
    // Stalled: no progress for two seconds, short of the end.
    bool stalled = false;
    size_t last = 0;
    for (int quiet = 0, rounds = 0; !stalled && sent < frames.size() && rounds < 300; ++rounds) {
        std::this_thread::sleep_for(100ms);
        size_t now = sent;
        quiet = now == last ? quiet + 1 : 0;
        last = now;
        stalled = quiet >= 20;
    }
    EXPECT_TRUE(stalled) << sent << " of " << frames.size() << " bytes taken";
    members->openGate();
    writer.join();
    auto read = members->heldRead.get_future();
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
    std::vector<std::string> got = read.get();
    ASSERT_EQ(got.size(), static_cast<size_t>(kMessages));
    for (int i = 0; i < kMessages; i += 111) {
        char index[8];
        std::snprintf(index, sizeof index, "%04d", i);
        EXPECT_EQ(got[static_cast<size_t>(i)], index);
    }
}

}  // namespace
