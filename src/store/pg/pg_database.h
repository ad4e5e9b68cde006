// What the repositories of this folder share: the connection pool, the text the database
// accepts, the errors it gives. Included only by this folder's .cpp files (it brings the client
// library's headers).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <pqxx/pqxx>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "common/result.h"
#include "store/unicode_text.h"

// Text the database accepts: valid UTF-8 (what the document store would read back anyway).
inline std::string clean(const std::string& s) { return validUTF8(s); }

Error dbError(const char* what, const std::exception& e);

// Lists whose interface has no room for an error give nothing on one, and say so in the log.
template <class T>
T orEmpty(Result<T> r, const char* what) {
    if (!r) {
        logf("{}: {}", what, r.error().message);
        return T{};
    }
    return *std::move(r);
}

class PGDatabase {
public:
    PGDatabase(std::string url, std::size_t limit) : url_(std::move(url)), limit_(limit) {}

    const std::string& url() const { return url_; }

    // Runs fn(pqxx::connection&) on a pooled connection and returns what it returns (a Result).
    // A connection found broken is replaced and fn run once more. That is meant for a pooled
    // connection the server closed meanwhile (a restart), where nothing reached the server; a
    // transaction broken before its commit has not committed either, and a break during the
    // commit itself is reported, never repeated. Only a view count (one statement, no
    // transaction of its own) broken after the server ran it could be counted twice.
    template <class F>
    auto with(const char* what, F&& fn) -> decltype(fn(std::declval<pqxx::connection&>())) {
        for (int attempt = 0;; ++attempt) {
            std::unique_ptr<pqxx::connection> c;
            try {
                c = acquire();
                auto out = fn(*c);
                release(std::move(c));
                return out;
            } catch (const pqxx::broken_connection& e) {
                release(std::move(c));
                if (attempt == 0) {
                    continue;
                }
                return fail(dbError(what, e));
            } catch (const std::exception& e) {
                release(std::move(c));
                return fail(dbError(what, e));
            }
        }
    }

    static std::unique_ptr<pqxx::connection> connect(const std::string& url) {
        auto c = std::make_unique<pqxx::connection>(url);
        c->set_client_encoding("UTF8");
        return c;
    }

private:
    std::unique_ptr<pqxx::connection> acquire() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !idle_.empty() || open_ < limit_; });
        if (!idle_.empty()) {
            auto c = std::move(idle_.back());
            idle_.pop_back();
            return c;
        }
        ++open_;
        lock.unlock();
        try {
            return connect(url_);
        } catch (...) {
            lock.lock();
            --open_;
            cv_.notify_one();
            throw;
        }
    }

    // Takes back a connection from acquire(); null when acquire() itself failed.
    void release(std::unique_ptr<pqxx::connection> c) {
        if (!c) {
            return;
        }
        std::scoped_lock lock(mu_);
        if (c->is_open()) {
            idle_.push_back(std::move(c));
        } else {
            --open_;
        }
        cv_.notify_one();
    }

    const std::string url_;
    const std::size_t limit_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::unique_ptr<pqxx::connection>> idle_;  // guarded by mu_
    std::size_t open_ = 0;                                 // guarded by mu_
};

// Applies the migrations the database at url has not had yet (see migrations.cpp).
[[nodiscard]] Status migrate(const std::string& url);
