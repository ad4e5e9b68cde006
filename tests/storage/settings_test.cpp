/*
 * Checks how storage settings are masked, filled from provider presets, merged from a form, saved
 * under data/ and turned into a working bucket connection. The pure functions run against tables
 * of inputs and wanted results. The file tests share a fixture that gives each one a working
 * directory of its own, since the settings paths are relative. The last two tests carry a saved
 * member entry through to a local S3 server, so they depend on that server being available, while
 * the others need only the file system.
 */
#include "storage/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "storage/storage_fixture.h"
#include "support/missing_dependency.h"

using namespace std::chrono_literals;
using namespace storage_test;

namespace {

// The mask drops the file type bits that st_mode also carries, so a regular file with private
// permissions compares equal to 0600. If stat fails, the zeroed struct yields 0 and the caller's
// comparison fails as well.
mode_t fileMode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// Counts characters, not bytes: a bullet takes three bytes in UTF-8, so bullets(32) is 96 bytes
// long and the fill constructor of std::string could not build it.
std::string bullets(size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += "•";
    }
    return out;
}

// A complete bucket apart from Kind, PublicBase and PresignFor, which keep their defaults. The
// endpoint is the same for any provider, and the JSON expected below repeats these exact values,
// so a change here must be made there too.
S3Config bucket(std::string provider, std::string name) {
    S3Config cfg;
    cfg.Provider = std::move(provider);
    cfg.Endpoint = "minio.lan:9000";
    cfg.Region = "us-east-1";
    cfg.Bucket = std::move(name);
    cfg.AccessKey = "AK";
    cfg.SecretKey = "SK";
    cfg.Secure = true;
    cfg.PathStyle = true;
    return cfg;
}

// A scratch working directory: both settings files live under its data/.
class InScratch : public ::testing::Test {
protected:
    // Must stay above in_, which is built from its path: members are initialised in the order they
    // are declared and destroyed in reverse, so in_ is gone before dir_.
    TempDir dir_;
    InDir in_{dir_.path()};
};

}  // namespace

// Only a key longer than eight characters shows its ends, with one bullet for each hidden
// character: "123456789" hides 9 - 8 = 1. Shorter keys all become four bullets, which hides their
// length too. Blank input gives an empty string, and surrounding whitespace is trimmed before
// counting.
TEST(MaskKey, ShowsNoMoreThanFourCharactersAtEachEnd) {
    const std::string key40 = "AKIAIOSFODNN7EXAMPLEwJalrXUtnFEMIK7MDENG";
    // The first case relies on this length: 40 less four at each end leaves the 32 bullets it
    // expects.
    ASSERT_EQ(key40.size(), 40u);
    struct Case {
        std::string key;
        std::string want;
    } cases[] = {
        {key40, "AKIA" + bullets(32) + "DENG"},
        {"123456789", "1234•6789"},
        {"12345678", "••••"},
        {"abcdef", "••••"},
        {"x", "••••"},
        {"", ""},
        {"   ", ""},
        {"  abcdefghij \t", "abcd••ghij"},
        // Counted in characters: a mask never cuts a character in half.
        {"ééééxyzéééé", "éééé" + bullets(3) + "éééé"},
    };
    for (const auto& c : cases) {
        // The brackets make blank and space-padded keys visible in a failure message.
        SCOPED_TRACE("[" + c.key + "]");
        EXPECT_EQ(maskKey(c.key), c.want);
    }
}

