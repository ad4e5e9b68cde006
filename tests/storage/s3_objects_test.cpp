/*
 * Checks the S3 side of storage from raw settings to working links. The first tests are pure: they
 * parse lifetimes and endpoints, build an S3Config from environment values and read or write the
 * saved JSON form. The fixture tests then pass such a config to connectS3 or NewS3Objects, which
 * settles the endpoint, checks the bucket and creates it when missing. After that Put returns an
 * "s3:" reference, and Resolve turns it into a link that the tests download with a plain HTTP
 * client. Error messages and labels are also searched for the secret key, which must not appear in
 * them.
 */
#include "storage/s3_objects.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/settings.h"
#include "http/client.h"
#include "storage/storage_fixture.h"
#include "support/missing_dependency.h"

using namespace std::chrono_literals;
using namespace storage_test;

// Two limits meet here. A valid duration over 168h is cut down to 168h, but text that does not
// parse, or is zero or negative, gives the default. Overflow counts as not parsing: the largest
// 64-bit nanosecond count is cut to 168h, while one nanosecond more gives the default.
TEST(ParseTTL, GoDurationsWithinSevenDays) {
    const std::chrono::nanoseconds def = 6h;
    struct Case {
        const char* text;
        std::chrono::nanoseconds want;
    } cases[] = {
        {"6h", 6h},
        {"90m", 90min},
        {"1h30m", 90min},
        {"45m", 45min},
        {"1.5h", 90min},
        {".5h", 30min},
        {"1.h", 1h},
        {"300s", 300s},
        {"+2h", 2h},
        {"500ms", 500ms},
        {"1500us", 1500us},
        {"1500\u00b5s", 1500us},
        {"90ns", 90ns},
        {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns},
        {"168h", 168h},
        {"200h", 168h},
        {"168h0m1s", 168h},
        {"2562047h47m16.854775807s", 168h},  // the largest duration there is
        // Not a duration, or none worth having: the default.
        {"7d", def},
        {"1 h", def},
        {"1H", def},
        {"h", def},
        {"1", def},
        {".h", def},
        {"1h-5m", def},
        {"", def},
        {"-1h", def},
        {"-0s", def},
        {"0", def},
        {"0s", def},
        {"2562047h47m16.854775808s", def},  // overflows
        {"99999999999999999999h", def},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Compared as nanosecond counts, so a failure prints two plain numbers. "1.5h", for
        // example, must give 5,400,000,000,000.
        EXPECT_EQ(parseTTL(c.text, def).count(), c.want.count());
    }
    // The parser itself accepts negative and zero durations; it is parseTTL that replaces them
    // with the default.
    EXPECT_EQ(parseGoDuration("-1h30m"), std::chrono::nanoseconds(-90min));
    EXPECT_EQ(parseGoDuration("0"), std::chrono::nanoseconds(0));
    // The most negative value has no positive counterpart in 64 bits, so a parser that builds the
    // magnitude as a signed number and negates it at the end would overflow here.
    EXPECT_EQ(parseGoDuration("-2562047h47m16.854775808s"),
              std::chrono::nanoseconds(std::chrono::nanoseconds::min()));
}

TEST(S3Settings, EndpointReduction) {
    struct Case {
        const char* endpoint;
        const char* host;
        // Holds a value only when the text parsed as a URL with a host: false for http, true for
        // the other schemes and for "//host". nullopt means the endpoint says nothing about TLS.
        std::optional<bool> secure;
    } cases[] = {
        {"http://127.0.0.1:9000", "127.0.0.1:9000", false},
        {"https://s3.example.com/bucket/path?x=1#y", "s3.example.com", true},
        {"HTTP://Minio.Local:9000/", "Minio.Local:9000", false},
        {"http://user:pw@minio.local:9000/", "minio.local:9000", false},
        {"http://[::1]:9000", "[::1]:9000", false},
        {"ftp://files.example.com", "files.example.com", true},
        {"//s3.example.com:443", "s3.example.com:443", true},
        // Not a URL with a host: the text less its scheme, TLS left to the setting.
        {"s3.example.com", "s3.example.com", std::nullopt},
        {"127.0.0.1:9000", "127.0.0.1:9000", std::nullopt},
        {"localhost:9000", "localhost:9000", std::nullopt},
        {"http://minio:port", "minio:port", std::nullopt},
        {"https://", "", std::nullopt},
        {"http:///x", "/x", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        DialTarget t = reduceEndpoint(c.endpoint);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.secure, c.secure);
    }
}

