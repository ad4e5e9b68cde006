// Attempt records shared by every process of a host (kept in Redis), for the sign-in throttle
// and the sign-up rate table. Without one, each process counts on its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

class SharedRates {
public:
    using TimePoint = std::chrono::system_clock::time_point;
    virtual ~SharedRates() = default;

    // In one step: forgets the key's events at or before since, then records one at now unless
    // limit of them remain. Whether it was recorded (the attempt is let through).
    virtual bool admit(const std::string& key, TimePoint since, TimePoint now,
                       std::size_t limit) = 0;
    // The key's events after since, oldest first.
    virtual std::vector<TimePoint> recent(const std::string& key, TimePoint since) = 0;
    // Records one event at now, kept for the window.
    virtual void add(const std::string& key, TimePoint now, std::chrono::seconds window) = 0;
    virtual void erase(const std::string& key) = 0;
    // Records the key until expires; false when it is recorded already and not expired.
    virtual bool firstUse(const std::string& key, TimePoint expires) = 0;
};
