#include "storage/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "common/atomic_file.h"
#include "common/files.h"
#include "common/log.h"
#include "common/settings_documents.h"
#include "common/strings.h"
#include "store/json_text.h"

namespace {

constexpr const char* kDataDir = "data";

// Services whose S3 API answers only on their own host and only with the bucket in the path.
bool fixedEndpoint(std::string_view id) {
    return id == "storj" || id == "wasabi" || id == "filebase" || id == "backblaze";
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// Member names are matched the way accounts are: without surrounding blanks, in lower case.
std::string userKey(std::string_view user) { return toLower(trimSpace(user)); }

// Both settings files hold secret keys: only the server's own account may read them.
Status writeSecretFile(const std::string& path, std::string_view text) {
    if (auto shared = sharedSettings()) {
        return shared->write(settingsDocumentName(path), text);
    }
    if (auto made = makeDirectories(kDataDir); !made) {
        return made;
    }
    return writeFileAtomic(path, text, 0600);
}

// The members' file: one object of bucket objects, members in ascending name order (std::map
// order is byte order), indented two spaces per level.
std::string userS3JSON(const std::map<std::string, S3Config>& all) {
    if (all.empty()) {
        return "{}";
    }
    std::string out = "{";
    bool first = true;
    for (const auto& [name, cfg] : all) {
        // The record's own text is a top-level object; nesting it one level deeper only moves
        // every line after the first (its strings hold no raw line feeds).
        std::string inner = s3ConfigJSON(cfg);
        std::string indented;
        for (char c : inner) {
            indented += c;
            if (c == '\n') {
                indented += "  ";
            }
        }
        out += first ? "\n  " : ",\n  ";
        out += jsonString(name) + ": " + indented;
        first = false;
    }
    out += "\n}";
    return out;
}

// Serialises the read-change-write cycles of the members' file, so that two members saving at
// the same moment both keep their entries.
std::mutex& userS3Mutex() {
    static std::mutex mu;
    return mu;
}

// The length of the UTF-8 sequence at `i` of `s`; 1 for a byte that does not start a valid one.
size_t utf8Length(std::string_view s, size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
    if (i + n > s.size()) {
        return 1;
    }
    for (size_t k = 1; k < n; ++k) {
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
            return 1;
        }
    }
    return n;
}

}  // namespace

const std::vector<StoragePreset>& StoragePresets() {
    static const std::vector<StoragePreset> presets = {
        {"local", "local", "This server",
         "Store originals next to the app in data/uploads. Fine for trials.", "", "", false, "",
         ""},
        {"aws", "s3", "Amazon S3", "Standard AWS S3. Set region to match the bucket.", "",
         "us-east-1", false, "https://BUCKET.s3.REGION.amazonaws.com", ""},
        {"wasabi", "s3", "Wasabi", "Hot S3 storage, no egress fees.", "s3.wasabisys.com",
         "us-east-1", true, "", ""},
        {"backblaze", "s3", "Backblaze B2", "Cheap hot storage. Free egress up to 3× stored.",
         "s3.us-west-004.backblazeb2.com", "us-west-004", true, "", ""},
        {"r2", "s3", "Cloudflare R2", "S3-compatible, no egress fees.",
         "ACCOUNT.r2.cloudflarestorage.com", "auto", true, "", ""},
        {"minio", "s3", "MinIO / custom", "Self-hosted MinIO or any other S3 API.", "", "us-east-1",
         true, "", ""},
        {"storj", "decentralized", "Storj", "Encrypted pieces across a decentralized node network.",
         "gateway.storjshare.io", "us-east-1", true, "", ""},
        {"filebase", "decentralized", "Filebase", "S3 in front of IPFS / Filebase object storage.",
         "s3.filebase.com", "us-east-1", true, "", ""},
    };
    return presets;
}

