// Reading the small JSON bodies the pages' beacons send.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "http/request.h"

// The POST body of a beacon, at most `limit` bytes (declared or not). Fails with the answer:
// MethodNotAllowed for another method, TooLarge past the bound, Invalid when the read failed.
[[nodiscard]] Result<std::string> readBeaconBody(const Request& r, int64_t limit);
