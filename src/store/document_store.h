// The single-file JSON document that holds every persistent record (data/store.json), and the
// store object that keeps it in memory and writes it back whole after every change.
#pragma once

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/result.h"
#include "store/document_codec.h"
#include "store/media_index.h"
#include "store/not_found.h"
#include "store/record_stores.h"

// Sets the record under key in one of the document's maps (removes it when value is empty) and
// returns how to restore what was there before. The undo is empty when nothing changed, except
// that a removal of a missing record still counts as a change (it is written all the same).
template <class Rec>
std::function<void(dbFile&)> replaceIn(dbFile& d, std::map<std::string, Rec> dbFile::*member,
                                       const std::string& key,
                                       std::type_identity_t<std::optional<Rec>> value) {
    auto& records = d.*member;
    std::optional<Rec> before;
    if (auto it = records.find(key); it != records.end()) {
        before = it->second;
    }
    if (value) {
        records.insert_or_assign(key, *std::move(value));
    } else {
        records.erase(key);
    }
    return [member, key, before = std::move(before)](dbFile& doc) {
        if (before) {
            (doc.*member).insert_or_assign(key, *before);
        } else {
            (doc.*member).erase(key);
        }
    };
}

// Holds the document in memory behind one reader-writer lock and rewrites the file on every
// change. A write operation returns once a write containing its change has been flushed to the
// device, or has failed. Writes that arrive while another is in flight are flushed together by
// the next write, so a burst of changes costs a few file writes, not one each.
//
// A failed write never touches the last good file. Changes made through change() (and the
// operations built on it) are then rolled back in memory and the failure is returned, so that
// nobody is told "saved" about something a restart would lose. Changes made through write()
// (view counts, start-up migrations) stay in memory and go out with the next write that works.
//
// The titles carry an index of their orders (see store/media_index.h). The title operations
// below keep it up to date as they go; any other change that may touch the titles (write(),
// writeSoon(), change() and their undo) marks it stale, and the next listing rebuilds it once.
// Changes to other records go through changeRecords(), which keeps the titles out of reach.
class JSONDB : public LiveStore, public ShowStore, public IPTVStore {
public:
    // Loads path. Never fails: a missing file gives an empty store; a file that cannot be decoded
    // is moved aside (see the .cpp) and the store starts empty. Then the legacy IPTV file beside
    // it is migrated when the store holds no playlist, and the title index is built.
    explicit JSONDB(std::string path);
    // Writes what writeSoon() left pending before the store goes away.
    ~JSONDB() override;
    JSONDB(const JSONDB&) = delete;
    JSONDB& operator=(const JSONDB&) = delete;

    const std::string& path() const { return path_; }

    // Restores what one change replaced; empty when the change altered nothing.
    using Undo = std::function<void(dbFile&)>;

    // Live channels, newest Created first (ties by id).
    std::vector<LiveChannel> listLive() const override;
    [[nodiscard]] Result<LiveChannel> getLive(const std::string& id) const override;
    [[nodiscard]] Status saveLive(const LiveChannel& channel) override;
    // Removes the channel when present; writes the file in every case.
    [[nodiscard]] Status deleteLive(const std::string& id) override;

    // Slideshows, newest Created first (ties by id).
    std::vector<Slideshow> listShows() const override;
    [[nodiscard]] Result<Slideshow> getShow(const std::string& id) const override;
    [[nodiscard]] Status saveShow(const Slideshow& show) override;

    // Saved playlists, newest Created first (ties keep the stored order).
    std::vector<IPTVPlaylist> listIPTVPlaylists() const override;
    // The first playlist with this id in stored order.
    std::optional<IPTVPlaylist> getIPTVPlaylist(const std::string& id) const override;
    // Replaces the playlist in place (or appends it) and replaces all of its channels with the
    // given ones, appended at the end. The caller sets the channels' PlaylistID.
    [[nodiscard]] Status saveIPTVPlaylist(const IPTVPlaylist& playlist,
                                          const std::vector<IPTVChannel>& channels) override;
    // The playlist's channels in stored order; group matches ignoring case, query is a
    // lower-cased substring of "name group". Empty group or query means no filter.
    std::vector<IPTVChannel> iptvChannelsFor(const std::string& playlistID,
                                             const std::string& query,
                                             const std::string& group) const override;
    // The first channel with this id in stored order.
    std::optional<IPTVChannel> getIPTVChannel(const std::string& id) const override;