TEST(StoragePresets, GroupsHoldTheirPresetsInOrder) {
    std::vector<std::string> ids;
    for (const auto& p : StoragePresets()) {
        ids.push_back(p.ID);
        EXPECT_EQ(p.Kind, KindForProvider(p.ID)) << p.ID;
        EXPECT_EQ(p.Docs, "") << p.ID;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"local", "aws", "wasabi", "backblaze", "r2", "minio",
                                             "storj", "filebase"}));

    // Flattens each group to one line, such as "local: local", so a single comparison covers the
    // order of groups, their members and the order within them.
    auto idsOf = [](const std::vector<StorageGroup>& groups) {
        std::vector<std::string> out;
        for (const auto& g : groups) {
            std::string line = g.Kind + ":";
            for (const auto& p : g.Presets) {
                line += " " + p.ID;
            }
            out.push_back(line);
        }
        return out;
    };
    EXPECT_EQ(idsOf(StorageGroupsFor(false)),
              (std::vector<std::string>{"local: local", "s3: aws wasabi backblaze r2 minio",
                                        "decentralized: storj filebase"}));
    // Passing true leaves out the local group and changes nothing else.
    EXPECT_EQ(idsOf(StorageGroupsFor(true)),
              (std::vector<std::string>{"s3: aws wasabi backblaze r2 minio",
                                        "decentralized: storj filebase"}));
    EXPECT_EQ(StorageGroups()[2].Title, "Decentralized S3");
    EXPECT_EQ(StorageGroups()[2].Blurb,
              "S3 API in front of a node network — Storj or Filebase / IPFS.");
}

