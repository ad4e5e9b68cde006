/*
 * Makes, renews and checks one secret token per member and stores the member's chosen items beside
 * its hash. The token itself is not saved: derive computes it from the server key, the member's
 * name and a generation number, so the same three give the same token again. The public methods of
 * IPTVOutBook take mu_ and call loadLocked before they touch key_ or members_. A change is made in
 * memory, written out as a whole document by saveLocked, and put back when that write fails. A
 * renewal then ends the streams opened with the old token.
 */
#include "iptv/out_book.h"

#include <sodium.h>

#include <array>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "accounts/sodium_ready.h"
#include "common/atomic_file.h"
#include "common/files.h"
#include "common/log.h"
#include "common/settings_documents.h"
#include "iptv/out_streams.h"

namespace {

using json = nlohmann::json;

constexpr size_t kKeyBytes = 32;
constexpr size_t kTokenBytes = 16;

std::string hex(const unsigned char* data, size_t size) {
    // sodium_bin2hex also writes a closing NUL, so the buffer needs one byte more than the digits;
    // pop_back drops it again.
    std::string out(2 * size + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), data, size);
    out.pop_back();
    return out;
}

// Only lower-case digits pass, as hex() writes them. An empty text passes too, so callers check
// the length themselves.
bool isHex(std::string_view s) {
    return s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// An id as playlists and channels are named: short, printable, no blanks.
bool plausibleID(std::string_view id) {
    if (id.empty() || id.size() > 64) {
        return false;
    }
    for (char c : id) {
        // The cast keeps the bytes of UTF-8 names: as a signed char they would be negative and
        // count as blanks.
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) {
            return false;
        }
    }
    return true;
}

// The document's text: from the shared settings when a database keeps them, else the file.
// NotFound when there is none.
Result<std::string> readDocument(const std::string& path) {
    if (auto shared = sharedSettings()) {
        return shared->read(settingsDocumentName(path));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return fail(ErrorCode::NotFound, path + ": none");
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The directory and the mode matter only for the file; with shared settings the text goes to the
// database under the document's name.
Status writeDocument(const std::string& dir, const std::string& path, std::string_view text,
                     mode_t mode) {
    if (auto shared = sharedSettings()) {
        return shared->write(settingsDocumentName(path), text);
    }
    if (Status made = makeDirectories(dir); !made) {
        return made;
    }
    return writeFileAtomic(path, text, mode);
}

}  // namespace

IPTVOutMembers parseIPTVOutBook(std::string_view text) {
    IPTVOutMembers out;
    // With exceptions turned off, a broken text gives a discarded value, which is no object and so
    // reads as an empty book.
    json doc = json::parse(text, nullptr, false);
    if (!doc.is_object() || !doc.contains("members") || !doc["members"].is_object()) {
        return out;
    }
    for (const auto& [name, entry] : doc["members"].items()) {
        if (name.empty() || !entry.is_object()) {
            continue;
        }
        IPTVOutMember m;
        auto gen = entry.find("generation");
        auto hash = entry.find("token_hash");
        if (gen == entry.end() || !gen->is_number_integer() || hash == entry.end() ||
            !hash->is_string()) {
            continue;
        }
        m.generation = gen->get<int64_t>();
        m.tokenHash = hash->get<std::string>();
        // A stored hash is 32 bytes, thus 64 hex digits. Generations start at 1, so 0 or less
        // marks an entry that token and renew did not finish writing.
        if (m.generation < 1 || m.tokenHash.size() != 2 * crypto_generichash_BYTES ||
            !isHex(m.tokenHash)) {
            continue;
        }
        if (auto items = entry.find("items"); items != entry.end() && items->is_array()) {
            for (const auto& item : *items) {
                // Entries past the limit are dropped and the first ones kept, so the member's
                // order survives.
                if (!item.is_object() || m.items.size() >= kIPTVOutMaxItems) {
                    continue;
                }
                auto kind = item.find("kind");
                auto id = item.find("id");
                if (kind == item.end() || !kind->is_string() || id == item.end() ||
                    !id->is_string()) {
                    continue;
                }
                IPTVOutItem it{kind->get<std::string>(), id->get<std::string>()};
                if ((it.kind == "playlist" || it.kind == "channel") && plausibleID(it.id)) {
                    m.items.push_back(std::move(it));
                }
            }
        }
        out.emplace(name, std::move(m));
    }
    return out;
}

std::string serializeIPTVOutBook(const IPTVOutMembers& members) {
    json all = json::object();
    for (const auto& [name, m] : members) {
        json items = json::array();
        for (const auto& it : m.items) {
            items.push_back({{"kind", it.kind}, {"id", it.id}});
        }
        all[name] = {{"generation", m.generation}, {"token_hash", m.tokenHash}, {"items", items}};
    }
    // The replace handler puts a substitute character for invalid UTF-8, where the default one
    // would throw in the middle of a save.
    return json{{"members", all}}.dump(1, '\t', false, json::error_handler_t::replace) + "\n";
}

std::optional<IPTVOutItem> parseIPTVOutItem(std::string_view text) {
    // The length test comes first, as text[0] and text[1] are read after it; three characters are
    // the least that leave an id. "p:b2" gives the playlist "b2", while "p:" and "x:b2" give
    // nothing.
    if (text.size() < 3 || text[1] != ':' || (text[0] != 'p' && text[0] != 'c')) {
        return std::nullopt;
    }
    std::string_view id = text.substr(2);
    if (!plausibleID(id)) {
        return std::nullopt;
    }
    return IPTVOutItem{text[0] == 'p' ? "playlist" : "channel", std::string(id)};
}

// Uses no key, so the same token hashes to the same 64 digits in any process and can be looked up
// by its hash alone.
std::string iptvOutTokenHash(std::string_view token) {
    std::array<unsigned char, crypto_generichash_BYTES> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(token.data()),
                       token.size(), nullptr, 0);
    return hex(out.data(), out.size());
}

