// Failed sign-ins, counted so that password guessing is bounded: per account and client address,
// per client address (IPv6 by its /64), and per account across all addresses. The first two
// refuse further tries for a while; the last only slows an account down, so nobody can lock a
// host's super user out by failing on purpose.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class SharedRates;

using ThrottleClock = std::function<std::chrono::system_clock::time_point()>;

class SignInThrottle {
public:
    static constexpr std::chrono::minutes kWindow{15};
    static constexpr size_t kPerAccountAddress = 10;  // failures of one account from one address
    static constexpr size_t kPerAddress = 30;         // failures from one address, any accounts
    static constexpr size_t kAccountFree = 10;        // failures of one account before it is slowed
    static constexpr std::chrono::seconds kMaxDelay{5};
    static constexpr size_t kMaxEntries = 65536;  // per table

    explicit SignInThrottle(ThrottleClock now = [] { return std::chrono::system_clock::now(); });

    // When the address may not try the account now: how long until it may, else zero.
    std::chrono::seconds refusedFor(std::string_view account, std::string_view address);
    // How long to wait before checking a password for this account (zero for most).
    std::chrono::milliseconds delayFor(std::string_view account);
    void recordFailure(std::string_view account, std::string_view address);
    // A success clears the count of the account from that address.
    void recordSuccess(std::string_view account, std::string_view address);

    // Entries held across the tables (for tests of the bound).
    size_t size() const;

    // Keeps the failures in the shared records from now on, so that every process of a host
    // counts them together (the tables of this process are then left unused).
    void share(std::shared_ptr<SharedRates> rates);

private:
    using TimePoint = std::chrono::system_clock::time_point;
    using Table = std::unordered_map<std::string, std::vector<TimePoint>>;

    void addLocked(Table& table, const std::string& key, TimePoint now);
    // Failures of the key still inside the window, oldest first.
    const std::vector<TimePoint>* recentLocked(Table& table, const std::string& key, TimePoint now);
    std::chrono::seconds untilFreeLocked(Table& table, const std::string& key, size_t limit,
                                         TimePoint now);

    std::shared_ptr<SharedRates> shared() const;

    ThrottleClock now_;
    mutable std::mutex mu_;
    std::shared_ptr<SharedRates> shared_;  // guarded by mu_
    Table pairs_;                          // guarded by mu_; account + '\n' + address
    Table addresses_;                      // guarded by mu_
    Table accounts_;                       // guarded by mu_
};

// "Too many attempts. Try again in N minutes." with N rounded up (at least 1).
std::string tooManyAttemptsMessage(std::chrono::seconds wait);
