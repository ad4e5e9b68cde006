/*
 * Packs a site's data folder into a zip archive and puts such an archive back, along with the
 * command line that starts either. The archive carries a manifest with path, size, mode and
 * SHA-256 of each file, and both directions verify contents through the same openArchive and
 * checkEntry pair. Writing goes to a partial file that is read back before it takes the final
 * name; restoring goes to a staging folder that is renamed into place. On a host with a database,
 * the site documents travel through SiteDocuments instead of the folder, yet look the same inside
 * the archive.
 */
#include "backup/backup.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string_view>
#include <vector>

#include "admin/archive_parts.h"
#include "admin/update.h"
#include "app/modes.h"
#include "backup/pg_documents.h"
#include "common/strings.h"
#include "store/pg/pg_store.h"

namespace fs = std::filesystem;

namespace {

// Reserved in the archive: openArchive refuses a manifest that lists this name among the site's
// files.
constexpr const char* kManifest = "manifest.json";
// parseManifest accepts only this exact text and the version below, so changing either makes
// existing archives unreadable to this code.
constexpr const char* kFormat = "tarvix-backup";
constexpr int kFormatVersion = 1;

// Lets a unique_ptr close an open archive entry on each way out of readEntry, early errors
// included.
struct zipFileClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// One file of the archive as the manifest names it; path is relative to the data folder.
struct Entry {
    std::string path;
    // Checked while unpacking as well as at the end, so an entry cannot write more than this many
    // bytes.
    uint64_t size = 0;
    // Permission bits only. 0644 stands when the file cannot be examined or a manifest gives no
    // usable mode.
    unsigned mode = 0644;
    std::string sha256;
};

// The wording speaks of a restore. writeBackup also meets these errors when it reads its archive
// back, but replaces them with a message of its own.
tl::unexpected<Error> damaged(const std::string& why) {
    return fail(ErrorCode::Invalid, "the archive is damaged (" + why + "): nothing restored");
}

std::string hexOf(const unsigned char* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        // High half of the byte first, then the low half: 0x3c gives digit 3, then digit 12, so
        // "3c".
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Running SHA-256 for data that arrives in blocks, so a large media file never has to be in memory
// whole.
class Sha256 {
public:
    Sha256() { crypto_hash_sha256_init(&state_); }
    void add(const char* data, size_t n) {
        crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(data), n);
    }
    // Finishes the state, so call it once per object and add nothing afterwards.
    std::string hex() {
        unsigned char out[crypto_hash_sha256_BYTES];
        crypto_hash_sha256_final(&state_, out);
        return hexOf(out, sizeof out);
    }

private:
    crypto_hash_sha256_state state_;
};

// The files of data/ that a host with a database keeps in it instead, with the modes a copy
// without one writes them with (the bucket settings hold keys).
struct SiteDocument {
    const char* name;
    unsigned mode;
};
// Both isSiteDocument and documentMode read this table, so a new document needs its name and mode
// added only here. The names have no folder part because these documents sit at the top of the
// data folder.
constexpr SiteDocument kSiteDocuments[] = {{"store.json", 0644},
                                           {"progress.json", 0644},
                                           {"storage.json", 0600},
                                           {"user-s3.json", 0600},
                                           {"site-look.json", 0644}};

unsigned documentMode(const std::string& name) {
    for (const SiteDocument& d : kSiteDocuments) {
        if (name == d.name) {
            return d.mode;
        }
    }
    // A name outside the table gets the owner-only mode, since its contents may be as private as
    // the bucket settings.
    return 0600;
}

// Request-time temporary files and a restream's HLS output are made again; the media are
// left out on request.
bool keptInBackup(const std::string& rel, bool media) {
    // With no slash, find gives npos and the whole name is the top part: "store.json" stays as it
    // is, while "uploads/a/b.mp4" gives "uploads".
    const std::string top = rel.substr(0, rel.find('/'));
    if (top == "tmp" || top == "live") {
        return false;
    }
    return media || (top != "uploads" && top != "encoded");
}

// Decides how writeBackup treats a file: media are hashed in blocks, read from disk again at
// zip_close and stored uncompressed; other files are held in memory and compressed.
bool isMedia(const std::string& rel) {
    return rel.starts_with("uploads/") || rel.starts_with("encoded/");
}

Result<std::string> readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(ErrorCode::Internal, "cannot read " + path.string());
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Size and digest of a file, read in blocks.
Result<Entry> describeFile(const fs::path& path, const std::string& rel) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(ErrorCode::Internal, "cannot read " + path.string());
    }
    Entry e;
    e.path = rel;
    Sha256 hash;
    char buf[64 * 1024];
    // The last block is usually short, which makes read() fail although bytes arrived, so gcount()
    // has to be asked too. A file of 150,000 bytes comes as 65,536, 65,536 and 18,928; the next
    // read gives 0 and ends the loop.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        hash.add(buf, static_cast<size_t>(in.gcount()));
        e.size += static_cast<uint64_t>(in.gcount());
    }
    e.sha256 = hash.hex();
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        // Drops the file type bits that stat mixes in: 0100644 becomes 0644.
        e.mode = st.st_mode & 0777;
    }
    return e;
}