std::vector<StorageGroup> StorageGroups() {
    std::vector<StorageGroup> groups = {
        {"local", "Local storage", "Files stay on this machine under data/uploads.", {}},
        {"s3", "S3 cloud", "Central object storage: Amazon, Wasabi, Backblaze B2, R2, MinIO.", {}},
        {"decentralized",
         "Decentralized S3",
         "S3 API in front of a node network — Storj or Filebase / IPFS.",
         {}},
    };
    for (StorageGroup& g : groups) {
        for (const StoragePreset& p : StoragePresets()) {
            if (p.Kind == g.Kind) {
                g.Presets.push_back(p);
            }
        }
    }
    return groups;
}

std::vector<StorageGroup> StorageGroupsFor(bool personal) {
    std::vector<StorageGroup> groups = StorageGroups();
    if (personal) {
        std::erase_if(groups, [](const StorageGroup& g) { return g.Kind == "local"; });
    }
    return groups;
}

S3Config ApplyPreset(std::string_view id, S3Config cfg) {
    cfg.Provider = std::string(id);
    cfg.Kind = KindForProvider(id);
    for (const StoragePreset& p : StoragePresets()) {
        if (p.ID != id) {
            continue;
        }
        if (trimSpace(cfg.Region).empty()) {
            cfg.Region = p.Region;
        }
        cfg.PathStyle = p.PathStyle;
        if (fixedEndpoint(id)) {
            cfg.Endpoint = p.Endpoint;
            cfg.PathStyle = true;
        } else if (!p.Endpoint.empty() && cfg.Endpoint.empty()) {
            cfg.Endpoint = p.Endpoint;
        }
        break;
    }
    return cfg;
}

S3Config s3FromForm(std::string_view provider, std::string_view endpoint, std::string_view region,
                    std::string_view bucket, std::string_view accessKey, std::string_view secretKey,
                    std::string_view publicBase, const S3Config& previous) {
    S3Config cfg;
    cfg.Secure = true;
    cfg.PresignFor = kDefaultPresignFor;
    cfg.Provider = std::string(provider);
    cfg.Endpoint = trimmed(endpoint);
    cfg.Region = trimmed(region);
    cfg.Bucket = trimmed(bucket);
    cfg.AccessKey = trimmed(accessKey);
    cfg.SecretKey = trimmed(secretKey);
    cfg.PublicBase = trimmed(publicBase);
    while (!cfg.PublicBase.empty() && cfg.PublicBase.back() == '/') {
        cfg.PublicBase.pop_back();
    }
    if (cfg.AccessKey.empty()) {
        cfg.AccessKey = previous.AccessKey;
    }
    if (cfg.SecretKey.empty()) {
        cfg.SecretKey = previous.SecretKey;
    }
    // `provider`, not cfg.Provider: the view must not point into the record being moved.
    return ApplyPreset(provider, std::move(cfg));
}

std::string maskKey(std::string_view key) {
    key = trimSpace(key);
    // Counted in characters, not bytes, so a mask never splits a character in two.
    std::vector<std::string_view> chars;
    for (size_t i = 0; i < key.size();) {
        size_t n = utf8Length(key, i);
        chars.push_back(key.substr(i, n));
        i += n;
    }
    if (chars.empty()) {
        return "";
    }
    if (chars.size() <= 8) {
        return "••••";
    }
    std::string out;
    for (size_t i = 0; i < chars.size(); ++i) {
        out += i < 4 || i >= chars.size() - 4 ? std::string(chars[i]) : std::string("•");
    }
    return out;
}

Status saveS3Config(S3Config cfg) {
    cfg.Kind = KindForProvider(cfg.Provider);
    return writeSecretFile(kSavedStorageFile, s3ConfigJSON(cfg));
}

void clearSavedS3() {
    if (auto shared = sharedSettings()) {
        if (auto removed = shared->remove(settingsDocumentName(kSavedStorageFile)); !removed) {
            logf("storage: the saved bucket stays for the next start: {}", removed.error().message);
        }
        return;
    }
    (void)::unlink(kSavedStorageFile);
}