// The endpoint follows one of three rules: wasabi, backblaze, storj and filebase overwrite what
// was typed, r2 fills it only when blank, and minio and aws leave it alone. A region is filled
// only when blank, and "  " counts as blank. Path style is decided by the provider for a known id
// and left as it was for an unknown one.
TEST(ApplyPreset, FillsWhatEachProviderDecides) {
    struct Case {
        std::string name;
        std::string id;
        std::string endpoint, region;  // typed
        bool pathStyle;                // before
        std::string wantEndpoint, wantRegion, wantKind;
        bool wantPathStyle;
    } cases[] = {
        {"wasabi replaces a typed endpoint", "wasabi", "minio.lan:9000", "", false,
         "s3.wasabisys.com", "us-east-1", "s3", true},
        {"wasabi keeps a typed region", "wasabi", "", "eu-central-2", false, "s3.wasabisys.com",
         "eu-central-2", "s3", true},
        {"backblaze defaults to its region", "backblaze", "", "  ", false,
         "s3.us-west-004.backblazeb2.com", "us-west-004", "s3", true},
        {"storj", "storj", "http://127.0.0.1:1", "", false, "gateway.storjshare.io", "us-east-1",
         "decentralized", true},
        {"filebase", "filebase", "", "", false, "s3.filebase.com", "us-east-1", "decentralized",
         true},
        {"minio keeps an http endpoint", "minio", "http://10.0.0.5:9000", "", false,
         "http://10.0.0.5:9000", "us-east-1", "s3", true},
        {"aws has no endpoint to fill", "aws", "", "", true, "", "us-east-1", "s3", false},
        {"aws keeps a typed endpoint", "aws", "s3.eu-west-1.amazonaws.com", "eu-west-1", true,
         "s3.eu-west-1.amazonaws.com", "eu-west-1", "s3", false},
        {"r2 fills a blank endpoint", "r2", "", "", false, "ACCOUNT.r2.cloudflarestorage.com",
         "auto", "s3", true},
        {"r2 keeps a typed endpoint", "r2", "abc.r2.cloudflarestorage.com", "", false,
         "abc.r2.cloudflarestorage.com", "auto", "s3", true},
        {"local", "local", "", "", true, "", "", "local", false},
        // Ids are matched exactly; an unknown one sets only provider and kind.
        {"unknown id", "gcs", "storage.example", "", true, "storage.example", "", "s3", true},
        {"other case", "Wasabi", "minio.lan", "", false, "minio.lan", "", "s3", false},
        {"empty id", "", "minio.lan", "", false, "minio.lan", "", "local", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        S3Config in;
        // Placeholder values, so the checks prove that Provider and Kind are overwritten even for
        // an unknown or empty id.
        in.Provider = "before";
        in.Kind = "before";
        in.Endpoint = c.endpoint;
        in.Region = c.region;
        in.PathStyle = c.pathStyle;
        in.Bucket = "b";
        S3Config got = ApplyPreset(c.id, in);
        EXPECT_EQ(got.Provider, c.id);
        EXPECT_EQ(got.Kind, c.wantKind);
        EXPECT_EQ(got.Endpoint, c.wantEndpoint);
        // An empty wantRegion means the region must come back as typed, as for local and the
        // unknown ids.
        EXPECT_EQ(got.Region, c.wantRegion.empty() ? c.region : c.wantRegion);
        EXPECT_EQ(got.PathStyle, c.wantPathStyle);
        EXPECT_EQ(got.Bucket, "b");
    }
}

// Each blank key falls back to the stored one separately, so a new secret can be typed while the
// old access key stays. The provider is the one field not trimmed: " minio" matches no preset, so
// path style stays false and the region stays as typed.
TEST(S3FromForm, TrimsKeepsStoredKeysAndAppliesThePreset) {
    // Only the two keys should survive from this config. Its bucket "old" and its path style of
    // true must not leak into the results, which the last case shows by expecting false.
    S3Config previous = bucket("minio", "old");
    previous.AccessKey = "OLD-ACCESS";
    previous.SecretKey = "OLD-SECRET";
    struct Case {
        std::string name;
        std::string provider, endpoint, region, bucketName, access, secret, publicBase;
        S3Config want;
    };
    // Secure and PresignFor are the same in every case because the form has no field for them.
    auto want = [](std::string provider, std::string endpoint, std::string region,
                   std::string bucketName, std::string access, std::string secret,
                   std::string publicBase, bool pathStyle) {
        S3Config c;
        c.Provider = provider;
        c.Kind = KindForProvider(provider);
        c.Endpoint = std::move(endpoint);
        c.Region = std::move(region);
        c.Bucket = std::move(bucketName);
        c.AccessKey = std::move(access);
        c.SecretKey = std::move(secret);
        c.PublicBase = std::move(publicBase);
        c.Secure = true;
        c.PathStyle = pathStyle;
        c.PresignFor = 6h;
        return c;
    };
    const Case cases[] = {
        {"values trimmed", "minio", " minio.lan:9000 ", " eu-1 ", " media ", " AK ", " SK ", "",
         want("minio", "minio.lan:9000", "eu-1", "media", "AK", "SK", "", true)},
        {"blank keys keep the stored ones", "minio", "minio.lan", "", "media", "", "  ", "",
         want("minio", "minio.lan", "us-east-1", "media", "OLD-ACCESS", "OLD-SECRET", "", true)},
        {"a typed secret replaces the stored one", "minio", "minio.lan", "", "media", "", "NEW", "",
         want("minio", "minio.lan", "us-east-1", "media", "OLD-ACCESS", "NEW", "", true)},
        {"public base without trailing slashes", "aws", "", "eu-west-1", "media", "AK", "SK",
         " https://cdn.example/media/// ",
         want("aws", "", "eu-west-1", "media", "AK", "SK", "https://cdn.example/media", false)},
        {"wasabi endpoint replaced", "wasabi", "http://127.0.0.1:9", "", "media", "AK", "SK", "",
         want("wasabi", "s3.wasabisys.com", "us-east-1", "media", "AK", "SK", "", true)},
        {"provider as sent", " minio", "minio.lan", "r", "media", "AK", "SK", "",
         want(" minio", "minio.lan", "r", "media", "AK", "SK", "", false)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s3FromForm(c.provider, c.endpoint, c.region, c.bucketName, c.access, c.secret,
                             c.publicBase, previous),
                  c.want);
    }
}

TEST_F(InScratch, SiteBucketIsSavedPrivatelyAndClearedWithoutFuss) {
    S3Config cfg = bucket("filebase", "site");
    cfg.Kind = "s3";  // stale: saving sets it from the provider
    // Differs from the six hours expected after loading, so the check below can tell a default
    // from a value that was read back.
    cfg.PresignFor = 2h;
    ASSERT_TRUE(saveS3Config(cfg));
    EXPECT_EQ(fileMode("data"), 0755u);
    EXPECT_EQ(fileMode(kSavedStorageFile), 0600u);
    // Pins the key names, their order and the indentation of the saved file. The kind reads
    // "decentralized" although the config said "s3".
    EXPECT_EQ(readFile(kSavedStorageFile), R"({
  "provider": "filebase",
  "endpoint": "minio.lan:9000",
  "region": "us-east-1",
  "bucket": "site",
  "access_key": "AK",
  "secret_key": "SK",
  "public_base": "",
  "secure": true,
  "path_style": true,
  "kind": "decentralized"
})");
    auto loaded = loadSavedS3();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->Bucket, "site");
    EXPECT_EQ(loaded->PresignFor, 6h);  // the lifetime is not saved

    // A file left readable by others is replaced by a private one.
    ASSERT_EQ(::chmod(kSavedStorageFile, 0644), 0);
    // Writing into the existing file would keep its 0644 mode, so this save has to bring the
    // permissions back to 0600 as well as the contents.
    ASSERT_TRUE(saveS3Config(cfg));
    EXPECT_EQ(fileMode(kSavedStorageFile), 0600u);

    clearSavedS3();
    EXPECT_FALSE(std::filesystem::exists(kSavedStorageFile));
    clearSavedS3();  // nothing left to remove
}

