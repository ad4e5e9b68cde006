/*
 * Keeps the document in memory and saves it as one whole file. Reads copy records out under the
 * shared lock mu_; changes edit data_ under the exclusive lock, take the next change number,
 * release the lock and wait in waitDurable() until a write attempt covers that number. View counts
 * skip the wait: a background thread flushes them after a delay. Whichever waiting thread finds no
 * write running becomes the writer, encodes a snapshot and passes it to persistBytes(), which
 * replaces the file through a temporary one.
 */
#include "store/document_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "common/atomic_file.h"
#include "common/files.h"
#include "common/log.h"
#include "common/metrics.h"
#include "common/stop_hooks.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "store/unicode_text.h"

namespace {

// Tells a missing file (NotFound) from one that exists but cannot be read (Unavailable): load()
// starts a new store on the first and moves the file aside on the second.
Result<std::string> readWholeFile(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        return fail(errno == ENOENT ? ErrorCode::NotFound : ErrorCode::Unavailable,
                    std::strerror(errno));
    }
    std::string out;
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) {
                // A signal interrupted the read before it delivered any data, so it is simply
                // tried again.
                continue;
            }
            return fail(ErrorCode::Unavailable, std::strerror(errno));
        }
        if (n == 0) {
            return out;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// "data/store.json" gives "data", "/store.json" gives "/", and a bare "store.json" gives ".", so
// the result can always be opened as a directory.
std::string directoryOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Removes temporary files left by a process killed in the middle of a write.
void removeStaleTemps(const std::string& path) {
    std::string dir = directoryOf(path);
    // readdir() yields names without their directory, so the prefix is cut down to its last part
    // before comparing.
    std::string prefix = baseName(AtomicFile::tempPrefix(path));
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) {
        return;
    }
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (startsWith(name, prefix)) {
            ::unlink((dir + "/" + std::string(name)).c_str());
        }
    }
    ::closedir(d);
}

// O_TRUNC empties the file before the new bytes arrive, so a crash in between loses the old
// content. persistBytes() therefore comes here only when the complete new content already lies
// beside the file.
bool writeInPlace(const std::string& path, const std::string& bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        return false;
    }
    if (!writeAll(fd.get(), bytes, path)) {
        return false;
    }
    return ::fsync(fd.get()) == 0;
}

// Copies the records out, so the result stays valid after the caller's read lock is released.
template <class Rec>
std::vector<Rec> newestFirst(const std::map<std::string, Rec>& m) {
    std::vector<Rec> out;
    out.reserve(m.size());
    for (const auto& [id, rec] : m) {
        out.push_back(rec);
    }
    // The map walk is in id order, so a stable sort breaks ties by id.
    std::stable_sort(out.begin(), out.end(),
                     [](const Rec& a, const Rec& b) { return a.Created > b.Created; });
    return out;
}

}  // namespace

Error errNotFound() { return Error{ErrorCode::NotFound, "not found"}; }

// ---- JSONDB ---------------------------------------------------------------------------------

JSONDB::JSONDB(std::string path) : path_(std::move(path)) {
    // The order counts: the migration goes through write(), which marks the title index stale, so
    // the index is built after it. No lock is taken for load() or the rebuild because no other
    // thread can know the object yet.
    load();
    migrateIPTVFile();
    // Built now rather than by the first listing, so that no request waits for it.
    titles_.rebuild(data_.Videos);
    titlesFresh_ = true;
}

std::shared_ptr<JSONDB> NewJSONDB(const std::string& path) {
    return std::make_shared<JSONDB>(path);
}

void JSONDB::load() {
    removeStaleTemps(path_);
    auto text = readWholeFile(path_);
    if (!text && text.error().code == ErrorCode::NotFound) {
        // A first start: the store stays empty and writable, and the first change creates the
        // file.
        return;
    }
    std::string problem;
    if (!text) {
        problem = "cannot be read (" + text.error().message + ")";
    } else {
        auto doc = decodeDocument(*text);
        if (doc) {
            data_ = std::move(*doc);
            // Sets the pace of background flushes from the start, before anything has been
            // written.
            lastFileBytes_ = text->size();
            return;
        }
        problem = "cannot be decoded (" + doc.error().message + ")";
    }
    // A store that cannot be loaded must never be replaced by an empty one: keep it aside for
    // the operator to repair, and start afresh.
    auto moved = moveFileAside(path_);
    if (moved) {
        logf("store: {} {}; moved it to {} and started with an empty store", path_, problem,
             *moved);
        return;
    }
    // From here on persistBytes() refuses to write, which keeps the damaged file from being
    // overwritten.
    writable_ = false;
    logf("store: {} {} and cannot be moved aside ({}); changes will not be saved", path_, problem,
         moved.error().message);
}

