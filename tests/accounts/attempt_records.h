// Where the sign-in throttle, the sign-up limit and the pairing guesses count attempts: the
// process's own tables (no shared records), or Redis, shared by every process of a host. The
// suites that take AttemptRecords run against both.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "accounts/shared_rates.h"
#include "redis/redis_rates.h"
#include "support/store_suites.h"

inline const Implementation<SharedRates> kAttemptRecords[] = {
    {"Process", [](Backing&) { return std::shared_ptr<SharedRates>(); }, false},
    {"Redis",
     [](Backing& b) -> std::shared_ptr<SharedRates> {
         auto rates = openRedisRates(b.redis());
         EXPECT_TRUE(rates.has_value()) << (rates ? "" : rates.error().message);
         return rates ? *rates : nullptr;
     }},
};

class AttemptRecords : public ::testing::TestWithParam<Implementation<SharedRates>> {
protected:
    void SetUp() override { rates_ = GetParam().open(backing_); }

    Backing backing_;
    std::shared_ptr<SharedRates> rates_;  // null: the process's own tables
};