    // Runs fn(const dbFile&) under the read lock and returns what it returns, which must be a
    // copy, never a reference into the document. For the repositories that share this
    // document; fn must not call back into the store.
    template <class F>
    auto read(F&& fn) const {
        std::shared_lock lock(mu_);
        return std::forward<F>(fn)(static_cast<const dbFile&>(data_));
    }

    // Runs fn(dbFile&) under the write lock; fn returns true when it changed something that must
    // be written. Returns after that change is on disk, or with the write's error; the change
    // stays in memory either way and goes out with the next write. fn must not call back into the
    // store.
    template <class F>
    Status write(F&& fn) {
        std::uint64_t seq = 0;
        {
            std::unique_lock lock(mu_);
            if (!apply(Touches::Anything, std::forward<F>(fn))) {
                return {};
            }
            seq = ++changes_;
        }
        return waitDurable(seq);
    }

    // Like write(), but returns at once: the change is written by a background flush within
    // writeSoonDelay() of the last file's size, together with every other change made meanwhile
    // (and at the server's stop). For view counts, where a page must not wait for the disk and a
    // crash may lose the counting of the last interval. Returns whether fn changed something.
    template <class F>
    bool writeSoon(F&& fn) {
        return writeSoonAs(Touches::Anything, std::forward<F>(fn));
    }
    // How long a deferred write gathers changes: about a second per MB of the last file written,
    // so that rewriting a large store under steady views stays within a few MB/s of disk.
    static constexpr std::chrono::milliseconds kWriteSoonDelay{500};
    static constexpr std::chrono::milliseconds kWriteSoonMaxDelay{30000};
    static std::chrono::milliseconds writeSoonDelay(std::size_t fileBytes);
    // Writes every change made so far now; returns the write's error.
    [[nodiscard]] Status flush();

    // Runs fn(dbFile&) under the write lock; fn returns the Undo of what it changed (empty when
    // nothing changed). Returns after that change is on disk; when the write fails, the change is
    // undone in memory and the error returned. fn must not call back into the store.
    template <class F>
    [[nodiscard]] Status change(F&& fn) {
        return changeAs(Touches::Anything, std::forward<F>(fn));
    }
    // Like change(), for every record but the titles: while fn (and its undo) runs, the document's
    // Videos map is set aside, so fn sees it empty and the title index stays as it is. fn must not
    // add titles.
    template <class F>
    [[nodiscard]] Status changeRecords(F&& fn) {
        return changeAs(Touches::Others, std::forward<F>(fn));
    }

    // Runs fn(const dbFile&, const TitleIndex&) under the read lock with the title index up to
    // date (rebuilt first when stale) and returns what it returns, which must be a copy.
    template <class F>
    auto readTitles(F&& fn) const {
        for (;;) {
            {
                std::shared_lock lock(mu_);
                if (titlesFresh_) {
                    return std::forward<F>(fn)(static_cast<const dbFile&>(data_),
                                               static_cast<const TitleIndex&>(titles_));
                }
            }
            std::unique_lock lock(mu_);
            if (!titlesFresh_) {
                titles_.rebuild(data_.Videos);
                titlesFresh_ = true;
            }
        }
    }
    // Stores the title under id (removes it when value is empty) like change(): returns once it
    // is on disk; a failed write restores what was there. A removal of a missing title is written
    // all the same.
    [[nodiscard]] Status putTitle(const std::string& id, std::optional<Video> value);
    // Adds one view to the title, written like writeSoon(); false (and no write) when no title
    // has this id.
    bool countView(const std::string& id);

