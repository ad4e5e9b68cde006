/*
 * Replaces the release on disk with the contents of a zip archive. The handler collects the
 * archive in memory, from an upload or else from a URL, and compares its SHA-256 with the one
 * given before opening it as a zip. applyUpdateZip then works in two passes: it unpacks the
 * accepted entries into a staging folder, and only when all of them succeeded does it rename them
 * into the release folder. The answer is written before the restart is asked for.
 */
#include "admin/update.h"

#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "accounts/roles.h"
#include "admin/archive_parts.h"
#include "app/app.h"
#include "common/share_dir.h"
#include "common/strings.h"
#include "http/address_guard.h"
#include "http/client.h"
#include "http/conn/server.h"
#include "http/handler.h"
#include "http/multipart.h"

namespace fs = std::filesystem;

namespace {

tl::unexpected<Error> failWith(const std::string& message) {
    return fail(ErrorCode::Invalid, message);
}

// Copies the entry into dest, at most kMaxUpdateEntry bytes; a read error (a damaged entry
// fails its checksum at the end) or a larger entry fails.
Status extractEntry(zip_t* z, zip_uint64_t index, const std::string& name,
                    const std::string& dest) {
    zip_file_t* f = zip_fopen_index(z, index, 0);
    if (!f)
        return failWith("could not read " + name);
    std::FILE* out = std::fopen(dest.c_str(), "wb");
    if (!out) {
        zip_fclose(f);
        return failWith("could not write " + dest);
    }
    char buf[64 * 1024];
    int64_t total = 0;
    Status s;
    while (true) {
        zip_int64_t n = zip_fread(f, buf, sizeof buf);
        if (n < 0) {
            s = Status(failWith("could not read " + name));
            break;
        }
        if (n == 0)
            break;
        // Bytes are counted as they come out, since the size in the archive's directory may be
        // absent or untrue. 640 full buffers of 64 KiB make exactly 40 MiB and pass; one byte more
        // stops the copy.
        total += n;
        if (total > kMaxUpdateEntry) {
            s = Status(failWith(name + " is larger than 40 MiB"));
            break;
        }
        if (std::fwrite(buf, 1, static_cast<size_t>(n), out) != static_cast<size_t>(n)) {
            s = Status(failWith("could not write " + dest));
            break;
        }
    }
    // Both handles are closed on every way out of the loop, and the test of s keeps the first
    // error. fclose flushes the last buffered bytes, so a full disk may show up only there.
    if (zip_fclose(f) != 0 && s)
        s = Status(failWith("could not read " + name));
    if (std::fclose(out) != 0 && s)
        s = Status(failWith("could not write " + dest));
    return s;
}

}  // namespace

// Writes two digits per byte, high half first: 0xA7 becomes "a7", and the 32 digest bytes become
// 64 characters.
std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool digestMatches(std::string_view given, std::string_view bytes) {
    return toLower(trimSpace(given)) == sha256Hex(bytes);
}

Status copyFile(const std::string& source, const std::string& destination) {
    std::ifstream in(source, std::ios::binary);
    if (!in)
        return failWith("open " + source);
    std::error_code ec;
    fs::create_directories(fs::path(destination).parent_path(), ec);
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!out)
        return failWith("create " + destination);
    out << in.rdbuf();
    // Closing flushes what is still buffered; the state is tested afterwards so that a failed
    // flush counts as a failed write.
    out.close();
    if (!out)
        return failWith("write " + destination);
    ::chmod(destination.c_str(), 0755);
    return {};
}

