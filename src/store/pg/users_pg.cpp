#include "store/pg/pg_database.h"
#include "store/pg/pg_rows.h"
#include "store/pg/pg_store.h"

namespace {

// Serialises account creation, so that an account completed "with every other in view" sees
// the accounts created just before it.
constexpr long long kUsersLock = 0x7461727669780002LL;

class UsersPG : public UserStore {
public:
    explicit UsersPG(std::shared_ptr<PGDatabase> db) : db_(std::move(db)) {}

    Status create(const User& user) override { return createWith(user, nullptr); }

    Result<User> get(const std::string& username) const override {
        return db_->with("read an account", [&](pqxx::connection& c) -> Result<User> {
            pqxx::read_transaction w(c);
            auto r =
                w.exec_params(std::string("SELECT ") + kUserColumns + " FROM users WHERE key = $1",
                              clean(username));
            if (r.empty()) {
                return fail(errNotFound());
            }
            return userFrom(r[0]);
        });
    }

    Result<std::vector<User>> list() const override {
        return db_->with("list accounts", [&](pqxx::connection& c) -> Result<std::vector<User>> {
            pqxx::read_transaction w(c);
            return all(w);
        });
    }

    Status update(const User& user) override {
        return modify(user.Username, [&](User& u) {
            u = user;
            return true;
        });
    }

    Status modify(const std::string& username, const std::function<bool(User&)>& fn) override {
        return db_->with("change an account", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            auto r = w.exec_params(
                std::string("SELECT ") + kUserColumns + " FROM users WHERE key = $1 FOR UPDATE",
                clean(username));
            if (r.empty()) {
                return fail(errNotFound());
            }
            User changed = userFrom(r[0]);
            if (!fn(changed)) {
                return {};
            }
            putUser(w, username, changed);
            w.commit();
            return {};
        });
    }

    Status createWith(
        const User& user,
        const std::function<void(User&, const std::vector<User>&)>& complete) override {
        return db_->with("create an account", [&](pqxx::connection& c) -> Status {
            pqxx::work w(c);
            w.exec_params("SELECT pg_advisory_xact_lock($1)", kUsersLock);
            auto r = w.exec_params("SELECT 1 FROM users WHERE key = $1", clean(user.Username));
            if (!r.empty()) {
                return fail(ErrorCode::Conflict, "username taken");
            }
            User account = user;
            if (complete) {
                complete(account, all(w));
            }
            putUser(w, user.Username, account);
            w.commit();
            return {};
        });
    }

private:
    template <class Tx>
    static std::vector<User> all(Tx& w) {
        auto r = w.exec(std::string("SELECT ") + kUserColumns + " FROM users ORDER BY key");
        std::vector<User> out;
        out.reserve(r.size());
        for (const auto& row : r) {
            out.push_back(userFrom(row));
        }
        return out;
    }

    std::shared_ptr<PGDatabase> db_;
};

}  // namespace

std::shared_ptr<UserStore> newUsersPG(std::shared_ptr<PGDatabase> db) {
    return std::make_shared<UsersPG>(std::move(db));
}