// The ordered JSON type keeps the keys as written here, with the format and version at the top.
// The fields path, size and sha256 must stay in step with parseManifest, which rejects an entry
// lacking one of them.
std::string manifestText(const std::vector<Entry>& entries, bool media, const std::string& store) {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const Entry& e : entries) {
        files.push_back(
            {{"path", e.path}, {"size", e.size}, {"mode", e.mode}, {"sha256", e.sha256}});
    }
    nlohmann::ordered_json m = {{"format", kFormat},
                                {"version", kFormatVersion},
                                {"app_version", appVersion()},
                                {"created", static_cast<int64_t>(::time(nullptr))},
                                {"store", store},
                                {"media", media},
                                {"files", files}};
    return m.dump(1) + "\n";
}

Result<std::vector<Entry>> parseManifest(const std::string& text) {
    // With exceptions turned off, bad JSON gives a discarded value that is not an object, so it
    // ends in the same error as a foreign file.
    auto m = nlohmann::json::parse(text, nullptr, false);
    auto format = m.is_object() ? m.find("format") : m.end();
    if (!m.is_object() || format == m.end() || *format != kFormat) {
        return damaged("no readable manifest");
    }
    auto version = m.find("version");
    // The integer check comes first because the JSON library compares numbers across types, and
    // 1.0 would otherwise equal version 1.
    if (version == m.end() || !version->is_number_integer() || *version != kFormatVersion) {
        return fail(ErrorCode::Invalid,
                    "the archive is of a backup format this copy does not read: nothing restored");
    }
    std::vector<Entry> out;
    auto files = m.find("files");
    if (files == m.end() || !files->is_array()) {
        return damaged("the manifest lists no files");
    }
    for (const auto& f : *files) {
        // A negative or fractional size is not an unsigned number and is refused here, before it
        // could be converted to a huge or rounded count.
        if (!f.is_object() || !f.contains("path") || !f["path"].is_string() ||
            !f.contains("size") || !f["size"].is_number_unsigned() || !f.contains("sha256") ||
            !f["sha256"].is_string()) {
            return damaged("a manifest entry is incomplete");
        }
        Entry e;
        e.path = f["path"].get<std::string>();
        e.size = f["size"].get<uint64_t>();
        e.sha256 = f["sha256"].get<std::string>();
        // The mode is optional, unlike the other fields. The mask keeps set-user-ID and similar
        // bits of a manifest from reaching the restored file.
        e.mode = f.contains("mode") && f["mode"].is_number_unsigned()
                     ? (f["mode"].get<unsigned>() & 0777)
                     : 0644;
        out.push_back(std::move(e));
    }
    return out;
}

// Reads entry `name` of the archive in blocks, handing each to `sink`; fails on a read error
// (libzip checks each entry's CRC at its end).
template <class Sink>
Status readEntry(zip_t* z, const std::string& name, Sink&& sink) {
    // A negative index means that no entry has this name, which is how a file that is listed but
    // absent from the zip is found.
    zip_int64_t index = zip_name_locate(z, name.c_str(), ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        return damaged(name + " is missing");
    }
    std::unique_ptr<zip_file_t, zipFileClose> f(zip_fopen_index(z, index, 0));
    if (!f) {
        return damaged("cannot read " + name);
    }
    char buf[64 * 1024];
    while (true) {
        zip_int64_t n = zip_fread(f.get(), buf, sizeof buf);
        if (n < 0) {
            return damaged("cannot read " + name);
        }
        if (n == 0) {
            return {};
        }
        // An error from the sink ends the reading at once and is returned unchanged, so the caller
        // sees its own message, such as a failed disk write.
        if (auto s = sink(buf, static_cast<size_t>(n)); !s) {
            return s;
        }
    }
}

