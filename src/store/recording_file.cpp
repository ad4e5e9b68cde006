// The schedule of recordings of one process, in data/recordings.json.
#include <fstream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/log.h"
#include "store/json_fields.h"
#include "store/recording_book.h"

using nlohmann::json;

namespace {

// The id is left out because writeLocked() uses it as the key of this object. A field added here
// needs its counterpart in fromJSON().
json toJSON(const Recording& r) {
    return {{"owner", r.Owner},
            {"channel", r.Channel},
            {"channelName", r.ChannelName},
            {"url", r.URL},
            {"title", r.Title},
            {"start", r.Start},
            {"stop", r.Stop},
            {"every", r.Every},
            {"state", r.State},
            {"error", r.Error},
            {"video", r.VideoID},
            {"gaps", r.Gaps},
            {"gapSeconds", r.GapSeconds},
            {"bytes", r.Bytes},
            {"last", r.LastMs}};
}

Recording fromJSON(const std::string& id, const json& j) {
    Recording r;
    r.ID = id;
    r.Owner = jsonText(j, "owner");
    r.Channel = jsonText(j, "channel");
    r.ChannelName = jsonText(j, "channelName");
    r.URL = jsonText(j, "url");
    r.Title = jsonText(j, "title");
    r.Start = jsonNumber<int64_t>(j, "start");
    r.Stop = jsonNumber<int64_t>(j, "stop");
    // Anything but a JSON boolean, a missing field included, reads as false, so the entry counts
    // as a single recording and not as a rule.
    auto every = j.find("every");
    r.Every = every != j.end() && every->is_boolean() && every->get<bool>();
    r.State = jsonText(j, "state");
    r.Error = jsonText(j, "error");
    r.VideoID = jsonText(j, "video");
    r.Gaps = static_cast<int>(jsonNumber<int64_t>(j, "gaps"));
    r.GapSeconds = jsonNumber<int64_t>(j, "gapSeconds");
    r.Bytes = jsonNumber<int64_t>(j, "bytes");
    r.LastMs = jsonNumber<int64_t>(j, "last");
    return r;
}

// Keeps the whole schedule in kept_ and writes all of it out on a change. The file is read once,
// by the first all(); add(), put() and erase() work on kept_ alone, so all() has to come before
// them, or their write would replace the file with a schedule that lacks its earlier entries.
class RecordingFile final : public RecordingBook {
public:
    explicit RecordingFile(std::string path) : path_(std::move(path)) {}

    Result<std::map<std::string, Recording>> all() override {
        std::scoped_lock lock(mu_);
        if (!read_) {
            read_ = true;
            readLocked();
        }
        return kept_;
    }

    Result<bool> add(const Recording& r) override {
        std::scoped_lock lock(mu_);
        if (kept_.count(r.ID)) {
            return false;
        }
        kept_[r.ID] = r;
        // A recording that could not be written is taken out again, so that a retry with the same
        // id is not answered false as a duplicate.
        if (auto written = writeLocked(); !written) {
            kept_.erase(r.ID);
            return fail(written.error());
        }
        return true;
    }

    // Unlike add() and erase(), this keeps the change in memory when the write fails; as a write
    // covers the whole map, the next one that succeeds carries it too.
    Status put(const Recording& r) override {
        std::scoped_lock lock(mu_);
        kept_[r.ID] = r;
        return writeLocked();
    }

    Status erase(const std::string& id) override {
        std::scoped_lock lock(mu_);
        auto it = kept_.find(id);
        if (it == kept_.end()) {
            return {};
        }
        Recording gone = it->second;
        kept_.erase(it);
        if (auto written = writeLocked(); !written) {
            kept_[id] = gone;
            return written;
        }
        return {};
    }

    bool shared() const override { return false; }

    // With shared() false there is no other holder to lose to, so take() and renew() succeed
    // whatever the id.
    Result<bool> take(const std::string&, const std::string&, std::chrono::seconds) override {
        return true;
    }
    Result<bool> renew(const std::string&, const std::string&, std::chrono::seconds) override {
        return true;
    }
    Status release(const std::string&, const std::string&) override { return {}; }

private:
    void readLocked() {
        std::ifstream in(path_, std::ios::binary);
        if (!in) {
            return;  // nothing scheduled yet
        }
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        json doc = json::parse(text, nullptr, false);
        // Text that does not parse gives a discarded value instead of an exception and fails
        // is_object() here; an empty file ends up the same way. Moving the file aside keeps the
        // next write from replacing it.
        if (!doc.is_object() || !doc.contains("recordings") || !doc["recordings"].is_object()) {
            auto aside = moveFileAside(path_);
            logf("recordings: {} is damaged{}; starting with none", path_,
                 aside ? ", kept as " + *aside : "");
            return;
        }
        for (const auto& [id, j] : doc["recordings"].items()) {
            if (j.is_object()) {
                kept_[id] = fromJSON(id, j);
            }
        }
    }

    Status writeLocked() const {
        // Starts as an object, not null: with no recordings left the file must still hold an empty
        // object, as readLocked() takes a null there for damage.
        json list = json::object();
        for (const auto& [id, r] : kept_) {
            list[id] = toJSON(r);
        }
        return writeFileAtomic(path_, json{{"recordings", list}}.dump(1));
    }

    const std::string path_;
    std::mutex mu_;
    bool read_ = false;                      // guarded by mu_
    std::map<std::string, Recording> kept_;  // guarded by mu_
};

}  // namespace

std::shared_ptr<RecordingBook> newRecordingFile(std::string path) {
    return std::make_shared<RecordingFile>(std::move(path));
}