// Stores written before playlists moved into this document kept them in iptv.json beside it.
void JSONDB::migrateIPTVFile() {
    {
        // The lock lives only in this block: write() below takes mu_ exclusively and would block
        // forever if this thread still held it.
        std::shared_lock lock(mu_);
        // A list that is set but empty counts as holding no playlist, so the legacy file is still
        // read.
        if (data_.IPTVPlaylists && !data_.IPTVPlaylists->empty()) {
            return;
        }
    }
    auto text = readWholeFile(directoryOf(path_) + "/iptv.json");
    if (!text) {
        return;
    }
    auto legacy = decodeIPTVFile(*text);
    if (!legacy) {
        return;
    }
    auto playlists = std::move(legacy->playlists);
    auto channels = std::move(legacy->channels);
    (void)write([&](dbFile& d) {
        // Both lists are replaced together, so channels never arrive without their playlists. If
        // the write fails they stay in memory, and the legacy file is not removed here, so a later
        // start can read it again.
        d.IPTVPlaylists = std::move(playlists);
        d.IPTVChannels = std::move(channels);
        return true;
    });
}

// Group commit. With durable_ at 4 and changes 5, 6 and 7 made, the thread waiting for 5 may write
// a snapshot up to 7; the threads waiting for 6 and 7 then return without writing. Must be called
// without mu_ held, since the writer locks it to take the snapshot.
Status JSONDB::waitDurable(std::uint64_t seq) {
    std::unique_lock lock(flushMu_);
    // Leaving the loop means that a write carrying seq was attempted, not that it succeeded; the
    // search through failures_ below decides that.
    while (durable_ < seq) {
        if (flushing_) {
            flushed_.wait(lock);
            continue;
        }
        // This thread writes for everyone: the snapshot includes every change made so far,
        // including those of threads now waiting behind it.
        flushing_ = true;
        // Only the holder of flushing_ moves durable_, so this stays the lower bound of the batch
        // while the lock is released.
        std::uint64_t from = durable_;
        // Released during the slow part, so that other threads can queue up, and so that mu_ is
        // never taken while flushMu_ is held.
        lock.unlock();
        std::uint64_t upto = 0;
        Status written;
        try {
            {
                std::shared_lock read(mu_);
                // Read under the same lock as the encoding, so that upto names exactly the last
                // change the snapshot contains.
                upto = changes_;
                encodeDocumentInto(data_, buffer_);
            }
            written = persistBytes(buffer_);
            if (written) {
                lastFileBytes_ = buffer_.size();
            }
        } catch (...) {
            lock.lock();
            // The writer role must be given back before rethrowing, or the waiters would sleep
            // forever. durable_ stays as it was, so one of them wakes, finds its change uncovered
            // and tries the write itself.
            flushing_ = false;
            flushed_.notify_all();
            throw;
        }
        lock.lock();
        flushing_ = false;
        if (!written) {
            // The range excludes from and includes upto: with from 4 and upto 7 the failure
            // belongs to changes 5, 6 and 7.
            failures_.push_back(Failure{from, upto, written.error()});
            // Waiters look their failure up right after the wake-up; a short history is plenty.
            while (failures_.size() > 256) {
                failures_.pop_front();
            }
        }
        // Moves on after a failure too; otherwise each waiter would repeat the failing write
        // instead of reporting it.
        durable_ = std::max(durable_, upto);
        // Counts attempts, failed ones included.
        ++writes_;
        flushed_.notify_all();
    }
    // Searched from the newest, since the write just waited for is most likely near the end.
    for (auto it = failures_.rbegin(); it != failures_.rend(); ++it) {
        if (seq > it->from && seq <= it->upto) {
            return fail(it->error);
        }
    }
    return {};
}

