/*
 * Runs S3Client against a real S3 server process and checks both what the client reports and what
 * the server saw. Uploads are fed by PatternReader, whose bytes can be computed from their offset,
 * so objects of many megabytes are verified without a second copy in memory. served() reads the
 * server's request log to show how an upload was split, completed or aborted. Since the server and
 * its log are shared by the tests, each test takes bucket names from fresh(). The URL shape test
 * at the end only signs and needs no server.
 */
#include "storage/s3/s3_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "common/strings.h"
#include "common/unique_fd.h"
#include "storage/storage_fixture.h"
#include "support/missing_dependency.h"

namespace {

using storage_test::kAccessKey;
using storage_test::kSecretKey;
using S3Server = storage_test::S3TestServer;
// 5,242,880 bytes. The upload sizes below are chosen around multiples of it, so changing it
// changes the expected part counts.
constexpr size_t kPartSize = 5 << 20;  // the smallest part the services accept

// A deterministic byte stream of a given length, handed out in uneven pieces.
class PatternReader : public BodyReader {
public:
    // A negative failAt means the stream does not fail. Otherwise the failure comes on the first
    // read that starts at or beyond that offset, so a few bytes past it may already have been
    // handed out.
    explicit PatternReader(int64_t size, int64_t failAt = -1) : size_(size), failAt_(failAt) {}

    // Depends on the offset alone, so the download check can work out each expected byte again.
    // The product is computed in 64 bits, which holds it easily for the sizes used here.
    static char byteAt(int64_t i) { return static_cast<char>((i * 2654435761u) >> 13); }

    Result<size_t> read(char* buf, size_t n) override {
        if (failAt_ >= 0 && pos_ >= failAt_) {
            return fail(ErrorCode::Unavailable, "client went away");
        }
        // Pieces are between 100,000 and 107,776 bytes unless the caller's buffer or the rest of
        // the stream is smaller, so they do not line up with part borders. At the end the
        // remainder is 0, and a read of 0 bytes marks the end of the stream.
        n = std::min<size_t>(
            {n, 100000 + static_cast<size_t>(pos_ % 7777), static_cast<size_t>(size_ - pos_)});
        for (size_t i = 0; i < n; ++i) {
            buf[i] = byteAt(pos_ + static_cast<int64_t>(i));
        }
        pos_ += static_cast<int64_t>(n);
        return n;
    }

private:
    int64_t size_;
    int64_t failAt_;
    int64_t pos_ = 0;
};

// Peak resident memory since the last reset, in bytes (0 when unavailable).
int64_t peakRss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmHWM:")) {
            // The number follows the 6 characters of "VmHWM:" and is in kB; atoll skips the blanks
            // before it and stops at the unit.
            return std::atoll(line.c_str() + 6) * 1024;
        }
    }
    return 0;
}

// On Linux, writing 5 to clear_refs sets the peak back to the current resident size. The flush
// forces the write to happen now, so a refusal shows in the stream state and the result is false.
bool resetPeakRss() {
    return std::ofstream("/proc/self/clear_refs") << "5" << std::flush ? true : false;
}

// How many requests the server saw whose log line (method, decoded path and
// sorted query names) is exactly `line`.
int served(const std::string& line) {
    // The log covers everything the server has handled so far, so a count only means something for
    // a path that no earlier test used. If the log cannot be fetched, the test is marked failed
    // and the count is 0.
    HttpClient http;
    ClientRequest get;
    get.url = "http://" + S3Server::instance().endpoint() + "/_requests";
    auto resp = http.send(get);
    EXPECT_TRUE(resp);
    int n = 0;
    for (const auto& l : split(resp ? resp->body : "", '\n')) {
        n += l == line ? 1 : 0;
    }
    return n;
}

int refusedPort() {
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. Nothing
    // ever listens on it and the socket closes on return, so a connection to that port is refused
    // at once instead of timing out.
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len);
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

