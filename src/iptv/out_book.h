// The addresses a member hands to other apps: one secret token per member, renewable, and the
// playlists and channels the member chose for them, in order. The book lives in
// data/iptv-out.json and keeps only a hash of each token; a member's token is derived again
// from the server key in data/iptv-out.key to show it to its owner.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

class IPTVOutStreams;

// At most this many entries are kept in a member's choice.
inline constexpr size_t kIPTVOutMaxItems = 500;

// One entry of a member's choice: a whole playlist or a single channel.
struct IPTVOutItem {
    std::string kind;  // "playlist" or "channel"
    std::string id;

    bool operator==(const IPTVOutItem&) const = default;
};

struct IPTVOutMember {
    int64_t generation = 0;  // bumped by each renewal; the token is derived from it
    std::string tokenHash;   // hex of the token's hash
    std::vector<IPTVOutItem> items;

    bool operator==(const IPTVOutMember&) const = default;
};

using IPTVOutMembers = std::map<std::string, IPTVOutMember>;

// Reads the book's file; members and entries of the wrong shape are left out, a document that
// does not parse reads as none. Never throws.
IPTVOutMembers parseIPTVOutBook(std::string_view text);
std::string serializeIPTVOutBook(const IPTVOutMembers& members);

// "p:<id>" or "c:<id>" as the Apps page's forms send an entry; nothing for any other text.
std::optional<IPTVOutItem> parseIPTVOutItem(std::string_view text);

// Hex of a token's hash, as the book keeps it.
std::string iptvOutTokenHash(std::string_view token);

class IPTVOutBook {
public:
    // Keeps its files in `dir` ("data" for the process's book); the streams of a renewed token
    // end in `streams`, when given.
    explicit IPTVOutBook(std::string dir, std::shared_ptr<IPTVOutStreams> streams = nullptr);

    // The member's token, made (and saved) on first use.
    [[nodiscard]] Result<std::string> token(const std::string& member);
    // A new token for the member: the old one is refused from now on and every stream opened
    // with it ends.
    [[nodiscard]] Result<std::string> renew(const std::string& member);
    // The member a token belongs to (and the token's hash), or nothing.
    std::optional<std::pair<std::string, std::string>> memberOf(std::string_view token);
    // Whether the token with this hash is still its member's current one.
    bool current(const std::string& tokenHash);

    std::vector<IPTVOutItem> items(const std::string& member);
    [[nodiscard]] Status setItems(const std::string& member, std::vector<IPTVOutItem> items);

private:
    Status loadLocked();
    Status saveLocked() const;
    Result<std::string> derive(const std::string& member, int64_t generation);

    std::mutex mu_;
    std::string dir_;
    std::shared_ptr<IPTVOutStreams> streams_;
    bool loaded_ = false;
    std::string key_;         // guarded by mu_: the server key, loaded or made on first use
    IPTVOutMembers members_;  // guarded by mu_
};