// Names are trimmed and lower-cased on saving, so "  Zoe " is stored as "zoe". Entries are written
// in name order, not in order of saving: alice is saved second but comes first.
TEST_F(InScratch, MembersBucketsAreKeptByNameInOneFile) {
    ASSERT_TRUE(saveUserS3("  Zoe ", bucket("storj", "zoe-media")));
    ASSERT_TRUE(saveUserS3("alice", bucket("minio", "alice-media")));
    EXPECT_EQ(fileMode(kUserS3File), 0600u);
    EXPECT_EQ(readFile(kUserS3File), R"({
  "alice": {
    "provider": "minio",
    "endpoint": "minio.lan:9000",
    "region": "us-east-1",
    "bucket": "alice-media",
    "access_key": "AK",
    "secret_key": "SK",
    "public_base": "",
    "secure": true,
    "path_style": true,
    "kind": "s3"
  },
  "zoe": {
    "provider": "storj",
    "endpoint": "minio.lan:9000",
    "region": "us-east-1",
    "bucket": "zoe-media",
    "access_key": "AK",
    "secret_key": "SK",
    "public_base": "",
    "secure": true,
    "path_style": true,
    "kind": "decentralized"
  }
})");
    // Lookups normalise the name in the same way as saves, so any letter case finds the entry.
    auto zoe = loadUserS3("ZOE");
    ASSERT_TRUE(zoe);
    EXPECT_EQ(zoe->Bucket, "zoe-media");
    EXPECT_EQ(zoe->PresignFor, 6h);

    ASSERT_TRUE(clearUserS3("Alice"));
    // Clearing a name that has no entry counts as success and leaves the others alone.
    ASSERT_TRUE(clearUserS3("nobody"));
    EXPECT_FALSE(loadUserS3("alice"));
    EXPECT_EQ(loadAllUserS3().size(), 1u);
    ASSERT_TRUE(clearUserS3("zoe"));
    // Clearing the last member leaves an empty object in place, whereas clearing the site's bucket
    // removes its file.
    EXPECT_EQ(readFile(kUserS3File), "{}");
}

TEST_F(InScratch, OnlyCompleteOffDiskBucketsCount) {
    // Written by hand because saving would set the kind itself. In "nokind" the field names differ
    // in case, a null kind is worked out from the provider, and the extra field is ignored. A kind
    // of "local" rules out a bucket even when its provider is minio, and the null entry must not
    // spoil the others.
    writeFile(kUserS3File, R"({
  "full": {"provider": "minio", "bucket": "b", "access_key": "a", "secret_key": "s"},
  "nokind": {"Provider": "storj", "BUCKET": "b", "access_key": "a", "secret_key": "s",
             "kind": null, "extra": 1},
  "nobucket": {"provider": "minio", "access_key": "a", "secret_key": "s"},
  "noaccess": {"provider": "minio", "bucket": "b", "secret_key": "s"},
  "nosecret": {"provider": "minio", "bucket": "b", "access_key": "a"},
  "localprovider": {"provider": "local", "bucket": "b", "access_key": "a", "secret_key": "s"},
  "localkind": {"provider": "minio", "kind": "local", "bucket": "b", "access_key": "a",
                "secret_key": "s"},
  "emptyprovider": {"bucket": "b", "access_key": "a", "secret_key": "s"},
  "null": null
})");
    struct Case {
        const char* user;
        bool found;
        // Compared only when the entry is found, hence empty in the other rows.
        const char* kind;
    } cases[] = {
        {"full", true, "s3"},     {" NoKind ", true, "decentralized"},
        {"nobucket", false, ""},  {"noaccess", false, ""},
        {"nosecret", false, ""},  {"localprovider", false, ""},
        {"localkind", false, ""}, {"emptyprovider", false, ""},
        {"null", false, ""},      {"stranger", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user);
        auto cfg = loadUserS3(c.user);
        ASSERT_EQ(cfg.has_value(), c.found);
        if (cfg) {
            EXPECT_EQ(cfg->Kind, c.kind);
            EXPECT_EQ(cfg->PresignFor, 6h);
        }
    }
}