class S3ClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!S3Server::instance().skipReason().empty()) {
            MISSING_DEPENDENCY(S3Server::instance().skipReason());
        }
    }

    // The endpoint is a bare host and port, so secure has to say that the server speaks plain
    // HTTP. Callers change the returned copy freely.
    static S3ClientConfig config() {
        S3ClientConfig cfg;
        cfg.endpoint = S3Server::instance().endpoint();
        cfg.secure = false;
        cfg.accessKey = kAccessKey;
        cfg.secretKey = kSecretKey;
        cfg.partSize = kPartSize;
        return cfg;
    }

    // A bucket name not used before in this process, so that repeated runs
    // against the one server start from nothing.
    static std::string fresh(const std::string& base) {
        // One counter serves all base names and tests: "uploads" may become "uploads-1" and the
        // next base "presigned-2".
        static int n = 0;
        return base + "-" + std::to_string(++n);
    }

    // Makes a fresh bucket for tests that only need one to exist.
    static std::string bucket(const S3Client& client, const std::string& base) {
        std::string name = fresh(base);
        auto exists = client.bucketExists(Context::background(), name);
        // EXPECT, not ASSERT: the ASSERT macros return without a value and so cannot be used in a
        // function that returns a string. The name is returned even after a failure.
        EXPECT_TRUE(exists) << exists.error().message;
        if (exists && !*exists) {
            auto made = client.makeBucket(Context::background(), name);
            EXPECT_TRUE(made) << made.error().message;
        }
        return name;
    }
};

}  // namespace

TEST_F(S3ClientTest, CreatesAMissingBucket) {
    struct Case {
        const char* region;
        const char* bucket;
    } cases[] = {{"us-east-1", "made-in-default-region"}, {"eu-central-1", "made-in-frankfurt"}};
    std::string bucketName;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region);
        auto cfg = config();
        cfg.region = c.region;
        S3Client client(cfg);
        bucketName = fresh(c.bucket);
        auto before = client.bucketExists(Context::background(), bucketName);
        ASSERT_TRUE(before) << before.error().message;
        // A missing bucket is a successful answer of false, not an error. Only the value inside
        // the result tells the two states apart.
        EXPECT_FALSE(*before);
        auto made = client.makeBucket(Context::background(), bucketName);
        ASSERT_TRUE(made) << made.error().message;
        auto after = client.bucketExists(Context::background(), bucketName);
        ASSERT_TRUE(after) << after.error().message;
        EXPECT_TRUE(*after);
    }
}

TEST_F(S3ClientTest, UploadsOfUnknownLengthReadBackThroughPresignedUrls) {
    S3Client client(config());
    std::string b = bucket(client, "uploads");
    HttpClient http;
    struct Case {
        const char* key;
        int64_t size;
        // Parts sent by a multipart upload; 0 means one plain PUT. 20 MiB gives 4 parts, and 2 *
        // 5,242,880 + 12,345 gives 3, the last one short. A stream that ends exactly at one part
        // must still go as a plain PUT.
        int parts;
    } cases[] = {
        {"empty.bin", 0, 0},
        {"small/clip one.mp4", 1000, 0},
        {"exactly-one-part.bin", kPartSize, 0},
        {"videos/big+file (20 MiB).MP4", 20 << 20, 4},
        {"videos/uneven.bin", 2 * kPartSize + 12345, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        PatternReader reader(c.size);
        // The peak only ever rises until it is reset, so without this step a larger earlier case
        // would hide the growth of the present one. Both readings must surround the upload alone.
        bool measured = resetPeakRss();
        int64_t base = peakRss();
        auto info = client.upload(Context::background(), b, c.key, reader, "video/mp4");
        int64_t grown = peakRss() - base;
        ASSERT_TRUE(info) << info.error().message;
        EXPECT_EQ(info->size, c.size);
        EXPECT_EQ(info->parts, c.parts);
        EXPECT_FALSE(info->etag.empty());
        std::string path = "/" + b + "/" + c.key;
        EXPECT_EQ(served("PUT " + path + " partNumber,uploadId"), c.parts);
        // A POST with just uploadId completes a multipart upload. The request that starts one has
        // a different query and is not counted here.
        EXPECT_EQ(served("POST " + path + " uploadId"), c.parts > 0 ? 1 : 0);
        // Both multipart cases are larger than the 10,485,760 byte limit, so a client that
        // buffered the whole object would exceed it. Smaller objects would pass either way and are
        // left out.
        if (measured && c.size > 2 * static_cast<int64_t>(kPartSize)) {
            // One part in memory (plus the transfer's small buffers), never the object.
            EXPECT_LT(grown, static_cast<int64_t>(2 * kPartSize)) << "peak grew by " << grown;
        }

        std::string url = client.presignGet(b, c.key, std::chrono::hours(1));
        ClientRequest get;
        get.url = url;
        int64_t offset = 0;
        bool same = true;
        get.onBody = [&](std::string_view chunk) {
            for (char ch : chunk) {
                // After a mismatch the && stops offset from advancing, so it stays just past the
                // first wrong byte. A body that is too long or too short shows in offset instead.
                same = same && ch == PatternReader::byteAt(offset++);
            }
            return true;
        };
        auto resp = http.send(get);
        ASSERT_TRUE(resp) << resp.error().message;
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->headers.get("Content-Type"), "video/mp4");
        EXPECT_EQ(offset, c.size);
        EXPECT_TRUE(same);
    }
}

