#include "store/document_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <limits>
#include <nlohmann/json.hpp>
#include <type_traits>
#include <variant>

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/unique_fd.h"
#include "store/unicode_text.h"

namespace {

using json = nlohmann::json;

// ---- Record layouts -------------------------------------------------------------------------
// One table per record drives both the reader and the writer, so the key names, the order in
// which fields are written and which ones are left out when empty cannot drift apart.

template <class Rec>
using Member =
    std::variant<std::string Rec::*, std::int64_t Rec::*, std::vector<std::string> Rec::*>;

template <class Rec>
struct Field {
    std::string_view key;
    Member<Rec> member;
    bool omitEmpty = false;
};

const Field<User> kUserFields[] = {
    {"username", &User::Username},
    {"password", &User::Password},
    {"name", &User::Name},
    {"role", &User::Role},
};

const Field<Video> kVideoFields[] = {
    {"id", &Video::ID},
    {"title", &Video::Title},
    {"description", &Video::Description},
    {"channel", &Video::Channel},
    {"category", &Video::Category},
    {"duration", &Video::Duration},
    {"views", &Video::Views},
    {"thumb", &Video::Thumb},
    {"src", &Video::Src},
    {"shelf", &Video::Shelf},
    {"status", &Video::Status, true},
    {"owner", &Video::Owner, true},
    {"created", &Video::Created},
};

const Field<LiveChannel> kLiveFields[] = {
    {"id", &LiveChannel::ID},
    {"title", &LiveChannel::Title},
    {"description", &LiveChannel::Description},
    {"playback", &LiveChannel::Playback},
    {"source", &LiveChannel::Source, true},
    {"kind", &LiveChannel::Kind},
    {"owner", &LiveChannel::Owner},
    {"created", &LiveChannel::Created},
};

const Field<Slideshow> kShowFields[] = {
    {"id", &Slideshow::ID},           {"title", &Slideshow::Title},
    {"owner", &Slideshow::Owner},     {"slides", &Slideshow::Slides},
    {"music", &Slideshow::Music},     {"seconds", &Slideshow::Seconds},
    {"created", &Slideshow::Created},
};

const Field<IPTVPlaylist> kPlaylistFields[] = {
    {"id", &IPTVPlaylist::ID},           {"name", &IPTVPlaylist::Name},
    {"source", &IPTVPlaylist::Source},   {"epg", &IPTVPlaylist::EPG, true},
    {"kind", &IPTVPlaylist::Kind, true}, {"count", &IPTVPlaylist::Count},
    {"owner", &IPTVPlaylist::Owner},     {"created", &IPTVPlaylist::Created},
};

const Field<IPTVChannel> kChannelFields[] = {
    {"id", &IPTVChannel::ID},
    {"playlist_id", &IPTVChannel::PlaylistID},
    {"name", &IPTVChannel::Name},
    {"group", &IPTVChannel::Group},
    {"logo", &IPTVChannel::Logo},
    {"url", &IPTVChannel::URL},
    {"kind", &IPTVChannel::Kind},
    {"tvg_id", &IPTVChannel::TvgID, true},
    {"tvg_name", &IPTVChannel::TvgName, true},
};

template <class Rec>
struct Layout;
template <>
struct Layout<User> {
    static constexpr auto& fields = kUserFields;
};
template <>
struct Layout<Video> {
    static constexpr auto& fields = kVideoFields;
};
template <>
struct Layout<LiveChannel> {
    static constexpr auto& fields = kLiveFields;
};
template <>
struct Layout<Slideshow> {
    static constexpr auto& fields = kShowFields;
};
template <>
struct Layout<IPTVPlaylist> {
    static constexpr auto& fields = kPlaylistFields;
};
template <>
struct Layout<IPTVChannel> {
    static constexpr auto& fields = kChannelFields;
};

// ---- Writer ---------------------------------------------------------------------------------

class Writer {
public:
    // Appends to out, whose capacity is reused from one write to the next.
    explicit Writer(std::string& out) : out_(out) {}

