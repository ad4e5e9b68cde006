/*
 * Checks two helpers that sort out a media reference: one tells whether it is a web address, the
 * other turns it into the path of an existing local file or an empty string. The second runs
 * against a small folder tree made for the test.
 */
#include "cinema/push_cinema.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/temp_dir.h"

TEST(PushCinema, IsHTTPURL) {
    const std::pair<const char*, bool> cases[] = {
        {"http://a/b", true},    {"https://a", true},  {"HTTP://a", false},
        {"ftp://a", false},      {" http://a", false}, {"http:/a", false},
        {"/media/x.mp4", false}, {"", false},          {"https://", true},
    };
    for (auto [text, want] : cases) {
        EXPECT_EQ(isHTTPURL(text), want) << text;
    }
}

// Paths are relative to the working directory, as the server runs.
TEST(PushCinema, LocalMediaFile) {
    TempDir dir;
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    std::filesystem::create_directories("data/encoded/t1");
    std::filesystem::create_directories("data/uploads/sub");
    std::filesystem::create_directories("elsewhere");
    // secret.txt really exists: /media/encoded/../../secret.txt, mapped under data/encoded, would
    // reach it, so its empty result shows a refusal and not a missing file.
    for (const char* f : {"data/encoded/t1/720.mp4", "data/uploads/sub/raw.mov",
                          "data/uploads/top.mp4", "elsewhere/clip.mp4", "secret.txt"}) {
        std::ofstream(f) << "x";
    }
    // /media/encoded/ maps to data/encoded/, and other /media/ paths map to data/uploads/.
    const std::pair<std::string, std::string> cases[] = {
        {"/media/encoded/t1/720.mp4", "data/encoded/t1/720.mp4"},
        {"  /media/encoded/t1/720.mp4  ", "data/encoded/t1/720.mp4"},
        {"/media/sub/raw.mov", "data/uploads/sub/raw.mov"},
        {"/media/top.mp4", "data/uploads/top.mp4"},
        {"/media/encoded/gone/720.mp4", ""},
        {"/media/encoded/t1", ""},  // a folder is no file
        {"elsewhere/clip.mp4", "elsewhere/clip.mp4"},
        {"/media/../secret.txt", ""},
        {"/media/encoded/../../secret.txt", ""},
        {"https://cdn.example/x.mp4", ""},
        {"", ""},
        {"   ", ""},
    };
    for (const auto& [ref, want] : cases) {
        EXPECT_EQ(localMediaFile(ref), want) << ref;
    }
    // The working directory belongs to the whole process, so it is put back before the temporary
    // folder goes out of scope.
    std::filesystem::current_path(previous);
}
