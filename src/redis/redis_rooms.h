// Watch-together rooms kept in Redis: each room's state a key, every change published on one
// channel that each process follows with a subscriber connection of its own, and the peers of a
// room counted per process in a hash.
#pragma once

#include <memory>
#include <string>

#include "common/result.h"
#include "party/room_share.h"

// Opens the rooms in the Redis server at url; states are kept roomTTLMs after their last change.
// Fails (Unavailable) when the server does not answer a first PING.
[[nodiscard]] Result<std::shared_ptr<RoomShare>> openRedisRooms(const std::string& url,
                                                                int64_t roomTTLMs);
