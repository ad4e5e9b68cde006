#include "web/party_controls.h"

#include <sodium.h>

#include "accounts/pairing.h"
#include "common/strings.h"
#include "web/page.h"

std::string newRoomName() {
    static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
    // The kernel's generator (names are not guessed from earlier ones), one call for a name:
    // std::random_device draws each number with the CPU's instruction, which some hypervisors
    // make cost more than the whole page. Bytes past the last whole alphabet are skipped (no
    // bias).
    constexpr unsigned kWhole = 256 / kAlphabet.size() * kAlphabet.size();
    std::string name = "room-";
    while (name.size() < 13) {
        unsigned char bytes[16];
        randombytes_buf(bytes, sizeof bytes);
        for (unsigned char b : bytes) {
            if (b < kWhole && name.size() < 13) {
                name += kAlphabet[b % kAlphabet.size()];
            }
        }
    }
    return name;
}

PartyControls partyControls(const Request& r, std::string_view path, bool qr) {
    PartyControls c;
    const std::string query = r.query("room");
    std::string_view room = trimSpace(query);
    c.Room = std::string(room.substr(0, std::min<size_t>(room.size(), 80)));
    c.New = newRoomName();
    if (!c.Room.empty()) {
        c.Link = requestOrigin(r) + std::string(path) + "?room=" + queryEscape(c.Room);
        if (qr) {
            c.QR = qrSVG(c.Link);
        }
    }
    return c;
}
