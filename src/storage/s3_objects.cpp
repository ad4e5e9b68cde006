/*
 * Turns bucket settings into a connected object store. S3ConfigFrom reads plain settings and
 * loadSavedS3 reads saved JSON; both yield an S3Config, which connectS3 passes to NewS3Objects.
 * That function reduces the endpoint to a bare host, builds the client and checks or creates the
 * bucket before it hands out a store. From then on Put returns "s3:" references, and Resolve turns
 * these, bare keys and this bucket's old presigned links into URLs. Messages built while
 * connecting or uploading pass through redact, so the secret key does not appear in them.
 */
#include "storage/s3_objects.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "app/settings.h"
#include "common/settings_documents.h"
#include "common/strings.h"
#include "storage/disk_objects.h"
#include "storage/s3/sigv4.h"
#include "store/json_text.h"

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isSchemeChar(char c, bool first) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return letter || (!first && (isDigit(c) || c == '+' || c == '-' || c == '.'));
}

// The scheme and host of `text` read as a URL with an authority ("scheme://host" or "//host").
// nullopt when it has none, or when its port is not a number: such a text is then taken as a bare
// host, which is how a setting like "minio.lan:9000" (a scheme-looking word, no slashes) is meant.
struct UrlHost {
    std::string scheme;  // lower-cased, "" for "//host"
    std::string host;    // with its port
};
std::optional<UrlHost> urlHost(std::string_view text) {
    UrlHost out;
    std::string_view rest = text;
    for (size_t i = 0; i < text.size(); ++i) {
        // A colon ends the scheme only when something precedes it. In "//host" the scan stops at
        // the first slash instead, leaving the scheme empty and `rest` the whole text.
        if (text[i] == ':' && i > 0) {
            out.scheme = toLower(text.substr(0, i));
            rest = text.substr(i + 1);
            break;
        }
        if (!isSchemeChar(text[i], i == 0)) {
            break;
        }
    }
    if (!startsWith(rest, "//")) {
        return std::nullopt;
    }
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Drops "user:password@". The last "@" counts, so a password that itself contains one does not
    // leave its tail in the host.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    // A port must be digits (an IPv6 literal keeps its colons inside brackets).
    size_t close = authority.rfind(']');
    size_t colon = authority.rfind(':');
    // Only a colon after the closing bracket starts a port: in "[::1]:9000" the bracket is at 4
    // and the last colon at 5, so "9000" is checked; in "[::1]" the last colon lies inside and
    // nothing is. An empty port, as in "host:", passes.
    if (colon != std::string_view::npos && (close == std::string_view::npos || colon > close)) {
        for (char c : authority.substr(colon + 1)) {
            if (!isDigit(c)) {
                return std::nullopt;
            }
        }
    }
    if (authority.empty()) {
        return std::nullopt;
    }
    out.host = std::string(authority);
    return out;
}

