// Pairing codes kept in Redis, so that a code issued through one process can be confirmed
// through another while its TV waits on any of them.
#pragma once

#include <memory>
#include <string>

#include "accounts/pairing.h"
#include "common/result.h"

// Opens the codes in the Redis server at url; fails (Unavailable) when it does not answer.
[[nodiscard]] Result<std::shared_ptr<PairingShare>> openRedisPairing(const std::string& url);
