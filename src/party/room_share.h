// Rooms shared by every process of a host: the state of each room kept in one place, every
// change sent to every process, and the peers of each room counted over all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

class RoomShare {
public:
    struct Events {
        // A room's new state (encoded as encodeSyncState does), from any process, this one
        // included: every process hands out the changes in the order they were stored.
        std::function<void(const std::string& room, const std::string& state)> onState;
        // Another process's members of the room came or went.
        std::function<void(const std::string& room)> onPeers;
        // This process's count of every room it has peers in, recorded again now and then so
        // that the counts of a process that ended are soon left out.
        std::function<std::map<std::string, int64_t>()> localCounts;
        // Counts the room in this process and records the count in the share, as one step.
        std::function<void(const std::string& room)> recount;
    };
    virtual ~RoomShare() = default;

    // Starts handing out changes (on a thread of its own) until stop().
    virtual void start(Events events) = 0;
    // Ends the thread and joins it; nothing is handed out after this returns.
    virtual void stop() = 0;

    // Stores the room's state and sends it to every process. False when it could not be stored.
    virtual bool publishState(const std::string& room, const std::string& state) = 0;
    // Tells the other processes the room's members changed.
    virtual void publishPeers(const std::string& room) = 0;
    // The room's stored state; nothing when it has none or the store did not answer.
    virtual std::optional<std::string> loadState(const std::string& room) = 0;
    // Records this process's count for the room and returns the count over every process;
    // nothing when the store did not answer.
    virtual std::optional<int64_t> countPeers(const std::string& room, int64_t local) = 0;
    // Every room of every process, at most `limit` of them: the rooms with a stored state (by
    // name, with the state) and the rooms with peers only (with ""). Nothing when the store did
    // not answer.
    virtual std::optional<std::map<std::string, std::string>> listRooms(size_t limit) = 0;
};
