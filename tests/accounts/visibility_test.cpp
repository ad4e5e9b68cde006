/*
 * Checks who may see a video, given its status text, its owner, the viewer and the program's mode.
 * The tables call both the reference and the pointer overloads, so the two must agree on each row;
 * the last test passes a request and lets the function find the signed-in account itself.
 */
#include "accounts/visibility.h"

#include <gtest/gtest.h>

#include "accounts_fixture.h"

namespace {

Video titled(std::string status, std::string owner) {
    Video v;
    v.ID = "v1";
    v.Status = std::move(status);
    v.Owner = std::move(owner);
    return v;
}

// A status hides the video when it reads pending or private after trimming and ignoring case.
// Other text leaves it public, so "rejected" and the partial "pend" are visible.
TEST(VideoPublic, StatusTable) {
    struct Case {
        std::string status;
        bool want;
    };
    const Case cases[] = {
        {"", true},         {"pending", false}, {"Pending ", false}, {" PRIVATE\t", false},
        {"private", false}, {"approved", true}, {"rejected", true},  {"pend", true},
    };
    for (const Case& c : cases) {
        Video v = titled(c.status, "");
        EXPECT_EQ(videoPublic(v), c.want) << "[" << c.status << "]";
        EXPECT_EQ(videoPublic(&v), c.want) << "[" << c.status << "]";
    }
    // A missing video counts as public, so a true result does not prove that a video exists.
    EXPECT_TRUE(videoPublic(nullptr));
}

TEST(CanSeeVideo, ViewerTable) {
    struct Case {
        std::string name;
        Mode mode;
        std::string status, owner;
        std::optional<User> viewer;
        bool want;
    };
    auto who = [](std::string name, std::string role = "") {
        return std::optional<User>(User{name, "", name, role});
    };
    // The last row pairs an empty owner with a viewer whose name is empty too: two equal empty
    // names must not make an owner.
    const Case cases[] = {
        {"public to anybody", Mode::Plain, "", "alice", std::nullopt, true},
        {"private hidden from visitors", Mode::Plain, "private", "alice", std::nullopt, false},
        {"owner in another case", Mode::Plain, "private", "Alice", who("aLICE"), true},
        {"another member", Mode::Plain, "Private", "alice", who("bob"), false},
        {"site admin outside operator mode", Mode::Plain, "pending", "alice", who("admin", "admin"),
         false},
        {"named admin outside operator mode", Mode::Plain, "private", "alice", who("admin"), false},
        {"super user in operator mode", Mode::Operator, "pending", "alice", who("Admin"), true},
        {"super user in Cinema mode", Mode::Cinema, "private", "", who("admin"), true},
        {"no owner is nobody's", Mode::Plain, "pending", "", who(""), false},
    };
    for (const Case& c : cases) {
        // Built inside the loop so that each row runs in its own mode.
        ModeGuard mode(c.mode);
        Video v = titled(c.status, c.owner);
        EXPECT_EQ(canSeeVideo(c.viewer, v), c.want) << c.name;
        EXPECT_EQ(canSeeVideo(c.viewer, &v), c.want) << c.name;
    }
    EXPECT_TRUE(canSeeVideo(std::nullopt, nullptr));
}

TEST(CanSeeVideo, ResolvesTheRequestsAccount) {
    ModeGuard mode(Mode::Plain);
    AccountsApp t;
    t.addUser("alice", "");
    Video v = titled("private", "ALICE");
    Request anon = makeRequest("GET", "/watch/v1");
    Request owner = makeRequest("GET", "/watch/v1");
    // Only this request is signed in; anon asks for the same path and stays a visitor.
    t.signIn(owner, "alice");
    EXPECT_FALSE(canSeeVideo(t.app, anon, v));
    EXPECT_TRUE(canSeeVideo(t.app, owner, v));
    EXPECT_TRUE(canSeeVideo(t.app, anon, nullptr));
}

}  // namespace
