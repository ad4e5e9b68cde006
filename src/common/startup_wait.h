// Peers a process needs at start (its database, Redis) may come up after it: a unit started
// before them waits for them a bounded time instead of exiting at once.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.h"
#include "common/result.h"

// Runs `attempt` again every half second while it fails with Unavailable and the wait
// (STARTUP_WAIT_SECONDS; 0: none) has not run out, logging the reason at the first failure and
// every 10 seconds after. Returns the first success, the first other error, or the last failure
// once the wait is over (saying so).
template <class F>
auto retryAtStart(std::string_view what, std::chrono::seconds wait, F&& attempt)
    -> decltype(attempt()) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + wait;
    auto nextLog = clock::now();
    for (;;) {
        auto result = attempt();
        if (result || result.error().code != ErrorCode::Unavailable) {
            return result;
        }
        const auto now = clock::now();
        if (now >= deadline) {
            return fail(ErrorCode::Unavailable,
                        fmt::format("{} (still unreachable after {} s, STARTUP_WAIT_SECONDS)",
                                    result.error().message, wait.count()));
        }
        if (now >= nextLog) {
            logf("{} is not reachable yet, waiting up to {} s: {}", what, wait.count(),
                 result.error().message);
            nextLog = now + std::chrono::seconds(10);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
}
