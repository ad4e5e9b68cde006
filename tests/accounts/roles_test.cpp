/*
 * Checks who counts as super user or manager in each mode, how start-up repairs the stored roles,
 * and how the page guards answer. In operator and Cinema mode the account name set by ADMIN_USER
 * decides; elsewhere the exact role text does. ensureSingleAdmin rewrites roles in the user store
 * to leave at most one account in charge, while requireSuper and requireManager return either the
 * admitted user or an error for answerError to write. The role functions take no mode argument, so
 * a ModeGuard has to be in place before they are called.
 */
#include "accounts/roles.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "accounts/passwords.h"
#include "accounts_fixture.h"
#include "http/http_error.h"
#include "store/interfaces.h"

namespace {

// Runs each account through the role tests twice, as an optional and as a plain User, since both
// overloads must agree. A missing account is neither super nor manager in the modes tried.
TEST(Roles, TestsFollowModeNameAndRole) {
    struct Case {
        Mode mode;
        std::string adminUser;  // ADMIN_USER, "" for unset
        std::optional<User> user;
        bool super, manager;
    };
    auto acct = [](std::string name, std::string role) {
        return std::optional<User>(User{name, "", name, role});
    };
    const Case cases[] = {
        // Operator mode: the name decides, any letter case; roles of others count for nothing.
        {Mode::Operator, "", acct("Admin", ""), true, true},
        {Mode::Operator, "", acct("admin", "super"), true, true},
        {Mode::Operator, " boss ", acct("BOSS", ""), true, true},
        {Mode::Operator, " boss ", acct("admin", "super"), false, false},
        {Mode::Operator, "", acct("bob", "admin"), false, false},
        {Mode::Operator, "", acct("bob", "manager"), false, false},
        {Mode::Cinema, "", acct("ADMIN", ""), true, true},
        {Mode::Operator, "", std::nullopt, false, false},
        // Elsewhere nobody is super, not even the named account; exact roles make managers.
        {Mode::Plain, "", acct("admin", "super"), false, false},
        {Mode::Plain, "boss", acct("boss", ""), false, false},
        {Mode::Plain, "", acct("bob", "admin"), false, true},
        {Mode::Plain, "", acct("bob", "manager"), false, true},
        {Mode::Plain, "", acct("bob", "Admin"), false, false},
        {Mode::Plain, "", acct("bob", ""), false, false},
        {Mode::Plain, "", std::nullopt, false, false},
        {Mode::Desktop, "", acct("admin", ""), false, false},
        {Mode::Desktop, "", acct("bob", "admin"), false, true},
    };
    for (const Case& c : cases) {
        std::map<std::string, std::string> settings;
        // An empty adminUser leaves ADMIN_USER out of the settings altogether, so those rows rely
        // on the default name "admin". With " boss " the setting is trimmed, and "admin" loses its
        // standing even with the role "super".
        if (!c.adminUser.empty()) {
            settings["ADMIN_USER"] = c.adminUser;
        }
        ModeGuard mode(c.mode, settings);
        std::string label = std::string(modeName(c.mode)) + " " +
                            (c.user ? c.user->Username + "/" + c.user->Role : "(none)");
        EXPECT_EQ(isSuper(c.user), c.super) << label;
        EXPECT_EQ(isManager(c.user), c.manager) << label;
        // isAdmin has no column of its own because it must give the same answer as isManager.
        EXPECT_EQ(isAdmin(c.user), c.manager) << label;
        if (c.user) {
            EXPECT_EQ(isSuper(*c.user), c.super) << label;
            EXPECT_EQ(isManager(*c.user), c.manager) << label;
            // isSiteAdmin looks at the stored role alone, whatever the mode. In operator mode bob
            // with "admin" is a site admin but no manager, while admin with "super" is a manager
            // but no site admin.
            EXPECT_EQ(isSiteAdmin(*c.user), c.user->Role == "admin" || c.user->Role == "manager")
                << label;
        }
    }
}

// Trimming comes before the check for an empty name: three spaces shrink to nothing and so give
// "admin", just like an empty setting.
TEST(Roles, AdminNameIsTrimmedWithDefault) {
    for (auto [setting, want] :
         {std::pair{"", "admin"}, std::pair{"  owner \t", "owner"}, std::pair{"   ", "admin"}}) {
        ModeGuard mode(Mode::Plain, {{"ADMIN_USER", setting}});
        EXPECT_EQ(adminName(), want) << '"' << setting << '"';
    }
}

TEST(Roles, HasSiteAdmin) {
    ModeGuard mode(Mode::Plain);
    AccountsApp t;
    EXPECT_FALSE(hasSiteAdmin(*t.app.users));
    t.addUser("x", "super");
    t.addUser("y", "Admin");
    // Neither "super" nor "Admin" counts: the role must be exactly "admin" or "manager", in lower
    // case.
    EXPECT_FALSE(hasSiteAdmin(*t.app.users));
    t.addUser("z", "manager");
    EXPECT_TRUE(hasSiteAdmin(*t.app.users));
}

// Start-up normalisation in each mode. `want` lists every account's role afterwards; when the
// listing order decides who keeps a role, `managers` gives only how many keep one.
TEST(EnsureSingleAdmin, NormalisesRoles) {
    struct Case {
        std::string name;
        Mode mode;
        std::vector<std::pair<std::string, std::string>> accounts;  // user name, role
        std::map<std::string, std::string> want;
        // Rows that leave this at -1 are compared with want in full. A value of 0 or more switches
        // to counting, and want is then ignored.
        int managers = -1;
    };
    // The order of the steps matters in plain mode. With Demo as "admin" and zed without a role,
    // Demo has to lose its role before the search for a remaining manager; otherwise one would
    // seem to exist and zed would not be promoted. The demo name is matched in any letter case,
    // and with only that account nobody is promoted.
    const Case cases[] = {
        {"operator: the named account in any case becomes super, other managers lose it",
         Mode::Operator,
         {{"Admin", ""}, {"bob", "admin"}, {"carol", "manager"}, {"dave", "super"}, {"eve", ""}},
         {{"Admin", "super"}, {"bob", ""}, {"carol", ""}, {"dave", ""}, {"eve", ""}}},
        {"operator: an existing super marker stays",
         Mode::Operator,
         {{"admin", "super"}, {"demo", ""}},
         {{"admin", "super"}, {"demo", ""}}},
        {"cinema implies operator",
         Mode::Cinema,
         {{"admin", "admin"}, {"bob", "admin"}},
         {{"admin", "super"}, {"bob", ""}}},
        {"plain: a lone member is promoted, the demo account is not",
         Mode::Plain,
         {{"demo", ""}, {"member", ""}},
         {{"demo", ""}, {"member", "admin"}}},
        {"plain: demo loses admin, the next account is promoted",
         Mode::Plain,
         {{"Demo", "admin"}, {"zed", ""}},
         {{"Demo", ""}, {"zed", "admin"}}},
        {"plain: demo never keeps any manager role",
         Mode::Plain,
         {{"DEMO", "manager"}, {"x", "manager"}},
         {{"DEMO", ""}, {"x", "manager"}}},
        {"plain: super turns into admin", Mode::Plain, {{"boss", "super"}}, {{"boss", "admin"}}},
        {"plain: only demo, nobody to promote", Mode::Plain, {{"demo", "super"}}, {{"demo", ""}}},
        {"plain: no accounts", Mode::Plain, {}, {}},
        {"plain: two admins, one keeps it",
         Mode::Plain,
         {{"a", "admin"}, {"b", "admin"}, {"c", ""}},
         {},
         1},
        {"plain: an admin and a manager, one keeps it",
         Mode::Plain,
         {{"a", "manager"}, {"b", "super"}},
         {},
         1},
        {"desktop ignores the operator setting",
         Mode::Desktop,
         {{"admin", "super"}, {"b", ""}},
         {{"admin", "admin"}, {"b", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // ADMIN_PASS is set for each row, but in the operator and Cinema rows the named account
        // already exists, so it goes unused, as the password check at the end confirms.
        ModeGuard mode(c.mode, {{"ADMIN_PASS", "not-used"}});
        AccountsApp t;
        for (const auto& [name, role] : c.accounts) {
            t.addUser(name, role, "pw-" + name);
        }
        ASSERT_TRUE(ensureSingleAdmin(*t.app.users));
        t.reopen();  // what was written reached the file
        auto roles = t.roles();
        // For a and b as "admin" and c without a role, three accounts must remain and exactly one
        // of them hold "admin" or "manager"; which one is left open. The size check shows that
        // demoting an account does not delete it.
        if (c.managers >= 0) {
            EXPECT_EQ(roles.size(), c.accounts.size());
            int n = static_cast<int>(std::count_if(roles.begin(), roles.end(), [](auto& kv) {
                return kv.second == "admin" || kv.second == "manager";
            }));
            EXPECT_EQ(n, c.managers);
        } else {
            // Comparing whole maps also catches an account that was added or lost, not just a
            // wrong role.
            EXPECT_EQ(roles, c.want);
        }
        // Passwords are never touched by the normalisation.
        for (const auto& [name, role] : c.accounts) {
            EXPECT_EQ(t.user(name).Password, "pw-" + name);
        }
    }
}

// The named account is missing here, so start-up creates it: the user name "owner" gives the
// display name "Owner", and the password is stored as a hash. In the same run bob loses his
// "admin" role.
TEST(EnsureSingleAdmin, OperatorCreatesSuperUserFromAdminPass) {
    ModeGuard mode(Mode::Operator, {{"ADMIN_USER", "owner"}, {"ADMIN_PASS", " s3cret "}});
    AccountsApp t;
    t.addUser("bob", "admin");
    ASSERT_TRUE(ensureSingleAdmin(*t.app.users));
    t.reopen();
    User owner = t.user("owner");
    EXPECT_EQ(owner.Name, "Owner");
    EXPECT_EQ(owner.Role, "super");
    EXPECT_TRUE(owner.Password.starts_with("$argon2id$")) << owner.Password;
    EXPECT_TRUE(passwordMatches(owner.Password, " s3cret "));  // taken as given, untrimmed
    EXPECT_EQ(t.user("bob").Role, "");

    // A later ADMIN_PASS does not change the stored password.
    ModeGuard later(Mode::Operator, {{"ADMIN_USER", "owner"}, {"ADMIN_PASS", "other"}});
    // The account now exists, so this second run must leave its hash alone. A new hash, even of
    // the same password, would differ by its salt and show up in the comparison.
    ASSERT_TRUE(ensureSingleAdmin(*t.app.users));
    EXPECT_EQ(t.user("owner").Password, owner.Password);
}

TEST(EnsureSingleAdmin, OperatorWithoutAdminPassRefusesToCreateTheSuperUser) {
    // The null pointer stands for an unset ADMIN_PASS and "" for one set to nothing; both must be
    // refused alike.
    for (const char* pass : {static_cast<const char*>(nullptr), ""}) {
        std::map<std::string, std::string> settings;
        if (pass) {
            settings["ADMIN_PASS"] = pass;
        }
        ModeGuard mode(Mode::Operator, settings);
        AccountsApp t;
        t.addUser("bob", "admin");
        auto st = ensureSingleAdmin(*t.app.users);
        ASSERT_FALSE(st);
        // The message has to name the setting, so that whoever starts the program knows what to
        // supply. No half-made "admin" account may be left behind either.
        EXPECT_NE(st.error().message.find("ADMIN_PASS"), std::string::npos) << st.error().message;
        EXPECT_FALSE(t.app.users->get("admin"));
    }
    // Not needed when the account exists, nor outside operator mode.
    {
        ModeGuard mode(Mode::Operator);
        AccountsApp t;
        // "Admin" matches the default name "admin" despite its capital, so no password is asked
        // for.
        t.addUser("Admin", "");
        EXPECT_TRUE(ensureSingleAdmin(*t.app.users));
    }
    {
        ModeGuard mode(Mode::Plain);
        AccountsApp t;
        EXPECT_TRUE(ensureSingleAdmin(*t.app.users));
    }
}

TEST(Guards, AnswerByModeAndAccount) {
    enum Guard { Super, Manager };
    struct Case {
        Mode mode;
        Guard guard;
        std::optional<std::pair<std::string, std::string>> signedIn;  // user name, role
        int status;                                                   // 0: admitted
        std::string body;                                             // plain-text answer
        std::string location;                                         // redirect target
    };
    // The mode is tested before the sign-in: in plain mode the super guard answers 403 even to a
    // visitor without a session, as signing in would not help. In operator mode the same visitor
    // is sent to /login with 303, and only a signed-in account that falls short gets 403.
    const Case cases[] = {
        {Mode::Plain, Super, std::pair{"admin", "admin"}, 403,
         "This page is not available on this copy\n", ""},
        {Mode::Plain, Super, std::nullopt, 403, "This page is not available on this copy\n", ""},
        {Mode::Operator, Super, std::nullopt, 303, "", "/login"},
        {Mode::Operator, Super, std::pair{"bob", "admin"}, 403, "Super user only\n", ""},
        {Mode::Operator, Super, std::pair{"ADMIN", ""}, 0, "", ""},
        {Mode::Cinema, Super, std::pair{"admin", "super"}, 0, "", ""},
        {Mode::Plain, Manager, std::nullopt, 303, "", "/login"},
        {Mode::Plain, Manager, std::pair{"bob", ""}, 403, "Site manager only\n", ""},
        {Mode::Plain, Manager, std::pair{"bob", "admin"}, 0, "", ""},
        {Mode::Plain, Manager, std::pair{"bob", "manager"}, 0, "", ""},
        {Mode::Operator, Manager, std::pair{"bob", "admin"}, 403, "Site manager only\n", ""},
        {Mode::Operator, Manager, std::pair{"admin", "super"}, 0, "", ""},
        {Mode::Operator, Manager, std::nullopt, 303, "", "/login"},
    };
    for (const Case& c : cases) {
        std::string label = std::string(modeName(c.mode)) +
                            (c.guard == Super ? " super " : " manager ") +
                            (c.signedIn ? c.signedIn->first : "(none)");
        ModeGuard mode(c.mode);
        AccountsApp t;
        Request r = makeRequest("GET", "/admin");
        // The account is stored before the session is made, since the guards look the user up by
        // the name in the session.
        if (c.signedIn) {
            t.addUser(c.signedIn->first, c.signedIn->second);
            t.signIn(r, c.signedIn->first);
        }
        RecordingWriter w;
        auto got = c.guard == Super ? requireSuper(t.app, r) : requireManager(t.app, r);
        // The guards only return the error; the answer is written here, by answerError.
        if (!got) {
            answerError(r, w, got.error());
        }
        // An admitted request must leave the response untouched, because the page itself still has
        // to write it. The user comes back with the name as stored, such as "ADMIN".
        if (c.status == 0) {
            ASSERT_TRUE(got) << label;
            EXPECT_EQ(got->Username, c.signedIn->first) << label;
            EXPECT_TRUE(w.body().empty()) << label;
            EXPECT_FALSE(w.sentHeaders().has("Location")) << label;
            continue;
        }
        EXPECT_FALSE(got) << label;
        EXPECT_EQ(w.status(), c.status) << label;
        // For the 403 rows c.location is empty, so this also checks that a refusal carries no
        // redirect.
        EXPECT_EQ(w.sentHeaders().get("Location"), c.location) << label;
        if (c.status == 403) {
            EXPECT_EQ(w.body(), c.body) << label;
            EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8") << label;
        }
    }
}

// A session whose account is gone is treated like no session: the visitor goes to /login rather
// than getting the 403 of an account without the role.
TEST(Guards, SessionOfARemovedAccountIsSignedOut) {
    ModeGuard mode(Mode::Plain);
    AccountsApp t;
    Request r = makeRequest("GET", "/admin");
    t.signIn(r, "ghost");  // the session names an account that does not exist
    RecordingWriter w;
    auto got = requireManager(t.app, r);
    ASSERT_FALSE(got);
    answerError(r, w, got.error());
    EXPECT_EQ(w.status(), 303);
    EXPECT_EQ(w.sentHeaders().get("Location"), "/login");
}

}  // namespace