TEST_F(S3ClientTest, PresignedUrlsAreChecked) {
    S3Client client(config());
    std::string b = bucket(client, "presigned");
    ASSERT_TRUE(client.putObject(Context::background(), b, "a.txt", "hello", "text/plain"));
    // Fixed once so the expired link can be dated from it: signed two hours ago for one hour, it
    // ran out an hour before the request.
    auto now = std::chrono::system_clock::now();
    std::string valid = client.presignGet(b, "a.txt", std::chrono::minutes(5));
    std::string tampered = valid;
    // Only the key in the path changes, for one of the same length. The signature was made over
    // the old path, so the server must refuse the link before looking for b.txt.
    tampered.replace(tampered.find("a.txt"), 5, "b.txt");
    struct Case {
        const char* name;
        std::string url;
        int status;
        std::string body;
    } cases[] = {
        {"valid", valid, 200, "hello"},
        {"key changed", tampered, 403, "SignatureDoesNotMatch"},
        {"expired",
         client.presignGet(b, "a.txt", std::chrono::hours(1), now - std::chrono::hours(2)), 403,
         "Request has expired"},
    };
    HttpClient http;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientRequest get;
        get.url = c.url;
        auto resp = http.send(get);
        ASSERT_TRUE(resp) << resp.error().message;
        EXPECT_EQ(resp->status, c.status);
        EXPECT_NE(resp->body.find(c.body), std::string::npos) << resp->body;
    }
}

TEST_F(S3ClientTest, ServiceErrorsCarryCodeAndMessage) {
    S3Client good(config());
    std::string b = bucket(good, "errors");
    auto wrongSecret = config();
    wrongSecret.secretKey = "not-the-secret";
    auto wrongKey = config();
    wrongKey.accessKey = "NOSUCHKEY";
    struct Case {
        const char* name;
        S3ClientConfig cfg;
        std::string message;
        ErrorCode code;
    } cases[] = {
        {"wrong secret", wrongSecret,
         "SignatureDoesNotMatch: The request signature we calculated does not match",
         ErrorCode::Forbidden},
        {"unknown key", wrongKey, "InvalidAccessKeyId: The AWS Access Key Id you provided",
         ErrorCode::Forbidden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        S3Client client(c.cfg);
        // A HEAD reply has no XML error to parse, yet the client must build the same "Code:
        // message" text as for the PUT below.
        auto head = client.bucketExists(Context::background(), b);  // no body: told in headers
        ASSERT_FALSE(head);
        EXPECT_TRUE(head.error().message.starts_with(c.message)) << head.error().message;
        auto put = client.putObject(Context::background(), b, "x", "data", "text/plain");
        ASSERT_FALSE(put);
        EXPECT_TRUE(put.error().message.starts_with(c.message)) << put.error().message;
        EXPECT_EQ(put.error().code, c.code);
    }

    // 15,728,640 bytes that fail soon after 5,242,980. The first part is full and goes out, and
    // the second is still being filled when the read fails, which gives exactly one part request
    // in the log.
    PatternReader failing(3 * kPartSize, kPartSize + 100);
    auto broken = good.upload(Context::background(), b, "broken.bin", failing, "");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message, "read: client went away");
    EXPECT_EQ(served("PUT /" + b + "/broken.bin partNumber,uploadId"), 1);
    EXPECT_EQ(served("DELETE /" + b + "/broken.bin uploadId"), 1);  // the upload was aborted
    ClientRequest get;
    // Signing does not ask the server, so a link can be made for a key that does not exist. The
    // 404 then shows that the aborted upload left no object.
    get.url = good.presignGet(b, "broken.bin", std::chrono::minutes(5));
    HttpClient http;
    auto resp = http.send(get);
    ASSERT_TRUE(resp);
    EXPECT_EQ(resp->status, 404);
}

