// Attempt records for the sign-in throttle and the sign-up rate table in Redis, so that every
// process of a host counts together: sorted sets of attempt times, used human checks as keys that
// expire with their form.
#pragma once

#include <memory>
#include <string>

#include "accounts/shared_rates.h"
#include "common/result.h"

// Opens the records in the Redis server at url; fails (Unavailable) when it does not answer.
// When the server stops answering later, attempts are let through (and the failure logged):
// the limits then hold in no process rather than sign-ins failing everywhere.
[[nodiscard]] Result<std::shared_ptr<SharedRates>> openRedisRates(const std::string& url);
