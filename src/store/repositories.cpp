/*
 * Serves titles and accounts from the shared JSON document and sessions from a map in memory. The
 * title and account methods hand callbacks to the document: single lookups go through read(),
 * title listings and counts through readTitles(), which adds an index, and account changes through
 * changeRecords(), whose callback returns an undo. Results are copied out before a callback ends,
 * as the document may change afterwards. The session methods share one map under a mutex of their
 * own.
 */
#include "store/repositories.h"

#include <time.h>

#include <algorithm>

Status MediaJSON::bumpViews(const std::string& id) {
    // Counted at once, written by the deferred write with the other counts of that interval; a
    // count that fails to save stays in memory and goes out with the next write.
    if (!db_->countView(id)) {
        return fail(errNotFound());
    }
    return {};
}

Status MediaJSON::remove(const std::string& id) { return db_->putTitle(id, std::nullopt); }

Result<Video> MediaJSON::get(const std::string& id) const {
    return db_->read([&](const dbFile& d) -> Result<Video> {
        auto it = d.Videos.find(id);
        if (it == d.Videos.end()) {
            return fail(errNotFound());
        }
        return it->second;
    });
}

Result<std::vector<Video>> MediaJSON::list(const MediaQuery& query) const {
    TitleQuery q(query.Search, query.Category, query.Owner, query.IncludePending, query.trending());
    std::optional<TitlePlace> after;
    if (query.After) {
        after = TitlePlace{query.After->Key, query.After->ID};
    }
    return db_->readTitles([&](const dbFile&, const TitleIndex& titles) {
        // The index picks and orders pointers; the records are copied once, at the end.
        std::vector<const Video*> picked =
            titles.select(q, query.Offset, query.Limit, after ? &*after : nullptr);
        // The pointers in picked lead to the document's own records, so the copying has to be done
        // inside the callback.
        std::vector<Video> out;
        out.reserve(picked.size());
        for (const Video* v : picked) {
            out.push_back(*v);
        }
        return out;
    });
}

Status MediaJSON::save(const Video& video) { return db_->putTitle(video.ID, video); }

Result<TitleCounts> MediaJSON::count() const {
    return db_->readTitles([](const dbFile&, const TitleIndex& titles) {
        return TitleCounts{static_cast<std::int64_t>(titles.size()),
                           static_cast<std::int64_t>(titles.pending())};
    });
}

Result<CatalogGaps> MediaJSON::catalogGaps() const {
    return db_->readTitles([](const dbFile&, const TitleIndex& titles) { return titles.gaps(); });
}

Result<LibraryTotals> MediaJSON::totals() const {
    return db_->readTitles([](const dbFile&, const TitleIndex& titles) { return titles.totals(); });
}

Result<std::vector<std::int64_t>> MediaJSON::countCreated(
    const std::vector<std::int64_t>& bounds) const {
    return db_->readTitles([&](const dbFile&, const TitleIndex& titles) {
        std::vector<std::int64_t> out;
        // Neighbouring bounds form the intervals, so n bounds give n - 1 counts: {0, 100, 200}
        // counts 0 to 100, then 100 to 200. Adding 1 to i, instead of taking 1 from size(), keeps
        // an empty list from wrapping round to a huge limit; no bound or a single one gives an
        // empty result.
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            out.push_back(titles.countCreated(bounds[i], bounds[i + 1]));
        }
        return out;
    });
}

// An unknown id is not an error here but gives an empty optional, as does a title without
// neighbours. Testing prev alone relies on around() returning both pointers or neither.
Result<std::optional<TitleNeighbours>> MediaJSON::neighbours(const std::string& id) const {
    return db_->readTitles([&](const dbFile& d, const TitleIndex& titles) {
        std::optional<TitleNeighbours> out;
        auto it = d.Videos.find(id);
        if (it == d.Videos.end()) {
            return out;
        }
        auto [prev, next] = titles.around(*it);
        if (prev != nullptr) {
            out = TitleNeighbours{*prev, *next};
        }
        return out;
    });
}

Status UsersJSON::create(const User& user) { return createWith(user, nullptr); }

