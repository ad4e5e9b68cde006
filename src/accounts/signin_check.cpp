/*
 * Turns a name and password into a SignInCheck: the throttle is asked first, then the account
 * store, then the password hash. Each early return fills one field, and a plain wrong password
 * leaves them all at their defaults. The refusal comes before the delay, so a refused client costs
 * neither a wait nor a hash.
 */
#include "accounts/signin_check.h"

#include <sodium.h>

#include <array>

#include "accounts/bot.h"
#include "accounts/passwords.h"
#include "accounts/signin_throttle.h"
#include "accounts/sodium_ready.h"
#include "app/app.h"
#include "store/interfaces.h"

namespace {

// A hash no password matches.
const std::string& decoyHash() {
    // Built once per process, on first use; later unknown names reuse the same hash.
    static const std::string hash = []() -> std::string {
        if (!sodiumReady()) {
            return "";
        }
        std::array<unsigned char, 32> bytes{};
        randombytes_buf(bytes.data(), bytes.size());
        auto h = hashPassword(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        return h ? *h : "";
    }();
    return hash;
}

}  // namespace

SignInCheck checkSignIn(App& app, const Request& r, const std::string& username,
                        std::string_view password) {
    SignInCheck out;
    std::string address = clientIP(r, *app.settings());
    SignInThrottle& throttle = *app.signIn;
    if (auto wait = throttle.refusedFor(username, address); wait.count() > 0) {
        out.refusedFor = wait;
        return out;
    }
    // waitFor is true when the request ended during the wait; nothing is then checked or counted.
    if (auto delay = throttle.delayFor(username); delay.count() > 0 && r.ctx.waitFor(delay)) {
        out.cancelled = true;
        return out;
    }
    auto user = app.users->get(username);
    if (!user && !isNotFound(user.error())) {
        out.unreadable = user.error();  // neither a wrong password nor a failure to count
        return out;
    }
    if (!user) {
        (void)passwordMatches(decoyHash(), password);
    } else if (checkPassword(app, *user, password)) {
        throttle.recordSuccess(username, address);
        out.user = std::move(*user);
        return out;
    }
    // Unknown names end here too, so trying many names still uses up the address's limit.
    throttle.recordFailure(username, address);
    return out;
}
