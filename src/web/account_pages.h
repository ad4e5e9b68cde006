// The account page (display name, signed-in devices) and pairing a TV with a code: the TV's code
// screen, the TV waiting for its session, and the page where a signed-in viewer confirms a code.
#pragma once

#include <boost/describe/class.hpp>
#include <cstdint>
#include <string>

#include "http/request.h"
#include "http/response.h"

struct App;

// What the TV's code screen shows.
struct PairScreen {
    std::string Code;       // "K7M4QX"
    std::string CodeShown;  // "K7M 4QX"
    std::string Wait;       // the secret the screen waits with
    std::string Address;    // where to type it: origin + "/pair"
    std::string Link;       // the QR code's address: Address + "?code=" + Code
    std::string QR;         // inline SVG (numbers and fixed words only)
    int64_t Minutes = 10;
};
BOOST_DESCRIBE_STRUCT(PairScreen, (), (Code, CodeShown, Wait, Address, Link, QR, Minutes))

// The confirming form.
struct PairForm {
    std::string Code;
    std::string Name;
};
BOOST_DESCRIBE_STRUCT(PairForm, (), (Code, Name))

// One signed-in device on the account page.
struct DeviceRow {
    std::string Handle;  // names the session in the sign-out form; never the token
    std::string Name;
    std::string LastUsed;  // local time
    std::string Since;     // local time
    bool Current = false;  // the device showing the page
};
BOOST_DESCRIBE_STRUCT(DeviceRow, (), (Handle, Name, LastUsed, Since, Current))

inline constexpr std::string_view kPairWrong =
    "That code is not valid. Check the code on the TV screen: each one works once, for 10 "
    "minutes.";
inline constexpr std::string_view kPairLimited =
    "Too many wrong codes from this network. Wait a few minutes.";

// /tv/pair: a fresh code with its QR code; the page waits for it to be confirmed.
[[nodiscard]] Status handleTVPair(App& app, const Request& r, ResponseWriter& w);

// /api/pair/wait, POST "w" (the screen's secret), optional "hold" (ms, at most 25000): JSON
// {"state":"waiting"} after the hold, {"state":"paired","next":…} with the TV's own session
// (its cookie, or "sid" in the next address in Cinema mode), 410 {"state":"expired"}.
[[nodiscard]] Status handlePairWait(App& app, const Request& r, ResponseWriter& w);

// /pair: signed in only. GET shows the form (?code= fills it in); POST "code" and "name" hands a
// new session of the account to the TV waiting with that code. Wrong codes count against the
// network like sign-ups.
[[nodiscard]] Status handlePair(App& app, const Request& r, ResponseWriter& w);

// /account: signed in only. The display name ("action=name", "name") and the signed-in devices,
// each signed out with "action=signout", "device" = its handle.
[[nodiscard]] Status handleAccount(App& app, const Request& r, ResponseWriter& w);