IPTVOutBook::IPTVOutBook(std::string dir, std::shared_ptr<IPTVOutStreams> streams)
    : dir_(std::move(dir)), streams_(std::move(streams)) {}

// Fills key_ and members_; the caller holds mu_. The key comes first, because the hashes in the
// book only mean something together with the key their tokens were derived from.
Status IPTVOutBook::loadLocked() {
    // With a database, other processes change the book too: it is read again each time.
    if (loaded_ && !sharedSettings()) {
        return {};
    }
    const std::string keyPath = dir_ + "/iptv-out.key";
    auto key = readDocument(keyPath);
    // Only the first 64 characters count, so the line break written after the key does no harm.
    if (key && key->size() >= 2 * kKeyBytes && isHex(key->substr(0, 2 * kKeyBytes))) {
        key_ = key->substr(0, 2 * kKeyBytes);
    } else if (!key && key.error().code != ErrorCode::NotFound) {
        // Any failure other than NotFound stops here. Going on would write a new key over one that
        // merely could not be read, and every token handed out would change.
        return fail(key.error());
    } else {
        if (!sodiumReady()) {
            // Without a working random source no key is made, so tokens are not derived from a
            // guessable one.
            return fail(ErrorCode::Unavailable, "no random source");
        }
        std::array<unsigned char, kKeyBytes> raw{};
        randombytes_buf(raw.data(), raw.size());
        std::string made = hex(raw.data(), raw.size());
        // The key is saved before it is used: a token derived from an unsaved key could not be
        // derived again after a restart.
        if (Status saved = writeDocument(dir_, keyPath, made + "\n", 0600); !saved) {
            return saved;
        }
        key_ = std::move(made);
        members_.clear();  // tokens of another key can never be shown again
        loaded_ = true;
        return saveLocked();
    }
    auto text = readDocument(dir_ + "/iptv-out.json");
    if (!text && text.error().code != ErrorCode::NotFound) {
        return fail(text.error());
    }
    // A missing book is the normal state before the first token and reads as empty.
    members_ = text ? parseIPTVOutBook(*text) : IPTVOutMembers{};
    loaded_ = true;
    return {};
}

Status IPTVOutBook::saveLocked() const {
    return writeDocument(dir_, dir_ + "/iptv-out.json", serializeIPTVOutBook(members_), 0600);
}

// Needs key_, so loadLocked must have succeeded before. The result is a keyed hash of name, line
// break and generation: "ann" at generation 2 hashes "ann\n2". The break keeps "ann1" with 2 apart
// from "ann" with 12. Sixteen bytes of output make a token of 32 hex digits.
Result<std::string> IPTVOutBook::derive(const std::string& member, int64_t generation) {
    std::array<unsigned char, kKeyBytes> key{};
    size_t keyLen = 0;
    if (sodium_hex2bin(key.data(), key.size(), key_.data(), key_.size(), nullptr, &keyLen,
                       nullptr) != 0 ||
        keyLen != kKeyBytes) {
        return fail(ErrorCode::Internal, "bad server key");
    }
    std::string input = member + '\n' + std::to_string(generation);
    std::array<unsigned char, kTokenBytes> out{};
    crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(input.data()),
                       input.size(), key.data(), key.size());
    return hex(out.data(), out.size());
}