    void document(const dbFile& doc) {
        out_.push_back('{');
        key(1, "users");
        map(doc.Users);
        out_.push_back(',');
        key(1, "videos");
        map(doc.Videos);
        out_.push_back(',');
        key(1, "live");
        map(doc.Live);
        out_.push_back(',');
        key(1, "slideshows");
        map(doc.Shows);
        out_.push_back(',');
        key(1, "iptv_playlists");
        list(doc.IPTVPlaylists);
        out_.push_back(',');
        key(1, "iptv_channels");
        list(doc.IPTVChannels);
        newline(0);
        out_.push_back('}');
    }

private:
    void newline(int depth) {
        // Records nest at most four levels deep (a photo list inside a slideshow).
        static constexpr std::string_view kIndent = "\n                    ";
        out_.append(kIndent.substr(0, 1 + static_cast<std::size_t>(depth) * 2));
    }

    void key(int depth, std::string_view name) {
        newline(depth);
        string(name);
        out_.append(": ");
    }

    template <class Rec>
    void map(const std::map<std::string, Rec>& m) {
        if (m.empty()) {
            out_.append("{}");
            return;
        }
        out_.push_back('{');
        bool first = true;
        for (const auto& [k, rec] : m) {
            if (!first) {
                out_.push_back(',');
            }
            first = false;
            key(2, k);
            record(rec, 2);
        }
        newline(1);
        out_.push_back('}');
    }

    template <class Rec>
    void list(const std::optional<std::vector<Rec>>& items) {
        if (!items) {
            out_.append("null");
            return;
        }
        if (items->empty()) {
            out_.append("[]");
            return;
        }
        out_.push_back('[');
        for (std::size_t i = 0; i < items->size(); ++i) {
            if (i > 0) {
                out_.push_back(',');
            }
            newline(2);
            record((*items)[i], 2);
        }
        newline(1);
        out_.push_back(']');
    }

    template <class Rec>
    void record(const Rec& rec, int depth) {
        out_.push_back('{');
        bool first = true;
        for (const auto& field : Layout<Rec>::fields) {
            std::visit(
                [&](auto member) {
                    const auto& value = rec.*member;
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<T, std::string>) {
                        if (field.omitEmpty && value.empty()) {
                            return;
                        }
                    }
                    if (!first) {
                        out_.push_back(',');
                    }
                    first = false;
                    key(depth + 1, field.key);
                    if constexpr (std::is_same_v<T, std::string>) {
                        string(value);
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        integer(value);
                    } else {
                        strings(value, depth + 1);
                    }
                },
                field.member);
        }
        newline(depth);
        out_.push_back('}');
    }

    // An empty list of photos is written as null, as a list that was never filled.
    void strings(const std::vector<std::string>& items, int depth) {
        if (items.empty()) {
            out_.append("null");
            return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& s : items) {
            if (!first) {
                out_.push_back(',');
            }
            first = false;
            newline(depth + 1);
            string(s);
        }
        newline(depth);
        out_.push_back(']');
    }

    void integer(std::int64_t v) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        out_.append(buf, end);
    }

    // Escapes as browsers need when the text ends up inside a <script>: "<", ">" and "&" as
    // \u003c, \u003e, \u0026, and U+2028/U+2029, which end a line in JavaScript. Invalid UTF-8
    // bytes become \ufffd so the file is always valid UTF-8.
    void string(std::string_view s) {
        static constexpr char kHex[] = "0123456789abcdef";
        out_.push_back('"');
        std::size_t start = 0;
        std::size_t i = 0;
        while (i < s.size()) {
            auto b = static_cast<unsigned char>(s[i]);
            if (kPlain[b]) {
                ++i;
                continue;
            }
            if (b < 0x80) {
                out_.append(s.substr(start, i - start));
                switch (b) {
                    case '"':
                        out_.append("\\\"");
                        break;
                    case '\\':
                        out_.append("\\\\");
                        break;
                    case '\b':
                        out_.append("\\b");
                        break;
                    case '\f':
                        out_.append("\\f");
                        break;
                    case '\n':
                        out_.append("\\n");
                        break;
                    case '\r':
                        out_.append("\\r");
                        break;
                    case '\t':
                        out_.append("\\t");
                        break;
                    default:
                        out_.append("\\u00");
                        out_.push_back(kHex[b >> 4]);
                        out_.push_back(kHex[b & 0xF]);
                }
                ++i;
                start = i;
                continue;
            }
            std::size_t n = 0;
            char32_t c = decodeRune(s.substr(i), n);
            if (c == kReplacementChar && n == 1) {
                out_.append(s.substr(start, i - start));
                out_.append("\\ufffd");
                i += n;
                start = i;
                continue;
            }
            if (c == 0x2028 || c == 0x2029) {
                out_.append(s.substr(start, i - start));
                out_.append(c == 0x2028 ? "\\u2028" : "\\u2029");
                i += n;
                start = i;
                continue;
            }
            i += n;
        }
        out_.append(s.substr(start));
        out_.push_back('"');
    }

    // Bytes copied as they are: printable ASCII other than the quote, the backslash and the
    // three HTML characters. Everything else takes the slow path.
    static constexpr auto kPlain = [] {
        std::array<bool, 256> plain{};
        for (int b = 0x20; b < 0x80; ++b) {
            plain[static_cast<std::size_t>(b)] =
                b != '"' && b != '\\' && b != '<' && b != '>' && b != '&';
        }
        return plain;
    }();

    std::string& out_;
};

