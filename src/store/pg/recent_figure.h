// A figure the database sums over a whole table, kept for a few seconds so that pages asking for
// it make the database count at most once per interval, however often they are asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "common/result.h"

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// How long a counted figure is given out again. A change this process makes drops the figure at
// once; one another process makes shows within this time.
inline constexpr std::chrono::seconds kFigureMaxAge{10};

template <class T>
class RecentFigure {
public:
    // The figure counted within kFigureMaxAge of now and since the last drop(), else count()'s
    // answer (a Result<T>), kept when it succeeds. One count runs at a time; whoever asks
    // meanwhile waits for it.
    template <class Count>
    Result<T> get(std::chrono::steady_clock::time_point now, Count&& count) {
        std::scoped_lock lock(mu_);
        const std::uint64_t generation = generation_.load();
        if (value_ && countedIn_ == generation && now - countedAt_ < kFigureMaxAge) {
            return *value_;
        }
        Result<T> fresh = std::forward<Count>(count)();
        if (fresh) {
            value_ = *fresh;
            countedAt_ = now;
            countedIn_ = generation;  // a drop() during the count makes the next ask count again
        }
        return fresh;
    }
    // Forgets the figure: the next ask counts.
    void drop() { ++generation_; }

private:
    std::mutex mu_;
    std::optional<T> value_;                           // guarded by mu_
    std::chrono::steady_clock::time_point countedAt_;  // guarded by mu_
    std::uint64_t countedIn_ = 0;                      // guarded by mu_
    std::atomic<std::uint64_t> generation_{0};
};
