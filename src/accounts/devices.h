// Signed-in devices: the name a session is shown under and the handle that signs it out, so that
// an account page can list its sessions without ever printing their tokens.
#pragma once

#include <string>
#include <string_view>

// "Chrome on Android", "Firefox on Linux", "Smart TV": a short name for a browser from its
// User-Agent header, "Browser" when nothing is recognised.
std::string deviceLabel(std::string_view userAgent);

// A stable public handle of a session: 16 hex characters of a keyed hash of the token. It names
// the session in forms and pages; the token cannot be recovered from it.
std::string deviceHandle(std::string_view token);
