// Which process restreams which live channel when several share one database: a lease per
// channel, held by one process at a time and taken over once its holder stops renewing it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/result.h"

class RestreamLeases {
public:
    virtual ~RestreamLeases() = default;
    // Takes the channel's lease for `ttl` when nobody holds it, its lease has expired or
    // `holder` holds it already. True when `holder` now holds it.
    [[nodiscard]] virtual Result<bool> take(const std::string& channel, const std::string& holder,
                                            std::chrono::seconds ttl) = 0;
    // Extends a lease `holder` still holds; false when it holds it no longer.
    [[nodiscard]] virtual Result<bool> renew(const std::string& channel, const std::string& holder,
                                             std::chrono::seconds ttl) = 0;
    // Hands the lease over when `holder` holds it: it expires now, for another to take.
    [[nodiscard]] virtual Status release(const std::string& channel, const std::string& holder) = 0;
    // Ends the lease when `holder` holds it: the restream is over and nobody resumes it.
    [[nodiscard]] virtual Status finish(const std::string& channel, const std::string& holder) = 0;
    // The channels whose lease has expired, oldest first.
    [[nodiscard]] virtual Result<std::vector<std::string>> expired() const = 0;
};
