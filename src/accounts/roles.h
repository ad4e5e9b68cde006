// Roles and the tests on them, the start-up normalisation of roles, and the guards handlers call
// to admit only the super user or only site managers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "store/document_store.h"

struct App;
class Request;
class UserStore;

// Role texts, compared exactly.
inline constexpr std::string_view kRoleMember = "";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleManager = "manager";
inline constexpr std::string_view kRoleSuper = "super";

// The super user's name: ADMIN_USER trimmed, or "admin".
std::string adminName();
// The super user's initial password: ADMIN_PASS as given. Read only when that account is created.
std::string adminPass();

// The account named "demo" in any letter case (an ordinary member that never manages a site).
bool isDemoAccount(const User& user);

// Operator mode only: the account whose name is adminName() ignoring case. Nothing is not super.
bool isSuper(const User& user);
bool isSuper(const std::optional<User>& user);
// The role is exactly "admin" or "manager", whatever the mode.
bool isSiteAdmin(const User& user);
// The super user; outside operator mode also any site admin.
bool isManager(const User& user);
bool isManager(const std::optional<User>& user);
// Same as isManager: the page flag IsAdmin.
bool isAdmin(const User& user);
bool isAdmin(const std::optional<User>& user);

// Whether any account has the role "admin" or "manager". When the accounts cannot be listed the
// answer is true, so that a failing store never hands out a manager role.
bool hasSiteAdmin(const UserStore& users);

// Normalises roles once at start-up, before requests are served. Operator mode: the account named
// adminName() (any case) is marked "super", every other manager role is cleared, and the super
// user's account is created with ADMIN_PASS when missing. Other modes: "super" becomes "admin",
// at most one site manager is kept, the demo account never is one, and a host without any gets
// its first non-demo account promoted. Failed writes of single accounts are ignored; an error is
// returned only when start-up must stop: the super user has to be created and ADMIN_PASS is
// empty, or its password cannot be hashed.
[[nodiscard]] Status ensureSingleAdmin(UserStore& users);

// Whether the next account made through sign-up becomes the site's administrator: outside
// operator mode, while no account manages the site.
bool nextSignupBecomesAdmin(const UserStore& users);

// The signed-in account; signed out, Redirect to /login (303).
[[nodiscard]] Result<User> requireMember(App& app, const Request& r);
// Admits only the super user: outside operator mode Forbidden; signed out Redirect; another
// account Forbidden "Super user only".
[[nodiscard]] Result<User> requireSuper(App& app, const Request& r);
// Admits site managers (isManager): signed out Redirect; otherwise Forbidden "Site manager
// only".
[[nodiscard]] Result<User> requireManager(App& app, const Request& r);
