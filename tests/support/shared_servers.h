// One PostgreSQL and one Redis server per test process, started on first use; each test takes a
// database of its own.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <memory>
#include <string>

#include "support/scale_services.h"

// Polls until the condition holds, at most `seconds`: nothing timed is asserted.
template <class F>
bool within(int seconds, F f) {
    for (int i = 0; i < seconds * 10; ++i) {
        if (f()) {
            return true;
        }
        ::usleep(100000);
    }
    return f();
}

// Started on first use, stopped when the test process exits.
struct ScaleServers {
    std::unique_ptr<PostgresServer> postgres;
    std::unique_ptr<RedisServer> redis;
};
inline ScaleServers& scaleServers() {
    static ScaleServers servers;
    return servers;
}

inline PostgresServer& sharedPostgres() {
    auto& s = scaleServers();
    if (!s.postgres) {
        s.postgres = std::make_unique<PostgresServer>();
    }
    return *s.postgres;
}

inline RedisServer& sharedRedis() {
    auto& s = scaleServers();
    if (!s.redis) {
        s.redis = std::make_unique<RedisServer>();
    }
    return *s.redis;
}

// A fresh, empty database in the shared cluster; the test fails when the cluster is not running.
inline std::string freshDatabase() {
    static std::atomic<int> made{0};
    PostgresServer& pg = sharedPostgres();
    EXPECT_TRUE(pg.ok()) << pg.error();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = "t" + std::to_string(made++) + "_" + (test ? test->name() : "x");
    for (char& c : name) {  // a parameterised test's name holds "/"
        c = std::isalnum(static_cast<unsigned char>(c))
                ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                : '_';
    }
    return pg.createDatabase(name.substr(0, 60));
}
