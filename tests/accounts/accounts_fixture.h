// Shared set-up of the accounts tests: the deployment mode and account settings for one test,
// and an App over the real JSON store in a scratch directory.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/bot.h"
#include "accounts/signin_throttle.h"
#include "app/app.h"
#include "app/modes.h"
#include "store/document_store.h"
#include "store/repositories.h"
#include "support/recording_writer.h"

enum class Mode { Plain, Operator, Cinema, Desktop };

inline const char* modeName(Mode m) {
    switch (m) {
        case Mode::Plain:
            return "plain";
        case Mode::Operator:
            return "operator";
        case Mode::Cinema:
            return "cinema";
        case Mode::Desktop:
            return "desktop";
    }
    return "?";
}

// Puts the process in one mode with the given account settings (the start-only settings read
// from those variables), and the defaults back afterwards.
class ModeGuard {
public:
    explicit ModeGuard(Mode mode, EnvVars settings = {}) {
        switch (mode) {
            case Mode::Plain:
                break;
            case Mode::Operator:
                settings["OPERATOR"] = "1";
                break;
            case Mode::Cinema:
                settings["CINEMA"] = "1";
                break;
            case Mode::Desktop:
                // Desktop wins over an operator setting.
                settings["DESKTOP"] = "1";
                settings["OPERATOR"] = "1";
                break;
        }
        useStartSettings(readSettings(settings).start);
    }
    ~ModeGuard() { useStartSettings(readSettings({}).start); }
    ModeGuard(const ModeGuard&) = delete;
    ModeGuard& operator=(const ModeGuard&) = delete;
};

// An App whose accounts live in a real store.json in a scratch directory, with in-memory sessions.
class AccountsApp {
public:
    AccountsApp() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "tarvix-accounts-XXXXXX").string();
        dir_ = ::mkdtemp(pattern.data());
        EXPECT_FALSE(dir_.empty());
        app.signIn = std::make_shared<SignInThrottle>();
        app.signups = std::make_shared<SignupRateTable>();
        open();
    }
    ~AccountsApp() {
        app.users.reset();
        app.db.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    AccountsApp(const AccountsApp&) = delete;
    AccountsApp& operator=(const AccountsApp&) = delete;

    // Drops the store and loads it again from its file, as a restart would.
    void reopen() {
        app.users.reset();
        app.db.reset();
        open();
    }

    void addUser(const std::string& name, const std::string& role,
                 const std::string& password = "pw") {
        ASSERT_TRUE(app.users->create(User{name, password, name, role}));
    }

    User user(const std::string& name) const {
        auto u = app.users->get(name);
        EXPECT_TRUE(u) << name;
        return u ? *u : User{};
    }

    // Username to role of every account.
    std::map<std::string, std::string> roles() const {
        std::map<std::string, std::string> out;
        auto all = app.users->list();
        EXPECT_TRUE(all);
        for (const User& u : all.value_or(std::vector<User>{})) {
            out[u.Username] = u.Role;
        }
        return out;
    }

    // A signed-in session for the user name, carried as the session cookie of the request.
    void signIn(Request& r, const std::string& username, const std::string& token = "tok-1") {
        ASSERT_TRUE(app.sessions->put(token, username));
        r.headers.add("Cookie", "session=" + token);
    }

    App app;

private:
    void open() {
        app.db = NewJSONDB(dir_ + "/store.json");
        app.users = std::make_shared<UsersJSON>(app.db);
        if (!app.sessions) {
            app.sessions = std::make_shared<MemorySessions>();
        }
    }

    std::string dir_;
};

// A POST carrying a URL-encoded form body.
inline Request makeFormRequest(std::string_view target, std::string body) {
    Request r = makeRequest("POST", target, std::move(body));
    r.headers.set("Content-Type", "application/x-www-form-urlencoded");
    return r;
}
