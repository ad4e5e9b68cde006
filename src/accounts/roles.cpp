/*
 * Decides who may manage the site, from the start-up clean-up of stored roles to the guards that
 * handlers call. At start-up ensureSingleAdmin lists the accounts once and passes that snapshot to
 * one of two helpers, chosen by mode, which change copies and write back the ones that differ. For
 * requests, the guards build on requireMember and then apply isSuper or isManager. In operator
 * mode those tests go by account name; in other modes they go by the stored role, so the start-up
 * pass has to run before requests rely on it.
 */
#include "accounts/roles.h"

#include "accounts/passwords.h"
#include "accounts/sessions.h"
#include "app/modes.h"
#include "app/settings.h"
#include "common/log.h"
#include "common/strings.h"
#include "http/http_error.h"
#include "store/interfaces.h"

namespace {

bool isManagerRole(std::string_view role) { return role == kRoleAdmin || role == kRoleManager; }

// Writes the account back; a failure leaves that account as it was and start-up goes on.
void writeBack(UserStore& users, const User& user) {
    if (auto updated = users.update(user); !updated) {
        logf("roles: account {} keeps its role: {}", user.Username, updated.error().message);
    }
}

Status ensureSuperUser(UserStore& users, const std::vector<User>& accounts) {
    const std::string name = adminName();
    bool found = false;
    for (User u : accounts) {
        if (equalsFold(u.Username, name)) {
            found = true;
            if (u.Role != kRoleSuper) {
                u.Role = std::string(kRoleSuper);
                writeBack(users, u);
            }
        } else if (isManagerRole(u.Role) || u.Role == kRoleSuper) {
            // Demotions are written as the loop meets them, so they stay in the store even when a
            // missing ADMIN_PASS stops start-up further down.
            u.Role.clear();
            writeBack(users, u);
        }
    }
    // With the account present, ADMIN_PASS is not read, so changing it later leaves the stored
    // password as it was.
    if (found) {
        return {};
    }
    // No built-in password: a public host must not come up with a password anybody could read
    // in this source, and printing an invented one would put a secret into the log.
    std::string pass = adminPass();
    if (pass.empty()) {
        const std::string mode = cinemaMode() ? "Cinema mode" : "operator mode";
        return fail(ErrorCode::Invalid,
                    "ADMIN_PASS is not set: " + mode + " needs it to create the super user \"" +
                        name + "\"; set ADMIN_PASS in the environment or .env and start again");
    }
    auto hash = hashPassword(pass);
    if (!hash) {
        return fail(hash.error().wrap("create super user"));
    }
    // Another process starting at the same time may have made it (Conflict); any other failure
    // leaves the host without its super user until the next start, which tries again.
    if (auto created = users.create(User{name, *std::move(hash), "Owner", std::string(kRoleSuper)});
        !created && created.error().code != ErrorCode::Conflict) {
        logf("roles: could not create the super user {}: {}", name, created.error().message);
    }
    return {};
}

void ensureOneSiteAdmin(UserStore& users, const std::vector<User>& accounts) {
    bool seen = false;
    for (User u : accounts) {
        // The demo account is shared by everybody who tries the site: it never manages it.
        if (isDemoAccount(u)) {
            if (isManagerRole(u.Role) || u.Role == kRoleSuper) {
                u.Role.clear();
                writeBack(users, u);
            }
            continue;
        }
        bool changed = false;
        // This conversion comes before the manager test so that a former super user competes for
        // the single place too. Roles "super", "manager", "admin" in list order end as "admin", ""
        // and "".
        if (u.Role == kRoleSuper) {
            u.Role = std::string(kRoleAdmin);
            changed = true;
        }
        if (isManagerRole(u.Role)) {
            if (seen) {
                u.Role.clear();
                changed = true;
            }
            seen = true;
        }
        if (changed) {
            writeBack(users, u);
        }
    }
    if (seen) {
        return;
    }
    // Reached only when no account outside demo held a managing role, so the snapshot is still
    // right for the others. With no accounts, or only the demo one, nobody is promoted.
    for (User u : accounts) {
        if (!isDemoAccount(u)) {
            u.Role = std::string(kRoleAdmin);
            writeBack(users, u);
            return;
        }
    }
}

}  // namespace

std::string adminName() { return startSettings()->adminUser; }

std::string adminPass() { return startSettings()->adminPass; }

bool isDemoAccount(const User& user) { return equalsFold(user.Username, "demo"); }

// The stored role is not consulted, so the super user keeps these rights even if writing "super"
// to the account failed at start-up.
bool isSuper(const User& user) { return operatorMode() && equalsFold(user.Username, adminName()); }
bool isSuper(const std::optional<User>& user) { return user && isSuper(*user); }

bool isSiteAdmin(const User& user) { return isManagerRole(user.Role); }

bool isManager(const User& user) {
    if (operatorMode()) {
        return isSuper(user);
    }
    return isSiteAdmin(user);
}
bool isManager(const std::optional<User>& user) { return user && isManager(*user); }

bool isAdmin(const User& user) { return isManager(user); }
bool isAdmin(const std::optional<User>& user) { return isManager(user); }

bool hasSiteAdmin(const UserStore& users) {
    auto all = users.list();
    if (!all) {
        return true;
    }
    for (const User& u : *all) {
        if (isSiteAdmin(u)) {
            return true;
        }
    }
    return false;
}

bool nextSignupBecomesAdmin(const UserStore& users) {
    // The mode is tested first because "super" does not count as a site admin: a normalised
    // operator host would otherwise look unmanaged and make the next sign-up its administrator.
    return !operatorMode() && !hasSiteAdmin(users);
}

Status ensureSingleAdmin(UserStore& users) {
    auto accounts = users.list();
    if (!accounts) {
        return fail(accounts.error().wrap("list accounts"));
    }
    if (operatorMode()) {
        return ensureSuperUser(users, *accounts);
    }
    ensureOneSiteAdmin(users, *accounts);
    return {};
}

Result<User> requireMember(App& app, const Request& r) {
    auto user = currentUser(app, r);
    if (!user) {
        return fail(signInNeeded());
    }
    return *std::move(user);
}

Result<User> requireSuper(App& app, const Request& r) {
    // Tested before the session, so outside operator mode a signed-out visitor also gets
    // Forbidden, not the redirect to sign in.
    if (!operatorMode()) {
        return fail(ErrorCode::Forbidden, "This page is not available on this copy");
    }
    auto user = requireMember(app, r);
    // A failed requireMember skips this test, and its redirect is returned unchanged below.
    if (user && !isSuper(*user)) {
        return fail(ErrorCode::Forbidden, "Super user only");
    }
    return user;
}

Result<User> requireManager(App& app, const Request& r) {
    auto user = requireMember(app, r);
    if (user && !isManager(*user)) {
        return fail(ErrorCode::Forbidden, "Site manager only");
    }
    return user;
}
