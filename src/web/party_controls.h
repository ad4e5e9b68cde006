// The "Watch together" controls of a watch page: the room it is in (from ?room=), the fresh name
// the button starts a room with, and the address (and on TV pages the QR code) others join by.
#pragma once

#include <boost/describe/class.hpp>
#include <string>
#include <string_view>

#include "http/request.h"

struct PartyControls {
    std::string Room;  // the room the page is in; empty: not in one
    std::string New;   // the name the "Watch together" button makes a room with
    std::string Link;  // the page's address in the room, for sharing
    std::string QR;    // inline SVG of Link (TV pages only; numbers and fixed words only)
};
BOOST_DESCRIBE_STRUCT(PartyControls, (), (Room, New, Link, QR))

// A room name nobody is likely to have taken: "room-" and eight random letters and digits.
std::string newRoomName();
// The controls of the page at `path` (the title's address, no query); `qr` draws the code.
PartyControls partyControls(const Request& r, std::string_view path, bool qr);