// Checks one entry against the manifest while `sink` receives its bytes.
template <class Sink>
Status checkEntry(zip_t* z, const Entry& e, Sink&& sink) {
    Sha256 hash;
    uint64_t size = 0;
    auto read = readEntry(z, e.path, [&](const char* data, size_t n) -> Status {
        size += n;
        // Tested before the block is hashed or handed on. With a listed size of 100, a first block
        // of 120 bytes is refused and the sink receives nothing.
        if (size > e.size) {
            return damaged(e.path + " is longer than the manifest says");
        }
        hash.add(data, n);
        return sink(data, n);
    });
    if (!read) {
        return read;
    }
    // Size is compared again because the test in the loop only catches entries that are too long;
    // a short one shows here. By this time the sink has received all the bytes, so callers must
    // not put its output to use until this returns success.
    if (size != e.size || hash.hex() != e.sha256) {
        return damaged(e.path + " does not match its checksum");
    }
    return {};
}

// The archive stays open next to its parsed list, because callers read the entries through the
// same handle afterwards.
struct openedArchive {
    ZipPtr zip;
    std::vector<Entry> entries;
};

// Opens the archive and reads its manifest; every entry must be listed once, with a path that
// stays inside the data folder.
Result<openedArchive> openArchive(const std::string& path) {
    int err = 0;
    ZipPtr z(zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err));
    if (!z) {
        return damaged("not a zip archive");
    }
    std::string manifest;
    auto read = readEntry(z.get(), kManifest, [&](const char* data, size_t n) -> Status {
        // Limits the manifest to 67,108,864 bytes (64 MiB), counted as it is unpacked, so a small
        // compressed entry cannot fill the memory.
        if (manifest.size() + n > (64 << 20)) {
            return damaged("the manifest is too large");
        }
        manifest.append(data, n);
        return {};
    });
    if (!read) {
        return fail(read.error());
    }
    auto entries = parseManifest(manifest);
    if (!entries) {
        return fail(entries.error());
    }
    std::map<std::string, int> listed;
    for (const Entry& e : *entries) {
        // The counter is raised while it is tested: the first sight of a path reads 0 and passes,
        // a second reads 1 and is refused. Without this, a path listed twice could hide an
        // unlisted file from the count below.
        if (!safeJoin("data", e.path) || e.path.empty() || e.path == kManifest ||
            listed[e.path]++ > 0) {
            return damaged("the manifest names " + e.path);
        }
    }
    // The extra one is the manifest itself: 3 listed files need exactly 4 entries. Listed files
    // that are missing come out later, when checkEntry looks for them by name.
    if (zip_get_num_entries(z.get(), 0) != static_cast<zip_int64_t>(entries->size() + 1)) {
        return damaged("it holds files the manifest does not name");
    }
    return openedArchive{std::move(z), *std::move(entries)};
}

// Whether the folder holds anything but request-time temporary files.
bool holdsState(const fs::path& dir) {
    // The error code form does not throw when the folder cannot be opened; the loop then has
    // nothing to visit and the answer is false.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        if (e.path().filename() != "tmp") {
            return true;
        }
    }
    return false;
}

// Results and errors of both commands go to the error stream, flushed line by line.
void say(const std::string& line) {
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

}  // namespace

// The whole relative path must match, so "store.json" is a site document and "old/store.json" is
// an ordinary file.
bool isSiteDocument(const std::string& relativePath) {
    for (const SiteDocument& d : kSiteDocuments) {
        if (relativePath == d.name) {
            return true;
        }
    }
    return false;
}

