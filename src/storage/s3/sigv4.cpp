/*
 * Computes AWS Signature Version 4 signatures and returns them either as headers to add or as a
 * finished query string. Both signers complete a copy of the request, bring its query into
 * canonical form and pass both to finish(), which builds the canonical request, the string to
 * sign, the derived key and the signature, in that order. Whatever the signature must cover has to
 * be in the copy before finish() runs.
 */
#include "storage/s3/sigv4.h"

#include <sodium.h>

#include <algorithm>
#include <ctime>

#include "common/strings.h"

namespace sigv4 {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Digits are lower case, as the signature format wants for hashes and signatures; the upper-case
// table in uriEncode() serves percent escapes only.
std::string hex(const unsigned char* data, size_t n) {
    static const char* kDigits = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(kDigits[data[i] >> 4]);
        out.push_back(kDigits[data[i] & 15]);
    }
    return out;
}

std::string_view asText(const std::array<unsigned char, 32>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Header values are signed trimmed, with every run of blanks (line breaks of
// folded values included) reduced to one space.
std::string foldValue(std::string_view v) {
    std::string out;
    bool blank = false;
    for (char c : trimSpace(v)) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = true;
            continue;
        }
        // A run of blanks is written only once another character follows it, so "a \t b" becomes
        // "a b".
        if (blank) {
            out.push_back(' ');
            blank = false;
        }
        out.push_back(c);
    }
    return out;
}

struct CanonicalHeaders {
    std::string block;  // "name:value\n" lines
    std::string names;  // "host;x-amz-date"
};

CanonicalHeaders canonicalHeaders(const Pairs& headers) {
    // Repeated names are signed once, their values joined by commas in the
    // order sent; names are sorted, the values of one name are not.
    std::vector<std::pair<std::string, std::string>> merged;
    for (const auto& [name, value] : headers) {
        std::string lower = toLower(trimSpace(name));
        auto it = std::find_if(merged.begin(), merged.end(),
                               [&](const auto& e) { return e.first == lower; });
        if (it == merged.end()) {
            merged.emplace_back(lower, foldValue(value));
        } else {
            it->second += ",";
            it->second += foldValue(value);
        }
    }
    std::stable_sort(merged.begin(), merged.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    CanonicalHeaders out;
    for (const auto& [name, value] : merged) {
        // Each line ends in its own line break, so the extra one in finish() leaves the empty line
        // the format needs before the names.
        out.block += name + ":" + value + "\n";
        if (!out.names.empty()) {
            out.names += ";";
        }
        out.names += name;
    }
    return out;
}

// Expects `query` in canonical form and does not look at request.query. The path is encoded here,
// so one that is already encoded would have "%20" turned into "%2520" and the signature would not
// match.
Signed finish(const Request& request, const Credentials& creds, const Scope& scope,
              std::string_view when, const std::string& query) {
    Signed s;
    CanonicalHeaders headers = canonicalHeaders(request.headers);
    s.signedHeaders = headers.names;
    s.canonicalRequest = request.method + "\n" + uriEncode(request.path, true) + "\n" + query +
                         "\n" + headers.block + "\n" + headers.names + "\n" + request.payloadHash;
    // The day, "20150830" out of "20150830T123600Z", goes into both the scope and the key, and
    // credential() must name the same scope, since the service derives its own key from that text.
    std::string date(when.substr(0, 8));
    std::string credentialScope = date + "/" + scope.region + "/" + scope.service + "/aws4_request";
    s.stringToSign = std::string(kAlgorithm) + "\n" + std::string(when) + "\n" + credentialScope +
                     "\n" + sha256Hex(s.canonicalRequest);
    auto key = signingKey(creds.secretKey, date, scope);
    auto mac = hmacSha256(asText(key), s.stringToSign);
    s.signature = hex(mac.data(), mac.size());
    return s;
}

std::string credential(const Credentials& creds, const Scope& scope, std::string_view when) {
    return creds.accessKey + "/" + std::string(when.substr(0, 8)) + "/" + scope.region + "/" +
           scope.service + "/aws4_request";
}

}  // namespace