// The first call starts the thread, and later calls only set the flag and wake it. Both happen
// under soonMu_, so two first calls cannot start two threads.
void JSONDB::scheduleFlush() {
    std::scoped_lock lock(soonMu_);
    soonPending_ = true;
    if (!flusher_.joinable() && !stopping_) {
        flusher_ = std::thread([this] { flushLoop(); });
        // At an orderly stop the pending counts are written before the process exits.
        stopHook_ = addStopHook([this] { (void)flush(); });
    }
    soonCv_.notify_all();
}

void JSONDB::flushLoop() {
    std::unique_lock lock(soonMu_);
    while (true) {
        soonCv_.wait(lock, [this] { return soonPending_ || stopping_; });
        // When stopping with changes still pending, the loop goes round once more to write them
        // before it ends.
        if (stopping_ && !soonPending_) {
            return;
        }
        // Gather what arrives within the delay into one write.
        soonCv_.wait_for(lock, writeSoonDelay(lastFileBytes_), [this] { return stopping_; });
        // Cleared before the flush, not after: a change arriving during the write sets it again
        // and gets a round of its own.
        soonPending_ = false;
        // Released so that scheduleFlush(), and with it a page counting a view, does not wait for
        // the disk.
        lock.unlock();
        // A failed write keeps the counts in memory for the next write.
        (void)flush();
        lock.lock();
    }
}

std::chrono::milliseconds JSONDB::writeSoonDelay(std::size_t fileBytes) {
    // One millisecond per kB: 1 s per MB.
    const auto proportional = std::chrono::milliseconds(fileBytes / 1000);
    // 100,000 bytes would give 100 ms and is raised to 500 ms; 4,000,000 bytes give 4 s;
    // 40,000,000 bytes would give 40 s and are cut to 30 s.
    return std::clamp(proportional, kWriteSoonDelay, kWriteSoonMaxDelay);
}

// Takes the latest change number and waits for it. When an earlier attempt already covered that
// number, nothing is written and the outcome recorded for that attempt is returned.
Status JSONDB::flush() {
    std::uint64_t seq = 0;
    {
        std::shared_lock read(mu_);
        seq = changes_;
    }
    return waitDurable(seq);
}

JSONDB::~JSONDB() {
    {
        std::scoped_lock lock(soonMu_);
        // Set under the lock, so that the flusher cannot check its condition, miss the change and
        // then sleep through the wake-up. It also cuts the gathering delay short, so the join does
        // not sit out up to 30 s.
        stopping_ = true;
    }
    soonCv_.notify_all();
    if (flusher_.joinable()) {
        flusher_.join();
        // The hook captures this and must be gone before the object is. It was added together with
        // the thread, so a joinable thread means there is a hook to remove.
        removeStopHook(stopHook_);
    }
}

std::uint64_t JSONDB::writeCount() const {
    std::scoped_lock lock(flushMu_);
    return writes_;
}

// Runs only in the thread holding the writer role, which is why failing_ needs no lock. Success
// means that the new content is in place under path_.
Status JSONDB::persistBytes(const std::string& bytes) {
    if (!writable_) {
        return fail(ErrorCode::Unavailable,
                    path_ + " is damaged and could not be moved aside; nothing is saved");
    }
    metrics::Timer timer("tarvix_store_write_seconds", {});
    (void)makeDirectories(directoryOf(path_));  // a failure shows as the write's own
    auto file = AtomicFile::create(path_, 0644);
    // A failed create is turned into the same Status as a failed write, so the steps below handle
    // both alike; they test file before using it.
    Status s = file ? file->write(bytes) : Status(fail(file.error()));
    if (s) {
        s = file->commit();
    }
    // Each condition is needed: something failed, a temporary file exists, it has not replaced the
    // target yet, and the rename is what cannot work. A full disk, for example, must not lead to
    // truncating the good file.
    if (!s && file && !file->committed() && file->renameImpossible()) {
        // A single-file bind mount cannot be renamed over; the complete new content sits beside
        // it, so rewriting the file in place is the one way left to save.
        s = writeInPlace(path_, bytes)
                ? Status{}
                : Status(fail(ErrorCode::Unavailable, "rewrite " + path_ + " in place failed"));
    }
    if (s || (file && file->committed())) {
        if (!s) {
            // The new file is in place; only the directory flush failed.
            logf("store: {}", s.error().message);
        }
        // failing_ remembers the last outcome, so the log gets one line when trouble starts and
        // one when it ends.
        if (failing_) {
            logf("store: writing {} works again", path_);
            failing_ = false;
        }
        return {};
    }
    metrics::inc("tarvix_store_write_failures_total");
    // One line when writes start failing, not one per view count.
    if (!failing_) {
        logf("store: writing {} failed ({}); the file keeps its last good content", path_,
             s.error().message);
        failing_ = true;
    }
    return s;
}

