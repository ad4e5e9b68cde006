// Every UserStore, written once: accounts created, read, replaced, changed in one step and
// completed with the others in view, on the JSON document and on PostgreSQL.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "store/repositories.h"
#include "support/store_suites.h"

namespace {

using UserSuite = StoreSuite<UserStore>;

// Covers the single-account calls: create refuses a name in use, while update and modify refuse a
// name that does not exist.
TEST_P(UserSuite, CreateGetUpdateList) {
    ASSERT_TRUE(store_->create({"alice", "h1", "Alice", ""}));
    auto taken = store_->create({"alice", "h2", "Other", ""});
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().code, ErrorCode::Conflict);
    EXPECT_EQ(taken.error().message, "username taken");
    // The refused create must not have touched the stored account, so the password is still h1 and
    // not h2.
    EXPECT_EQ(store_->get("alice")->Password, "h1");
    EXPECT_TRUE(store_->create({"Alice", "h3", "Capital", ""}));  // names compare exactly

    ASSERT_TRUE(store_->update({"alice", "h4", "Alice", "admin"}));
    EXPECT_EQ(*store_->get("alice"), (User{"alice", "h4", "Alice", "admin"}));
    // Update never creates an account; the count of two further down, alice and Alice, confirms
    // that nothing was added.
    auto missing = store_->update({"nobody", "", "", ""});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(isNotFound(missing.error()));
    EXPECT_EQ(missing.error().message, "not found");
    EXPECT_TRUE(isNotFound(store_->get("ALICE").error()));
    EXPECT_EQ(store_->list()->size(), 2u);
    // The callback would accept the change, but with no account to hand it the result must be not
    // found.
    EXPECT_TRUE(isNotFound(store_->modify("nobody", [](User&) { return true; }).error()));

    restart();
    EXPECT_EQ(store_->get("alice")->Role, "admin");
    EXPECT_EQ(store_->get("Alice")->Name, "Capital");
}

TEST_P(UserSuite, CreateWithSeesTheOtherAccounts) {
    // The first account created is completed with nobody else in view.
    auto firstManages = [](User& u, const std::vector<User>& others) {
        // The list must leave out the account being created. If it were included it would never be
        // empty, and nobody would become admin.
        if (others.empty()) {
            u.Role = "admin";
        }
    };
    ASSERT_TRUE(store_->createWith({"alice", "h1", "Alice", ""}, firstManages));
    ASSERT_TRUE(store_->createWith({"bob", "h2", "Bob", ""}, firstManages));
    EXPECT_EQ(store_->get("alice")->Role, "admin");
    EXPECT_EQ(store_->get("bob")->Role, "");
    auto taken = store_->createWith({"bob", "h3", "Again", ""}, firstManages);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().message, "username taken");
    // A refused createWith leaves the existing bob as he was.
    EXPECT_EQ(store_->get("bob")->Password, "h2");
}

// Changes from many threads and two handles at once all land, and of several sign-ups at once
// exactly one sees no admin before it.
TEST_P(UserSuite, ModifyAndCreateWithSeeEveryEarlierChange) {
    // The password serves as a counter, so a lost update shows up as a total that is too low.
    ASSERT_TRUE(store_->create({"ann", "0", "Ann", ""}));
    EXPECT_TRUE(store_->modify("ann", [](User&) { return false; }));  // unchanged is fine
    std::shared_ptr<UserStore> other = open();
    ASSERT_TRUE(other);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Odd threads use one handle and even threads the other, so a lock held inside a
            // single handle is not enough to pass.
            UserStore& users = i % 2 ? *store_ : *other;
            for (int k = 0; k < 25; ++k) {
                EXPECT_TRUE(users.modify("ann", [](User& u) {
                    // The read and the write both happen inside the callback, so modify has to
                    // keep other writers out, or notice them, between the two.
                    u.Password = std::to_string(std::stoi(u.Password) + 1);
                    return true;
                }));
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // 8 threads times 25 increments, starting from 0.
    EXPECT_EQ(store_->get("ann")->Password, "200");

    // The joined threads must be dropped before the vector is reused, since joining them a second
    // time would throw.
    threads.clear();
    std::atomic<int> admins{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            UserStore& users = i % 2 ? *store_ : *other;
            User u{"u" + std::to_string(i), "p", "", ""};
            EXPECT_TRUE(users.createWith(u, [&](User& mine, const std::vector<User>& others) {
                // Grants the role only when no account in view has it. Ann was created without a
                // role, so she does not count.
                for (const User& o : others) {
                    if (o.Role == "admin") {
                        return;
                    }
                }
                mine.Role = "admin";
                ++admins;
            }));
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    // Two sign-ups that miss each other would make this 2. So would running the callback again
    // after it has granted the role, because the counter is raised inside it.
    EXPECT_EQ(admins.load(), 1);
    // Ann and u0 to u7: every sign-up succeeds, whether or not it became admin.
    EXPECT_EQ(store_->list()->size(), 9u);
}

const Implementation<UserStore> kUserStores[] = {
    {"Document", [](Backing& b) { return std::make_shared<UsersJSON>(b.document()); }},
    {"Postgres", [](Backing& b) { return newUsersPG(b.postgres()); }},
};
INSTANTIATE_TEST_SUITE_P(Stores, UserSuite, ::testing::ValuesIn(kUserStores),
                         implementationName<UserStore>);

}  // namespace
