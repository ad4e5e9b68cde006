// libsodium must be initialised once before its random source is used (it picks and opens the
// source there); later calls are cheap.
#pragma once

#include <sodium.h>

// Whether libsodium initialised; false means its random source is unusable.
inline bool sodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}