TEST(S3Settings, KindForProvider) {
    struct Case {
        const char* provider;
        const char* kind;
    } cases[] = {{"", "local"},
                 {"local", "local"},
                 {"storj", "decentralized"},
                 {"filebase", "decentralized"},
                 {"Storj", "s3"},
                 {"aws", "s3"},
                 {"minio", "s3"},
                 {"anything", "s3"}};
    for (const auto& c : cases) {
        // The match is exact and case-sensitive: "storj" is decentralized but "Storj" falls
        // through to "s3", like any unknown name. An empty provider counts as local.
        EXPECT_EQ(KindForProvider(c.provider), c.kind) << c.provider;
    }
}

TEST(S3Settings, FromTheEnvironment) {
    // Fields every case shares unless it says otherwise.
    auto base = [] {
        // This is the full result for the two settings in the minio map below. Keys and public
        // base keep their initial values, so a case that sets them has to say so.
        S3Config c;
        c.Provider = "minio";
        c.Endpoint = "127.0.0.1:9000";
        c.Region = "us-east-1";
        c.Bucket = "media";
        c.Secure = false;
        c.PathStyle = true;
        c.Kind = "s3";
        c.PresignFor = 6h;
        return c;
    };
    // Applies one change to a fresh copy of the base, so each case names only the fields in which
    // its result differs.
    auto with = [&](auto change) {
        S3Config c = base();
        change(c);
        return std::optional<S3Config>(c);
    };
    const std::map<std::string, std::string> minio = {{"S3_BUCKET", "media"},
                                                      {"S3_ENDPOINT", "http://127.0.0.1:9000"}};
    // Adds or replaces settings on a copy of the minio environment; the shared map stays as it is.
    auto plus = [&](std::map<std::string, std::string> more) {
        auto env = minio;
        for (auto& [k, v] : more) {
            env[k] = v;
        }
        return env;
    };
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        // nullopt means that S3 is not configured at all. Without a bucket name that is the
        // result, even if an endpoint is set.
        std::optional<S3Config> want;
    } cases[] = {
        {"no bucket", {{"S3_ENDPOINT", "http://127.0.0.1:9000"}}, std::nullopt},
        {"http URL: host and port, no TLS, minio, path style", minio, base()},
        {"keys, public base without trailing slashes, lifetime",
         plus({{"S3_ACCESS_KEY", "AK"},
               {"AWS_ACCESS_KEY_ID", "ignored"},
               {"AWS_SECRET_ACCESS_KEY", "SK"},
               {"S3_PUBLIC_URL", "https://cdn.example.com/media//"},
               {"S3_PRESIGN_TTL", "45m"}}),
         with([](S3Config& c) {
             // The two keys are looked up separately: the S3_ name wins over the AWS_ name for the
             // access key, while the secret, which has no S3_ value here, comes from its AWS_
             // name.
             c.AccessKey = "AK";
             c.SecretKey = "SK";
             c.PublicBase = "https://cdn.example.com/media";
             c.PresignFor = 45min;
         })},
        {"region only: Amazon's regional endpoint",
         {{"S3_BUCKET", "media"}, {"S3_REGION", "eu-west-2"}},
         with([](S3Config& c) {
             // With no endpoint given, the host is built from the region as "s3." + region +
             // ".amazonaws.com", and the provider follows from that host. Path style stays on, as
             // in the base.
             c.Provider = "aws";
             c.Endpoint = "s3.eu-west-2.amazonaws.com";
             c.Region = "eu-west-2";
             c.Secure = true;
         })},
        {"nothing but the bucket", {{"S3_BUCKET", "media"}}, with([](S3Config& c) {
             // The region falls back to us-east-1, already in the base, and the endpoint is
             // derived from that default.
             c.Provider = "aws";
             c.Endpoint = "s3.us-east-1.amazonaws.com";
             c.Secure = true;
         })},
        {"TLS off only for the exact word", plus({{"S3_SECURE", "False"}}),
         with([](S3Config& c) { c.Secure = true; })},
        {"TLS off over an https endpoint",
         {{"S3_BUCKET", "media"},
          {"S3_ENDPOINT", "https://s3.wasabisys.com"},
          {"S3_SECURE", "false"}},
         with([](S3Config& c) {
             // An explicit "false" overrides the https scheme, so Secure keeps the base's false.
             // In the case before, "False" is not the exact word, and TLS goes on even over an
             // http URL.
             c.Provider = "wasabi";
             c.Endpoint = "s3.wasabisys.com";
         })},
        {"host without scheme: TLS on",
         {{"S3_BUCKET", "media"}, {"S3_ENDPOINT", "minio.lan:9000"}},
         with([](S3Config& c) {
             // There is no scheme to decide about TLS and no S3_SECURE either, so it defaults to
             // on. The host matches no known service, hence minio from the base.
             c.Endpoint = "minio.lan:9000";
             c.Secure = true;
         })},
        {"path style off", plus({{"S3_PATH_STYLE", "false"}, {"S3_PROVIDER", "aws"}}),
         with([](S3Config& c) {
             // Two settings act together: the explicit provider replaces the guess from the host,
             // and the exact word "false" turns path style off for it.
             c.Provider = "aws";
             c.PathStyle = false;
         })},
        {"path style stays on for storj",
         plus({{"S3_PATH_STYLE", "false"}, {"S3_PROVIDER", "storj"}}), with([](S3Config& c) {
             // PathStyle is not changed here: the same "false" that worked for aws has no effect
             // for storj. The provider also changes the kind.
             c.Provider = "storj";
             c.Kind = "decentralized";
         })},
        {"path style off written otherwise", plus({{"S3_PATH_STYLE", "no"}}), base()},
        {"lifetime in days", plus({{"S3_PRESIGN_TTL", "7d"}}), base()},
        {"lifetime negative", plus({{"S3_PRESIGN_TTL", "-1h"}}), base()},
        {"lifetime too long", plus({{"S3_PRESIGN_TTL", "200h"}}),
         with([](S3Config& c) { c.PresignFor = 168h; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case goes through readSettings, so the variable names are tested along with the
        // rules. The whole config is compared, and a side effect on a field the case does not
        // mention fails too.
        EXPECT_EQ(S3ConfigFrom(readSettings(c.env).start.s3), c.want);
    }
}

TEST(S3Settings, ProviderGuessedFromTheEndpoint) {
    struct Case {
        const char* endpoint;
        const char* provider;
    } cases[] = {
        {"https://s3.filebase.com", "filebase"},
        {"https://gateway.storjshare.io", "storj"},
        {"https://s3.eu-central-1.wasabisys.com", "wasabi"},
        {"https://s3.us-west-004.backblazeb2.com", "backblaze"},
        {"https://0123abcd.r2.cloudflarestorage.com", "r2"},
        {"https://s3.eu-west-1.amazonaws.com", "aws"},
        {"S3.US-EAST-1.AMAZONAWS.COM", "aws"},
        {"https://filebase.storj.example", "filebase"},  // first word in the list wins
        {"http://127.0.0.1:9000", "minio"},
        {"https://objects.example.net", "minio"},
    };
    for (const auto& c : cases) {
        // The provider is guessed from known words inside the host, whatever their letter case. A
        // host with both "filebase" and "storj" gives filebase, and one with no known word gives
        // minio.
        SCOPED_TRACE(c.endpoint);
        auto cfg =
            S3ConfigFrom(readSettings({{"S3_BUCKET", "b"}, {"S3_ENDPOINT", c.endpoint}}).start.s3);
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->Provider, c.provider);
        // The kind must follow the guessed provider: a filebase host gives "decentralized", an
        // Amazon host gives "s3".
        EXPECT_EQ(cfg->Kind, KindForProvider(c.provider));
    }
}

TEST(S3Settings, SavedFileRoundTripsAndReadsLeniently) {
    TempDir tmp;
    S3Config cfg;
    cfg.Provider = "minio";
    cfg.Endpoint = "http://127.0.0.1:9000";
    cfg.Region = "us-east-1";
    cfg.Bucket = "media";
    cfg.AccessKey = "AK";
    cfg.SecretKey = "S<K>&\"";
    cfg.PublicBase = "";
    cfg.Secure = true;
    cfg.PathStyle = true;
    cfg.Kind = "s3";
    std::string text = s3ConfigJSON(cfg);
    // The exact text is fixed here: key order, two-space indent and no newline at the end. Empty
    // values are written too, so public_base appears although it is "".
    EXPECT_EQ(text,
              "{\n  \"provider\": \"minio\",\n  \"endpoint\": \"http://127.0.0.1:9000\",\n"
              "  \"region\": \"us-east-1\",\n  \"bucket\": \"media\",\n  \"access_key\": \"AK\",\n"
              "  \"secret_key\": \"S\\u003cK\\u003e\\u0026\\\"\",\n  \"public_base\": \"\",\n"
              "  \"secure\": true,\n  \"path_style\": true,\n  \"kind\": \"s3\"\n}");
    writeFile(tmp.file("storage.json"), text);
    auto loaded = loadSavedS3(tmp.file("storage.json"));
    ASSERT_TRUE(loaded) << loaded.error().message;
    cfg.PresignFor = 6h;  // not saved: the default comes back
    // Comparing the whole config also proves that the escaped secret comes back as the original
    // characters.
    EXPECT_EQ(*loaded, cfg);

    struct Case {
        const char* name;
        const char* text;
        bool loads;
        // When the file has no kind, it is derived from the provider, so filebase gives
        // "decentralized". A saved kind wins even where the provider would give another: "x" stays
        // although aws means "s3".
        const char* kind;
    } cases[] = {
        {"keys in any case, unknown keys and nulls",
         R"({"Bucket":"b","ACCESS_KEY":"a","Provider":"filebase","extra":[1],"region":null})", true,
         "decentralized"},
        {"kind kept as saved", R"({"bucket":"b","access_key":"a","provider":"aws","kind":"x"})",
         true, "x"},
        {"no access key", R"({"bucket":"b","secret_key":"s"})", false, ""},
        {"no bucket", R"({"access_key":"a"})", false, ""},
        {"damaged", R"({"bucket":"b","access_key":)", false, ""},
        {"not an object", R"(["b"])", false, ""},
        {"wrong type", R"({"bucket":"b","access_key":"a","secure":"yes"})", false, ""},
        {"empty", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(tmp.file("storage.json"), c.text);
        auto got = loadSavedS3(tmp.file("storage.json"));
        EXPECT_EQ(got.has_value(), c.loads);
        // A file loads only with both a bucket and an access key. Unknown keys and nulls are
        // passed over, but a known key with a value of the wrong type rejects the whole file.
        if (got) {
            EXPECT_EQ(got->Bucket, "b");
            EXPECT_EQ(got->Kind, c.kind);
            EXPECT_EQ(got->PresignFor, 6h);
        } else {
            // Broken content is Invalid, while a file that is not there is NotFound, as checked
            // after the loop. Callers can thus tell a damaged configuration from none.
            EXPECT_EQ(got.error().code, ErrorCode::Invalid);
        }
        EXPECT_EQ(readFile(tmp.file("storage.json")), c.text);  // never rewritten
    }
    auto missing = loadSavedS3(tmp.file("none.json"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, ErrorCode::NotFound);
}

TEST(S3Settings, ContentTypeOfUploads) {
    struct Case {
        const char* key;
        const char* type;
    } cases[] = {{"a.mp4", "video/mp4"},
                 {"CLIP.MP4", "video/mp4"},
                 {"a.mp4.jpg", "application/octet-stream"},
                 {"poster.jpg", "application/octet-stream"},
                 {"mp4", "application/octet-stream"}};
    for (const auto& c : cases) {
        // Only the last extension counts, without regard to letter case: "a.mp4.jpg" is not a
        // video, and "mp4" with no dot has no extension.
        EXPECT_EQ(contentTypeForKey(c.key), c.type) << c.key;
    }
}

namespace {

// Stores against the real S3 test server; each test makes buckets of its own.
class S3ObjectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!S3TestServer::instance().skipReason().empty()) {
            MISSING_DEPENDENCY(S3TestServer::instance().skipReason());
        }
    }

    // A config as a user might enter it: the endpoint still has its scheme, and neither the kind
    // nor the link lifetime is set. Connecting has to settle those.
    static S3Config config(const std::string& bucket) {
        S3Config cfg;
        cfg.Provider = "minio";
        cfg.Endpoint = "http://" + S3TestServer::instance().endpoint();
        cfg.Region = "us-east-1";
        cfg.Bucket = bucket;
        cfg.AccessKey = kAccessKey;
        cfg.SecretKey = kSecretKey;
        cfg.Secure = true;  // the URL's scheme decides
        cfg.PathStyle = false;
        return cfg;
    }

    // A bucket name not used before in this process.
    static std::string fresh(const std::string& base) {
        // Kept for the life of the process, so a test that calls this in a loop gets a new, still
        // missing bucket each time round.
        static int n = 0;
        return base + "-" + std::to_string(++n);
    }

    static ClientResponse get(const std::string& url) {
        HttpClient http;
        ClientRequest req;
        req.url = url;
        auto resp = http.send(req);
        EXPECT_TRUE(resp) << resp.error().message;
        // On a transport failure the test is already marked failed, and an empty response lets the
        // caller's checks go on without reading a missing value.
        return resp ? *resp : ClientResponse{};
    }

    Context ctx_;
};

}  // namespace