Result<std::string> applyUpdateZip(std::string_view bytes, const UpdateTarget& target) {
    zip_error_t err;
    zip_error_init(&err);
    // The 0 tells libzip not to free the buffer: the archive reads from the caller's bytes, which
    // must stay in place until z is gone.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    ZipPtr z(src ? zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err) : nullptr);
    if (!z) {
        // An opened archive owns its source, but after a failed open the source still belongs to
        // the caller.
        if (src)
            zip_source_free(src);
        zip_error_fini(&err);
        return fail(ErrorCode::Invalid, "not a zip");
    }
    zip_error_fini(&err);
    std::string root = target.root;
    if (root.empty()) {
        std::error_code ec;
        root = fs::current_path(ec).string();
        if (ec)
            return fail(ErrorCode::Internal, ec.message());
    }

    zip_int64_t count = zip_get_num_entries(z.get(), 0);
    std::vector<std::string> names;
    for (zip_int64_t i = 0; i < count; ++i) {
        // An entry without a readable name is kept as an empty string, so that positions in names
        // stay equal to archive indexes.
        const char* n = zip_get_name(z.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        names.push_back(n ? n : "");
    }
    std::string prefix = zipDirPrefix(names);

    // Everything is unpacked and checked in a staging folder beside the release first; only a
    // complete archive is moved into place.
    StagingDir staging;
    // The folder lies inside root so that the later renames normally stay on one file system, as
    // rename requires. mkdtemp overwrites the X characters in tmpl with the real name.
    std::string tmpl = root + "/.update-staging-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        return failWith("could not make a staging folder in " + root);
    staging.path = tmpl;

    std::vector<std::string> staged;  // release-relative paths, archive order, no repeats
    for (zip_int64_t i = 0; i < count; ++i) {
        // Entries the rules skip and paths that would leave root are passed over; they do not make
        // the update fail.
        std::string rel = updateEntryPath(names[static_cast<size_t>(i)], prefix);
        if (rel.empty() || !safeJoin(root, rel))
            continue;
        zip_stat_t st;
        if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
            return failWith("could not read " + rel);
        }
        if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(kMaxUpdateEntry)) {
            return failWith(rel + " is larger than 40 MiB");
        }
        std::string dest = staging.path + "/" + rel;
        std::error_code ec;
        fs::create_directories(fs::path(dest).parent_path(), ec);
        if (ec)
            return failWith(ec.message());
        if (auto s = extractEntry(z.get(), static_cast<zip_uint64_t>(i), rel, dest); !s) {
            return fail(s.error());
        }
        ::chmod(dest.c_str(), isProgramPath(rel) ? 0755 : 0644);
        // A repeated path overwrites its staged file, so the last entry wins, but it is listed
        // once: a second rename would find its source already moved.
        if (std::find(staged.begin(), staged.end(), rel) == staged.end())
            staged.push_back(rel);
    }

    std::string version;
    for (const auto& rel : staged) {
        std::string from = staging.path + "/" + rel;
        // Each staged path passed this same join in the first pass, so the result is read without
        // a test.
        std::string to = *safeJoin(root, rel);
        // VERSION is read from staging, before the rename takes it away.
        if (rel == "VERSION") {
            std::ifstream in(from, std::ios::binary);
            std::string text((std::istreambuf_iterator<char>(in)), {});
            version = std::string(trimSpace(text));
        }
        std::error_code ec;
        fs::create_directories(fs::path(to).parent_path(), ec);
        // A rename replaces the old file in one step, also a running program file.
        if (::rename(from.c_str(), to.c_str()) != 0) {
            return failWith("could not install " + rel);
        }
        // The copy is written under a hidden name and then renamed, because a running program
        // cannot be opened for writing but its name can be given to a new file. With the default
        // folder, x goes to /usr/local/bin/.x.new first. A failed copy does not fail the update.
        if (isProgramPath(rel) && !target.binDir.empty()) {
            std::string name = fs::path(rel).filename().string();
            std::string copy = target.binDir + "/." + name + ".new";
            if (copyFile(to, copy)) {
                (void)::rename(copy.c_str(), (target.binDir + "/" + name).c_str());
            }
        }
    }
    return version.empty() ? std::string("unknown") : version;
}

// exchange hands back the old value, so when several requests arrive together one of them sees
// false and sets the timer.
void Restarter::restartSoon() {
    // Once: the answer saying "restarting" goes out first, then the server stops in order (a
    // timer on its event loop), runs the stop hooks and exits with status 0.
    if (!onItsWay_.exchange(true)) {
        requestOrderlyStopAfter(std::chrono::milliseconds(800));
    }
}

bool isPackagedInstall() {
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    return (!ec && program.parent_path() == "/usr/bin") || fs::exists(sharePath("packaged"), ec);
}