// The four texts fail at different depths: not JSON at all, an array at the top, a number where a
// bucket name belongs, and a string in place of an entry. One bad entry makes the whole file count
// as damaged.
TEST_F(InScratch, ABrokenMembersFileIsKeptAsideBeforeTheNextSave) {
    for (const char* broken :
         {"{not json", "[]", R"({"alice": {"bucket": 7}})", R"({"alice": "text"})"}) {
        SCOPED_TRACE(broken);
        writeFile(kUserS3File, broken);
        // Loading reports no members instead of failing, so the next save starts from an empty
        // set. Without the copy set aside, that save would wipe out the damaged text.
        EXPECT_TRUE(loadAllUserS3().empty());
        ASSERT_TRUE(saveUserS3("bob", bucket("minio", "bob-media")));
        auto all = loadAllUserS3();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all.begin()->first, "bob");
        // The damaged file is still there for repair, under a new name.
        int kept = 0;
        for (const auto& e : std::filesystem::directory_iterator("data")) {
            if (e.path().filename().string().starts_with("user-s3.json.damaged-")) {
                EXPECT_EQ(readFile(e.path().string()), broken);
                // Removed so that the next round starts with none and the count of one holds for
                // each broken text.
                std::filesystem::remove(e.path());
                ++kept;
            }
        }
        EXPECT_EQ(kept, 1);
    }
}

// All members share one file, so a save must read it, change one entry and write it back without
// another save slipping in between. Otherwise some of the 8 * 20 = 160 saves could drop a
// neighbour's entry.
TEST_F(InScratch, MembersSavingAtOnceAllKeepTheirEntries) {
    constexpr int kMembers = 8;
    constexpr int kRounds = 20;
    std::vector<std::thread> threads;
    for (int m = 0; m < kMembers; ++m) {
        // m is captured by value because the loop goes on changing it while the thread runs.
        threads.emplace_back([m] {
            for (int i = 0; i < kRounds; ++i) {
                std::string name = "member" + std::to_string(m);
                EXPECT_TRUE(saveUserS3(name, bucket("minio", name + "-" + std::to_string(i))));
            }
        });
    }
    // Every thread must finish before the file is read, and destroying a thread that is still
    // joinable would end the program.
    for (auto& t : threads) {
        t.join();
    }
    auto all = loadAllUserS3();
    ASSERT_EQ(all.size(), static_cast<size_t>(kMembers));
    for (int m = 0; m < kMembers; ++m) {
        std::string name = "member" + std::to_string(m);
        // Each member's saves run in order within one thread, so the last round wins: member3 ends
        // with "member3-19".
        EXPECT_EQ(all[name].Bucket, name + "-" + std::to_string(kRounds - 1));
    }
}

