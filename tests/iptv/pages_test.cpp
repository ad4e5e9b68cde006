// The zapping window of the watch page.
#include "iptv_pages/pages.h"

#include <gtest/gtest.h>

TEST(IPTVZapWindow, KeepsEightyAroundTheChannelInsideTheList) {
    struct Case {
        size_t count, pos, first, last;
    };
    // The end is exclusive, and the window starts 40 before the channel, held between 0 and count
    // - 80. Of 200 channels, position 190 would start at 150 and is pulled back to 120, as is the
    // out-of-range 500.
    const Case cases[] = {
        {0, 0, 0, 0},         {1, 0, 0, 1},         {80, 79, 0, 80},      {81, 80, 1, 81},
        {200, 5, 0, 80},      {200, 40, 0, 80},     {200, 41, 1, 81},     {200, 100, 60, 140},
        {200, 190, 120, 200}, {200, 199, 120, 200}, {200, 500, 120, 200},
    };
    for (const auto& c : cases) {
        auto [first, last] = iptvZapWindow(c.count, c.pos);
        EXPECT_EQ(first, c.first) << c.count << " " << c.pos;
        EXPECT_EQ(last, c.last) << c.count << " " << c.pos;
    }
}
