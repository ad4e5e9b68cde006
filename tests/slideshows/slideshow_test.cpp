/*
 * Table-driven checks of how slideshow uploads are sorted by extension and how the seconds per
 * slide are read from text. The tests share no state.
 */
#include "slideshows/slideshow.h"

#include <gtest/gtest.h>

#include <string>

TEST(Slideshow, UploadExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"a.jpg", ".jpg"},
        {"B.PNG", ".png"},
        {"holiday.photo.jpeg", ".jpeg"},
        {"README", ""},
        {"dir.d/photo", ""},
        {"dir.d\\photo", ""},
        {"dir/photo.GIF", ".gif"},
        {".webp", ".webp"},
        {"trailing.", "."},
        {"", ""},
    };
    for (auto [name, want] : cases) {
        EXPECT_EQ(uploadExtension(name), want) << name;
    }
}

TEST(Slideshow, AcceptedTypes) {
    for (const char* e : {".jpg", ".jpeg", ".png", ".webp", ".gif"}) {
        EXPECT_TRUE(isSlidePhoto(e)) << e;
        EXPECT_FALSE(isSlideMusic(e)) << e;
    }
    for (const char* e : {".mp3", ".m4a", ".aac", ".ogg", ".wav", ".flac"}) {
        EXPECT_TRUE(isSlideMusic(e)) << e;
        EXPECT_FALSE(isSlidePhoto(e)) << e;
    }
    // ".JPG" is refused because the match is exact; uploadExtension is what lower-cases a name
    // first.
    for (const char* e : {"", ".", ".bmp", ".JPG", "jpg", ".svg", ".mp4"}) {
        EXPECT_FALSE(isSlidePhoto(e)) << e;
        EXPECT_FALSE(isSlideMusic(e)) << e;
    }
}

TEST(Slideshow, SecondsPerSlide) {
    const std::pair<const char*, int> cases[] = {
        {"", 4},
        {"0", 4},
        {"1", 4},
        {"2", 2},
        {"17", 17},
        {"30", 30},
        {"45", 30},
        {"-3", 4},
        {"x", 4},
        {"5x", 4},
        {" 5", 4},
        {"99999999999999999999", 4},
        {"9223372036854775807", 30},
    };
    // Values from 2 to 30 pass through, so 45 becomes 30, while anything below 2 or not wholly a
    // number gives 4. The 20-digit row overflows and gives 4, but the largest 64-bit value still
    // parses and is cut to 30.
    for (auto [text, want] : cases) {
        EXPECT_EQ(slideSeconds(text), want) << text;
    }
}
