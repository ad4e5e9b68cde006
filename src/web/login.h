// Signing in, signing up and signing out: /login, /register and /logout. Both forms render
// "login.html"; the sign-up form carries the human check of accounts/bot.h.
#pragma once

#include "http/request.h"
#include "http/response.h"

struct App;

// Shows the sign-in form; a POST of "username" and "password" that matches an account starts a
// session and redirects (redirectHome), anything else shows the form again with an error.
[[nodiscard]] Status handleLogin(App& app, const Request& r, ResponseWriter& w);

// Shows the sign-up form with a fresh challenge; a POST that passes the human check creates the
// account, starts a session and redirects. Every failure shows the form again with the message.
[[nodiscard]] Status handleRegister(App& app, const Request& r, ResponseWriter& w);

// Ends the request's session, clears the session cookie and redirects to "/" (any method).
[[nodiscard]] Status handleLogout(App& app, const Request& r, ResponseWriter& w);