// Characters of a host name, an IP literal and a port.
bool validHost(std::string_view host) {
    // Checks characters only, not structure. It catches what reduceEndpoint leaves in place:
    // "minio.lan/x" has no "//", so it arrives here whole and fails on the slash.
    if (host.empty()) {
        return false;
    }
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '.' ||
                  c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// An empty setting counts as unset; there is no way to ask for an explicitly empty value through
// this helper.
std::string valueOr(const std::string& value, std::string def) {
    return value.empty() ? def : value;
}

std::string trimTrailingSlashes(std::string s) {
    while (!s.empty() && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

// Services that only serve buckets in the path.
bool forcesPathStyle(std::string_view provider) {
    return provider == "filebase" || provider == "storj" || provider == "wasabi" ||
           provider == "backblaze";
}

// Keeps the secret key out of every message and label that reaches a page or a log, whatever a
// service or a mistyped setting put into it.
std::string redact(std::string text, const std::string& secret) {
    // An empty secret is found at every position, so without this return the loop would insert the
    // marker over and over.
    if (secret.empty()) {
        return text;
    }
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
        text.replace(at, secret.size(), "[secret]");
        // Steps over the 8 characters of "[secret]". Searching from `at` again would never end for
        // a secret that is part of the marker itself, such as "secret".
        at += 8;
    }
    return text;
}

// Applied after wrap(), so that the finished message is what gets searched. The error code stays
// as it was, which lets callers keep branching on it.
Error hideSecret(Error e, const std::string& secret) {
    e.message = redact(std::move(e.message), secret);
    return e;
}

// Ties a JSON name to a member of S3Config through a pointer to member, so that reading and
// writing can loop over one table.
struct TextField {
    const char* key;
    std::string S3Config::*field;
};
// Shared by s3ConfigFromJSON and s3ConfigJSON: a row added here is both parsed and written, and
// the order of rows is the order in the written text. "kind" is handled apart in both functions.
constexpr TextField kTextFields[] = {
    {"provider", &S3Config::Provider},      {"endpoint", &S3Config::Endpoint},
    {"region", &S3Config::Region},          {"bucket", &S3Config::Bucket},
    {"access_key", &S3Config::AccessKey},   {"secret_key", &S3Config::SecretKey},
    {"public_base", &S3Config::PublicBase},
};
// Same idea as TextField, kept separate because the member type differs and the JSON value must be
// a real boolean, not the text "true".
struct BoolField {
    const char* key;
    bool S3Config::*field;
};
constexpr BoolField kBoolFields[] = {{"secure", &S3Config::Secure},
                                     {"path_style", &S3Config::PathStyle}};

}  // namespace

// Prints "(set)" in place of a secret key, so the output tells whether one is present without
// showing it. The access key is printed as it is.
void PrintTo(const S3Config& cfg, std::ostream* os) {
    *os << "{provider=" << cfg.Provider << " endpoint=" << cfg.Endpoint << " region=" << cfg.Region
        << " bucket=" << cfg.Bucket << " access_key=" << cfg.AccessKey
        << " secret_key=" << (cfg.SecretKey.empty() ? "" : "(set)")
        << " public_base=" << cfg.PublicBase << " secure=" << cfg.Secure
        << " path_style=" << cfg.PathStyle << " kind=" << cfg.Kind << " presign_for="
        << std::chrono::duration_cast<std::chrono::seconds>(cfg.PresignFor).count() << "s}";
}

// Any name not listed, a misspelt one included, counts as "s3"; only an empty name or "local"
// means no bucket service.
std::string KindForProvider(std::string_view provider) {
    if (provider.empty() || provider == "local") {
        return "local";
    }
    if (provider == "storj" || provider == "filebase") {
        return "decentralized";
    }
    return "s3";
}

// Reads an optional sign, then a run of number-and-unit pairs that are summed: "1h30m" gives 3600
// s + 1800 s, or 5400000000000 ns. Returns nullopt on bad syntax or a value outside the signed
// 64-bit range.
std::optional<std::chrono::nanoseconds> parseGoDuration(std::string_view s) {
    // Nanoseconds in an unsigned 64-bit count, checked against 2^63 at every step.
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    bool negative = false;
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Zero is the one number allowed without a unit, also as "+0" or "-0"; "5" fails later for
    // want of one.
    if (s == "0") {
        return std::chrono::nanoseconds(0);
    }
    if (s.empty()) {
        return std::nullopt;
    }
    uint64_t total = 0;
    while (!s.empty()) {
        if (s.front() != '.' && !isDigit(s.front())) {
            return std::nullopt;
        }
        uint64_t whole = 0;
        size_t i = 0;
        for (; i < s.size() && isDigit(s[i]); ++i) {
            // Checked before multiplying so the product cannot wrap. At exactly kLimit / 10 a last
            // digit of 9 still ends up one above 2^63, which the second check catches.
            if (whole > kLimit / 10) {
                return std::nullopt;
            }
            whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
            if (whole > kLimit) {
                return std::nullopt;
            }
        }
        bool hasWhole = i > 0;
        s.remove_prefix(i);
        uint64_t fraction = 0;
        double scale = 1;
        bool hasFraction = false;
        if (!s.empty() && s.front() == '.') {
            s.remove_prefix(1);
            bool full = false;  // further digits are below what the count can hold
            size_t j = 0;
            for (; j < s.size() && isDigit(s[j]); ++j) {
                // Surplus digits are skipped rather than refused. `scale` must stop growing
                // together with `fraction`, since the value is their ratio.
                if (full || fraction > kLimit / 10) {
                    full = true;
                    continue;
                }
                uint64_t next = fraction * 10 + static_cast<uint64_t>(s[j] - '0');
                if (next > kLimit) {
                    full = true;
                    continue;
                }
                fraction = next;
                scale *= 10;
            }
            hasFraction = j > 0;
            s.remove_prefix(j);
        }
        // Rejects a lone "." while allowing "1.s" and ".5s", where one side of the point has
        // digits.
        if (!hasWhole && !hasFraction) {
            return std::nullopt;
        }
        size_t k = 0;
        // The unit runs up to the next digit or point, so "1h30m" splits into "h" and "m". A space
        // is swallowed into the unit: "1h 30m" yields "h " and is refused.
        while (k < s.size() && s[k] != '.' && !isDigit(s[k])) {
            ++k;
        }
        std::string_view unitText = s.substr(0, k);
        s.remove_prefix(k);
        uint64_t unit = 0;
        if (unitText == "ns") {
            unit = 1;
        } else if (unitText == "us" || unitText == "\u00b5s" || unitText == "\u03bcs") {
            // Two look-alike characters are accepted beside plain "us": the micro sign U+00B5 and
            // the Greek letter mu U+03BC.
            unit = 1000;
        } else if (unitText == "ms") {
            unit = 1000000;
        } else if (unitText == "s") {
            unit = 1000000000;
        } else if (unitText == "m") {
            unit = 60 * uint64_t{1000000000};
        } else if (unitText == "h") {
            unit = 3600 * uint64_t{1000000000};
        } else {
            return std::nullopt;  // missing or unknown unit ("7d")
        }
        // Division avoids overflow in the product below. For hours the largest whole number that
        // passes is 2562047.
        if (whole > kLimit / unit) {
            return std::nullopt;
        }
        whole *= unit;
        if (fraction > 0) {
            // For "1.5h" fraction is 5 and scale 10, so this adds 5 * (3600000000000 / 10) =
            // 1800000000000 ns to the whole hour. Anything below a nanosecond is cut off.
            whole += static_cast<uint64_t>(static_cast<double>(fraction) *
                                           (static_cast<double>(unit) / scale));
            if (whole > kLimit) {
                return std::nullopt;
            }
        }
        total += whole;
        if (total > kLimit) {
            return std::nullopt;
        }
    }
    if (negative) {
        // Negating in unsigned arithmetic lets a total of exactly 2^63 become the smallest
        // int64_t, whose positive twin does not exist.
        return std::chrono::nanoseconds(static_cast<int64_t>(uint64_t{0} - total));
    }
    // The positive range ends one lower than the negative one, so 2^63 without a minus sign is
    // refused here.
    if (total > kLimit - 1) {
        return std::nullopt;
    }
    return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// Never fails: unreadable text such as "7d", zero and negative values give `def`, while too long a
// value is cut to kMaxPresignFor instead of being replaced by the default.
std::chrono::nanoseconds parseTTL(std::string_view text, std::chrono::nanoseconds def) {
    auto d = parseGoDuration(text);
    if (!d || d->count() <= 0) {
        return def;
    }
    return std::min(*d, kMaxPresignFor);
}

DialTarget reduceEndpoint(std::string_view endpoint) {
    if (auto url = urlHost(endpoint)) {
        return {url->host, url->scheme != "http"};
    }
    std::string_view host = endpoint;
    // A prefix can still be here when urlHost refused the rest, for example over a port that is
    // not a number. It is removed, but `secure` then stays unset.
    if (startsWith(host, "https://")) {
        host.remove_prefix(8);
    }
    if (startsWith(host, "http://")) {
        host.remove_prefix(7);
    }
    return {std::string(host), std::nullopt};
}

std::string guessProvider(std::string_view endpoint) {
    // Host names are case-insensitive; "S3.Wasabisys.com" is Wasabi too.
    std::string host = toLower(endpoint);
    // Matched as substrings in this order, the first hit winning. An unrecognised host is taken
    // for "minio".
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {"filebase", "filebase"},
        {"storj", "storj"},
        {"wasabi", "wasabi"},
        {"backblaze", "backblaze"},
        {"r2.cloudflarestorage.com", "r2"},
        {"amazonaws", "aws"},
    };
    for (const auto& [word, provider] : kWords) {
        if (host.find(word) != std::string::npos) {
            return std::string(provider);
        }
    }
    return "minio";
}

// An empty bucket name means no bucket is configured and gives nullopt. The order matters further
// down: region feeds the default endpoint, the endpoint feeds the provider guess, and the provider
// decides path style and kind.
std::optional<S3Config> S3ConfigFrom(const S3Settings& settings) {
    S3Config cfg;
    cfg.Bucket = settings.bucket;
    if (cfg.Bucket.empty()) {
        return std::nullopt;
    }
    cfg.Region = valueOr(settings.region, "us-east-1");
    DialTarget target = reduceEndpoint(settings.endpoint);
    cfg.Endpoint = target.host;
    bool secureByDefault = target.secure.value_or(true);
    if (cfg.Endpoint.empty()) {
        cfg.Endpoint = "s3." + cfg.Region + ".amazonaws.com";
    }
    cfg.Provider = valueOr(settings.provider, guessProvider(cfg.Endpoint));
    cfg.AccessKey = settings.accessKey;
    cfg.SecretKey = settings.secretKey;
    cfg.PublicBase = trimTrailingSlashes(settings.publicURL);
    // Only the exact word turns these off: a typo must not silently drop TLS.
    cfg.Secure = valueOr(settings.secure, secureByDefault ? "true" : "false") != "false";
    cfg.PathStyle = valueOr(settings.pathStyle, "true") != "false" || cfg.Provider == "filebase" ||
                    cfg.Provider == "storj";
    cfg.Kind = KindForProvider(cfg.Provider);
    cfg.PresignFor = parseTTL(valueOr(settings.presignTTL, "6h"), kDefaultPresignFor);
    return cfg;
}

// JSON null gives a default S3Config, and a null field keeps its default. Unknown names are
// ignored, but a known name with the wrong type fails the whole document. The presign lifetime is
// not read from JSON.
Result<S3Config> s3ConfigFromJSON(const nlohmann::json& value) {
    S3Config cfg;
    if (value.is_null()) {
        return cfg;
    }
    if (!value.is_object()) {
        return fail(ErrorCode::Invalid, "not a JSON object");
    }
    for (const auto& [name, v] : value.items()) {
        if (v.is_null()) {
            continue;
        }
        for (const auto& f : kTextFields) {
            // Names match in any letter case. If a document holds both "Bucket" and "bucket", the
            // later one in iteration order wins; nlohmann::json sorts keys by byte, so that is the
            // lower-case one.
            if (equalsFold(name, f.key)) {
                if (!v.is_string()) {
                    return fail(ErrorCode::Invalid,
                                "\"" + std::string(f.key) + "\" is not a string");
                }
                cfg.*f.field = v.get<std::string>();
            }
        }
        if (equalsFold(name, "kind")) {
            if (!v.is_string()) {
                return fail(ErrorCode::Invalid, "\"kind\" is not a string");
            }
            cfg.Kind = v.get<std::string>();
        }
        for (const auto& f : kBoolFields) {
            if (equalsFold(name, f.key)) {
                if (!v.is_boolean()) {
                    return fail(ErrorCode::Invalid,
                                "\"" + std::string(f.key) + "\" is not a boolean");
                }
                cfg.*f.field = v.get<bool>();
            }
        }
    }
    return cfg;
}

// NotFound means nothing was saved, as opposed to Unavailable or Invalid, so callers can tell a
// first start from a broken one. When shared settings exist they are the only source, and the
// local file is not tried as a fallback.
Result<S3Config> loadSavedS3(const std::string& path) {
    std::string text;
    if (auto shared = sharedSettings()) {
        auto stored = shared->read(settingsDocumentName(path));
        if (!stored) {
            if (stored.error().code == ErrorCode::NotFound) {
                return fail(ErrorCode::NotFound, path + ": no saved bucket");
            }
            return fail(stored.error());
        }
        text = std::move(*stored);
    } else {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            // Kept at once, because later library calls may overwrite errno before the message is
            // built.
            int err = errno;
            if (err == ENOENT) {
                return fail(ErrorCode::NotFound, path + ": no saved bucket");
            }
            return fail(ErrorCode::Unavailable, "open " + path + ": " + std::strerror(err));
        }
        std::stringstream read;
        read << in.rdbuf();
        text = read.str();
    }
    // The last argument turns exceptions off: malformed text yields a discarded value, which is
    // not an object and so fails the next check. That check also refuses a bare null, which
    // s3ConfigFromJSON alone would accept.
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) {
        return fail(ErrorCode::Invalid, path + ": not a JSON object");
    }
    auto read = s3ConfigFromJSON(doc);
    if (!read) {
        return fail(read.error().code, path + ": " + read.error().message);
    }
    S3Config cfg = *std::move(read);
    if (cfg.Bucket.empty() || cfg.AccessKey.empty()) {
        return fail(ErrorCode::Invalid, path + ": no bucket or access key");
    }
    // The saved form has no lifetime, so a zero left by the parser is filled in here.
    if (cfg.PresignFor.count() == 0) {
        cfg.PresignFor = kDefaultPresignFor;
    }
    if (cfg.Kind.empty()) {
        cfg.Kind = KindForProvider(cfg.Provider);
    }
    return cfg;
}

