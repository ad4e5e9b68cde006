// Storage settings: the provider presets offered on the storage page, turning that page's form
// into a bucket configuration, the site's saved bucket (data/storage.json) and the buckets that
// members of an operator host connect for their own files (data/user-s3.json). Both files hold
// secret keys, so they are written whole with mode 0600.
#pragma once

#include <boost/describe/class.hpp>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/address_guard.h"
#include "http/context.h"
#include "storage/object_store.h"
#include "storage/s3_objects.h"

inline constexpr const char* kUserS3File = "data/user-s3.json";

// Refusal of a member's upload while no bucket of their own is connected.
inline constexpr const char* kNoUserBucket =
    "connect your own S3 / Storj under Storage before uploading a file";

// One provider to pick on the storage page.
struct StoragePreset {
    std::string ID;
    std::string Kind;  // "local", "s3" or "decentralized"
    std::string Name;
    std::string Blurb;
    std::string Endpoint;  // default endpoint host; "" when the member must type one
    std::string Region;    // default region
    bool PathStyle = false;
    std::string PublicHint;  // how a bucket's public URL looks, with BUCKET and REGION words
    std::string Docs;

    bool operator==(const StoragePreset&) const = default;
};
BOOST_DESCRIBE_STRUCT(StoragePreset, (),
                      (ID, Kind, Name, Blurb, Endpoint, Region, PathStyle, PublicHint, Docs))

// The presets of one kind, shown together.
struct StorageGroup {
    std::string Kind;
    std::string Title;
    std::string Blurb;
    std::vector<StoragePreset> Presets;

    bool operator==(const StorageGroup&) const = default;
};
BOOST_DESCRIBE_STRUCT(StorageGroup, (), (Kind, Title, Blurb, Presets))

// Every preset, local disk first.
const std::vector<StoragePreset>& StoragePresets();
// The local, S3 and decentralized groups, in that order.
std::vector<StorageGroup> StorageGroups();
// The groups a visitor may pick from: members of an operator host (personal) never get the
// host's own disk.
std::vector<StorageGroup> StorageGroupsFor(bool personal);

// Sets Provider and Kind to the preset's, and fills in what the preset decides: its region when
// none was typed, its path style, and its endpoint. Services that only answer on their own host
// (Storj, Wasabi, Filebase, Backblaze B2) get that host whatever was typed; the others get it only
// when the endpoint is blank. An unknown id changes nothing else.
S3Config ApplyPreset(std::string_view id, S3Config cfg);

// The configuration a storage form describes: values trimmed, the public base without trailing
// "/", TLS on, the default presign lifetime, preset defaults applied. Blank key fields keep the
// keys of `previous`, so a form that never shows the stored secret can be saved again.
S3Config s3FromForm(std::string_view provider, std::string_view endpoint, std::string_view region,
                    std::string_view bucket, std::string_view accessKey, std::string_view secretKey,
                    std::string_view publicBase, const S3Config& previous);

// A key as pages show it: the first and last four characters around one "•" per hidden
// character; "••••" for keys of 8 characters or fewer, so that a short key is never shown whole;
// "" for a blank key.
std::string maskKey(std::string_view key);

// Saves the site's bucket in data/storage.json (Kind set from Provider).
[[nodiscard]] Status saveS3Config(S3Config cfg);
// Forgets the site's saved bucket; a missing file is fine and a failed removal is ignored (the
// next start would read the file again, but this run uses the disk from now on).
void clearSavedS3();

// Every member's bucket by member name. A missing, unreadable or malformed file reads as none.
std::map<std::string, S3Config> loadAllUserS3();
// The member's bucket when it is complete (bucket and both keys) and not the host's disk, with
// a default presign lifetime and kind. `user` is matched trimmed and lower-cased.
std::optional<S3Config> loadUserS3(std::string_view user);
// Stores or replaces the member's bucket, keeping every other member's entry.
[[nodiscard]] Status saveUserS3(std::string_view user, S3Config cfg);
// Removes the member's bucket; a member without one is fine.
[[nodiscard]] Status clearUserS3(std::string_view user);

// A connection to a bucket a member typed in: every connection passes the outbound address
// guard of TARVIX_ALLOW_PRIVATE_UPSTREAMS, so that a member's endpoint never reaches this server
// or its private network, neither when it is saved nor when uploads use it later.
[[nodiscard]] Result<StoreChoice> connectUserS3(const Context& ctx, const S3Config& cfg,
                                                const AddressPolicy& upstreams);

// A fresh connection to the member's own bucket (checked, made when missing) and its label,
// guarded as connectUserS3. Without a bucket the error's message is kNoUserBucket.
[[nodiscard]] Result<StoreChoice> userObjectStore(const Context& ctx, std::string_view user,
                                                  const AddressPolicy& upstreams);
