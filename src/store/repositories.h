// The title and account repositories over the shared JSON document, and the in-memory sessions.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/document_store.h"
#include "store/interfaces.h"

// Titles in the document's videos map, under the document's lock.
class MediaJSON : public MediaStore {
public:
    explicit MediaJSON(std::shared_ptr<JSONDB> db) : db_(std::move(db)) {}

    [[nodiscard]] Status bumpViews(const std::string& id) override;
    [[nodiscard]] Status remove(const std::string& id) override;
    [[nodiscard]] Result<Video> get(const std::string& id) const override;
    [[nodiscard]] Result<std::vector<Video>> list(const MediaQuery& query) const override;
    [[nodiscard]] Status save(const Video& video) override;
    [[nodiscard]] Result<TitleCounts> count() const override;
    [[nodiscard]] Result<CatalogGaps> catalogGaps() const override;
    [[nodiscard]] Result<LibraryTotals> totals() const override;
    [[nodiscard]] Result<std::vector<std::int64_t>> countCreated(
        const std::vector<std::int64_t>& bounds) const override;
    [[nodiscard]] Result<std::optional<TitleNeighbours>> neighbours(
        const std::string& id) const override;

private:
    std::shared_ptr<JSONDB> db_;
};

// Accounts in the document's users map, under the document's lock.
class UsersJSON : public UserStore {
public:
    explicit UsersJSON(std::shared_ptr<JSONDB> db) : db_(std::move(db)) {}

    [[nodiscard]] Status create(const User& user) override;
    [[nodiscard]] Result<User> get(const std::string& username) const override;
    [[nodiscard]] Result<std::vector<User>> list() const override;
    [[nodiscard]] Status update(const User& user) override;
    [[nodiscard]] Status modify(const std::string& username,
                                const std::function<bool(User&)>& fn) override;
    [[nodiscard]] Status createWith(
        const User& user,
        const std::function<void(User&, const std::vector<User>&)>& complete) override;

private:
    std::shared_ptr<JSONDB> db_;
};

// Sessions live only in memory: a restart signs everybody out. They never expire on their own.
class MemorySessions : public SessionStore {
public:
    [[nodiscard]] Status remove(const std::string& token) override;
    [[nodiscard]] Result<std::optional<std::string>> get(const std::string& token) const override;
    [[nodiscard]] Status put(const std::string& token, const std::string& username) override;
    bool rename(const std::string& token, const std::string& name) override;
    void touch(const std::string& token, int64_t at, std::string_view name) override;
    std::vector<SessionInfo> listFor(const std::string& username) const override;

private:
    mutable std::mutex mu_;
    std::map<std::string, SessionInfo> tokens_;  // guarded by mu_
};
