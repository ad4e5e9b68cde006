// MPEG-TS packets as the stream proxy, the time-shift and recordings handle them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// MPEG-TS packet size.
inline constexpr size_t kTSPacket = 188;

// Whether a packet opens a random-access point (a keyframe): the adaptation field's
// random_access_indicator.
inline bool tsRandomAccess(const char* p) {
    auto b = [&](int i) { return static_cast<unsigned char>(p[i]); };
    return ((b(3) >> 4) & 0x2) != 0 && b(4) > 0 && (b(5) & 0x40) != 0;
}

// Gathers the pieces of a stream as they arrive into whole packets.
class WholePackets {
public:
    // Adds a piece and hands the whole packets gathered so far to `use` (not called while
    // there is less than one); what is left waits for the next piece. Answers what `use`
    // answered, or true.
    template <class Use>
    bool feed(std::string_view piece, Use&& use) {
        carry_.append(piece);
        const size_t whole = carry_.size() - carry_.size() % kTSPacket;
        if (whole == 0) {
            return true;
        }
        const bool more = use(std::string_view(carry_.data(), whole));
        carry_.erase(0, whole);
        return more;
    }

private:
    std::string carry_;  // the start of a packet the next piece completes
};
