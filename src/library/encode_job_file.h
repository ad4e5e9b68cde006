// The job queue of one process in data/encodes.json (its own file: the title's record keeps the
// file as sent). A job that was being prepared when the process stopped waits again when the
// file is read at the next start.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "store/encode_queue.h"

class EncodeJobFile : public EncodeQueue {
public:
    explicit EncodeJobFile(std::string file) : file_(std::move(file)) {}

    // Reads the file; a damaged one is moved aside and the queue starts empty.
    [[nodiscard]] Status load();

    Status put(const EncodeRecord& job) override;
    Result<std::optional<EncodeRecord>> claim(const std::string& holder,
                                              std::chrono::seconds lease) override;
    Result<EncodeLease> renew(const std::string& id, const std::string& holder,
                              std::chrono::seconds lease, double done, double secondsLeft) override;
    Status finish(const std::string& id, const std::string& holder,
                  const EncodeRecord& end) override;
    Status cancel(const std::string& id) override;
    Status retry(const std::string& id) override;
    Result<std::optional<EncodeRecord>> get(const std::string& id) const override;
    Result<std::vector<EncodeRecord>> all() const override;
    bool shared() const override { return false; }

private:
    Status saveLocked() const;

    const std::string file_;
    mutable std::shared_mutex mu_;  // shared by readers: a list page asks for each card's job
    std::map<std::string, EncodeRecord> jobs_;  // guarded by mu_
    std::set<std::string> cancelAsked_;         // guarded by mu_
    int64_t nextQueued_ = 1;                    // guarded by mu_
};
