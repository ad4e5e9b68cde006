// Reading the small JSON bodies the pages' beacons send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/request.h"
#include "http/response.h"

// The POST body of a beacon, at most `limit` bytes (declared or not). When there is none to use,
// the answer is already written: 405 for another method, 413 past the bound, 400 when the read
// failed.
std::optional<std::string> readBeaconBody(const Request& r, ResponseWriter& w, int64_t limit);