std::string amzDate(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

std::string uriEncode(std::string_view s, bool keepSlash) {
    static const char* kDigits = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() * 3 / 2);
    // The unsigned type matters: a negative char would index kDigits out of range. The byte 0xC3
    // gives "%C3", and a space gives "%20", not "+".
    for (unsigned char c : s) {
        if (isUnreserved(c) || (keepSlash && c == '/')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

std::string canonicalQuery(const Pairs& query) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(query.size());
    for (const auto& [name, value] : query) {
        encoded.emplace_back(uriEncode(name, false), uriEncode(value, false));
    }
    // Sorting comes after encoding because the order is defined on the encoded bytes, by name and
    // then by value. The pairs b=2 and a="x y" give "a=x%20y&b=2"; an empty value keeps its "=".
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& [name, value] : encoded) {
        if (!out.empty()) {
            out += "&";
        }
        out += name + "=" + value;
    }
    return out;
}

std::string sha256Hex(std::string_view data) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return hex(digest, sizeof digest);
}

std::array<unsigned char, 32> hmacSha256(std::string_view key, std::string_view data) {
    // The streaming form takes keys of any length; the one-shot call only 32 bytes.
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(data.data()),
                                  data.size());
    std::array<unsigned char, 32> out{};
    crypto_auth_hmacsha256_final(&state, out.data());
    return out;
}

std::array<unsigned char, 32> signingKey(std::string_view secretKey, std::string_view date,
                                         const Scope& scope) {
    auto k = hmacSha256("AWS4" + std::string(secretKey), date);
    // Each result keys the next step, so the final key fits one day, region and service. The old k
    // is read in full before the new one is assigned over it.
    k = hmacSha256(asText(k), scope.region);
    k = hmacSha256(asText(k), scope.service);
    return hmacSha256(asText(k), "aws4_request");
}

Signed signHeaders(const Request& request, const Credentials& creds, const Scope& scope,
                   std::string_view when) {
    Request req = request;
    Pairs added = {{"X-Amz-Date", std::string(when)}};
    if (!creds.sessionToken.empty()) {
        added.emplace_back("X-Amz-Security-Token", creds.sessionToken);
    }
    // The same list is signed here and returned below, so the caller can send exactly the values
    // the signature covers.
    req.headers.insert(req.headers.end(), added.begin(), added.end());
    std::string query = canonicalQuery(req.query);
    Signed s = finish(req, creds, scope, when, query);
    s.query = query;
    s.headers = added;
    // Added after finish() because it contains the signature; it is returned to the caller but is
    // not among the signed names.
    s.headers.emplace_back(
        "Authorization", std::string(kAlgorithm) + " Credential=" + credential(creds, scope, when) +
                             ", SignedHeaders=" + s.signedHeaders + ", Signature=" + s.signature);
    return s;
}

Signed presign(const Request& request, const Credentials& creds, const Scope& scope,
               std::string_view when, int64_t expiresSeconds) {
    Request req = request;
    // The list of names is itself a signed parameter, so it is needed before the query is built.
    // Only the query changes afterwards, so finish() arrives at the same list.
    std::string signedNames = canonicalHeaders(req.headers).names;
    expiresSeconds = std::clamp<int64_t>(expiresSeconds, 1, kMaxPresignSeconds);
    req.query.emplace_back("X-Amz-Algorithm", std::string(kAlgorithm));
    req.query.emplace_back("X-Amz-Credential", credential(creds, scope, when));
    req.query.emplace_back("X-Amz-Date", std::string(when));
    req.query.emplace_back("X-Amz-Expires", std::to_string(expiresSeconds));
    if (!creds.sessionToken.empty()) {
        req.query.emplace_back("X-Amz-Security-Token", creds.sessionToken);
    }
    req.query.emplace_back("X-Amz-SignedHeaders", signedNames);
    std::string query = canonicalQuery(req.query);
    Signed s = finish(req, creds, scope, when, query);
    // The signature cannot cover itself, so it goes behind the sorted parameters instead of
    // through canonicalQuery().
    s.query = query + "&X-Amz-Signature=" + s.signature;
    return s;
}

}  // namespace sigv4
