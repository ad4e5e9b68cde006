// Continue watching: where each signed-in viewer stopped in each title, the resume offer of the
// watch pages and the "Continue watching" row of the home pages. Positions live behind
// ProgressStore; the default keeps them in their own file under data/, never in the store.
#pragma once

#include <boost/describe/class.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "http/request.h"
#include "http/response.h"
#include "store/document_store.h"
#include "store/progress_store.h"

struct App;

// Whether a position counts as watched to the end: past 95% of the title, or under 30 seconds
// before its end. Such titles leave the row and get no resume offer.
bool watchedToEnd(const WatchPosition& p);

// Positions in one JSON file, rewritten whole and atomically on every change. Each account keeps
// its newest kMaxPerAccount positions; a damaged file is moved aside, never overwritten.
class FileProgress : public ProgressStore {
public:
    static constexpr std::size_t kMaxPerAccount = kMaxPositionsPerAccount;

    explicit FileProgress(std::string path);
    Status save(const std::string& username, const WatchPosition& p) override;
    std::optional<WatchPosition> get(const std::string& username,
                                     const std::string& videoID) const override;
    std::vector<WatchPosition> list(const std::string& username) const override;

private:
    std::string path_;
    std::mutex writeMu_;  // serialises file writes, taken before mu_
    mutable std::mutex mu_;
    std::map<std::string, std::vector<WatchPosition>> byUser_;  // guarded by mu_, newest first
};

// Reads the file's text: {"accounts": {user: [{"id", "position", "duration", "updated"}]}},
// each account's list newest first and cut to kMaxPerAccount. Entries with a missing id are
// skipped and numbers of the wrong type read as 0. Nothing when the text is not such a document.
std::optional<std::map<std::string, std::vector<WatchPosition>>> decodeProgress(
    std::string_view text);
// The file's text for the positions: what FileProgress writes and decodeProgress reads.
std::string encodeProgress(const std::map<std::string, std::vector<WatchPosition>>& byUser);

// "12:34": minutes (any number of them), a colon and two-digit seconds, seconds rounded down.
std::string formatPosition(double seconds);

// One link of the "Continue watching" row.
struct ContinueItem {
    std::string ID;
    std::string Title;
    std::string Thumb;
    std::string Duration;
    std::string Resume;    // "12:34"
    int64_t Position = 0;  // whole seconds
    int64_t Percent = 0;   // of the duration, 0 when unknown
};
BOOST_DESCRIBE_STRUCT(ContinueItem, (), (ID, Title, Thumb, Duration, Resume, Position, Percent))

// The row as a page field: set only when it has items, so the page shows its section once.
struct ContinueRow {
    std::vector<ContinueItem> Items;
};
BOOST_DESCRIBE_STRUCT(ContinueRow, (), (Items))

// The resume offer of a watch page.
struct ResumeOffer {
    int64_t Seconds = 0;
    std::string At;  // "12:34"
};
BOOST_DESCRIBE_STRUCT(ResumeOffer, (), (Seconds, At))

inline constexpr std::size_t kContinueRowSize = 12;

// The viewer's row: titles with a saved position that the viewer may still see and has not
// watched to the end, last watched first, at most kContinueRowSize. Empty when signed out.
std::vector<ContinueItem> continueRow(App& app, const Request& r,
                                      const std::optional<User>& viewer);

// The offer for one title: the saved position when there is one worth resuming.
std::optional<ResumeOffer> resumeOffer(ProgressStore& positions, const std::optional<User>& viewer,
                                       const std::string& videoID);

// /api/progress. POST (form: id, position, duration; "sid" where the session travels so): saves
// the signed-in viewer's position, 204. GET ?id=: the saved position as JSON, 404 when none.
// 401 signed out, 404 for a title the viewer may not see, 400 for bad numbers.
[[nodiscard]] Status handleProgress(App& app, const Request& r, ResponseWriter& w);