Result<size_t> writeBackup(const std::string& dataDir, const std::string& path,
                           const BackupOptions& options, SiteDocuments* documents) {
    std::error_code ec;
    // Checked before any file is read, so a refused backup costs no time. With replace set, the
    // existing file stays untouched until the final rename.
    if (!options.replace && fs::exists(path, ec)) {
        return fail(ErrorCode::Conflict, path + " exists; --replace writes over it");
    }
    // A host with a database may have no data folder at all.
    const bool hasData = fs::is_directory(dataDir, ec);
    if (!documents && !hasData) {
        return fail(ErrorCode::NotFound, "no " + dataDir + " folder here");
    }
    // Files added from memory are the bytes their digest was taken of; media are read from
    // disk when the archive is closed (uploads are never rewritten in place).
    std::vector<Entry> entries;
    // Runs parallel to entries: held[i] has the bytes of entries[i], or is empty for media. Each
    // branch of the loop that fills them must add to both.
    std::vector<std::string> held;
    std::vector<std::string> rels;
    for (auto it = hasData ? fs::recursive_directory_iterator(dataDir, ec)
                           : fs::recursive_directory_iterator();
         it != fs::end(it); it.increment(ec)) {
        if (ec) {
            return fail(ErrorCode::Internal, "cannot list " + dataDir + ": " + ec.message());
        }
        std::string rel = fs::relative(it->path(), dataDir).generic_string();
        // Passing true for media leaves only tmp and live to be skipped here. The uploads folders
        // are still walked when media are left out; their files are dropped one by one below.
        if (it->is_directory() && !keptInBackup(rel + "/", true)) {
            // A running server's temporary files and restream segments come and go meanwhile.
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file()) {
            continue;
        }
        // With a database its documents are the current ones, so a copy lying in the folder is
        // passed over. Taking both would list the same path twice, which openArchive refuses.
        if (keptInBackup(rel, options.media) && !(documents && isSiteDocument(rel))) {
            rels.push_back(std::move(rel));
        }
    }
    std::map<std::string, std::string> fromStore;
    if (documents) {
        auto read = documents->read();
        if (!read) {
            return fail(read.error());
        }
        fromStore = *std::move(read);
        for (const auto& [name, text] : fromStore) {
            // A document must be a plain name at the top of the folder, since restoreBackup only
            // hands such names back to the database.
            if (!safeJoin(dataDir, name) || name.find('/') != std::string::npos) {
                return fail(ErrorCode::Internal, "a settings document is named " + name);
            }
            rels.push_back(name);
        }
    }
    // Folder listings come in no fixed order; sorting makes the order of the archive depend on the
    // names alone and mixes database documents in with files.
    std::sort(rels.begin(), rels.end());
    held.reserve(rels.size());
    for (const std::string& rel : rels) {
        if (auto doc = fromStore.find(rel); doc != fromStore.end()) {
            entries.push_back(
                Entry{rel, doc->second.size(), documentMode(rel), sha256Hex(doc->second)});
            // The text is moved out only after its size and digest were taken on the lines above.
            held.push_back(std::move(doc->second));
            continue;
        }
        const fs::path file = fs::path(dataDir) / rel;
        if (isMedia(rel)) {
            auto e = describeFile(file, rel);
            if (!e) {
                return fail(e.error());
            }
            entries.push_back(*e);
            // An empty place keeps the indexes of held and entries aligned.
            held.emplace_back();
            continue;
        }
        auto bytes = readAll(file);
        if (!bytes) {
            return fail(bytes.error());
        }
        // Size and digest come from the bytes in memory, not from the disk again, so a settings
        // file rewritten meanwhile still matches its entry.
        Entry e{rel, bytes->size(), 0644, sha256Hex(*bytes)};
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            e.mode = st.st_mode & 0777;
        }
        entries.push_back(e);
        held.push_back(*std::move(bytes));
    }
    const std::string manifest =
        manifestText(entries, options.media, documents ? documents->label() : "json");

    const std::string partial = path + ".partial";
    // ZIP_EXCL below refuses an existing file, so what an interrupted run left under this name has
    // to go first.
    fs::remove(partial, ec);
    int err = 0;
    ZipPtr z(zip_open(partial.c_str(), ZIP_CREATE | ZIP_EXCL, &err));
    if (!z) {
        return fail(ErrorCode::Internal, "cannot write " + partial);
    }
    auto add = [&](const std::string& name, zip_source_t* src, bool compress) -> Status {
        if (!src) {
            return fail(ErrorCode::Internal, "cannot add " + name);
        }
        zip_int64_t index = zip_file_add(z.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            // libzip takes over the source only when the add succeeds; after a failure it is still
            // ours to free.
            zip_source_free(src);
            return fail(ErrorCode::Internal, "cannot add " + name);
        }
        (void)zip_set_file_compression(z.get(), static_cast<zip_uint64_t>(index),
                                       compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
        return {};
    };
    if (auto s =
            add(kManifest, zip_source_buffer(z.get(), manifest.data(), manifest.size(), 0), true);
        !s) {
        return fail(s.error());
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        // The last argument 0 of zip_source_buffer leaves the memory with us: libzip neither
        // copies nor frees it, and reads it during zip_close. So held and manifest must stay alive
        // and unchanged until then.
        zip_source_t* src =
            isMedia(e.path) ? zip_source_file(z.get(), (fs::path(dataDir) / e.path).c_str(), 0, -1)
                            : zip_source_buffer(z.get(), held[i].data(), held[i].size(), 0);
        // Video and pictures are compressed already.
        if (auto s = add(e.path, src, !isMedia(e.path)); !s) {
            return fail(s.error());
        }
    }
    // The contents are read, compressed and written here, so a full disk or a vanished media file
    // shows up at this call. On failure the handle is still valid, which is why its error text can
    // be read and why it is released only after success.
    if (zip_close(z.get()) != 0) {
        std::string why = zip_strerror(z.get());
        fs::remove(partial, ec);
        return fail(ErrorCode::Internal, "cannot write " + path + ": " + why);
    }
    (void)z.release();  // closed
    // Read back in full: a file that changed while it was copied fails here, not at restore.
    auto opened = openArchive(partial);
    Status whole = opened ? Status{} : Status(fail(opened.error()));
    // Testing whole first also keeps opened from being used when the archive did not open. The
    // empty sink discards the bytes, as only the size and digest matter here.
    for (size_t i = 0; whole && i < opened->entries.size(); ++i) {
        whole = checkEntry(opened->zip.get(), opened->entries[i],
                           [](const char*, size_t) -> Status { return {}; });
    }
    if (!whole) {
        fs::remove(partial, ec);
        return fail(ErrorCode::Internal,
                    "the archive did not read back whole (a file changed while it was copied?); "
                    "run the backup again");
    }
    // The partial file lies in the same folder, so this is a rename within one file system and
    // replaces an older backup in one step.
    fs::rename(partial, path, ec);
    if (ec) {
        return fail(ErrorCode::Internal, "cannot write " + path + ": " + ec.message());
    }
    // Counts the files of the site, without the manifest.
    return entries.size();
}