// Writes the form that loadSavedS3 reads back. The secret key goes in unredacted, so this text
// must not be logged or shown. "kind" comes last because it closes the object without a trailing
// comma.
std::string s3ConfigJSON(const S3Config& cfg) {
    std::string out = "{";
    for (const auto& f : kTextFields) {
        out += "\n  " + jsonString(f.key) + ": " + jsonString(cfg.*f.field) + ",";
    }
    for (const auto& f : kBoolFields) {
        out += "\n  " + jsonString(f.key) + ": " + (cfg.*f.field ? "true" : "false") + ",";
    }
    out += "\n  \"kind\": " + jsonString(cfg.Kind) + "\n}";
    return out;
}

std::string contentTypeForKey(std::string_view key) {
    return endsWith(toLower(key), ".mp4") ? "video/mp4" : "application/octet-stream";
}

// The two halves must describe the same bucket: client_ holds the address and keys used for
// signing, cfg_ the bucket name, public base and link lifetime.
S3Objects::S3Objects(S3Config cfg, S3ClientConfig client)
    : cfg_(std::move(cfg)), client_(std::move(client)) {}

// One leading slash is dropped before the check, so "/a/b.mp4" is stored as "a/b.mp4" and comes
// back as "s3:a/b.mp4", the form Remove requires.
Result<std::string> S3Objects::Put(const Context& ctx, const std::string& key,
                                   BodyReader& body) const {
    std::string k = startsWith(key, "/") ? key.substr(1) : key;
    // Keys are made by the system; a ".." would be squashed by the transport and the signature
    // would no longer match the path sent, so it is refused up front like on disk.
    if (!safeObjectKey(k)) {
        return fail(ErrorCode::Invalid, "s3 put: invalid object key \"" + key + "\"");
    }
    auto done = client_.upload(ctx, cfg_.Bucket, k, body, contentTypeForKey(k));
    if (!done) {
        return fail(hideSecret(done.error().wrap("s3 put"), cfg_.SecretKey));
    }
    return "s3:" + k;
}

