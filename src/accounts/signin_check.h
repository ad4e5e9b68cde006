// The password check every sign-in shares: the web form and the Cinema host's library API.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "store/document_store.h"

struct App;

struct SignInCheck {
    std::optional<User> user;           // the account, when the password matched
    std::chrono::seconds refusedFor{};  // > 0: over the failure limit, nothing was hashed
    bool cancelled = false;             // the client left while the account was slowed down
    std::optional<Error> unreadable;    // the account store could not be read: no verdict
};

// Refuses before any hashing past the failure limit, slows down an account that fails from many
// addresses (never locks it), hashes a decoy for unknown names so that a refusal takes as long
// either way, and records the outcome against (account, client address).
SignInCheck checkSignIn(App& app, const Request& r, const std::string& username,
                        std::string_view password);
