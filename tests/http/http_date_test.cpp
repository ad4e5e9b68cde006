/*
 * Checks the date text for given epoch seconds, and the reverse for three date forms, where text
 * that names no real date or a zone other than GMT gives no value.
 */
#include "http/http_date.h"

#include <gtest/gtest.h>

TEST(HTTPDate, FormatsIMFFixdate) {
    EXPECT_EQ(formatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
    EXPECT_EQ(formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(HTTPDate, ParsesTheThreeForms) {
    struct Case {
        const char* text;
        std::optional<int64_t> want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
        {"Sun Nov  6 08:49:37 1994", 784111777},
        {" Thu, 01 Jan 1970 00:00:00 GMT ", 0},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The text is printed on failure because several rows expect the same value.
        EXPECT_EQ(parseHTTPDate(c.text), c.want) << c.text;
    }
}