namespace {

// The members' file as read: the buckets, and whether a file was there but could not be read.
struct UserS3File {
    std::map<std::string, S3Config> all;
    bool damaged = false;
};

UserS3File readUserS3File() {
    std::string text;
    if (auto shared = sharedSettings()) {
        auto stored = shared->read(settingsDocumentName(kUserS3File));
        if (!stored) {
            // Unreachable reads as damaged, so that no rewrite drops the other members' keys.
            return {{}, stored.error().code != ErrorCode::NotFound};
        }
        text = std::move(*stored);
    } else {
        std::ifstream in(kUserS3File, std::ios::binary);
        if (!in) {
            return {};
        }
        std::stringstream read;
        read << in.rdbuf();
        text = read.str();
    }
    auto doc = nlohmann::json::parse(text, nullptr, false);
    if (!doc.is_object()) {
        return {{}, true};
    }
    UserS3File file;
    for (const auto& [name, value] : doc.items()) {
        auto cfg = s3ConfigFromJSON(value);
        if (!cfg) {
            return {{}, true};
        }
        file.all[name] = std::move(*cfg);
    }
    return file;
}

// The buckets to rewrite the members' file from. A damaged file is first moved aside, as the
// store's is, so that the rewrite cannot destroy the other members' keys; when it cannot be
// moved, nothing is written.
Result<std::map<std::string, S3Config>> userS3ForRewrite() {
    UserS3File file = readUserS3File();
    if (file.damaged && sharedSettings()) {
        return fail(ErrorCode::Unavailable,
                    std::string(kUserS3File) + " cannot be read from the database");
    }
    if (file.damaged) {
        auto moved = moveFileAside(kUserS3File);
        if (!moved) {
            return fail(ErrorCode::Unavailable,
                        std::string(kUserS3File) +
                            " cannot be read and cannot be moved aside: " + moved.error().message);
        }
        logf("storage: {} could not be read; moved it to {}", kUserS3File, *moved);
    }
    return std::move(file.all);
}

}  // namespace

std::map<std::string, S3Config> loadAllUserS3() { return readUserS3File().all; }

std::optional<S3Config> loadUserS3(std::string_view user) {
    auto all = loadAllUserS3();
    auto it = all.find(userKey(user));
    if (it == all.end()) {
        return std::nullopt;
    }
    S3Config cfg = std::move(it->second);
    if (cfg.PresignFor.count() == 0) {
        cfg.PresignFor = kDefaultPresignFor;
    }
    if (cfg.Kind.empty()) {
        cfg.Kind = KindForProvider(cfg.Provider);
    }
    if (cfg.Bucket.empty() || cfg.AccessKey.empty() || cfg.SecretKey.empty() ||
        cfg.Provider == "local" || cfg.Kind == "local") {
        return std::nullopt;
    }
    return cfg;
}

Status saveUserS3(std::string_view user, S3Config cfg) {
    std::scoped_lock lock(userS3Mutex());
    auto all = userS3ForRewrite();
    if (!all) {
        return fail(all.error());
    }
    cfg.Kind = KindForProvider(cfg.Provider);
    (*all)[userKey(user)] = std::move(cfg);
    return writeSecretFile(kUserS3File, userS3JSON(*all));
}

Status clearUserS3(std::string_view user) {
    std::scoped_lock lock(userS3Mutex());
    auto all = userS3ForRewrite();
    if (!all) {
        return fail(all.error());
    }
    all->erase(userKey(user));
    return writeSecretFile(kUserS3File, userS3JSON(*all));
}

Result<StoreChoice> connectUserS3(const Context& ctx, const S3Config& cfg,
                                  const AddressPolicy& upstreams) {
    return connectS3(ctx, cfg, upstreams);
}

Result<StoreChoice> userObjectStore(const Context& ctx, std::string_view user,
                                    const AddressPolicy& upstreams) {
    auto cfg = loadUserS3(user);
    if (!cfg) {
        return fail(ErrorCode::Forbidden, kNoUserBucket);
    }
    return connectUserS3(ctx, *cfg, upstreams);
}
