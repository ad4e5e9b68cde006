// The connection server in process: cancellation on hang-up and clean-up of
// half-received uploads.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "http/conn/server.h"
#include "support/test_server.h"

namespace {

// Starts a server for the rest of the process and returns its port.
int serve(Handler h) {
    auto server = Server::listen("127.0.0.1", "0", std::move(h));
    if (!server) {
        return 0;
    }
    Server* s = server->release();
    std::thread([s] { (void)s->serve(); }).detach();
    return static_cast<int>(s->port());
}

int connectTo(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
}

TEST(Connection, ClientHangUpCancelsTheHandlersContext) {
    auto cancelled = std::make_shared<std::promise<bool>>();
    int port = serve([cancelled](const Request& r, ResponseWriter& w) {
        w.writeHeader(200);
        w.flush();
        // Long outgoing work that should stop when the client goes away.
        cancelled->set_value(r.ctx.waitFor(std::chrono::seconds(20)));
    });
    int fd = connectTo(port);
    std::string req = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, req.data(), req.size(), 0);
    char buf[256];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // the handler is running
    ::close(fd);
    EXPECT_TRUE(cancelled->get_future().get());
}

TEST(Connection, TruncatedUploadLeavesNoTemporaryFile) {
    auto dir =
        std::filesystem::temp_directory_path() / ("tarvix-upload-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("TMPDIR", dir.c_str(), 1);
    auto outcome = std::make_shared<std::promise<std::string>>();
    int port = serve([outcome](const Request& r, ResponseWriter& w) {
        FormLimits limits;
        limits.maxMemory = 1024;  // spill the file part to disk at once
        auto parsed = r.parseForm(limits);
        outcome->set_value(parsed ? "parsed" : parsed.error().message);
        writeText(w, parsed ? 200 : 400, parsed ? "ok" : parsed.error().message);
    });
    int fd = connectTo(port);
    std::string part =
        "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n" +
        std::string(200000, 'x');
    std::string req =
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; "
        "boundary=B\r\nContent-Length: 5000000\r\n\r\n" +
        part;
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    // Cut only once the file part has been spilled, so that there is a file to clean up.
    for (int i = 0; i < 500 && std::filesystem::is_empty(dir); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(std::filesystem::is_empty(dir)) << "the file part was never spilled";
    ::close(fd);  // mid-body
    std::string result = outcome->get_future().get();
    EXPECT_NE(result, "parsed");
    // The request is over once the handler returned; give it a moment to unwind.
    for (int i = 0; i < 100 && !std::filesystem::is_empty(dir); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);
    ::unsetenv("TMPDIR");
}

}  // namespace
