/*
 * Keeps a process-wide list of named checks behind a mutex and runs them in the order they were
 * added, stopping at the first failure.
 */
#include "common/health_checks.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Checks {
    std::mutex mu;
    std::vector<std::pair<std::string, std::function<Status()>>> list;  // guarded by mu
};

Checks& checks() {
    static Checks* c = new Checks;
    return *c;
}

}  // namespace

void addHealthCheck(std::string name, std::function<Status()> check) {
    std::scoped_lock lock(checks().mu);
    checks().list.emplace_back(std::move(name), std::move(check));
}

std::optional<std::string> failingHealthCheck() {
    // The checks run on a copy, outside the lock, so a slow one does not hold up addHealthCheck()
    // or other callers.
    std::vector<std::pair<std::string, std::function<Status()>>> list;
    {
        std::scoped_lock lock(checks().mu);
        list = checks().list;
    }
    for (const auto& [name, check] : list) {
        if (Status s = check(); !s) {
            return name + ": " + s.error().message;
        }
    }
    return std::nullopt;
}
