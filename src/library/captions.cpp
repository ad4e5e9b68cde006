#include "library/captions.h"

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "app/app.h"
#include "common/atomic_file.h"
#include "common/file_cache.h"
#include "common/log.h"
#include "storage/object_store.h"

namespace {

using Index = std::map<std::string, std::vector<CaptionTrack>>;

// Every read and write of the file goes through this lock, so that two members' changes never
// overwrite each other.
std::mutex& indexLock() {
    static std::mutex mu;
    return mu;
}

Result<Index> readIndex() {
    std::ifstream in(kSubtitlesFile, std::ios::binary);
    if (!in) {
        return Index{};
    }
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) {
        return fail(ErrorCode::Unavailable, std::string(kSubtitlesFile) + " cannot be read");
    }
    Index index;
    for (const auto& [id, tracks] : doc.items()) {
        if (!tracks.is_array()) {
            continue;
        }
        for (const auto& t : tracks) {
            if (t.is_object()) {
                index[id].push_back(
                    CaptionTrack{t.value("lang", ""), t.value("label", ""), t.value("ref", "")});
            }
        }
    }
    return index;
}

// The file as last parsed, kept while it is unchanged on disk: a watch page costs one stat, not
// a read and a parse of every title's tracks. Guarded by indexLock().
struct ParsedIndex {
    FileVersion version;
    std::shared_ptr<const Index> index;
};
ParsedIndex& parsedIndex() {
    static ParsedIndex parsed;
    return parsed;
}

// The index as it is on disk now (empty when there is no file); called under indexLock().
Result<std::shared_ptr<const Index>> currentIndex() {
    auto version = fileVersion(kSubtitlesFile);
    if (!version) {
        return std::make_shared<const Index>();
    }
    ParsedIndex& parsed = parsedIndex();
    if (parsed.index && parsed.version == *version) {
        return parsed.index;
    }
    auto index = readIndex();
    if (!index) {
        return tl::unexpected(index.error());
    }
    // Kept under the version seen before the read: a write in between is read again next time.
    parsed = {*version, std::make_shared<const Index>(std::move(*index))};
    return parsed.index;
}

Status writeIndex(const Index& index) {
    nlohmann::json doc = nlohmann::json::object();
    for (const auto& [id, tracks] : index) {
        if (tracks.empty()) {
            continue;
        }
        auto& list = doc[id] = nlohmann::json::array();
        for (const CaptionTrack& t : tracks) {
            list.push_back({{"lang", t.Lang}, {"label", t.Label}, {"ref", t.Src}});
        }
    }
    return writeFileAtomic(kSubtitlesFile, doc.dump(2) + "\n");
}

// Reads the file, lets `change` edit the index and writes it back; returns what change returns
// (the track it replaced or removed).
template <class Change>
Result<std::optional<CaptionTrack>> changeIndex(Change change) {
    std::lock_guard lock(indexLock());
    auto index = readIndex();
    if (!index) {
        return tl::unexpected(index.error());
    }
    std::optional<CaptionTrack> before = change(*index);
    if (auto st = writeIndex(*index); !st) {
        return tl::unexpected(st.error());
    }
    return before;
}

}  // namespace

std::string captionKey(const std::string& id, const std::string& lang) {
    return "subs/" + id + "/" + lang + ".vtt";
}

Result<std::vector<CaptionTrack>> captionTracks(const std::string& id) {
    std::lock_guard lock(indexLock());
    auto index = currentIndex();
    if (!index) {
        return tl::unexpected(index.error());
    }
    auto it = (*index)->find(id);
    return it == (*index)->end() ? std::vector<CaptionTrack>{} : it->second;
}

Result<std::optional<CaptionTrack>> saveCaptionTrack(const std::string& id,
                                                     const CaptionTrack& track) {
    return changeIndex([&](Index& index) {
        std::optional<CaptionTrack> replaced;
        auto& tracks = index[id];
        for (CaptionTrack& t : tracks) {
            if (t.Lang == track.Lang) {
                replaced = t;
                t = track;
            }
        }
        if (!replaced) {
            tracks.push_back(track);
        }
        return replaced;
    });
}

Result<std::optional<CaptionTrack>> removeCaptionTrack(const std::string& id,
                                                       const std::string& lang) {
    return changeIndex([&](Index& index) {
        std::optional<CaptionTrack> removed;
        std::erase_if(index[id], [&](const CaptionTrack& t) {
            if (t.Lang != lang) {
                return false;
            }
            removed = t;
            return true;
        });
        return removed;
    });
}

std::vector<CaptionTrack> pageCaptions(App& app, const Request& r, const std::string& id) {
    auto tracks = captionTracks(id);
    if (!tracks) {
        logf("subtitles of {}: {}", id, tracks.error().message);
        return {};
    }
    std::shared_ptr<ObjectStore> store = objects(app);
    for (CaptionTrack& t : *tracks) {
        if (!store) {
            break;
        }
        auto url = store->Resolve(r.ctx, t.Src);
        if (url && !url->empty()) {
            t.Src = std::move(*url);
        }
    }
    return std::move(*tracks);
}
