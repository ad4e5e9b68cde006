/*
 * Keeps a running total of the bytes held by open messages and evicts the newest ones while it
 * exceeds the cap. begin() issues an id, hold() reports each new size under it, and end() takes
 * the entry out. Ids only grow, so the map's last entry is the message that began last.
 */
#include "http/conn/unfinished_messages.h"

#include <malloc.h>

#include <iterator>
#include <utility>
#include <vector>

namespace {
// Bytes of freed message buffers after which the heap is trimmed.
constexpr size_t kTrimAfter = size_t{16} << 20;
}  // namespace

uint64_t UnfinishedMessages::begin(Closer closeTooBig) {
    std::scoped_lock lock(mu_);
    uint64_t id = nextId_++;
    open_.emplace(id, Entry{0, std::move(closeTooBig)});
    return id;
}

bool UnfinishedMessages::hold(uint64_t id, size_t bytes) {
    std::vector<std::pair<uint64_t, Closer>> condemned;
    bool kept = true;
    {
        std::scoped_lock lock(mu_);
        auto it = open_.find(id);
        if (it == open_.end()) {
            return false;  // chosen to go meanwhile
        }
        // `bytes` is the message's whole size so far, not an increment: with a total of 100 and
        // this entry at 30, hold(id, 50) makes 120.
        total_ = total_ - it->second.bytes + bytes;
        it->second.bytes = bytes;
        while (total_ > cap_ && !open_.empty()) {
            auto newest = std::prev(open_.end());
            total_ -= newest->second.bytes;
            if (newest->first == id) {
                kept = false;
            } else {
                condemned.emplace_back(newest->first, std::move(newest->second.closeTooBig));
            }
            open_.erase(newest);
        }
    }
    // Run after mu_ is released: a closer that called back into this object would otherwise
    // deadlock.
    for (auto& [gone, close] : condemned) {
        close(gone);
    }
    return kept;
}

void UnfinishedMessages::end(uint64_t id) {
    std::scoped_lock lock(mu_);
    // An id that hold() evicted is absent and already subtracted, so a late end() changes nothing.
    auto it = open_.find(id);
    if (it != open_.end()) {
        total_ -= it->second.bytes;
        open_.erase(it);
    }
}

void UnfinishedMessages::released(size_t bytes) {
    {
        std::scoped_lock lock(mu_);
        releasedSinceTrim_ += bytes;
        if (releasedSinceTrim_ < kTrimAfter) {
            return;
        }
        // Reset under the lock, so concurrent callers don't all trim for the same bytes.
        releasedSinceTrim_ = 0;
    }
    // Freed blocks of this size stay with the heap unless it is told to let them go.
    ::malloc_trim(0);
}

size_t UnfinishedMessages::total() const {
    std::scoped_lock lock(mu_);
    return total_;
}

void UnfinishedMessages::setCap(size_t cap) {
    std::scoped_lock lock(mu_);
    cap_ = cap;
}
