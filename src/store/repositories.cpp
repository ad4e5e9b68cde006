#include "store/repositories.h"

#include <time.h>

#include <algorithm>

#include "store/unicode_text.h"

namespace {

// The query with its texts lower-cased once, not once per title.
struct PreparedQuery {
    explicit PreparedQuery(const MediaQuery& q)
        : search(lowerText(q.Search)),
          category(lowerText(q.Category)),
          owner(q.Owner),
          includePending(q.IncludePending),
          trending(q.Sort == "trending") {}

    bool matches(const Video& v) const {
        if (!search.empty()) {
            std::string text = v.Title;
            text.push_back(' ');
            text.append(v.Channel);
            text.push_back(' ');
            text.append(v.Description);
            if (lowerText(text).find(search) == std::string::npos) {
                return false;
            }
        }
        if (!category.empty() && lowerText(v.Category) != category) {
            return false;
        }
        if (!owner.empty()) {
            return equalFoldText(v.Owner, owner);
        }
        if (!includePending) {
            std::string status = lowerText(v.Status);
            if (status == "pending" || status == "private") {
                return false;
            }
        }
        return true;
    }

    std::string search;
    std::string category;
    std::string owner;
    bool includePending;
    bool trending;
};

}  // namespace

Status MediaJSON::bumpViews(const std::string& id) {
    bool found = false;
    // Counted at once, written within half a second with the other counts of that moment; a
    // count that fails to save stays in memory and goes out with the next write.
    db_->writeSoon([&](dbFile& d) {
        auto it = d.Videos.find(id);
        found = it != d.Videos.end();
        if (found) {
            ++it->second.Views;
        }
        return found;
    });
    if (!found) {
        return fail(errNotFound());
    }
    return {};
}

Status MediaJSON::remove(const std::string& id) {
    return db_->change(
        [&](dbFile& d) { return replaceIn(d, &dbFile::Videos, id, std::optional<Video>()); });
}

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
    PreparedQuery q(query);
    return db_->read([&](const dbFile& d) {
        // Order pointers and copy once at the end: moving whole records around in the sort
        // costs more than the filtering.
        std::vector<const Video*> kept;
        for (const auto& [id, v] : d.Videos) {
            if (q.matches(v)) {
                kept.push_back(&v);
            }
        }
        // The map walk is in id order, so a stable sort leaves ties in id order: the same query
        // always lists the same way.
        if (q.trending) {
            std::stable_sort(kept.begin(), kept.end(),
                             [](const Video* a, const Video* b) { return a->Views > b->Views; });
        } else {
            std::stable_sort(kept.begin(), kept.end(), [](const Video* a, const Video* b) {
                return a->Created > b->Created;
            });
        }
        kept.erase(kept.begin(),
                   kept.begin() + static_cast<std::ptrdiff_t>(std::min(query.Offset, kept.size())));
        if (query.Limit > 0 && kept.size() > query.Limit) {
            kept.resize(query.Limit);
        }
        std::vector<Video> out;
        out.reserve(kept.size());
        for (const Video* v : kept) {
            out.push_back(*v);
        }
        return out;
    });
}

Status MediaJSON::save(const Video& video) {
    return db_->change(
        [&](dbFile& d) { return replaceIn(d, &dbFile::Videos, video.ID, std::optional(video)); });
}

Status UsersJSON::create(const User& user) { return createWith(user, nullptr); }

Status UsersJSON::createWith(const User& user,
                             const std::function<void(User&, const std::vector<User>&)>& complete) {
    bool taken = false;
    Status written = db_->change([&](dbFile& d) -> JSONDB::Undo {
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

Status UsersJSON::update(const User& user) {
    return modify(user.Username, [&](User& u) {
        u = user;
        return true;
    });
}

Status UsersJSON::modify(const std::string& username, const std::function<bool(User&)>& fn) {
    bool found = false;
    Status written = db_->change([&](dbFile& d) -> JSONDB::Undo {
        auto it = d.Users.find(username);
        found = it != d.Users.end();
        if (!found) {
            return nullptr;
        }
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

void MemorySessions::touch(const std::string& token, int64_t at, std::string_view name) {
    std::scoped_lock lock(mu_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) {
        return;
    }
    it->second.lastUsed = std::max(it->second.lastUsed, at);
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
    std::sort(out.begin(), out.end(), [](const SessionInfo& a, const SessionInfo& b) {
        return a.lastUsed != b.lastUsed ? a.lastUsed > b.lastUsed : a.created > b.created;
    });
    return out;
}
