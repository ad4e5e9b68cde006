// Waiting for a condition in tests: a generous ceiling, and nothing timed is asserted.
#pragma once

#include <chrono>
#include <thread>

// Polls until done() holds, for at most `limit`; whether it came to hold.
template <class F>
bool eventually(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}
