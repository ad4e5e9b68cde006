// Cookies: reading the Cookie header and writing Set-Cookie.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "http/headers.h"

class ResponseWriter;

enum class SameSite { Default, Lax, Strict, None };

struct Cookie {
    std::string name;
    std::string value;
    std::string path;
    std::string domain;
    int64_t expiresUnix = 0;  // 0: no Expires attribute
    int maxAge = 0;           // 0: no Max-Age; < 0: "Max-Age=0" (delete now)
    bool secure = false;
    bool httpOnly = false;
    SameSite sameSite = SameSite::Default;
};

// The cookies of a request's Cookie headers, in order; malformed pairs are skipped.
std::vector<Cookie> readCookies(const Headers& headers);
// The Set-Cookie value for the cookie ("" when the name is invalid).
std::string formatSetCookie(const Cookie& c);
// Adds a Set-Cookie header to the response.
void setCookie(ResponseWriter& w, const Cookie& c);
