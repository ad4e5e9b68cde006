// Colour themes: the visitor's pick (a cookie), the site default the super user sets
// (data/site-look.json), and the two handlers that change them.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.h"
#include "http/request.h"
#include "http/response.h"

struct Visitor;

// The themes in picker order; the first is the built-in default.
inline constexpr std::array<std::string_view, 6> kThemes = {"void",  "sky",  "violet",
                                                            "amber", "rose", "aqua"};
inline constexpr std::string_view kDefaultTheme = "void";
// Where the site default lives unless a caller (a test) names another data directory.
inline constexpr std::string_view kDataDir = "data";

// The theme a text names, aliases included ("nebula" is violet); "" when it names none.
std::string normalizeTheme(std::string_view text);

// The site default from <dataDir>/site-look.json; "void" when the file is missing, unreadable,
// not JSON or names no theme. Read on every call so a change shows on the next page.
std::string hostTheme(std::string_view dataDir = kDataDir);

// Stores the site default (a name that is no theme is stored as "void"), creating the data
// directory when needed. The file is replaced in one step.
[[nodiscard]] Status saveHostTheme(std::string_view text, std::string_view dataDir = kDataDir);

// The visitor's theme: ?theme=, then ?t=, then the theme cookie, then the site default; the first
// that names a theme wins. A query value applies to that page only.
std::string themeFrom(const Request& r, std::string_view dataDir = kDataDir);
// The look the visitor chose (query, then cookie); empty when none.
std::string visitorTheme(const Request& r);

// Remembers the visitor's theme for a year. Page scripts read it, so it is not HTTP-only; over
// HTTPS (as the proxy reports it) it is Secure with SameSite=None so embedded players keep it.
void setThemeCookie(ResponseWriter& w, const Request& r, std::string_view theme);

// /theme?t=NAME: sets the visitor's theme and sends them back where they came from, with the
// theme (and a sign-in carried in ?sid=) in the address.
void handleTheme(const Request& r, ResponseWriter& w, std::string_view dataDir = kDataDir);

// /admin/look: the super user sets the site default (POST, form field "theme"). The visitor is
// the account the accounts layer resolved; anyone but the super user is turned away here too.
[[nodiscard]] Status handleAdminLook(const Request& r, ResponseWriter& w, const Visitor& visitor,
                                     std::string_view dataDir = kDataDir);
