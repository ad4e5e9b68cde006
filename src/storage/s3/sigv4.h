// AWS Signature Version 4: the request signing every S3-compatible service
// understands, for header-signed requests and for presigned (query) URLs.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sigv4 {

// The longest lifetime a presigned URL may have (7 days).
inline constexpr int64_t kMaxPresignSeconds = 604800;
// The payload hash of presigned URLs: the body is not known when signing.
inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

struct Credentials {
    std::string accessKey;
    std::string secretKey;
    std::string sessionToken;  // empty for static credentials
};

struct Scope {
    std::string region;
    std::string service = "s3";
};

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;         // decoded ("/bucket/a b.mp4"); encoded once when signing
    Pairs query;              // decoded names and values, in any order
    Pairs headers;            // every header to sign, Host included; names in any case
    std::string payloadHash;  // hex SHA-256 of the body, or kUnsignedPayload
};

// Every stage of a signature, so each can be checked on its own.
struct Signed {
    std::string canonicalRequest;
    std::string stringToSign;
    std::string signature;
    std::string signedHeaders;
    // Header signing: the headers to add to the request (X-Amz-Date, the
    // session token, Authorization). Query signing: empty.
    Pairs headers;
    // Query signing: the complete encoded query, X-Amz-Signature last. Header
    // signing: the canonical query (the request's own query, encoded).
    std::string query;
};

// "20150830T123600Z".
std::string amzDate(std::chrono::system_clock::time_point t);

// Percent-encodes everything but A-Z a-z 0-9 - . _ ~ (and "/" when asked).
std::string uriEncode(std::string_view s, bool keepSlash);
std::string canonicalQuery(const Pairs& query);

std::string sha256Hex(std::string_view data);
std::array<unsigned char, 32> hmacSha256(std::string_view key, std::string_view data);
std::array<unsigned char, 32> signingKey(std::string_view secretKey, std::string_view date,
                                         const Scope& scope);

// Signs with an Authorization header. `when` is an amzDate() text.
Signed signHeaders(const Request& request, const Credentials& creds, const Scope& scope,
                   std::string_view when);
// Signs in the query string for `expiresSeconds` (clamped to 1..kMaxPresignSeconds).
Signed presign(const Request& request, const Credentials& creds, const Scope& scope,
               std::string_view when, int64_t expiresSeconds);

}  // namespace sigv4
