// Reading a resumable upload's Upload-Metadata: pairs of a key and its base64 value.
#include "http/tus_metadata.h"

#include <gtest/gtest.h>

using Values = std::multimap<std::string, std::string>;

TEST(TusMetadata, ReadsPairsAndRefusesMalformedOnes) {
    const struct {
        const char* header;
        std::optional<Values> want;
    } cases[] = {
        {"", Values{}},
        {"title SG9tZSB2aWRlbw==,filename YS5tcDQ=",
         Values{{"filename", "a.mp4"}, {"title", "Home video"}}},
        {" title  SGk= , is_private", Values{{"is_private", ""}, {"title", "Hi"}}},
        {"title SGk", Values{{"title", "Hi"}}},  // unpadded
        {"title SG!k", std::nullopt},            // outside the alphabet
        {"title SGk= extra", std::nullopt},
        {" SGk=", Values{{"SGk=", ""}}},  // a key alone
        {"title =SGk", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseTusMetadata(c.header), c.want) << c.header;
    }
}
