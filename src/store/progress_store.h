// Where each signed-in viewer stopped in each title, behind one interface: the default keeps
// the positions in their own file under data/, the PostgreSQL store in a table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

// Where a viewer stopped in one title. Seconds; updated is seconds since 1970 UTC.
struct WatchPosition {
    std::string videoID;
    double position = 0;
    double duration = 0;  // 0 when the player did not know it
    int64_t updated = 0;
};

// Each account keeps its newest this many positions, whichever store holds them.
inline constexpr std::size_t kMaxPositionsPerAccount = 100;

class ProgressStore {
public:
    virtual ~ProgressStore() = default;
    // Keeps the position, replacing the viewer's earlier one for that title; fails when it
    // cannot be made durable (the position is then kept in memory only).
    [[nodiscard]] virtual Status save(const std::string& username, const WatchPosition& p) = 0;
    // The viewer's position in the title, if any.
    virtual std::optional<WatchPosition> get(const std::string& username,
                                             const std::string& videoID) const = 0;
    // Every position of the viewer, most recently saved first.
    virtual std::vector<WatchPosition> list(const std::string& username) const = 0;
};