TEST_F(S3ClientTest, UnreachableEndpointFailsAtOnce) {
    auto cfg = config();
    cfg.endpoint = "127.0.0.1:" + std::to_string(refusedPort());
    S3Client client(cfg);
    auto exists = client.bucketExists(Context::background(), "any");
    ASSERT_FALSE(exists);
    // The system's own reason must stay in the message, so that an operator can tell a refused
    // connection from a wrong key.
    EXPECT_NE(exists.error().message.find("connect: Connection refused"), std::string::npos)
        << exists.error().message;
    EXPECT_EQ(exists.error().code, ErrorCode::Unavailable);
}

TEST(S3ClientAddressing, PresignedUrlShapes) {
    // A fixed signing time makes the credential scope predictable: this second falls on day
    // 20231114 in UTC, the date expected below.
    const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    struct Case {
        const char* endpoint;
        bool secure;
        bool pathStyle;
        const char* bucket;
        const char* prefix;
    } cases[] = {
        {"s3.eu-west-1.amazonaws.com", true, false, "media",
         "https://media.s3.eu-west-1.amazonaws.com/v/a%20b.mp4?"},
        {"s3.eu-west-1.amazonaws.com", true, true, "media",
         "https://s3.eu-west-1.amazonaws.com/media/v/a%20b.mp4?"},
        // Dotted names do not fit the wildcard certificate: path style instead.
        {"s3.eu-west-1.amazonaws.com", true, false, "my.media",
         "https://s3.eu-west-1.amazonaws.com/my.media/v/a%20b.mp4?"},
        // Self-hosted services keep buckets in the path.
        {"minio.local:9000", false, false, "media", "http://minio.local:9000/media/v/a%20b.mp4?"},
        {"127.0.0.1:9000", false, false, "media", "http://127.0.0.1:9000/media/v/a%20b.mp4?"},
    };
    for (const auto& c : cases) {
        S3ClientConfig cfg;
        cfg.endpoint = c.endpoint;
        cfg.secure = c.secure;
        cfg.pathStyle = c.pathStyle;
        cfg.region = "eu-west-1";
        cfg.accessKey = "AK";
        cfg.secretKey = "SK";
        std::string url =
            S3Client(cfg).presignGet(c.bucket, "v/a b.mp4", std::chrono::hours(6), when);
        // The prefix ends with "?", so the whole path is compared. The blank in the key becomes
        // %20, while the slash between its segments stays as it is.
        EXPECT_TRUE(url.starts_with(c.prefix)) << url;
        // The lifetime is written in seconds: 6 hours are 21600. In the credential, a query value,
        // the slashes are escaped as %2F, unlike those in the path.
        EXPECT_NE(url.find("X-Amz-Expires=21600&"), std::string::npos) << url;
        EXPECT_NE(url.find("X-Amz-Credential=AK%2F20231114%2Feu-west-1%2Fs3%2Faws4_request"),
                  std::string::npos)
            << url;
    }
}
