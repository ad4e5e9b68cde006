/*
 * Covers the two halves of the page memo: the fingerprint that serves as a key and the store
 * bounded in bytes. A fingerprint is built from the template name and the page record, and is
 * absent when the record holds something that cannot be compared. The store drops the least
 * recently used page when a new one would exceed its limit.
 */
#include "library/page_memo.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

page sample() {
    page p;
    p.Title = "Home";
    p.Active = "home";
    p.Categories = {"Animation", "Music"};
    Video v;
    v.ID = "a";
    v.Title = "Alpha";
    v.Views = 3;
    p.Videos = {v, v};
    p.Videos[1].ID = "b";
    return p;
}

// Every change a template could show gives another fingerprint; only equal records share one.
TEST(PageMemo, FingerprintSeesEveryField) {
    const std::string base = *pageFingerprint("index.html", sample());
    EXPECT_EQ(*pageFingerprint("index.html", sample()), base);
    EXPECT_NE(*pageFingerprint("tv.html", sample()), base);

    using Change = void (*)(page&);
    // Several changes only move a boundary: {"Animation", "Music"} and {"AnimationMusic"} hold the
    // same letters, so a fingerprint that joined the strings without marking their lengths would
    // confuse them.
    const Change changes[] = {
        [](page& p) { p.Videos[1].Views = 4; },
        [](page& p) { p.Videos[0].Title = "Alph"; },
        [](page& p) { p.Videos[0].Title += "a"; },
        [](page& p) { p.Videos.pop_back(); },
        [](page& p) { p.Categories[0] = "Animatio"; },
        [](page& p) { p.Categories = {"AnimationMusic"}; },
        [](page& p) {
            User mia;
            mia.Username = "mia";
            p.User = mia;
        },
        [](page& p) { p.IsAdmin = true; },
        [](page& p) { p.Theme = "sky"; },
        [](page& p) { p.Canonical = "http://x/"; },
        [](page& p) { p.JSONLD.text = "[]"; },
        [](page& p) { p.Video = p.Videos[0]; },
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        // Start from a fresh sample, so that one change cannot hide behind another.
        page p = sample();
        changes[i](p);
        EXPECT_NE(*pageFingerprint("index.html", p), base) << "change " << i;
    }
}

// A record holding a value the memo cannot look into is never memoised.
TEST(PageMemo, SetBoundFieldsAreNotFingerprinted) {
    page p = sample();
    p.Stats = std::string("counters");
    EXPECT_FALSE(pageFingerprint("index.html", p).has_value());
}

TEST(PageMemo, KeepsTheMostRecentlyUsedWithinItsBytes) {
    // An entry costs its key plus its text: 10 + 30 = 40 bytes, so two fit into 100 and a third
    // does not.
    PageMemo memo(100);
    auto html = [](char c) { return std::make_shared<const std::string>(30, c); };
    memo.put("k1" + std::string(8, '1'), html('a'));            // 40 bytes
    memo.put("k2" + std::string(8, '2'), html('b'));            // 80
    ASSERT_NE(memo.find("k1" + std::string(8, '1')), nullptr);  // k1 is now the newest
    memo.put("k3" + std::string(8, '3'), html('c'));            // 120: the oldest (k2) goes
    EXPECT_EQ(memo.find("k2" + std::string(8, '2')), nullptr);
    EXPECT_EQ(*memo.find("k1" + std::string(8, '1')), std::string(30, 'a'));
    EXPECT_EQ(*memo.find("k3" + std::string(8, '3')), std::string(30, 'c'));
    memo.put("big", std::make_shared<const std::string>(200, 'x'));  // larger than the memo
    EXPECT_EQ(memo.find("big"), nullptr);
    // The oversized page was turned away without pushing out the two already held.
    EXPECT_EQ(memo.size(), 2u);
}

}  // namespace