Result<size_t> restoreBackup(const std::string& path, const std::string& dataDir, bool replace,
                             SiteDocuments* documents) {
    std::error_code ec;
    const bool exists = fs::exists(dataDir, ec);
    // A folder that is empty or holds nothing but tmp counts as free, so it needs no replace flag;
    // it is still moved aside and removed further down.
    if (exists && !replace && holdsState(dataDir)) {
        return fail(ErrorCode::Conflict, dataDir +
                                             " already holds a site; --replace replaces it "
                                             "whole (stop the server first)");
    }
    // The folder and the database are checked separately, since either may hold a site while the
    // other is empty. Both checks come before the archive is opened.
    if (documents && !replace) {
        auto holds = documents->holdsRecords();
        if (!holds) {
            return fail(holds.error());
        }
        if (*holds) {
            return fail(ErrorCode::Conflict,
                        "the database already holds records; --replace replaces them all "
                        "(stop every server first)");
        }
    }
    auto opened = openArchive(path);
    if (!opened) {
        return fail(opened.error());
    }
    // Everything goes to a folder beside the target first; the target changes only once every
    // file has been written and matched its checksum.
    const fs::path target = fs::absolute(dataDir).lexically_normal();
    // Beside the target, so that the rename at the end stays within one file system. For /srv/data
    // and process 4242 this is /srv/data.restore-4242.
    StagingDir staging{target.string() + ".restore-" + std::to_string(::getpid())};
    // Clears what an earlier process with the same number may have left, so that no stray file
    // ends up in the restored site.
    fs::remove_all(staging.path, ec);
    fs::create_directories(staging.path, ec);
    if (ec) {
        return fail(ErrorCode::Internal, "cannot make " + staging.path);
    }
    for (const Entry& e : opened->entries) {
        const fs::path file = fs::path(staging.path) / e.path;
        fs::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        if (!out) {
            return fail(ErrorCode::Internal,
                        "cannot write " + file.string() + ": nothing restored");
        }
        // Writing and checking share one pass over the entry. Bytes reach the staging folder
        // before the digest is known, which is harmless because the target has not been touched.
        auto checked = checkEntry(opened->zip.get(), e, [&](const char* data, size_t n) -> Status {
            if (!out.write(data, static_cast<std::streamsize>(n))) {
                return fail(ErrorCode::Internal,
                            "cannot write " + file.string() + ": nothing restored");
            }
            return {};
        });
        // Closing flushes the last buffered bytes, so the stream has to be tested after it; a disk
        // that fills up at the very end is noticed only then.
        out.close();
        if (!checked) {
            return fail(checked.error());
        }
        if (!out) {
            return fail(ErrorCode::Internal,
                        "cannot write " + file.string() + ": nothing restored");
        }
        // Set after the contents are written, so a mode without write permission, such as 0400,
        // does not get in the way.
        fs::permissions(file, static_cast<fs::perms>(e.mode), ec);
    }
    // The database takes its documents in one transaction; only then does the folder change.
    if (documents) {
        std::map<std::string, std::string> files;
        for (const Entry& e : opened->entries) {
            if (e.path.find('/') != std::string::npos || !isSiteDocument(e.path)) {
                continue;
            }
            const fs::path file = fs::path(staging.path) / e.path;
            auto text = readAll(file);
            if (!text) {
                return fail(text.error());
            }
            files.emplace(e.path, *std::move(text));
            // Taken out of staging so that the new data folder holds no second copy of what the
            // database now keeps.
            fs::remove(file, ec);
        }
        if (auto stored = documents->replace(files); !stored) {
            return fail(stored.error().wrap("database"));
        }
    }
    // The old folder is moved aside, the new one put in its place, then the old one removed.
    const fs::path old = target.string() + ".before-restore-" + std::to_string(::getpid());
    if (exists) {
        // Renaming a folder onto one that is not empty fails, so the old one has to leave the name
        // first. It keeps its contents until the new folder is in place.
        fs::rename(target, old, ec);
        if (ec) {
            return fail(ErrorCode::Internal, "cannot move " + dataDir + " aside: " + ec.message() +
                                                 "; nothing restored");
        }
    }
    fs::rename(staging.path, target, ec);
    if (ec) {
        // Saved before the rename back, which overwrites ec with its own result.
        const std::string why = ec.message();
        if (exists) {
            fs::rename(old, target, ec);
        }
        return fail(ErrorCode::Internal,
                    "cannot put the restored folder in place: " + why + "; nothing restored");
    }
    // The staged folder now is the data folder, so staging must no longer refer to it.
    staging.path.clear();
    if (exists) {
        // The new site is already in place, so a failure to delete the old folder does not turn
        // the restore into an error.
        fs::remove_all(old, ec);
    }
    return opened->entries.size();
}