// The index points into the map's nodes, so a title is dropped from it while the node still holds
// its old values, and added again once the new ones are in. While the index is stale only the map
// is changed, as the next rebuild reads it afresh.
void JSONDB::setTitle(const std::string& id, std::optional<Video> value) {
    auto it = data_.Videos.find(id);
    if (it != data_.Videos.end() && titlesFresh_) {
        titles_.drop(*it);
    }
    if (value) {
        // insert_or_assign keeps an existing node: the index takes it up again as it now is.
        it = data_.Videos.insert_or_assign(id, *std::move(value)).first;
        if (titlesFresh_) {
            titles_.add(*it);
        }
    } else if (it != data_.Videos.end()) {
        // Comes after the drop above, so a fresh index keeps no pointer to the freed node.
        data_.Videos.erase(it);
    }
    if (titlesFresh_ && titles_.wantsRebuild()) {
        // Only marks the index stale; readTitles() rebuilds it on the next listing, so this change
        // does not pay for it.
        titlesFresh_ = false;
    }
}

Status JSONDB::putTitle(const std::string& id, std::optional<Video> value) {
    return changeAs(Touches::Titles, [&](dbFile& d) -> Undo {
        std::optional<Video> before;
        if (auto it = d.Videos.find(id); it != d.Videos.end()) {
            // A copy, because setTitle() overwrites or erases the node. It stays empty for a new
            // title, and the undo then removes that title again.
            before = it->second;
        }
        setTitle(id, std::move(value));
        // The undo also goes through setTitle(), so the index follows the rollback.
        return [this, id, before = std::move(before)](dbFile&) { setTitle(id, before); };
    });
}

bool JSONDB::countView(const std::string& id) {
    return writeSoonAs(Touches::Titles, [&](dbFile& d) {
        auto it = d.Videos.find(id);
        if (it == d.Videos.end()) {
            // Reports no change, so no change number is used and no flush is scheduled.
            return false;
        }
        if (titlesFresh_) {
            // Taken out under the old count and put back under the new one. Only the views part of
            // the index is touched, since nothing else about the title changes.
            titles_.dropViews(*it);
        }
        ++it->second.Views;
        if (titlesFresh_) {
            titles_.addViews(*it);
        }
        return true;
    });
}

std::vector<LiveChannel> JSONDB::listLive() const {
    return read([](const dbFile& d) { return newestFirst(d.Live); });
}

Result<LiveChannel> JSONDB::getLive(const std::string& id) const {
    return read([&](const dbFile& d) -> Result<LiveChannel> {
        auto it = d.Live.find(id);
        if (it == d.Live.end()) {
            return fail(errNotFound());
        }
        return it->second;
    });
}

Status JSONDB::saveLive(const LiveChannel& channel) {
    // replaceIn() always returns a usable undo, so saving an identical channel still writes the
    // file.
    return changeRecords(
        [&](dbFile& d) { return replaceIn(d, &dbFile::Live, channel.ID, channel); });
}

Status JSONDB::deleteLive(const std::string& id) {
    return changeRecords([&](dbFile& d) { return replaceIn(d, &dbFile::Live, id, std::nullopt); });
}

std::vector<Slideshow> JSONDB::listShows() const {
    return read([](const dbFile& d) { return newestFirst(d.Shows); });
}

Result<Slideshow> JSONDB::getShow(const std::string& id) const {
    return read([&](const dbFile& d) -> Result<Slideshow> {
        auto it = d.Shows.find(id);
        if (it == d.Shows.end()) {
            return fail(errNotFound());
        }
        return it->second;
    });
}

