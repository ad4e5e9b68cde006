#include "accounts/passwords.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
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

// Each hash takes its own tens of MiB for a fraction of a second; more of them at once than
// there are cores only adds memory, never throughput. The rest wait their turn.
class HashSlots {
public:
    explicit HashSlots(unsigned n) : free_(n == 0 ? 1 : n) {}

    class Slot {
    public:
        explicit Slot(HashSlots& s) : s_(s) {
            std::unique_lock lock(s_.mu_);
            s_.freed_.wait(lock, [this] { return s_.free_ > 0; });
            --s_.free_;
        }
        ~Slot() {
            {
                std::scoped_lock lock(s_.mu_);
                ++s_.free_;
            }
            s_.freed_.notify_one();
        }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;

    private:
        HashSlots& s_;
    };

private:
    std::mutex mu_;
    std::condition_variable freed_;
    unsigned free_;  // guarded by mu_
};

HashSlots& hashSlots() {
    static HashSlots slots(std::thread::hardware_concurrency());
    return slots;
}

}  // namespace

bool isPasswordHash(std::string_view stored) { return startsWith(stored, "$argon2"); }

Result<std::string> hashPassword(std::string_view password) {
    if (!sodiumReady()) {
        return fail(ErrorCode::Unavailable, "hash password: secure random source unavailable");
    }
    char out[crypto_pwhash_STRBYTES];
    HashSlots::Slot slot(hashSlots());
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
        HashSlots::Slot slot(hashSlots());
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
        // The record is changed in one step under the store's lock, and only while it still
        // holds the plain text that was checked, so that no change made meanwhile is lost.
        if (auto hash = hashPassword(password)) {
            std::string plain = user.Password;
            User upgraded;
            auto changed = app.users->modify(user.Username, [&](User& u) {
                if (u.Password != plain) {
                    return false;
                }
                u.Password = *hash;
                upgraded = u;
                return true;
            });
            if (changed && !upgraded.Username.empty()) {
                user = std::move(upgraded);
            }
        }
    }
    return true;
}