// ---- Reader ---------------------------------------------------------------------------------
// Values of the wrong type are skipped, leaving the field as it was, and noted in clean so that
// callers wanting an exact decode (the legacy file) can refuse a partial one. null is never an
// error: it leaves the field as it was.

struct Reader {
    bool clean = true;

    void string(const json& v, std::string& out) {
        if (v.is_string()) {
            out = v.get_ref<const std::string&>();
        } else if (!v.is_null()) {
            clean = false;
        }
    }

    void integer(const json& v, std::int64_t& out) {
        if (v.is_number_integer() && !v.is_number_unsigned()) {
            out = v.get<std::int64_t>();
        } else if (v.is_number_unsigned() &&
                   v.get<std::uint64_t>() <=
                       static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            out = static_cast<std::int64_t>(v.get<std::uint64_t>());
        } else if (!v.is_null()) {
            clean = false;
        }
    }

    void strings(const json& v, std::vector<std::string>& out) {
        if (v.is_array()) {
            out.clear();
            out.resize(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) {
                string(v[i], out[i]);
            }
        } else if (v.is_null()) {
            out.clear();
        } else {
            clean = false;
        }
    }

    // A key matches a field by exact name first, then ignoring ASCII letter case. The parsed
    // object's keys come in sorted order, where an exact lower-case key sorts after its
    // upper-case spellings, so it is applied last and wins.
    template <class Rec>
    const Field<Rec>* findField(const std::string& key) {
        for (const auto& f : Layout<Rec>::fields) {
            if (f.key == key) {
                return &f;
            }
        }
        for (const auto& f : Layout<Rec>::fields) {
            if (equalsFold(f.key, key)) {
                return &f;
            }
        }
        return nullptr;
    }

    template <class Rec>
    void record(const json& v, Rec& rec) {
        if (!v.is_object()) {
            if (!v.is_null()) {
                clean = false;
            }
            return;
        }
        for (const auto& item : v.items()) {
            const Field<Rec>* f = findField<Rec>(item.key());
            if (f == nullptr) {
                continue;
            }
            const auto& value = item.value();
            std::visit(
                [&](auto member) {
                    auto& target = rec.*member;
                    using T = std::decay_t<decltype(target)>;
                    if constexpr (std::is_same_v<T, std::string>) {
                        string(value, target);
                    } else if constexpr (std::is_same_v<T, std::int64_t>) {
                        integer(value, target);
                    } else {
                        strings(value, target);
                    }
                },
                f->member);
        }
    }

    // Every entry is kept, even one whose value is not an object: it reads as an empty record
    // under its key.
    template <class Rec>
    void map(const json& v, std::map<std::string, Rec>& out) {
        if (v.is_object()) {
            for (const auto& [k, value] : v.items()) {
                Rec rec;
                record(value, rec);
                out.insert_or_assign(out.end(), k, std::move(rec));
            }
        } else if (!v.is_null()) {
            clean = false;
        }
    }

