#include "accounts/passwords.h"

#include <sodium.h>

#include <algorithm>
#include <vector>

#include "accounts/sodium_ready.h"
#include "app/app.h"
#include "common/strings.h"
#include "store/interfaces.h"

namespace {

// Plain-text comparison that takes the same time wherever the first difference is. Both values
// are padded to the longer length so that sodium_memcmp always reads equal-length buffers, and a
// length mismatch is folded in only at the end: no early exit reveals how much of the content
// matched. Only the longer length shows in the timing, which says nothing about the content.
bool plainEquals(std::string_view stored, std::string_view given) {
    size_t n = std::max(stored.size(), given.size());
    if (n == 0) {
        return true;
    }
    std::vector<unsigned char> a(n, 0);
    std::vector<unsigned char> b(n, 0);
    std::copy(stored.begin(), stored.end(), a.begin());
    std::copy(given.begin(), given.end(), b.begin());
    bool same = sodium_memcmp(a.data(), b.data(), n) == 0;
    sodium_memzero(a.data(), n);
    sodium_memzero(b.data(), n);
    return same && stored.size() == given.size();
}

}  // namespace

bool isPasswordHash(std::string_view stored) { return startsWith(stored, "$argon2"); }

Result<std::string> hashPassword(std::string_view password) {
    if (!sodiumReady()) {
        return fail(ErrorCode::Unavailable, "hash password: secure random source unavailable");
    }
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
        return fail(ErrorCode::Unavailable, "hash password: out of memory");
    }
    return std::string(out);
}

bool passwordMatches(std::string_view stored, std::string_view password) {
    // An account without a stored password cannot be signed into, not even with an empty one.
    if (stored.empty()) {
        return false;
    }
    if (isPasswordHash(stored)) {
        // The verifier needs a terminated string; a hash never holds a zero byte.
        std::string hash(stored);
        return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
    }
    return plainEquals(stored, password);
}

bool checkPassword(App& app, User& user, std::string_view password) {
    if (!passwordMatches(user.Password, password)) {
        return false;
    }
    if (!isPasswordHash(user.Password)) {
        // Left as plain text by an older copy: store the hash now that we hold the password.
        // When hashing or writing fails the sign-in still succeeds and the next one retries.
        if (auto hash = hashPassword(password)) {
            User upgraded = user;
            upgraded.Password = *std::move(hash);
            if (app.users->update(upgraded)) {
                user = std::move(upgraded);
            }
        }
    }
    return true;
}