TEST_F(InScratch, MembersUploadToTheirOwnBucketOnly) {
    // Needs no server, so it runs before the check for one: a member without an entry is turned
    // away with advice on what to do.
    auto none = userObjectStore(Context::background(), "alice", AddressPolicy::strict());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message,
              "connect your own S3 / Storj under Storage before uploading a file");

    if (!S3TestServer::instance().skipReason().empty()) {
        MISSING_DEPENDENCY(S3TestServer::instance().skipReason());
    }
    // The test server listens on loopback, which members reach only where it is allowed.
    const AddressPolicy allowed = AddressPolicy::parse("127.0.0.1");
    S3Config cfg = bucket("minio", "alice-own");
    cfg.Endpoint = "http://" + S3TestServer::instance().endpoint();
    cfg.AccessKey = kAccessKey;
    cfg.SecretKey = kSecretKey;
    ASSERT_TRUE(saveUserS3("Alice", cfg));
    auto store = userObjectStore(Context::background(), "alice", allowed);
    ASSERT_TRUE(store) << store.error().message;
    // The label shows the endpoint as it was typed, scheme included.
    EXPECT_EQ(store->label, "s3 · minio · alice-own @ " + cfg.Endpoint);
    StringReader body("frames");
    auto ref = store->store->Put(Context::background(), "v/clip.mp4", body);
    ASSERT_TRUE(ref) << ref.error().message;
    // The reference returned is the object key with "s3:" in front.
    EXPECT_EQ(*ref, "s3:v/clip.mp4");

    cfg.SecretKey = "not-the-secret-key";
    // Saving again under the same name replaces the entry. The wrong secret comes to light on
    // opening the store, before any upload, and the error text must not repeat it.
    ASSERT_TRUE(saveUserS3("alice", cfg));
    auto refused = userObjectStore(Context::background(), "alice", allowed);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.find("not-the-secret-key"), std::string::npos);
}

// A member's endpoint must not reach this server or its network, typed as an address or as a
// name that resolves there, at connection time (saved earlier, used now); the refusal names no
// address beyond what was typed. The loopback S3 test server stands for the inside.
TEST_F(InScratch, MemberEndpointsThatLeadInsideAreRefused) {
    if (!S3TestServer::instance().skipReason().empty()) {
        MISSING_DEPENDENCY(S3TestServer::instance().skipReason());
    }
    const std::string endpoint = S3TestServer::instance().endpoint();
    // Takes what follows the last colon, so each host spelling below can be joined to the server's
    // real port.
    const std::string port = endpoint.substr(endpoint.rfind(':') + 1);
    S3Config cfg = bucket("minio", "inside");
    cfg.AccessKey = kAccessKey;
    cfg.SecretKey = kSecretKey;
    for (const std::string host : {"127.0.0.1", "foo.localhost", "127.1", "[::ffff:127.0.0.1]"}) {
        cfg.Endpoint = "http://" + host + ":" + port;
        ASSERT_TRUE(saveUserS3("mallory", cfg));
        for (const std::string allowance : {"", "0", "127.0.0.9"}) {
            auto refused =
                userObjectStore(Context::background(), "mallory", AddressPolicy::parse(allowance));
            ASSERT_FALSE(refused) << host << " allowance \"" << allowance << "\"";
            EXPECT_EQ(refused.error().code, ErrorCode::Forbidden) << refused.error().message;
            // The host appears as typed, so for "127.1" the message does not give away the address
            // it leads to.
            EXPECT_EQ(refused.error().message, "s3 bucket check: HEAD http://" + host + ":" + port +
                                                   ": " + kEndpointNotAllowed);
        }
    }
    // Lifting the guard, whole or for that address, lets the member use it.
    cfg.Endpoint = "http://" + endpoint;
    ASSERT_TRUE(saveUserS3("mallory", cfg));
    // "1" lifts the guard as a whole, while an address lifts it for that address alone.
    for (const std::string allowance : {"1", "127.0.0.1"}) {
        auto store =
            userObjectStore(Context::background(), "mallory", AddressPolicy::parse(allowance));
        ASSERT_TRUE(store) << allowance << ": " << store.error().message;
        StringReader body("frames");
        EXPECT_TRUE(store->store->Put(Context::background(), "v/clip.mp4", body)) << allowance;
    }
    // The site's own bucket, set by its operator, needs no allowance.
    EXPECT_TRUE(connectS3(Context::background(), cfg)) << "site bucket";
    // The same config that just connected as the site's bucket is refused here, so the outcome
    // depends on which function opens it and under which policy, not on the settings.
    EXPECT_FALSE(connectUserS3(Context::background(), cfg, AddressPolicy::strict()))
        << "member bucket";
}