Result<std::string> IPTVOutBook::token(const std::string& member) {
    std::scoped_lock lock(mu_);
    if (Status loaded = loadLocked(); !loaded) {
        return fail(loaded.error());
    }
    // A known member's token is computed from the stored generation, and nothing is written.
    auto it = members_.find(member);
    if (it != members_.end()) {
        return derive(member, it->second.generation);
    }
    auto made = derive(member, 1);
    if (!made) {
        return made;
    }
    members_[member] = IPTVOutMember{1, iptvOutTokenHash(*made), {}};
    if (Status saved = saveLocked(); !saved) {
        // Without the erase, memory would hold a member that the stored book does not know.
        members_.erase(member);
        return fail(saved.error());
    }
    return made;
}

Result<std::string> IPTVOutBook::renew(const std::string& member) {
    std::string oldHash;
    Result<std::string> made;
    {
        // The lock covers only this block, so that endAll below runs without mu_: cancelling runs
        // callbacks of the streams, which should not hold up the book.
        std::scoped_lock lock(mu_);
        if (Status loaded = loadLocked(); !loaded) {
            return fail(loaded.error());
        }
        IPTVOutMember& m = members_[member];
        const IPTVOutMember before = m;
        oldHash = m.tokenHash;
        // A member without an entry starts from 0 and gets generation 1; one at 4 moves to 5. The
        // new number changes the hashed text and with it the token.
        m.generation = std::max<int64_t>(m.generation, 0) + 1;
        made = derive(member, m.generation);
        if (made) {
            m.tokenHash = iptvOutTokenHash(*made);
            if (Status saved = saveLocked(); !saved) {
                // A member who already had a token keeps it when the new one cannot be saved.
                m = before;
                return fail(saved.error());
            }
        } else {
            m = before;
        }
    }
    // Comes after the save, so the old hash no longer matches by the time its streams are
    // cancelled. An empty hash means the member had no token and so no streams to end.
    if (made && !oldHash.empty() && streams_) {
        streams_->endAll(oldHash);
    }
    return made;
}

std::optional<std::pair<std::string, std::string>> IPTVOutBook::memberOf(std::string_view token) {
    // A token is 32 lower-case hex digits; anything else is turned away before hashing and before
    // the book is read.
    if (token.size() != 2 * kTokenBytes || !isHex(token)) {
        return std::nullopt;
    }
    const std::string hash = iptvOutTokenHash(token);
    std::scoped_lock lock(mu_);
    if (!loadLocked()) {
        return std::nullopt;
    }
    std::optional<std::pair<std::string, std::string>> found;
    for (const auto& [name, m] : members_) {
        // sodium_memcmp takes the same time wherever the hashes differ, and the loop goes on after
        // a match, so the answer time tells little about the stored hashes. The sizes are compared
        // first because it reads hash.size() bytes from both.
        if (m.tokenHash.size() == hash.size() &&
            sodium_memcmp(m.tokenHash.data(), hash.data(), hash.size()) == 0) {
            found.emplace(name, hash);
        }
    }
    return found;
}

bool IPTVOutBook::current(const std::string& tokenHash) {
    std::scoped_lock lock(mu_);
    if (!loadLocked()) {
        // A book that cannot be read counts as "not current", so the stream being opened is
        // refused.
        return false;
    }
    for (const auto& [name, m] : members_) {
        if (m.tokenHash == tokenHash) {
            return true;
        }
    }
    return false;
}

// Returns a copy, which stays valid after the lock is gone. An unknown member and a book that
// fails to load both give an empty list.
std::vector<IPTVOutItem> IPTVOutBook::items(const std::string& member) {
    std::scoped_lock lock(mu_);
    if (!loadLocked()) {
        return {};
    }
    auto it = members_.find(member);
    return it == members_.end() ? std::vector<IPTVOutItem>{} : it->second.items;
}

// Replaces the whole choice and keeps the first 500 entries of a longer one. The member must have
// an entry already, made by token or renew; otherwise the answer is NotFound and nothing is
// created.
Status IPTVOutBook::setItems(const std::string& member, std::vector<IPTVOutItem> items) {
    if (items.size() > kIPTVOutMaxItems) {
        items.resize(kIPTVOutMaxItems);
    }
    std::scoped_lock lock(mu_);
    if (Status loaded = loadLocked(); !loaded) {
        return loaded;
    }
    auto it = members_.find(member);
    if (it == members_.end()) {
        return fail(ErrorCode::NotFound, "no addresses yet");
    }
    // The old choice is moved aside so that it can return if the save fails.
    std::vector<IPTVOutItem> before = std::move(it->second.items);
    it->second.items = std::move(items);
    if (Status saved = saveLocked(); !saved) {
        it->second.items = std::move(before);
        return saved;
    }
    return {};
}
