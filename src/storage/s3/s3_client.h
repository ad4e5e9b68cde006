// A client of S3-compatible object storage (Amazon S3, MinIO, Wasabi, B2, R2,
// Storj, Filebase, ...): SigV4-signed requests over the outbound HTTP client.
// Safe for use from many request threads at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/client.h"
#include "http/context.h"
#include "http/request.h"

// Why a guarded endpoint was refused, in words that name no address.
inline constexpr const char* kEndpointNotAllowed =
    "address not allowed: the endpoint leads to this server or a private network";

struct S3ClientConfig {
    std::string endpoint;  // "host" or "host:port", no scheme
    bool secure = true;    // https
    std::string region = "us-east-1";
    std::string accessKey;
    std::string secretKey;
    // False lets the client put the bucket in the host name where the service
    // is known to serve buckets that way and the name allows it.
    bool pathStyle = true;
    // Uploads of unknown length hold one part of this size in memory; the
    // services accept 5 MiB to 5 GiB.
    size_t partSize = 8 << 20;
    // An unreachable endpoint must fail a settings page in seconds, not minutes.
    std::chrono::milliseconds connectTimeout{5000};
    std::chrono::milliseconds headerTimeout{30000};
    // Set for an endpoint a member typed: every connection (of the first request and of later
    // uploads, so a name that turns into an internal address later is caught too) must pass the
    // outbound address guard, and a refusal names no address the member did not type.
    std::optional<AddressPolicy> addressGuard;
};

struct S3UploadInfo {
    std::string etag;
    int64_t size = 0;
    int parts = 0;  // 0 when the object went up in one PUT
};

class S3Client {
public:
    explicit S3Client(S3ClientConfig config);

    // True when the bucket exists (and these credentials may see it), false
    // when the service says it does not; anything else is an error.
    [[nodiscard]] Result<bool> bucketExists(const Context& ctx, const std::string& bucket) const;
    // Creates the bucket in the configured region; one we already own is fine.
    [[nodiscard]] Status makeBucket(const Context& ctx, const std::string& bucket) const;
    // Stores `data` under the key in one PUT; returns the ETag.
    [[nodiscard]] Result<std::string> putObject(const Context& ctx, const std::string& bucket,
                                                const std::string& key, std::string data,
                                                const std::string& contentType) const;
    // Stores everything `reader` yields, length unknown beforehand: one PUT
    // when it fits in one part, else a multipart upload (aborted on failure).
    // Memory stays within one part.
    [[nodiscard]] Result<S3UploadInfo> upload(const Context& ctx, const std::string& bucket,
                                              const std::string& key, BodyReader& reader,
                                              const std::string& contentType) const;
    // A URL that lets anyone GET the object until it expires (at most 7 days).
    [[nodiscard]] std::string presignGet(
        const std::string& bucket, const std::string& key, std::chrono::seconds expires,
        std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;

    const S3ClientConfig& config() const { return config_; }

private:
    struct Call;
    struct Address {
        std::string host;
        std::string path;  // decoded
    };
    Address address(const std::string& bucket, const std::string& key) const;
    [[nodiscard]] Result<ClientResponse> send(const Context& ctx, Call& call) const;
    void abortUpload(const std::string& bucket, const std::string& key,
                     const std::string& uploadId) const;

    S3ClientConfig config_;
    HttpClient http_;
};
