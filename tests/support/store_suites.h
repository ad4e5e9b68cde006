// What the store suites share: each suite is written once against an interface and run against
// every implementation of it (the JSON document and the memory and file stores beside it,
// PostgreSQL, Redis), each on fresh, empty records. The servers are real ones, started by the
// support code on first use.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "store/document_store.h"
#include "store/pg/pg_store.h"
#include "support/shared_servers.h"
#include "support/temp_dir.h"

// Where one test's records live. Each part is made on first use.
class Backing {
public:
    const TempDir& dir() const { return dir_; }

    // The JSON document in the scratch folder: the same one until restart().
    std::shared_ptr<JSONDB> document() {
        if (!document_) {
            document_ = NewJSONDB(dir_.file("store.json"));
        }
        return document_;
    }

    // A new handle (a pool of its own, as another process has) on the test's database.
    std::shared_ptr<PGDatabase> postgres() {
        if (pgURL_.empty()) {
            pgURL_ = freshDatabase();
        }
        auto db = openPGDatabase(pgURL_, 4);
        EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
        return db ? *db : nullptr;
    }

    // The address of a Redis database emptied for this test.
    std::string redis() {
        RedisServer& server = sharedRedis();
        EXPECT_TRUE(server.ok()) << server.error();
        if (!redisFlushed_) {
            EXPECT_NE(server.command("SELECT 9\r\nFLUSHDB").find("+OK\r\n+OK"), std::string::npos);
            redisFlushed_ = true;
        }
        return server.url(9);
    }

    // The one T of this process (a store kept in memory): the same one until restart().
    template <class T>
    std::shared_ptr<T> inMemory() {
        if (!memory_) {
            memory_ = std::make_shared<T>();
        }
        return std::static_pointer_cast<T>(memory_);
    }

    // Lets go of what this process holds, as a restart does; the stored records stay.
    void restart() {
        document_.reset();
        memory_.reset();
    }

private:
    TempDir dir_;
    std::shared_ptr<JSONDB> document_;
    std::shared_ptr<void> memory_;
    std::string pgURL_;
    bool redisFlushed_ = false;
};

// One implementation of Store: its name in the test names and how it opens on a test's records.
// Each call of open gives another handle on the same records, as another request of this
// process (or another process, where the records are shared) would.
template <class Store>
struct Implementation {
    std::string name;
    std::function<std::shared_ptr<Store>(Backing&)> open;
    bool durable = true;  // the records outlive a restart
};
template <class Store>
void PrintTo(const Implementation<Store>& implementation, std::ostream* out) {
    *out << implementation.name;
}

template <class Store>
std::string implementationName(const ::testing::TestParamInfo<Implementation<Store>>& info) {
    return info.param.name;
}

template <class Store>
class StoreSuite : public ::testing::TestWithParam<Implementation<Store>> {
protected:
    void SetUp() override {
        store_ = open();
        ASSERT_TRUE(store_);
    }
    // Another handle on the same records.
    std::shared_ptr<Store> open() { return this->GetParam().open(backing_); }
    // The store as it opens again after the process restarted.
    void restart() {
        store_.reset();
        backing_.restart();
        store_ = open();
        ASSERT_TRUE(store_);
    }
    bool durable() const { return this->GetParam().durable; }

    Backing backing_;
    std::shared_ptr<Store> store_;
};

// The ids of records, in their order.
inline std::vector<std::string> idsOf(const auto& records) {
    std::vector<std::string> out;
    for (const auto& r : records) {
        out.push_back(r.ID);
    }
    return out;
}
