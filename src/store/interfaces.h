// The small interfaces through which handlers reach titles, accounts and sessions, so that the
// storage behind them can change without touching the handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "store/catalog_gaps.h"
#include "store/library_totals.h"
#include "store/not_found.h"
#include "store/records.h"

// A place in a listing's order: just after the title with this id, whose sort key (Views in the
// trending order, else Created) was Key when it was listed.
struct TitleCursor {
    std::int64_t Key = 0;
    std::string ID{};

    bool operator==(const TitleCursor&) const = default;
};

// The filter and order of a title list.
struct MediaQuery {
    std::string Search{};    // one substring of "title channel description", any case; "" for all
    std::string Category{};  // whole category, any case; "" for all
    std::string Sort{};      // exactly "trending": most viewed first; anything else: newest first
    bool IncludePending = false;  // list pending and private titles too
    std::string Owner{};          // only this member's titles, pending and private ones included
    std::size_t Limit = 0;        // at most this many, the first in order; 0 for all
    std::size_t Offset = 0;       // skips this many first in order (before Limit applies)
    // Starts just after this place rather than at the head (Offset then skips from there): a
    // next page costs what the first does however deep it lies.
    std::optional<TitleCursor> After{};

    bool trending() const { return Sort == "trending"; }
    // Where the given title stands in this query's order, for a next page's After.
    TitleCursor cursorAt(const Video& v) const {
        return TitleCursor{trending() ? v.Views : v.Created, v.ID};
    }
};

// How many titles the library holds, all of them and those waiting for approval.
struct TitleCounts {
    std::int64_t Titles = 0;
    std::int64_t Pending = 0;  // status "pending" in any case

    bool operator==(const TitleCounts&) const = default;
};

// The titles around one in the newest-first order of the publicly listed titles.
struct TitleNeighbours {
    Video Prev;  // the one before it, or the last when it is the first
    Video Next;  // the one after it, or the first when it is the last
};

// Library titles. Results are copies; saved records are copied in.
class MediaStore {
public:
    virtual ~MediaStore() = default;
    // Adds one view; NotFound (and no write) when the title does not exist.
    [[nodiscard]] virtual Status bumpViews(const std::string& id) = 0;
    // Removes the title when present; succeeds either way. Its files are not touched.
    [[nodiscard]] virtual Status remove(const std::string& id) = 0;
    // The title with exactly this id, or NotFound.
    [[nodiscard]] virtual Result<Video> get(const std::string& id) const = 0;
    // The titles that pass the query, in its order; ties in id order.
    [[nodiscard]] virtual Result<std::vector<Video>> list(const MediaQuery& query) const = 0;
    // Inserts or replaces the title under its ID.
    [[nodiscard]] virtual Status save(const Video& video) = 0;
    // Counted without reading the records out.
    [[nodiscard]] virtual Result<TitleCounts> count() const = 0;
    [[nodiscard]] virtual Result<CatalogGaps> catalogGaps() const = 0;
    // Kept as titles change (or summed by the database), without reading the titles out.
    [[nodiscard]] virtual Result<LibraryTotals> totals() const = 0;
    // How many titles (pending and private ones included) were created in each span between
    // two neighbouring bounds (ascending; a span holds its first second, not the next bound):
    // bounds.size() - 1 counts, found through the newest-first order rather than a scan.
    [[nodiscard]] virtual Result<std::vector<std::int64_t>> countCreated(
        const std::vector<std::int64_t>& bounds) const = 0;
    // The neighbours of the title with this id, the order wrapping round at its ends (a title
    // alone is its own neighbour); nothing when no publicly listed title has this id.
    [[nodiscard]] virtual Result<std::optional<TitleNeighbours>> neighbours(
        const std::string& id) const = 0;
};

// Accounts, keyed by exact user name.
class UserStore {
public:
    virtual ~UserStore() = default;
    // Inserts the account; Conflict "username taken" when that exact name exists.
    [[nodiscard]] virtual Status create(const User& user) = 0;
    // The account with exactly this name, or NotFound.
    [[nodiscard]] virtual Result<User> get(const std::string& username) const = 0;
    // Every account, in no order callers may rely on.
    [[nodiscard]] virtual Result<std::vector<User>> list() const = 0;
    // Replaces the account whole; NotFound when no account has this name.
    [[nodiscard]] virtual Status update(const User& user) = 0;
    // Reads, changes and writes one account in one step, so that two changes at once lose
    // nothing: fn gets the stored account and returns whether it changed it. NotFound when no
    // account has this name; a failed write leaves the account as it was.
    [[nodiscard]] virtual Status modify(const std::string& username,
                                        const std::function<bool(User&)>& fn) = 0;
    // Inserts the account like create(), letting complete() adjust it first with every other
    // account in view, all in one step (for example: the first account manages the copy).
    [[nodiscard]] virtual Status createWith(
        const User& user, const std::function<void(User&, const std::vector<User>&)>& complete) = 0;
};

// One signed-in session as the account page lists it. Times are seconds since 1970 UTC.
struct SessionInfo {
    std::string token;
    std::string username;
    std::string name;      // the device: given when a TV is paired, else from its browser
    int64_t created = 0;   // when the session was made
    int64_t lastUsed = 0;  // the last request that resolved it (created when none since)
};

// Sign-in sessions: token to user name, with each session's device name and last use.
class SessionStore {
public:
    virtual ~SessionStore() = default;
    // Forgets the token when present; fails (Unavailable) when the store cannot be reached.
    [[nodiscard]] virtual Status remove(const std::string& token) = 0;
    // The user name the token is bound to; nothing when the token is unknown. Fails
    // (Unavailable) when the store cannot be read, which is not the same as signed out.
    [[nodiscard]] virtual Result<std::optional<std::string>> get(
        const std::string& token) const = 0;
    // Binds the token, replacing an earlier binding; fails (Unavailable) when it could not be kept.
    [[nodiscard]] virtual Status put(const std::string& token, const std::string& username) = 0;
    // Names the device the session belongs to; false when the token is unknown.
    virtual bool rename(const std::string& token, const std::string& name) = 0;
    // Notes a use of the session at `at`; `name` becomes its device name when it has none yet.
    virtual void touch(const std::string& token, int64_t at, std::string_view name) = 0;
    // Every session of the account (user names compared exactly), most recently used first.
    virtual std::vector<SessionInfo> listFor(const std::string& username) const = 0;
};