    template <class Rec>
    void list(const json& v, std::optional<std::vector<Rec>>& out) {
        if (v.is_array()) {
            std::vector<Rec> items(v.size());
            for (std::size_t i = 0; i < v.size(); ++i) {
                record(v[i], items[i]);
            }
            out = std::move(items);
        } else if (v.is_null()) {
            out.reset();
        } else {
            clean = false;
        }
    }
};

Result<json> parseJSON(std::string_view text) {
    // Invalid UTF-8 inside strings is read as U+FFFD rather than rejecting the whole document.
    json v = json::parse(validUTF8(text), nullptr, false);
    if (v.is_discarded()) {
        return fail(ErrorCode::Invalid, "not valid JSON");
    }
    return v;
}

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

// mkdir -p with mode 0755; failures show up later as failed writes.
void makeDirectories(const std::string& dir) {
    if (dir.empty() || dir == "." || dir == "/") {
        return;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        return;
    }
    makeDirectories(directoryOf(dir));
    ::mkdir(dir.c_str(), 0755);
}

// Removes temporary files left by a process killed in the middle of a write.
void removeStaleTemps(const std::string& path) {
    std::string dir = directoryOf(path);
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

bool writeInPlace(const std::string& path, const std::string& bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        return false;
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
        ssize_t n = ::write(fd.get(), rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::fsync(fd.get()) == 0;
}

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

void encodeDocumentInto(const dbFile& doc, std::string& out) {
    out.clear();
    Writer w(out);
    w.document(doc);
}

std::string encodeDocument(const dbFile& doc) {
    std::string out;
    // Titles dominate the size; a generous guess avoids most regrowth of a multi-megabyte buffer.
    out.reserve(4096 + doc.Videos.size() * 600 + doc.Users.size() * 256 +
                (doc.IPTVChannels ? doc.IPTVChannels->size() * 320 : 0));
    encodeDocumentInto(doc, out);
    return out;
}

Result<dbFile> decodeDocument(std::string_view text) {
    auto parsed = parseJSON(text);
    if (!parsed) {
        return fail(parsed.error());
    }
    const json& v = *parsed;
    dbFile doc;
    if (v.is_null()) {
        return doc;
    }
    if (!v.is_object()) {
        return fail(ErrorCode::Invalid, "top level is not an object");
    }
    Reader r;
    for (const auto& [k, value] : v.items()) {
        if (equalsFold(k, "users")) {
            r.map(value, doc.Users);
        } else if (equalsFold(k, "videos")) {
            r.map(value, doc.Videos);
        } else if (equalsFold(k, "live")) {
            r.map(value, doc.Live);
        } else if (equalsFold(k, "slideshows")) {
            r.map(value, doc.Shows);
        } else if (equalsFold(k, "iptv_playlists")) {
            r.list(value, doc.IPTVPlaylists);
        } else if (equalsFold(k, "iptv_channels")) {
            r.list(value, doc.IPTVChannels);
        }
    }
    return doc;
}

// ---- JSONDB ---------------------------------------------------------------------------------

JSONDB::JSONDB(std::string path) : path_(std::move(path)) {
    load();
    migrateIPTVFile();
}

std::shared_ptr<JSONDB> NewJSONDB(const std::string& path) {
    return std::make_shared<JSONDB>(path);
}

void JSONDB::load() {
    removeStaleTemps(path_);
    auto text = readWholeFile(path_);
    if (!text && text.error().code == ErrorCode::NotFound) {
        return;
    }
    std::string problem;
    if (!text) {
        problem = "cannot be read (" + text.error().message + ")";
    } else {
        auto doc = decodeDocument(*text);
        if (doc) {
            data_ = std::move(*doc);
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
    writable_ = false;
    logf("store: {} {} and cannot be moved aside ({}); changes will not be saved", path_, problem,
         moved.error().message);
}

// Stores written before playlists moved into this document kept them in iptv.json beside it.
void JSONDB::migrateIPTVFile() {
    {
        std::shared_lock lock(mu_);
        if (data_.IPTVPlaylists && !data_.IPTVPlaylists->empty()) {
            return;
        }
    }
    auto text = readWholeFile(directoryOf(path_) + "/iptv.json");
    if (!text) {
        return;
    }
    auto parsed = parseJSON(*text);
    if (!parsed) {
        return;
    }
    Reader r;
    std::optional<std::vector<IPTVPlaylist>> playlists;
    std::optional<std::vector<IPTVChannel>> channels;
    if (parsed->is_object()) {
        for (const auto& [k, value] : parsed->items()) {
            if (equalsFold(k, "playlists")) {
                r.list(value, playlists);
            } else if (equalsFold(k, "channels")) {
                r.list(value, channels);
            }
        }
    } else if (!parsed->is_null()) {
        return;
    }
    if (!r.clean) {
        return;
    }
    (void)write([&](dbFile& d) {
        d.IPTVPlaylists = std::move(playlists);
        d.IPTVChannels = std::move(channels);
        return true;
    });
}

Status JSONDB::waitDurable(std::uint64_t seq) {
    std::unique_lock lock(flushMu_);
    while (durable_ < seq) {
        if (flushing_) {
            flushed_.wait(lock);
            continue;
        }
        // This thread writes for everyone: the snapshot includes every change made so far,
        // including those of threads now waiting behind it.
        flushing_ = true;
        std::uint64_t from = durable_;
        lock.unlock();
        std::uint64_t upto = 0;
        Status written;
        try {
            {
                std::shared_lock read(mu_);
                upto = changes_;
                encodeDocumentInto(data_, buffer_);
            }
            written = persistBytes(buffer_);
        } catch (...) {
            lock.lock();
            flushing_ = false;
            flushed_.notify_all();
            throw;
        }
        lock.lock();
        flushing_ = false;
        if (!written) {
            failures_.push_back(Failure{from, upto, written.error()});
            // Waiters look their failure up right after the wake-up; a short history is plenty.
            while (failures_.size() > 256) {
                failures_.pop_front();
            }
        }
        durable_ = std::max(durable_, upto);
        ++writes_;
        flushed_.notify_all();
    }
    for (auto it = failures_.rbegin(); it != failures_.rend(); ++it) {
        if (seq > it->from && seq <= it->upto) {
            return fail(it->error);
        }
    }
    return {};
}

std::uint64_t JSONDB::writeCount() const {
    std::scoped_lock lock(flushMu_);
    return writes_;
}

Status JSONDB::persistBytes(const std::string& bytes) {
    if (!writable_) {
        return fail(ErrorCode::Unavailable,
                    path_ + " is damaged and could not be moved aside; nothing is saved");
    }
    makeDirectories(directoryOf(path_));
    auto file = AtomicFile::create(path_, 0644);
    Status s = file ? file->write(bytes) : Status(fail(file.error()));
    if (s) {
        s = file->commit();
    }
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
        if (failing_) {
            logf("store: writing {} works again", path_);
            failing_ = false;
        }
        return {};
    }
    // One line when writes start failing, not one per view count.
    if (!failing_) {
        logf("store: writing {} failed ({}); the file keeps its last good content", path_,
             s.error().message);
        failing_ = true;
    }
    return s;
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
    return change([&](dbFile& d) { return replaceIn(d, &dbFile::Live, channel.ID, channel); });
}

Status JSONDB::deleteLive(const std::string& id) {
    return change([&](dbFile& d) { return replaceIn(d, &dbFile::Live, id, std::nullopt); });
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
    return change([&](dbFile& d) { return replaceIn(d, &dbFile::Shows, show.ID, show); });
}

std::vector<IPTVPlaylist> JSONDB::listIPTVPlaylists() const {
    auto out =
        read([](const dbFile& d) { return d.IPTVPlaylists.value_or(std::vector<IPTVPlaylist>{}); });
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
    return change([&](dbFile& d) -> Undo {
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
        if (d.IPTVChannels) {
            std::erase_if(*d.IPTVChannels,
                          [&](const IPTVChannel& c) { return c.PlaylistID == playlist.ID; });
        }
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
            if (!needle.empty() &&
                lowerText(c.Name + " " + c.Group).find(needle) == std::string::npos) {
                continue;
            }
            out.push_back(c);
        }
        return out;
    });
}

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