Status JSONDB::saveShow(const Slideshow& show) {
    return changeRecords([&](dbFile& d) { return replaceIn(d, &dbFile::Shows, show.ID, show); });
}

std::vector<IPTVPlaylist> JSONDB::listIPTVPlaylists() const {
    auto out =
        read([](const dbFile& d) { return d.IPTVPlaylists.value_or(std::vector<IPTVPlaylist>{}); });
    // Sorts the copy after the read lock is released, so writers are not held up by it.
    std::stable_sort(out.begin(), out.end(), [](const IPTVPlaylist& a, const IPTVPlaylist& b) {
        return a.Created > b.Created;
    });
    return out;
}

std::optional<IPTVPlaylist> JSONDB::getIPTVPlaylist(const std::string& id) const {
    return read([&](const dbFile& d) -> std::optional<IPTVPlaylist> {
        if (d.IPTVPlaylists) {
            for (const auto& p : *d.IPTVPlaylists) {
                if (p.ID == id) {
                    return p;
                }
            }
        }
        return std::nullopt;
    });
}

Status JSONDB::saveIPTVPlaylist(const IPTVPlaylist& playlist,
                                const std::vector<IPTVChannel>& channels) {
    return changeRecords([&](dbFile& d) -> Undo {
        // Both lists are copied whole before anything is edited, since the edit reaches into each.
        // The optionals are copied as they are, so a list that was unset becomes unset again.
        Undo undo = [oldPlaylists = d.IPTVPlaylists, oldChannels = d.IPTVChannels](dbFile& doc) {
            doc.IPTVPlaylists = oldPlaylists;
            doc.IPTVChannels = oldChannels;
        };
        auto& playlists = d.IPTVPlaylists ? *d.IPTVPlaylists : d.IPTVPlaylists.emplace();
        auto it = std::find_if(playlists.begin(), playlists.end(),
                               [&](const IPTVPlaylist& p) { return p.ID == playlist.ID; });
        if (it != playlists.end()) {
            *it = playlist;
        } else {
            playlists.push_back(playlist);
        }
        // Old channels go first and the new ones are appended. With stored channels a1, b1, a2,
        // saving playlist a with a3 leaves b1, a3.
        if (d.IPTVChannels) {
            std::erase_if(*d.IPTVChannels,
                          [&](const IPTVChannel& c) { return c.PlaylistID == playlist.ID; });
        }
        // Without new channels an unset list is left unset, so it is still written as null rather
        // than [].
        if (!channels.empty()) {
            auto& stored = d.IPTVChannels ? *d.IPTVChannels : d.IPTVChannels.emplace();
            stored.insert(stored.end(), channels.begin(), channels.end());
        }
        return undo;
    });
}

std::vector<IPTVChannel> JSONDB::iptvChannelsFor(const std::string& playlistID,
                                                 const std::string& query,
                                                 const std::string& group) const {
    // Lower-cased once, before the lock is taken, rather than for each channel.
    std::string needle = lowerText(query);
    return read([&](const dbFile& d) {
        std::vector<IPTVChannel> out;
        if (!d.IPTVChannels) {
            return out;
        }
        for (const auto& c : *d.IPTVChannels) {
            if (c.PlaylistID != playlistID) {
                continue;
            }
            if (!group.empty() && !equalFoldText(c.Group, group)) {
                continue;
            }
            // Name and group are searched as one text, so a query may span both: "one news" finds
            // the channel "City One" in the group "News".
            if (!needle.empty() &&
                lowerText(c.Name + " " + c.Group).find(needle) == std::string::npos) {
                continue;
            }
            out.push_back(c);
        }
        return out;
    });
}

// A linear scan that returns a copy; an unset list and an unknown id both give an empty result.
std::optional<IPTVChannel> JSONDB::getIPTVChannel(const std::string& id) const {
    return read([&](const dbFile& d) -> std::optional<IPTVChannel> {
        if (d.IPTVChannels) {
            for (const auto& c : *d.IPTVChannels) {
                if (c.ID == id) {
                    return c;
                }
            }
        }
        return std::nullopt;
    });
}