TEST_F(S3ObjectsTest, ConnectingCreatesAMissingBucketAndSettlesTheConfig) {
    for (const char* region : {"us-east-1", "eu-central-1"}) {
        SCOPED_TRACE(region);
        S3Config cfg = config(fresh("made"));
        // A path behind the host must be dropped, not taken as part of the address. The settled
        // endpoint below is again just host and port.
        cfg.Endpoint += "/ignored/path";
        cfg.Region = region;
        auto store = NewS3Objects(ctx_, cfg);
        ASSERT_TRUE(store) << store.error().message;
        EXPECT_EQ((*store)->config().Endpoint, S3TestServer::instance().endpoint());
        // The config asked for TLS, but the http scheme of the endpoint overrules it. The lifetime
        // was left unset and becomes the 6 hour default.
        EXPECT_FALSE((*store)->config().Secure);
        EXPECT_EQ((*store)->config().PresignFor, 6h);
        // Asks through the store's own client, so this also shows that the client was set up with
        // the settled endpoint and keys.
        auto exists = (*store)->client().bucketExists(ctx_, cfg.Bucket);
        ASSERT_TRUE(exists) << exists.error().message;
        EXPECT_TRUE(*exists);
        // Connecting again finds it.
        ASSERT_TRUE(NewS3Objects(ctx_, cfg));
    }
}