    // Number of file writes made so far (each may carry many changes).
    std::uint64_t writeCount() const;

private:
    // What a change may touch, so that the title index stays right: Titles changes go through
    // setTitle() and keep it, Others cannot reach the titles, Anything marks the index stale.
    enum class Touches { Anything, Titles, Others };
    // Runs fn(data_) under the write lock (held by the caller) as `touches` says.
    template <class F>
    decltype(auto) apply(Touches touches, F&& fn) {
        if (touches == Touches::Others) {
            TitlesSetAside aside(data_);
            return std::forward<F>(fn)(data_);
        }
        if (touches == Touches::Anything) {
            titlesFresh_ = false;
            return std::forward<F>(fn)(data_);
        }
        try {
            return std::forward<F>(fn)(data_);
        } catch (...) {
            titlesFresh_ = false;  // a title change cut short may have left the index behind
            throw;
        }
    }
    template <class F>
    [[nodiscard]] Status changeAs(Touches touches, F&& fn) {
        std::uint64_t seq = 0;
        Undo undo;
        {
            std::unique_lock lock(mu_);
            undo = apply(touches, std::forward<F>(fn));
            if (!undo) {
                return {};
            }
            seq = ++changes_;
        }
        Status written = waitDurable(seq);
        if (!written) {
            std::unique_lock lock(mu_);
            apply(touches, undo);
        }
        return written;
    }
    template <class F>
    bool writeSoonAs(Touches touches, F&& fn) {
        {
            std::unique_lock lock(mu_);
            if (!apply(touches, std::forward<F>(fn))) {
                return false;
            }
            ++changes_;
        }
        scheduleFlush();
        return true;
    }
    // Moves the titles out of the document for as long as it lives (the nodes, and so the
    // index's pointers into them, stay where they are).
    class TitlesSetAside {
    public:
        explicit TitlesSetAside(dbFile& d) : d_(d), kept_(std::move(d.Videos)) {
            d_.Videos.clear();
        }
        ~TitlesSetAside() {
            assert(d_.Videos.empty());
            d_.Videos.swap(kept_);
        }
        TitlesSetAside(const TitlesSetAside&) = delete;
        TitlesSetAside& operator=(const TitlesSetAside&) = delete;

    private:
        dbFile& d_;
        TitleMap kept_;
    };
    // Under the write lock: sets or removes one title, keeping the index when it is fresh.
    void setTitle(const std::string& id, std::optional<Video> value);

    void load();
    void migrateIPTVFile();
    // Makes sure a write containing change number seq has finished, writing it when no other
    // thread is already doing so.
    [[nodiscard]] Status waitDurable(std::uint64_t seq);
    // Wakes the background flusher (started on first use) for writeSoon().
    void scheduleFlush();
    void flushLoop();
    // Writes the bytes over path_ through a temporary file beside it. Only when the rename itself
    // is impossible (a single-file bind mount: EBUSY, EXDEV) and the new content is complete
    // beside it is the file rewritten in place; any other failure leaves the old file as it was.
    [[nodiscard]] Status persistBytes(const std::string& bytes);

    const std::string path_;

    mutable std::shared_mutex mu_;
    dbFile data_;  // guarded by mu_
    // The index of data_.Videos, valid only while titlesFresh_; both guarded by mu_ (rebuilt by
    // readers under the write lock).
    mutable TitleIndex titles_;
    mutable bool titlesFresh_ = false;
    std::uint64_t changes_ = 0;  // guarded by mu_; numbers every change
    bool writable_ = true;       // cleared when a damaged file could not be moved aside

    // Group commit. Taken only without mu_ held, except that a writer holds nothing else.
    mutable std::mutex flushMu_;
    std::condition_variable flushed_;
    bool flushing_ = false;      // guarded by flushMu_; one writer at a time
    std::uint64_t durable_ = 0;  // guarded by flushMu_; changes up to here have been written
    std::uint64_t writes_ = 0;   // guarded by flushMu_
    // Recent failed writes: the changes (from, upto] they carried and why they failed.
    struct Failure {
        std::uint64_t from = 0;
        std::uint64_t upto = 0;
        Error error;
    };
    std::deque<Failure> failures_;  // guarded by flushMu_

    // Background flush for writeSoon().
    std::mutex soonMu_;
    std::condition_variable soonCv_;
    bool soonPending_ = false;  // guarded by soonMu_
    bool stopping_ = false;     // guarded by soonMu_
    std::thread flusher_;       // started by the first writeSoon(), joined by the destructor
    std::uint64_t stopHook_ = 0;
    std::atomic<std::size_t> lastFileBytes_{0};  // the size of the last file read or written

    // Used only by the thread holding the writer role (flushing_).
    std::string buffer_;
    bool failing_ = false;
};

// Opens the store at path (normally "data/store.json").
std::shared_ptr<JSONDB> NewJSONDB(const std::string& path);