// The name check, complete() and the insertion run in one changeRecords() callback, so complete()
// decides from the accounts as they stand at the moment of insertion. The list it gets does not
// hold the new account.
Status UsersJSON::createWith(const User& user,
                             const std::function<void(User&, const std::vector<User>&)>& complete) {
    bool taken = false;
    Status written = db_->changeRecords([&](dbFile& d) -> JSONDB::Undo {
        if (d.Users.contains(user.Username)) {
            taken = true;
            return nullptr;
        }
        User account = user;
        if (complete) {
            std::vector<User> others;
            others.reserve(d.Users.size());
            for (const auto& [name, u] : d.Users) {
                others.push_back(u);
            }
            complete(account, others);
        }
        // The key is the name that was checked above, so complete() has to leave the copy's
        // Username as it is.
        return replaceIn(d, &dbFile::Users, user.Username, std::optional(std::move(account)));
    });
    if (taken) {
        return fail(ErrorCode::Conflict, "username taken");
    }
    return written;
}

Result<User> UsersJSON::get(const std::string& username) const {
    return db_->read([&](const dbFile& d) -> Result<User> {
        auto it = d.Users.find(username);
        if (it == d.Users.end()) {
            return fail(errNotFound());
        }
        return it->second;
    });
}

Result<std::vector<User>> UsersJSON::list() const {
    return db_->read([](const dbFile& d) {
        std::vector<User> out;
        out.reserve(d.Users.size());
        for (const auto& [name, u] : d.Users) {
            out.push_back(u);
        }
        return out;
    });
}

// Replaces the whole record, so fields the caller read earlier overwrite newer ones; to change a
// single field use modify(), which starts from the current record.
Status UsersJSON::update(const User& user) {
    return modify(user.Username, [&](User& u) {
        u = user;
        return true;
    });
}

Status UsersJSON::modify(const std::string& username, const std::function<bool(User&)>& fn) {
    bool found = false;
    Status written = db_->changeRecords([&](dbFile& d) -> JSONDB::Undo {
        auto it = d.Users.find(username);
        found = it != d.Users.end();
        if (!found) {
            return nullptr;
        }
        // The function gets a copy: when it returns false its edits are dropped and the stored
        // record stays as it was. The found flag keeps this case apart from an unknown name, since
        // both return no undo.
        User changed = it->second;
        if (!fn(changed)) {
            return nullptr;
        }
        return replaceIn(d, &dbFile::Users, username, std::optional(std::move(changed)));
    });
    if (!found) {
        return fail(errNotFound());
    }
    return written;
}

Status MemorySessions::remove(const std::string& token) {
    std::scoped_lock lock(mu_);
    tokens_.erase(token);
    return {};
}

Result<std::optional<std::string>> MemorySessions::get(const std::string& token) const {
    std::scoped_lock lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) {
        return std::optional<std::string>();
    }
    return std::optional<std::string>(it->second.username);
}

// Putting a token that exists already starts it afresh: its name is emptied and both times become
// now.
Status MemorySessions::put(const std::string& token, const std::string& username) {
    const int64_t now = static_cast<int64_t>(::time(nullptr));
    std::scoped_lock lock(mu_);
    tokens_.insert_or_assign(token, SessionInfo{token, username, "", now, now});
    return {};
}

bool MemorySessions::rename(const std::string& token, const std::string& name) {
    std::scoped_lock lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) {
        return false;
    }
    it->second.name = name;
    return true;
}

// A token removed in the meantime is ignored, so a late call cannot bring its session back.
void MemorySessions::touch(const std::string& token, int64_t at, std::string_view name) {
    std::scoped_lock lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) {
        return;
    }
    // Calls may arrive out of order: with 200 stored, a late 150 leaves 200.
    it->second.lastUsed = std::max(it->second.lastUsed, at);
    // Only fills a gap: a name set through rename() or by an earlier call stays.
    if (it->second.name.empty()) {
        it->second.name = std::string(name);
    }
}

std::vector<SessionInfo> MemorySessions::listFor(const std::string& username) const {
    std::vector<SessionInfo> out;
    {
        std::scoped_lock lock(mu_);
        for (const auto& [token, info] : tokens_) {
            if (info.username == username) {
                out.push_back(info);
            }
        }
    }
    // Sorts the copies once the lock is released. The latest use comes first, and of two sessions
    // with equal lastUsed the one created later.
    std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) {
        return a.lastUsed != b.lastUsed ? a.lastUsed > b.lastUsed : a.created > b.created;
    });
    return out;
}
