// The bytes WebSocket connections hold for messages that are not whole yet,
// counted for the whole process within a cap. Internal to the connection
// layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

class UnfinishedMessages {
public:
    // Closes the connection of the message `id`, chosen to go; called with no lock held.
    using Closer = std::function<void(uint64_t id)>;

    explicit UnfinishedMessages(size_t cap) : cap_(cap) {}

    // Starts counting a message whose first bytes arrived.
    uint64_t begin(Closer closeTooBig);
    // The message now holds `bytes`. While the total is past the cap, the message that began
    // last goes: false when that is this one (its caller closes), else that one's closer is
    // called.
    bool hold(uint64_t id, size_t bytes);
    // The message is whole, or its connection ended.
    void end(uint64_t id);
    // A buffer that held an unfinished message was freed. Once enough were, the heap is trimmed,
    // so that the memory a burst of them took goes back to the system.
    void released(size_t bytes);

    size_t total() const;
    void setCap(size_t cap);

private:
    struct Entry {
        size_t bytes = 0;
        Closer closeTooBig;
    };

    mutable std::mutex mu_;
    std::map<uint64_t, Entry> open_;  // guarded by mu_; by id, which is the order of beginning
    uint64_t nextId_ = 1;             // guarded by mu_
    size_t total_ = 0;                // guarded by mu_
    size_t cap_;                      // guarded by mu_
    size_t releasedSinceTrim_ = 0;    // guarded by mu_
};
