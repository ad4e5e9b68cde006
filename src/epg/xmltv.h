// XMLTV programme guides: download (plain or gzip), parse into programmes per channel within a
// window around the present, and the channel-name normalisation that matches playlist entries
// to guide channels.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/address_guard.h"
#include "http/context.h"

class HttpClient;

using EPGTime = std::chrono::system_clock::time_point;

// Bytes read of a guide body, before and after decompression.
inline constexpr size_t kXMLTVMaxBytes = 40 << 20;
// Programmes kept per channel.
inline constexpr size_t kXMLTVMaxProgs = 14;
// Longest description kept whole, in bytes.
inline constexpr size_t kXMLTVMaxDesc = 280;

struct epgProg {
    std::string Title;
    std::string Desc;
    std::string Category;
    std::string Icon;
    EPGTime Start{};
    EPGTime Stop{};
};

struct epgGuide {
    EPGTime fetched{};
    // Programmes by the guide's channel id, in document order, at most 14 each.
    std::unordered_map<std::string, std::vector<epgProg>> byID;
    // Normalised display names and ids of channels with programmes, to their key in byID.
    std::unordered_map<std::string, std::string> byName;

    // The list reachable through a normalised name; null when there is none.
    const std::vector<epgProg>* byNormName(const std::string& norm) const;
};

// Lower-cased letters and numbers separated by single spaces, quality tags removed.
std::string epgNorm(std::string_view text);

// "YYYYMMDDhhmmss[ ±hhmm]"; the zero time when unreadable.
EPGTime parseXMLTVTime(std::string_view text);

// Reads a guide fed piece by piece; stops at the first fault and keeps what it read.
class XMLTVParser {
public:
    explicit XMLTVParser(EPGTime now = std::chrono::system_clock::now());
    ~XMLTVParser();
    XMLTVParser(const XMLTVParser&) = delete;
    XMLTVParser& operator=(const XMLTVParser&) = delete;

    // False once the document has failed or ended; more input is then ignored.
    bool feed(std::string_view bytes);
    // The guide read so far (call once).
    epgGuide finish();

    struct State;

private:
    std::unique_ptr<State> st_;
};

// Parses a whole document.
epgGuide parseXMLTV(std::string_view document, EPGTime now = std::chrono::system_clock::now());

// Inflates gzip data (several members in a row allowed) piece by piece.
class Gunzip {
public:
    Gunzip();
    ~Gunzip();
    Gunzip(const Gunzip&) = delete;
    Gunzip& operator=(const Gunzip&) = delete;
    // Appends what `in` inflates to, calling sink per piece; false on corrupt data or when
    // the sink returns false.
    template <typename Sink>
    bool feed(std::string_view in, Sink&& sink);
    bool headerBad() const { return headerBad_; }

private:
    bool step(std::string_view in, const std::function<bool(std::string_view)>& sink);
    struct Z;
    std::unique_ptr<Z> z_;
    std::string header_;  // the first bytes, until the magic is checked
    bool checked_ = false;
    bool headerBad_ = false;
};

template <typename Sink>
bool Gunzip::feed(std::string_view in, Sink&& sink) {
    return step(in, std::function<bool(std::string_view)>(std::forward<Sink>(sink)));
}

// Downloads and parses a guide: none for a refused or non-http(s) URL, a transport failure,
// a status of 400 or more, or an unreadable gzip header. The first address and every redirect
// hop pass the outbound address guard. Cancelling `ctx` ends the download within about a second.
std::optional<epgGuide> fetchXMLTV(const HttpClient& client, std::string_view url,
                                   const AddressPolicy& policy,
                                   const Context& ctx = Context::background());
