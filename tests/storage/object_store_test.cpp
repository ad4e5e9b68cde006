/*
 * Checks how start-up picks where uploads are kept, and how the running App holds that choice.
 * NewObjectStore tries the saved data/storage.json first, then the S3 settings from the
 * environment, then the local disk, and moves on when a source is absent, damaged or cannot be
 * connected to. It therefore succeeds in every case here, and the label and the type of the store
 * tell which source won. The second test needs no server: it swaps the store and label inside an
 * App through applyStore.
 */
#include "storage/object_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/settings.h"
#include "storage/disk_objects.h"
#include "storage/s3_objects.h"
#include "storage/storage_fixture.h"
#include "support/missing_dependency.h"

using namespace storage_test;

namespace {

// Start-up runs in a scratch working directory with only the settings a case gives.
class NewObjectStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!S3TestServer::instance().skipReason().empty()) {
            MISSING_DEPENDENCY(S3TestServer::instance().skipReason());
        }
    }

    static std::string server() { return S3TestServer::instance().endpoint(); }

    // Builds the file text with s3ConfigJSON, the writer the application code provides, so the
    // test does not carry its own copy of the format. The endpoint is stored as given, scheme
    // included.
    static std::string savedFile(const std::string& bucket, const std::string& endpoint) {
        S3Config cfg;
        cfg.Provider = "minio";
        cfg.Endpoint = endpoint;
        cfg.Region = "us-east-1";
        cfg.Bucket = bucket;
        cfg.AccessKey = kAccessKey;
        cfg.SecretKey = kSecretKey;
        cfg.PathStyle = true;
        cfg.Kind = "s3";
        return s3ConfigJSON(cfg);
    }
};

}  // namespace

TEST_F(NewObjectStoreTest, SavedFileThenEnvironmentThenDisk) {
    const std::string refused = "http://127.0.0.1:" + std::to_string(refusedPort());
    const std::map<std::string, std::string> env = {{"S3_BUCKET", "from-env"},
                                                    {"S3_ENDPOINT", "http://" + server()},
                                                    {"S3_ACCESS_KEY", kAccessKey},
                                                    {"S3_SECRET_KEY", kSecretKey}};
    // The argument is laid over a copy of env, so a case can replace one setting without changing
    // the map that the other cases use.
    auto envWith = [&](std::map<std::string, std::string> more) {
        auto out = env;
        for (auto& [k, v] : more) {
            out[k] = v;
        }
        return out;
    };
    const std::string disk = kDiskLabelAtStart;
    const std::string envLabel = "s3 · minio · from-env @ " + server();
    struct Case {
        const char* name;
        // nullopt means that no file is written at all, which is a different case from a file that
        // cannot be read as JSON.
        std::optional<std::string> file;
        std::map<std::string, std::string> env;
        std::string label;
    } cases[] = {
        {"nothing configured", std::nullopt, {}, disk},
        {"environment", std::nullopt, env, envLabel},
        {"saved file wins", savedFile("from-file", "http://" + server()), env,
         "s3 · minio · from-file @ http://" + server()},
        {"saved bucket unreachable", savedFile("from-file", refused), env, envLabel},
        {"saved bucket unreachable, no environment", savedFile("from-file", refused), {}, disk},
        {"damaged file", R"({"bucket": "from-file", "access_key")", env, envLabel},
        {"damaged file, no environment", "\x01garbage", {}, disk},
        {"file without access key", R"({"bucket": "from-file"})", {}, disk},
        {"environment bucket unreachable", std::nullopt, envWith({{"S3_ENDPOINT", refused}}), disk},
        {"environment with a wrong secret", std::nullopt,
         envWith({{"S3_SECRET_KEY", "wrong-secret-value"}}), disk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so neither a saved file nor an uploads folder carries over.
        // It is declared before InDir and so outlives it.
        TempDir tmp;
        InDir in(tmp.path());
        if (c.file) {
            writeFile("data/storage.json", *c.file);
        }
        auto choice = NewObjectStore(Context::background(), readSettings(c.env).start.s3);
        ASSERT_TRUE(choice) << choice.error().message;
        EXPECT_EQ(choice->label, c.label);
        EXPECT_EQ(choice->label.find(kSecretKey), std::string::npos);
        ASSERT_TRUE(choice->store);
        // The label is only text, so the concrete type is checked too: the two must agree on
        // whether uploads go to disk.
        bool onDisk = dynamic_cast<DiskObjects*>(choice->store.get()) != nullptr;
        EXPECT_EQ(onDisk, c.label == disk);
        // The uploads folder appears only when the disk is chosen; a start with a working bucket
        // must not leave an empty one behind.
        EXPECT_EQ(std::filesystem::is_directory("data/uploads"), onDisk);
        if (c.file) {
            EXPECT_EQ(readFile("data/storage.json"), *c.file);  // never lost or rewritten
        }
    }
}

TEST(AppStore, LabelAndStoreChangeTogether) {
    App app;
    EXPECT_EQ(storeLabel(app), "local · this server");
    // A new App already has a label but no store yet, so callers of objects() can get null before
    // applyStore has run.
    EXPECT_EQ(objects(app), nullptr);
    auto disk = std::make_shared<DiskObjects>("unused");
    applyStore(app, disk, "s3 · minio · media @ 127.0.0.1:9000");
    EXPECT_EQ(objects(app), disk);
    EXPECT_EQ(storeLabel(app), "s3 · minio · media @ 127.0.0.1:9000");
    // An empty label is replaced by kDiskLabel, so the App does not end up with a blank one.
    applyStore(app, disk, "");
    EXPECT_EQ(storeLabel(app), kDiskLabel);
}