TEST_F(S3ObjectsTest, PutThenResolvedUrlsGiveTheBytesBack) {
    S3Config cfg = config(fresh("uploads"));
    cfg.PresignFor = 45min;
    auto connected = connectS3(ctx_, cfg);
    ASSERT_TRUE(connected) << connected.error().message;
    // Used through the const ObjectStore interface, so Put and Resolve are reached the way a
    // caller who does not know the concrete store reaches them.
    const ObjectStore& store = *connected->store;
    struct Case {
        const char* key;
        std::string data;
        // The reference is "s3:" plus the key without its leading slash; letter case and blanks
        // are kept, so "/Clip.MP4" becomes "s3:Clip.MP4".
        const char* ref;
        const char* contentType;
    } cases[] = {
        {"/Clip.MP4", "movie bytes", "s3:Clip.MP4", "video/mp4"},
        {"abc-thumb.jpg", std::string(70000, 'p'), "s3:abc-thumb.jpg", "application/octet-stream"},
        {"slides/a b.png", "", "s3:slides/a b.png", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        StringReader reader(c.data, 5000);
        auto ref = store.Put(ctx_, c.key, reader);
        ASSERT_TRUE(ref) << ref.error().message;
        EXPECT_EQ(*ref, c.ref);
        // Three spellings of one object: "s3:Clip.MP4", "s3:/Clip.MP4" and the bare "Clip.MP4".
        // substr(3) cuts off the "s3:" prefix. All must resolve to a link with the same content.
        for (std::string stored : {*ref, "s3:/" + ref->substr(3), ref->substr(3)}) {
            auto url = store.Resolve(ctx_, stored);
            ASSERT_TRUE(url) << url.error().message;
            EXPECT_TRUE(url->starts_with("http://" + S3TestServer::instance().endpoint() + "/" +
                                         cfg.Bucket + "/"))
                << *url;
            // The 45 minutes set in the config are 2700 seconds, so the configured lifetime, not
            // the default, reaches the signed link.
            EXPECT_NE(url->find("X-Amz-Expires=2700&"), std::string::npos) << *url;
            ClientResponse resp = get(*url);
            EXPECT_EQ(resp.status, 200) << resp.body;
            EXPECT_EQ(resp.body, c.data);
            EXPECT_EQ(resp.headers.get("Content-Type"), c.contentType);
        }
    }

    StringReader reader("x");
    // A key with ".." segments is refused instead of being shortened to another object's name. The
    // "s3 put: " prefix says which step failed.
    auto bad = store.Put(ctx_, "a/../../other/x", reader);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(bad.error().message.starts_with("s3 put: ")) << bad.error().message;
}

TEST_F(S3ObjectsTest, ResolveLeavesOtherReferencesAlone) {
    S3Config cfg = config(fresh("resolve"));
    // With a public base, references to this store become that base plus the escaped key, with no
    // signature. Without one they would be presigned links.
    cfg.PublicBase = "https://cdn.example.com/media";
    auto store = NewS3Objects(ctx_, cfg);
    ASSERT_TRUE(store) << store.error().message;
    struct Case {
        const char* ref;
        const char* url;
    } cases[] = {
        {"", ""},
        {"/media/abc.mp4", "/media/abc.mp4"},
        {"https://www.youtube.com/watch?v=x", "https://www.youtube.com/watch?v=x"},
        {"http://example.com/a.m3u8", "http://example.com/a.m3u8"},
        {"s3:abc.mp4", "https://cdn.example.com/media/abc.mp4"},
        {"s3:/slides/a b.png", "https://cdn.example.com/media/slides/a%20b.png"},
        {"abc.mp4", "https://cdn.example.com/media/abc.mp4"},
    };
    // No object is uploaded for these, as Resolve does not check that one exists. References that
    // start with a slash or a web scheme pass through unchanged; the rest are taken as keys of
    // this bucket.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        auto url = (*store)->Resolve(ctx_, c.ref);
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(*url, c.url);
    }
}

