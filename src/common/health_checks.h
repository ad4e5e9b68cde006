// Checks of the services a process depends on beyond its own folder and object store (its
// database, its Redis server), registered at start and run by /healthz.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"

class HealthChecks {
public:
    // Adds a check under a name ("database", "redis"); called at start, before serving.
    void add(std::string name, std::function<Status()> check);
    // The first failing check as "name: message"; nothing when all pass (or none is registered).
    std::optional<std::string> failing() const;

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::function<Status()>>> list_;  // guarded by mu_
};
