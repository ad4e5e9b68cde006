/*
 * Counts running uploads per network and hands out move-only places that return their count on
 * destruction. A Slot keeps a plain pointer to its UploadSlots, which must therefore outlive it.
 */
#include "http/conn/upload_slots.h"

#include <arpa/inet.h>

#include <utility>

#include "common/client_address.h"

UploadSlots::Slot::Slot(Slot&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), network_(std::move(other.network_)) {}

UploadSlots::Slot& UploadSlots::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
        network_ = std::move(other.network_);
    }
    return *this;
}

UploadSlots::Slot::~Slot() { release(); }

void UploadSlots::Slot::release() {
    if (owner_ != nullptr) {
        // owner_ is cleared as the place is returned, so releasing again, or destroying a
        // moved-from Slot, gives nothing back.
        std::exchange(owner_, nullptr)->give(network_);
    }
}

UploadSlots::Slot UploadSlots::take(const std::string& network) {
    std::scoped_lock lock(mu_);
    size_t& running = running_[network];
    if (running >= perNetwork_) {
        // With a limit of 0, the lookup above has just inserted a zero entry; erasing it keeps
        // refused networks out of the map.
        if (running == 0) {
            running_.erase(network);
        }
        return {};
    }
    ++running;
    return Slot(this, network);
}

void UploadSlots::give(const std::string& network) {
    std::scoped_lock lock(mu_);
    auto it = running_.find(network);
    if (it != running_.end() && --it->second == 0) {
        running_.erase(it);
    }
}

std::string clientNetwork(std::string_view address) {
    auto a = parseIPAddress(address);
    if (!a || !a->isV4()) {
        return rateLimitKey(address);  // an IPv6 /64, or the text itself
    }
    unsigned char net[4] = {a->bytes[12], a->bytes[13], a->bytes[14], 0};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, net, text, sizeof text);
    return std::string(text) + "/24";
}