// A record made when a presigned link was kept (one that has long expired, say) plays again: the
// link of this bucket is signed afresh; another bucket's or host's link stays as it is.
TEST_F(S3ObjectsTest, OwnPresignedLinksAreSignedAfresh) {
    S3Config cfg = config(fresh("resign"));
    auto store = NewS3Objects(ctx_, cfg);
    ASSERT_TRUE(store) << store.error().message;
    StringReader reader("kept bytes");
    ASSERT_TRUE((*store)->Put(ctx_, "old/a b.mp4", reader));
    // With a lifetime of 60 seconds from 48 hours ago, the link is long past its end, which the
    // 403 below confirms before Resolve is tried.
    const auto longAgo = std::chrono::system_clock::now() - 48h;
    const std::string expired =
        (*store)->client().presignGet(cfg.Bucket, "old/a b.mp4", 60s, longAgo);
    EXPECT_EQ(get(expired).status, 403);

    // From here on this local hides the fixture's fresh() function, so new bucket names have to be
    // taken before it.
    auto fresh = (*store)->Resolve(ctx_, expired);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_NE(*fresh, expired);
    // The new link has the store's own lifetime of 6 hours, 21600 seconds, and not the 60 seconds
    // of the old one.
    EXPECT_NE(fresh->find("X-Amz-Expires=21600&"), std::string::npos) << *fresh;
    ClientResponse resp = get(*fresh);
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "kept bytes");

    // Same host, key and signer as the expired link, with only the bucket different. It must come
    // back unchanged, so a matching host alone is not enough to sign again.
    const std::string other =
        (*store)->client().presignGet(cfg.Bucket + "-other", "old/a b.mp4", 60s, longAgo);
    for (const std::string& link :
         {other, std::string("http://cdn.example/x.mp4?X-Amz-Signature=1")}) {
        auto kept = (*store)->Resolve(ctx_, link);
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, link);
    }
}