Result<std::string> S3Objects::Resolve(const Context& ctx, const std::string& ref) const {
    if (ref.empty()) {
        return std::string();
    }
    // A presigned link of this bucket kept by an older record is signed afresh: kept as it was,
    // it would stop playing once its lifetime ran out.
    if (auto key = presignedKey(ref)) {
        return URL(ctx, *key);
    }
    // Disk references and absolute links keep working after a switch to a bucket.
    if (startsWith(ref, "http://") || startsWith(ref, "https://") ||
        startsWith(ref, kMediaPrefix)) {
        return ref;
    }
    // What remains is a key, with or without "s3:" and one leading slash: "s3:/a.mp4", "/a.mp4"
    // and "a.mp4" all lead to the same object.
    std::string_view key = ref;
    if (startsWith(key, "s3:")) {
        key.remove_prefix(3);
    }
    if (startsWith(key, "/")) {
        key.remove_prefix(1);
    }
    return URL(ctx, std::string(key));
}

Status S3Objects::Remove(const Context& ctx, const std::string& ref) const {
    // Stricter than Resolve: a bare key, a disk reference or a link is refused, so that only
    // references made by Put can lead to a deletion.
    if (!startsWith(ref, "s3:")) {
        return fail(ErrorCode::Invalid, "not an object of this bucket: " + ref);
    }
    std::string_view key = std::string_view(ref).substr(3);
    if (startsWith(key, "/")) {
        key.remove_prefix(1);
    }
    return client_.deleteObject(ctx, cfg_.Bucket, std::string(key));
}