// Past the role check, a POST ends in a 303 to /admin carrying ok or err in its query. The method
// then returns success even for a refused update, because the answer is already written.
Status handleAdminUpdate(App& app, const Request& r, ResponseWriter& w) {
    if (auto super = requireSuper(app, r); !super) {
        return fail(super.error());
    }
    auto back = [&](std::string_view query) {
        redirect(w, r, "/admin?" + std::string(query), 303);
    };
    const auto settings = app.settings();
    if (r.method != "POST") {
        redirect(w, r, "/admin", 303);
        return {};
    }
    // Files put in place here would be overwritten (or left stale) by the next package upgrade.
    if (isPackagedInstall()) {
        back("err=" + urlQuery(kPackagedUpdateRefusal));
        return {};
    }
    if (!settings->start.databaseURL.empty()) {
        back("err=" + urlQuery(kSharedUpdateRefusal));
        return {};
    }
    // The form around the archive is small: a body far past the archive limit is refused unread.
    if (r.contentLength > kMaxUpdateZip + (1 << 20)) {
        back("err=Zip+too+large");
        return {};
    }
    // The archive is read straight from the request, part by part, never past the limit.
    std::string bytes;
    std::map<std::string, std::string> fields;
    if (auto boundary = multipartBoundary(r.headers.get("Content-Type"))) {
        MultipartStream parts(*r.body, *boundary);
        while (true) {
            auto part = parts.next();
            if (!part) {
                back(isBodyTooLarge(part.error()) ? "err=Zip+too+large" : "err=Could+not+read+zip");
                return {};
            }
            if (!*part) {
                break;
            }
            if (!(*part)->isFile()) {
                auto value = parts.readValue();
                if (!value) {
                    back("err=Could+not+read+zip");
                    return {};
                }
                // emplace keeps the first value when a field is sent twice.
                fields.emplace((*part)->name, std::move(*value));
                continue;
            }
            // Only one archive is taken: once bytes holds data, later file parts are ignored. A
            // file field left blank adds nothing, so the URL below is used.
            if ((*part)->name != "zip" || !bytes.empty()) {
                continue;  // skipped by the next call
            }
            char buf[64 * 1024];
            while (true) {
                auto n = parts.read(buf, sizeof buf);
                if (!n) {
                    back("err=Could+not+read+zip");
                    return {};
                }
                if (*n == 0) {
                    break;
                }
                bytes.append(buf, *n);
                // Checked after each append, so the archive goes past 80 MiB by at most one 64 KiB
                // buffer.
                if (static_cast<int64_t>(bytes.size()) > kMaxUpdateZip) {
                    back("err=Zip+too+large");
                    return {};
                }
            }
        }
    } else {
        for (const char* name : {"url", "sha256"}) {
            fields[name] = r.formValue(name);
        }
    }
    if (bytes.empty()) {
        std::string url(trimSpace(fields["url"]));
        if (url.empty()) {
            back("err=Choose+a+zip+or+paste+a+https+URL");
            return {};
        }
        if (!startsWith(url, "https://") && !startsWith(url, "http://")) {
            back("err=URL+must+be+http+or+https");
            return {};
        }
        ClientRequest req;
        req.url = url;
        req.timeout = std::chrono::seconds(180);
        req.addressGuard = settings->upstreams;
        req.ctx = r.ctx;
        int status = 0;
        std::string statusLine;
        bool tooLarge = false;
        req.onHead = [&](const ClientResponseHead& h) {
            status = h.status;
            statusLine = std::to_string(h.status) + (h.reason.empty() ? "" : " " + h.reason);
            return h.status == 200;
        };
        req.onBody = [&](std::string_view chunk) {
            bytes.append(chunk);
            tooLarge = static_cast<int64_t>(bytes.size()) > kMaxUpdateZip;
            return !tooLarge;
        };
        HttpClient client;
        auto res = client.send(req);
        // A callback that returns false may also make send fail, so its own reason is tested
        // first; otherwise the page would only say that the download failed. A status of 0 means
        // no response head arrived.
        if (tooLarge) {
            back("err=Download+too+large");
            return {};
        }
        if (status != 0 && status != 200) {
            back("err=Download+status+" + urlQuery(statusLine));
            return {};
        }
        if (!res) {
            back("err=Download+failed");
            return {};
        }
    }
    if (trimSpace(fields["sha256"]).empty()) {
        back("err=Give+the+SHA-256+of+the+archive");
        return {};
    }
    if (!digestMatches(fields["sha256"], bytes)) {
        back("err=SHA-256+does+not+match:+nothing+installed");
        return {};
    }
    auto version = applyUpdateZip(bytes);
    if (!version) {
        back("err=" + urlQuery(version.error().message));
        return {};
    }
    back("ok=Installed+" + urlQuery(*version) + "+—+restarting");
    if (app.restarter) {
        app.restarter->restartSoon();
    }
    return {};
}