// Success with a null pointer means that no database is configured, and writeBackup and
// restoreBackup then work on the folder alone. A database that cannot be opened is an error, so a
// command never silently falls back to files.
Result<std::unique_ptr<SiteDocuments>> siteDocumentsAt(const std::string& databaseURL) {
    std::unique_ptr<SiteDocuments> documents;
    if (!databaseURL.empty()) {
        auto db = openPGDatabase(databaseURL, 1);
        if (!db) {
            return fail(db.error());
        }
        documents = pgSiteDocuments(*db);
    }
    return documents;
}

// Must have returned true before runBackupCommand is called, as that reads argv[1] without
// checking argc.
bool isBackupCommand(int argc, char** argv) {
    return argc >= 2 &&
           (std::string_view(argv[1]) == "backup" || std::string_view(argv[1]) == "restore");
}

int runBackupCommand(int argc, char** argv, const std::string& databaseURL) {
    const bool backup = std::string_view(argv[1]) == "backup";
    BackupOptions options;
    std::string file;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--replace") {
            options.replace = true;
        } else if (arg == "--no-media" && backup) {
            options.media = false;
        } else if (file.empty() && !arg.starts_with("-")) {
            file = arg;
        } else {
            // An unknown option or a second file name clears the name, which leads to the usage
            // text below. "restore --no-media x.zip" ends here too, since that option belongs to
            // backup only.
            file.clear();
            break;
        }
    }
    if (file.empty()) {
        say("usage: tarvix backup [--no-media] [--replace] FILE   (data/ into FILE)");
        say("       tarvix restore [--replace] FILE               (FILE into data/; server "
            "stopped)");
        // Exit status 2 marks a wrong command line, 1 a command that failed and 0 success.
        return 2;
    }
    auto documents = siteDocumentsAt(databaseURL);
    if (!documents) {
        say(std::string(backup ? "backup: " : "restore: ") + documents.error().message);
        return 1;
    }
    if (backup) {
        // The data folder is relative to the working directory, so the command has to be started
        // where the server runs. The documents stay owned here; the callee only borrows the
        // pointer, which may be null.
        auto n = writeBackup("data", file, options, documents->get());
        if (!n) {
            say("backup: " + n.error().message);
            return 1;
        }
        say("backup: wrote " + file + " (" + std::to_string(*n) + " files" +
            (options.media ? "" : ", media left out") + ")");
        return 0;
    }
    auto n = restoreBackup(file, "data", options.replace, documents->get());
    if (!n) {
        say("restore: " + n.error().message);
        return 1;
    }
    say("restore: " + std::to_string(*n) + " files restored into data/");
    return 0;
}