std::optional<std::string> S3Objects::presignedKey(std::string_view url) const {
    const size_t query = url.find('?');
    if (query == std::string_view::npos ||
        url.find("X-Amz-Signature=", query) == std::string_view::npos) {
        return std::nullopt;
    }
    // Where this bucket's objects live in its presigned links: one made for the key "k", less
    // that key and the query.
    const std::string sample = client_.presignGet(cfg_.Bucket, "k", std::chrono::seconds(1));
    const std::string prefix = sample.substr(0, sample.find('?') - 1);
    const std::string_view path = url.substr(0, query);
    std::string key;
    // A path equal to the prefix names the bucket but no object. The key is percent-encoded in the
    // link and must be decoded here, since URL encodes it again.
    if (!startsWith(path, prefix) || path.size() == prefix.size() ||
        !pathUnescape(path.substr(prefix.size()), key)) {
        return std::nullopt;
    }
    return key;
}

// Builds text only: no request is sent and the object's existence is not checked. A public base
// gives a lasting, unsigned link, where "a b/c.mp4" becomes "a%20b/c.mp4".
Result<std::string> S3Objects::URL(const Context&, const std::string& key) const {
    if (!cfg_.PublicBase.empty()) {
        return cfg_.PublicBase + "/" + sigv4::uriEncode(key, true);
    }
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(cfg_.PresignFor);
    // A lifetime below one second truncates to 0, so it is raised to 1.
    return client_.presignGet(cfg_.Bucket, key, std::max(seconds, std::chrono::seconds(1)));
}

