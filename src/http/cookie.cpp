/*
 * Parses Cookie request headers into name and value pairs and builds Set-Cookie response headers.
 * The two directions treat bad input differently: reading skips a malformed pair and keeps the
 * others, while writing removes bytes that are not allowed from the value and path, leaves out an
 * unusable domain, and gives up only on an invalid name. Both share the same name check and the
 * same set of value bytes, so a value that was quoted on output is read back without its quotes.
 * The functions keep no state between calls.
 */
#include "http/cookie.h"

#include <arpa/inet.h>

#include "common/strings.h"
#include "http/http_date.h"
#include "http/response.h"

namespace {

// RFC 7230 token characters: what a cookie name may consist of.
bool isTokenChar(unsigned char c) {
    // Rules out control characters, space, DEL and all bytes from 0x80 up. The parameter is
    // unsigned so that those high bytes do not turn negative and pass as small values.
    if (c <= 0x20 || c >= 0x7f) {
        return false;
    }
    switch (c) {
        case '(':
        case ')':
        case '<':
        case '>':
        case '@':
        case ',':
        case ';':
        case ':':
        case '\\':
        case '"':
        case '/':
        case '[':
        case ']':
        case '?':
        case '=':
        case '{':
        case '}':
            return false;
        default:
            return true;
    }
}

bool validCookieName(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (unsigned char c : name) {
        if (!isTokenChar(c)) {
            return false;
        }
    }
    return true;
}

// cookie-octet of RFC 6265, except that space and comma are allowed (browsers
// send them) and then force quoting on output.
bool validValueByte(unsigned char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

bool validPathByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

// Strips one pair of surrounding double quotes; false when a byte is not allowed.
bool parseCookieValue(std::string_view raw, std::string& out) {
    // A lone quote is not a pair, so it stays and fails the check below. Two quotes with nothing
    // between them give an empty value.
    if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
        raw = raw.substr(1, raw.size() - 2);
    }
    for (unsigned char c : raw) {
        if (!validValueByte(c)) {
            return false;
        }
    }
    // Assigned only after all bytes have passed, so out is unchanged on failure.
    out.assign(raw);
    return true;
}

std::string sanitizeValue(std::string_view v) {
    std::string out;
    for (unsigned char c : v) {
        if (validValueByte(c)) {
            out.push_back(static_cast<char>(c));
        }
    }
    // Quotes inside the value were dropped above, so the added pair needs no escaping: a;b c
    // becomes ab c and is sent as "ab c".
    if (out.find_first_of(" ,") != std::string::npos) {
        return "\"" + out + "\"";
    }
    return out;
}

// Dropping ';' keeps the path from ending early and starting another attribute: /a;b becomes /ab.
std::string sanitizePath(std::string_view v) {
    std::string out;
    for (unsigned char c : v) {
        if (validPathByte(c)) {
            out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

// A host name (letters, digits, '-' in labels of 1..63 bytes) or an IP address.
bool validCookieDomain(std::string_view d) {
    if (d.empty() || d.size() > 255) {
        return false;
    }
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string s(d);
    in_addr v4{};
    in6_addr v6{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1 || inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        return s.find(':') == std::string::npos;  // IPv6 literals cannot be cookie domains
    }
    if (d.front() == '.') {
        d.remove_prefix(1);
    }
    size_t label = 0;
    // Starting as if a dot had just been read makes the loop reject a name that begins with '-' or
    // with a second dot.
    char last = '.';
    bool sawLetter = false;
    for (char c : d) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
            sawLetter = true;
            ++label;
        } else if (c >= '0' && c <= '9') {
            ++label;
        } else if (c == '-') {
            if (last == '.') {
                return false;
            }
            ++label;
        } else if (c == '.') {
            if (last == '.' || last == '-') {
                return false;
            }
            label = 0;
        } else {
            return false;
        }
        if (label > 63) {
            return false;
        }
        last = c;
    }
    // A name without any letter or underscore is refused: 1.2.3 is not a full IPv4 address and
    // fails here. A trailing dot or hyphen fails too, as does a single ".", which is empty once
    // its dot is removed.
    return sawLetter && last != '-' && last != '.';
}

}  // namespace

// Cookies come back in header order, and repeated names are all kept, so the caller decides which
// one counts.
std::vector<Cookie> readCookies(const Headers& headers) {
    std::vector<Cookie> cookies;
    for (const std::string& line : headers.values("Cookie")) {
        for (const std::string& rawPart : split(line, ';')) {
            std::string_view part = trimSpace(rawPart);
            if (part.empty()) {
                continue;
            }
            std::string_view name = part;
            std::string_view value;
            // Splits at the first '=' only: a=b=c gives the name a and the value b=c. A part
            // without '=' becomes a name with an empty value.
            if (auto eq = part.find('='); eq != std::string_view::npos) {
                name = part.substr(0, eq);
                value = part.substr(eq + 1);
            }
            name = trimSpace(name);
            if (!validCookieName(name)) {
                continue;
            }
            Cookie c;
            if (!parseCookieValue(value, c.value)) {
                continue;
            }
            c.name.assign(name);
            cookies.push_back(std::move(c));
        }
    }
    return cookies;
}

// Returns an empty string when the name is not valid.
std::string formatSetCookie(const Cookie& c) {
    if (!validCookieName(c.name)) {
        return {};
    }
    std::string out = c.name + "=" + sanitizeValue(c.value);
    if (!c.path.empty()) {
        out += "; Path=" + sanitizePath(c.path);
    }
    // An invalid domain is left out rather than sent: the browser would drop the whole cookie.
    if (validCookieDomain(c.domain)) {
        // The check above refuses an empty domain, so front() has a character to read. The leading
        // dot is dropped: .example.com is sent as example.com.
        std::string_view d = c.domain;
        if (d.front() == '.') {
            d.remove_prefix(1);
        }
        out += "; Domain=";
        out += d;
    }
    // Dates before 1601 are not representable in the cookie date grammar browsers use.
    constexpr int64_t kYear1601 = -11644473600;
    // Zero means that no expiry is set, so the exact moment of the Unix epoch cannot be sent.
    if (c.expiresUnix != 0 && c.expiresUnix >= kYear1601) {
        out += "; Expires=" + formatHTTPDate(c.expiresUnix);
    }
    // Zero leaves the attribute out, while a negative value such as -1 is sent as Max-Age=0, which
    // tells the browser to delete the cookie at once.
    if (c.maxAge > 0) {
        out += "; Max-Age=" + std::to_string(c.maxAge);
    } else if (c.maxAge < 0) {
        out += "; Max-Age=0";
    }
    if (c.httpOnly) {
        out += "; HttpOnly";
    }
    if (c.secure) {
        out += "; Secure";
    }
    switch (c.sameSite) {
        case SameSite::Default:
            break;
        case SameSite::Lax:
            out += "; SameSite=Lax";
            break;
        case SameSite::Strict:
            out += "; SameSite=Strict";
            break;
        case SameSite::None:
            out += "; SameSite=None";
            break;
    }
    return out;
}

void setCookie(ResponseWriter& w, const Cookie& c) {
    std::string v = formatSetCookie(c);
    if (!v.empty()) {
        // Added rather than set, because each cookie needs its own Set-Cookie header and earlier
        // ones must stay.
        w.header().add("Set-Cookie", v);
    }
}
