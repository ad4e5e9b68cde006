/*
 * Names a session for display by ordered substring tests on its browser's header, and derives the
 * public identifier that forms use in place of its token. The two functions share no state and do
 * not call each other.
 */
#include "accounts/devices.h"

#include <sodium.h>

#include <array>

#include "accounts/sodium_ready.h"
#include "common/strings.h"

namespace {

bool has(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

}  // namespace

std::string deviceLabel(std::string_view ua) {
    // Tested first because TV browsers also send Chrome, Safari or Linux words and would otherwise
    // be named after those.
    if (has(ua, "SmartTV") || has(ua, "SMART-TV") || has(ua, "Tizen") || has(ua, "Web0S") ||
        has(ua, "webOS") || has(ua, "BRAVIA") || has(ua, "AFT") || has(ua, "CrKey")) {
        return "Smart TV";
    }
    std::string browser;
    // Order matters: Edge also sends "Chrome/" and "Safari/", and Chrome also sends "Safari/", so
    // the more specific word has to be tried first.
    if (has(ua, "Edg/")) {
        browser = "Edge";
    } else if (has(ua, "Firefox/")) {
        browser = "Firefox";
    } else if (has(ua, "Chrome/") || has(ua, "Chromium/") || has(ua, "HeadlessChrome/")) {
        browser = "Chrome";
    } else if (has(ua, "Safari/")) {
        browser = "Safari";
    }
    std::string system;
    // Android headers also contain "Linux", and iPhone ones say "like Mac OS X", so both come
    // before the desktop systems.
    if (has(ua, "Android")) {
        system = "Android";
    } else if (has(ua, "iPhone") || has(ua, "iPad")) {
        system = "iOS";
    } else if (has(ua, "Windows")) {
        system = "Windows";
    } else if (has(ua, "Mac OS X") || has(ua, "Macintosh")) {
        system = "macOS";
    } else if (has(ua, "CrOS")) {
        system = "ChromeOS";
    } else if (has(ua, "Linux")) {
        system = "Linux";
    }
    if (browser.empty() && system.empty()) {
        return "Browser";
    }
    if (browser.empty()) {
        return "Browser on " + system;
    }
    return system.empty() ? browser : browser + " on " + system;
}

std::string deviceHandle(std::string_view token) {
    // A fixed key: the handle only has to be unguessable from the outside, and the token it is
    // made from already is.
    static constexpr std::string_view kKey = "tarvix session handle";
    if (!sodiumReady()) {
        return "";
    }
    std::array<unsigned char, crypto_generichash_BYTES_MIN> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(token.data()),
                       token.size(), reinterpret_cast<const unsigned char*>(kKey.data()),
                       kKey.size());
    // 16 hash bytes give 32 hex digits plus the terminator; the first 16 digits, 64 bits, are
    // kept.
    std::array<char, 2 * crypto_generichash_BYTES_MIN + 1> hex{};
    sodium_bin2hex(hex.data(), hex.size(), out.data(), out.size());
    return std::string(hex.data(), 16);
}