// Does network work: on success the bucket has been seen to exist or has just been created. The
// guard moves into the client and so also covers the store's later requests.
Result<std::shared_ptr<S3Objects>> NewS3Objects(const Context& ctx, S3Config cfg,
                                                std::optional<AddressPolicy> guard) {
    DialTarget target = reduceEndpoint(cfg.Endpoint);
    cfg.Endpoint = target.host;
    // Here a scheme in the endpoint beats cfg.Secure, the reverse of S3ConfigFrom. Configs from
    // there already have a bare host, so their Secure value survives.
    cfg.Secure = target.secure.value_or(cfg.Secure);
    if (cfg.PresignFor.count() == 0) {
        cfg.PresignFor = kDefaultPresignFor;
    }
    if (cfg.Endpoint.empty()) {
        return fail(ErrorCode::Invalid, "s3 endpoint is empty");
    }
    if (!validHost(cfg.Endpoint)) {
        return fail(hideSecret(
            Error{ErrorCode::Invalid,
                  "s3 endpoint \"" + cfg.Endpoint + "\": want a host name with an optional port"},
            cfg.SecretKey));
    }
    S3ClientConfig client;
    client.endpoint = cfg.Endpoint;
    client.secure = cfg.Secure;
    // Signing needs a region; the services that ignore it accept the default.
    client.region = cfg.Region.empty() ? "us-east-1" : cfg.Region;
    client.accessKey = cfg.AccessKey;
    client.secretKey = cfg.SecretKey;
    // Widens the setting for the client only; the store's own cfg keeps the value it was given.
    client.pathStyle = cfg.PathStyle || forcesPathStyle(cfg.Provider);
    client.addressGuard = std::move(guard);
    // `cfg` is copied, not moved, because the bucket name and secret key are still needed below.
    auto store = std::make_shared<S3Objects>(cfg, std::move(client));

    if (cfg.Bucket.empty()) {
        return fail(ErrorCode::Invalid, "s3 bucket check: no bucket name");
    }
    auto exists = store->client().bucketExists(ctx, cfg.Bucket);
    if (!exists) {
        return fail(hideSecret(exists.error().wrap("s3 bucket check"), cfg.SecretKey));
    }
    if (!*exists) {
        if (auto made = store->client().makeBucket(ctx, cfg.Bucket); !made) {
            // Another process starting at the same moment may have made it first: a bucket
            // that now answers to our keys is ours to use.
            auto now = made.error().code == ErrorCode::Conflict
                           ? store->client().bucketExists(ctx, cfg.Bucket)
                           : Result<bool>(false);
            // If the second look fails too, the error from makeBucket is reported, as it tells why
            // there is no bucket.
            if (!now || !*now) {
                return fail(hideSecret(made.error().wrap("s3 make bucket"), cfg.SecretKey));
            }
        }
    }
    return store;
}

// Gives for example "s3 · minio · media @ minio.lan:9000". The whole label is redacted, since a
// secret typed into the wrong field would otherwise show up here.
std::string s3Label(const S3Config& cfg) {
    return redact(KindForProvider(cfg.Provider) + " · " +
                      (cfg.Provider.empty() ? "s3" : cfg.Provider) + " · " + cfg.Bucket + " @ " +
                      cfg.Endpoint,
                  cfg.SecretKey);
}

// NewS3Objects works on its own copy of `cfg`, so the label shows the endpoint as the caller gave
// it, with any scheme still in place.
Result<StoreChoice> connectS3(const Context& ctx, const S3Config& cfg,
                              std::optional<AddressPolicy> guard) {
    auto store = NewS3Objects(ctx, cfg, std::move(guard));
    if (!store) {
        return fail(store.error());
    }
    return StoreChoice{*store, s3Label(cfg)};
}
