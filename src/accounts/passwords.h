// Stored passwords: Argon2id in its self-describing text form, with a fresh salt per password.
// Stores written by older copies may still hold plain text; such a value keeps working and is
// replaced by its hash at the next successful sign-in.
#pragma once

#include <string>
#include <string_view>

#include "common/result.h"

struct App;
struct User;

// Whether the stored value is a password hash ("$argon2…") rather than plain text.
bool isPasswordHash(std::string_view stored);

// The Argon2id hash of the password with the interactive limits. Fails (Unavailable) when the
// hashing function cannot run, for example when it cannot get its memory.
[[nodiscard]] Result<std::string> hashPassword(std::string_view password);

// Whether the password matches the stored value: a hash is verified, plain text compared in
// constant time. An empty stored value matches nothing.
bool passwordMatches(std::string_view stored, std::string_view password);

// Checks the password of an account read from app.users. When it matches a plain-text stored
// value, the account is rewritten with the hash (user.Password follows when that write
// succeeds); a failed upgrade does not fail the check.
bool checkPassword(App& app, User& user, std::string_view password);
