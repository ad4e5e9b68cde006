// The object store in a bucket of an S3-compatible service (Amazon S3, MinIO, Wasabi, Backblaze
// B2, Cloudflare R2, Storj, Filebase, ...), and the bucket settings: from the environment, from
// the saved file data/storage.json, and the Go-style duration texts of the presign lifetime.
#pragma once

#include <chrono>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/result.h"
#include "storage/object_store.h"
#include "storage/s3/s3_client.h"

struct S3Settings;

// Presigned URLs live this long unless configured otherwise.
inline constexpr std::chrono::nanoseconds kDefaultPresignFor = std::chrono::hours(6);
// The longest lifetime a presigned URL may have.
inline constexpr std::chrono::nanoseconds kMaxPresignFor = std::chrono::hours(168);

inline constexpr const char* kSavedStorageFile = "data/storage.json";

// A bucket connection; also the record saved in data/storage.json (see s3ConfigJSON).
struct S3Config {
    std::string Provider;  // "aws", "minio", "wasabi", "backblaze", "r2", "filebase", "storj", ""
    std::string Endpoint;  // "host[:port]" or a URL with scheme and host
    std::string Region;
    std::string Bucket;
    std::string AccessKey;
    std::string SecretKey;
    std::string PublicBase;  // public URL of the bucket's objects, no trailing "/"; "" = presign
    bool Secure = false;     // TLS to the endpoint (a URL endpoint's scheme decides instead)
    bool PathStyle = false;  // bucket in the path; false lets the client choose
    std::string Kind;        // "local", "s3" or "decentralized" (KindForProvider)
    std::chrono::nanoseconds PresignFor{0};  // not saved; zero means kDefaultPresignFor

    bool operator==(const S3Config&) const = default;
};

// Test output without the secret key.
void PrintTo(const S3Config& cfg, std::ostream* os);

// "local" for "" and "local", "decentralized" for "storj" and "filebase", else "s3" (exact).
std::string KindForProvider(std::string_view provider);

// Parses a Go duration text ("6h", "90m", "1h30m", "1.5h", "300s"; units ns us µs ms s m h).
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view text);
// The presign lifetime of a setting: `def` when the text does not parse or is zero or negative,
// at most 168 hours.
std::chrono::nanoseconds parseTTL(std::string_view text, std::chrono::nanoseconds def);

// The host actually dialled for a configured endpoint. A URL with a host gives that host (with
// its port, without path or user) and its TLS choice: on unless the scheme is "http". Other texts
// give themselves less a leading "https://", then a leading "http://", and no TLS choice.
struct DialTarget {
    std::string host;
    std::optional<bool> secure;
};
DialTarget reduceEndpoint(std::string_view endpoint);

// The provider an endpoint host belongs to, from words in it; "minio" when none fits.
std::string guessProvider(std::string_view endpoint);

// The bucket of the S3_* settings; nullopt when S3_BUCKET is empty or unset.
std::optional<S3Config> S3ConfigFrom(const S3Settings& settings);

// The bucket saved in data/storage.json: NotFound when there is no file, Invalid when it is
// damaged or names no bucket or access key. Read leniently: keys in any case, unknown keys and
// nulls ignored. Never writes the file. A zero lifetime and an empty kind get their defaults.
// One bucket object as the settings files hold it, read leniently: keys in any case, unknown keys
// and nulls ignored. Fails (Invalid) when it is not an object or a known key has the wrong type.
[[nodiscard]] Result<S3Config> s3ConfigFromJSON(const nlohmann::json& value);

[[nodiscard]] Result<S3Config> loadSavedS3(const std::string& path = kSavedStorageFile);
// The saved form of a bucket: two-space indented JSON, keys in record order, no lifetime.
std::string s3ConfigJSON(const S3Config& cfg);

// The content type a bucket stores an upload with.
std::string contentTypeForKey(std::string_view key);

class S3Objects : public ObjectStore {
public:
    // `cfg` as settled by NewS3Objects; `client` configured from it.
    S3Objects(S3Config cfg, S3ClientConfig client);

    // Uploads under `key` less one leading "/"; returns "s3:" + that key.
    [[nodiscard]] Result<std::string> Put(const Context& ctx, const std::string& key,
                                          BodyReader& body) const override;
    // "" stays ""; a presigned URL of this bucket is signed afresh; other http(s) URLs and
    // "/media/" references stay as they are; anything else is a key ("s3:" and one "/" dropped)
    // given to URL.
    [[nodiscard]] Result<std::string> Resolve(const Context& ctx,
                                              const std::string& ref) const override;
    // Deletes the object of an "s3:" reference.
    [[nodiscard]] Status Remove(const Context& ctx, const std::string& ref) const override;
    // The public URL under PublicBase, or else a presigned GET valid for PresignFor.
    [[nodiscard]] Result<std::string> URL(const Context& ctx, const std::string& key) const;

    // The configuration as settled: Endpoint the dialled host, Secure and PresignFor decided.
    const S3Config& config() const { return cfg_; }
    const S3Client& client() const { return client_; }

private:
    // The key of a presigned GET link of this bucket (any lifetime, any age), else nothing.
    std::optional<std::string> presignedKey(std::string_view url) const;

    S3Config cfg_;
    S3Client client_;
};

// Connects to the bucket, checks that it exists and creates it when missing. Errors:
// "s3 bucket check: ...", "s3 make bucket: ...", or an endpoint that is not a host name. With a
// guard, every connection of the store passes the outbound address guard (an endpoint typed by
// a member); the site's own bucket, set by its operator, goes without.
[[nodiscard]] Result<std::shared_ptr<S3Objects>> NewS3Objects(
    const Context& ctx, S3Config cfg, std::optional<AddressPolicy> guard = std::nullopt);
// NewS3Objects with the label pages show: kind · provider · bucket @ endpoint as configured.
[[nodiscard]] Result<StoreChoice> connectS3(const Context& ctx, const S3Config& cfg,
                                            std::optional<AddressPolicy> guard = std::nullopt);
std::string s3Label(const S3Config& cfg);
