/*
 * Runs the named checks in the order they were added, on a copy taken under the lock, so a slow
 * check does not hold the mutex add() needs.
 */
#include "common/health_checks.h"

void HealthChecks::add(std::string name, std::function<Status()> check) {
    std::scoped_lock lock(mu_);
    list_.emplace_back(std::move(name), std::move(check));
}

std::optional<std::string> HealthChecks::failing() const {
    std::vector<std::pair<std::string, std::function<Status()>>> list;
    {
        std::scoped_lock lock(mu_);
        list = list_;
    }
    for (const auto& [name, check] : list) {
        if (Status s = check(); !s) {
            return name + ": " + s.error().message;
        }
    }
    return std::nullopt;
}
