#include "accounts/passwords.h"

#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "store/interfaces.h"

namespace {

TEST(Passwords, HashIsArgon2idWithFreshSalt) {
    auto a = hashPassword("correct horse");
    auto b = hashPassword("correct horse");
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(a->starts_with("$argon2id$")) << *a;
    EXPECT_NE(*a, *b);
    EXPECT_TRUE(isPasswordHash(*a));
    EXPECT_TRUE(passwordMatches(*a, "correct horse"));
    EXPECT_TRUE(passwordMatches(*b, "correct horse"));
    EXPECT_FALSE(passwordMatches(*a, "correct horsE"));
    EXPECT_FALSE(passwordMatches(*a, ""));
}

TEST(Passwords, StoredValueRules) {
    struct Case {
        std::string stored, given;
        bool want;
    };
    const Case cases[] = {
        {"hunter2", "hunter2", true},
        {"hunter2", "Hunter2", false},
        {"hunter2", "hunter", false},
        {"hunter2", "hunter22", false},
        {"hunter2", "", false},
        {std::string("ab\0", 3), "ab", false},  // padding must not make lengths equal
        {"", "", false},                        // no stored password: no sign-in
        {"$argon2id$v=19$broken", "$argon2id$v=19$broken", false},  // a damaged hash is no text
        {"$2a$10$notours", "$2a$10$notours", true},  // not argon2: plain text of an older copy
    };
    for (const Case& c : cases) {
        EXPECT_EQ(passwordMatches(c.stored, c.given), c.want) << c.stored << " / " << c.given;
    }
}

TEST(CheckPassword, PlainTextIsUpgradedOnSuccessOnly) {
    ModeGuard mode(Mode::Plain);
    AccountsApp t;
    t.addUser("alice", "", "hunter2");

    User u = t.user("alice");
    EXPECT_FALSE(checkPassword(t.app, u, "wrong"));
    EXPECT_EQ(u.Password, "hunter2");
    t.reopen();
    EXPECT_EQ(t.user("alice").Password, "hunter2");

    u = t.user("alice");
    ASSERT_TRUE(checkPassword(t.app, u, "hunter2"));
    EXPECT_TRUE(u.Password.starts_with("$argon2id$")) << u.Password;
    t.reopen();  // the hash reached the file
    User stored = t.user("alice");
    EXPECT_EQ(stored.Password, u.Password);
    EXPECT_EQ(stored.Name, "alice");
    EXPECT_EQ(stored.Role, "");

    // The same password keeps working against the hash, which is not rewritten again.
    EXPECT_TRUE(checkPassword(t.app, stored, "hunter2"));
    EXPECT_FALSE(checkPassword(t.app, stored, "hunter3"));
    EXPECT_EQ(t.user("alice").Password, u.Password);
}

}  // namespace
