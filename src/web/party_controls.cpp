#include "web/party_controls.h"

#include <random>

#include "accounts/pairing.h"
#include "common/strings.h"
#include "web/page.h"

std::string newRoomName() {
    static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyz23456789";
    std::random_device rd;  // the kernel's generator: names are not guessed from earlier ones
    std::uniform_int_distribution<size_t> pick(0, kAlphabet.size() - 1);
    std::string name = "room-";
    for (int i = 0; i < 8; ++i) {
        name += kAlphabet[pick(rd)];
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
