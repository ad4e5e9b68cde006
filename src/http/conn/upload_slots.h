// The uploads running at once, counted per client network, so that one
// network cannot tie up the server with bodies that take hours to arrive.
// Internal to the connection layer.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class UploadSlots {
public:
    explicit UploadSlots(size_t perNetwork) : perNetwork_(perNetwork) {}

    // A place for one upload, given back when destroyed; empty when refused.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& other) noexcept;
        Slot& operator=(Slot&& other) noexcept;
        ~Slot();
        explicit operator bool() const { return owner_ != nullptr; }

    private:
        friend class UploadSlots;
        Slot(UploadSlots* owner, std::string network)
            : owner_(owner), network_(std::move(network)) {}
        void release();

        UploadSlots* owner_ = nullptr;
        std::string network_;
    };

    // A place for an upload from `network`; empty when it already has perNetwork.
    Slot take(const std::string& network);

private:
    void give(const std::string& network);

    const size_t perNetwork_;
    std::mutex mu_;
    std::unordered_map<std::string, size_t> running_;  // guarded by mu_; no zero entries
};

// The network a client address is counted under: its IPv4 /24 ("192.0.2.0/24") or IPv6 /64
// ("2001:db8:1:2::/64"); text that is no address stands for itself.
std::string clientNetwork(std::string_view address);