TEST_F(S3ObjectsTest, ConnectionFailuresSayWhereTheyHappened) {
    S3Config wrongSecret = config(fresh("denied"));
    // The config is otherwise complete, so the failure arises at the first request, the bucket
    // check.
    wrongSecret.SecretKey = "not-the-secret-but-long";
    S3Config refused = config(fresh("refused"));
    refused.Endpoint = "http://127.0.0.1:" + std::to_string(refusedPort());
    // Capitals and underscores are not allowed in bucket names. The check finds no such bucket,
    // and the error comes from the attempt to create it.
    S3Config badName = config("Not_A_Bucket");
    S3Config noEndpoint = config("b");
    noEndpoint.Endpoint = "";
    S3Config badEndpoint = config("b");
    // A secret pasted into the endpoint field is the hard case for messages that quote the
    // endpoint: the expected text shows "[secret]" in its place.
    badEndpoint.Endpoint = "minio.lan/" + std::string(kSecretKey);
    struct Case {
        const char* name;
        S3Config cfg;
        const char* prefix;
        // May be empty: find("") matches at position 0, so the check then passes for any message
        // and the prefix does the work.
        const char* contains;
    } cases[] = {
        {"wrong secret", wrongSecret, "s3 bucket check: SignatureDoesNotMatch", ""},
        {"refused", refused, "s3 bucket check: ", "Connection refused"},
        {"bucket cannot be made", badName, "s3 make bucket: ", ""},
        {"endpoint with a path", badEndpoint, "s3 endpoint \"minio.lan/[secret]\": want a host",
         ""},
        {"no endpoint", noEndpoint, "s3 endpoint is empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto store = connectS3(ctx_, c.cfg);
        ASSERT_FALSE(store);
        const std::string& msg = store.error().message;
        EXPECT_TRUE(msg.starts_with(c.prefix)) << msg;
        EXPECT_NE(msg.find(c.contains), std::string::npos) << msg;
        // Checked against each case's own secret, since the wrong-secret case uses a different
        // one.
        EXPECT_EQ(msg.find(c.cfg.SecretKey), std::string::npos) << msg;
    }
}

TEST_F(S3ObjectsTest, LabelsNameKindProviderBucketAndEndpointAsConfigured) {
    struct Case {
        const char* provider;
        const char* label;
    } cases[] = {
        {"filebase", "decentralized · filebase · labels @ http://"},
        {"minio", "s3 · minio · labels @ http://"},
        {"", "local · s3 · labels @ http://"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        // The three cases share one bucket name on purpose: only the provider changes, and the
        // bucket can exist already when a later case connects.
        S3Config cfg = config("labels");
        cfg.Provider = c.provider;
        auto connected = connectS3(ctx_, cfg);
        ASSERT_TRUE(connected) << connected.error().message;
        // The label shows the endpoint as configured, with its scheme, although the connected
        // store itself works with the reduced host and port.
        EXPECT_EQ(connected->label, c.label + S3TestServer::instance().endpoint());
        EXPECT_EQ(connected->label.find(kSecretKey), std::string::npos);
    }
}
