#include "web/login.h"

#include <string>

#include "accounts/bot.h"
#include "accounts/passwords.h"
#include "accounts/roles.h"
#include "accounts/sessions.h"
#include "accounts/signin_check.h"
#include "accounts/signin_throttle.h"
#include "app/app.h"
#include "app/modes.h"
#include "common/strings.h"
#include "http/handler.h"
#include "http/http_error.h"
#include "store/interfaces.h"
#include "web/page.h"
#include "web/visitor.h"

namespace {

constexpr std::string_view kBadSignIn = "Invalid username or password";

// Binds the token to the account, hands it to the browser and sends the visitor on.
Status signInAs(App& app, const Request& r, ResponseWriter& w, const std::string& token,
                const std::string& username) {
    if (auto kept = app.sessions->put(token, username); !kept) {
        return fail(saveFailed(kept.error()));
    }
    setSessionCookie(w, r, token);
    redirectHome(w, r, token);
    return {};
}

page loginPage(App& app, const Request& r, std::string title) {
    page p = base(app, r, std::move(title), "login");
    p.Query = std::string(trimSpace(r.query("next")));
    return p;
}

// Every showing of the sign-up form gets its own challenge, also after a failed attempt.
void renderRegister(App& app, ResponseWriter& w, page& p) {
    SignupChallenge c = newSignupChallenge(*app.settings());
    p.QA = c.qa;
    p.QB = c.qb;
    p.Started = std::move(c.started);
    p.CTok = std::move(c.ctok);
    render(w, app, "login.html", p);
}

}  // namespace

Status handleLogin(App& app, const Request& r, ResponseWriter& w) {
    page p = loginPage(app, r, "Sign in");
    if (r.method != "POST") {
        render(w, app, "login.html", p);
        return {};
    }
    std::string username = r.formValue("username");
    std::string password = r.formValue("password");
    SignInCheck check = checkSignIn(app, r, username, password);
    if (check.refusedFor.count() > 0) {
        p.Error = tooManyAttemptsMessage(check.refusedFor);
        render(w, app, "login.html", p);
        return {};
    }
    if (check.cancelled) {
        return {};
    }
    if (check.unreadable) {
        return fail(readFailed(*check.unreadable));
    }
    if (!check.user) {
        p.Error = std::string(kBadSignIn);
        render(w, app, "login.html", p);
        return {};
    }
    auto token = newToken();
    if (!token) {
        return fail(ErrorCode::Unavailable, token.error().message);
    }
    return signInAs(app, r, w, *token, check.user->Username);
}

Status handleRegister(App& app, const Request& r, ResponseWriter& w) {
    page p = loginPage(app, r, "Register");
    p.Register = true;
    p.FirstAccountAdmin = nextSignupBecomesAdmin(*app.users);
    if (r.method != "POST") {
        renderRegister(app, w, p);
        return {};
    }
    if (std::string failed = checkSignupBot(r, *app.settings(), *app.signups); !failed.empty()) {
        p.Error = std::move(failed);
        renderRegister(app, w, p);
        return {};
    }
    std::string username(trimSpace(r.formValue("username")));
    std::string password = r.formValue("password");
    std::string name(trimSpace(r.formValue("name")));
    // The owner's name is kept free in every mode, so a copy that later turns into a public
    // host cannot find its super user's name already taken by a stranger.
    if (equalsFold(username, adminName())) {
        p.Error = "That username is reserved for the site owner.";
        renderRegister(app, w, p);
        return {};
    }
    if (username.empty() || password.empty()) {
        p.Error = "Username and password required";
        renderRegister(app, w, p);
        return {};
    }
    auto hash = hashPassword(password);
    if (!hash) {
        p.Error = hash.error().message;
        renderRegister(app, w, p);
        return {};
    }
    // The token is drawn before the account exists, so that a failing random source cannot
    // leave an account behind that its owner was never signed into.
    auto token = newToken();
    if (!token) {
        return fail(ErrorCode::Unavailable, token.error().message);
    }
    User account{username, *std::move(hash), name.empty() ? username : name, ""};
    // The first account of a fresh copy manages it; a public host has its super user instead,
    // and the shared demo account never manages anything. Decided in the same step as the
    // insert, so that two sign-ups at once cannot both become the first.
    bool operatorCopy = operatorMode();
    auto created =
        app.users->createWith(account, [operatorCopy](User& u, const std::vector<User>& others) {
            if (operatorCopy || isDemoAccount(u)) {
                return;
            }
            for (const User& other : others) {
                if (isSiteAdmin(other)) {
                    return;
                }
            }
            u.Role = std::string(kRoleAdmin);
        });
    if (!created) {
        if (created.error().code == ErrorCode::Conflict) {
            p.Error = created.error().message;
            renderRegister(app, w, p);
            return {};
        }
        return fail(saveFailed(created.error()));
    }
    return signInAs(app, r, w, *token, account.Username);
}

Status handleLogout(App& app, const Request& r, ResponseWriter& w) {
    if (std::string token = sessionToken(r); !token.empty()) {
        // Told "signed out" only once the session is gone, also on every other process.
        if (auto removed = app.sessions->remove(token); !removed) {
            return fail(saveFailed(removed.error()));
        }
    }
    setSessionCookie(w, r, "");
    redirect(w, r, "/", 303);
    return {};
}
