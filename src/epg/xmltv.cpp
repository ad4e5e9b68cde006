/*
 * Downloads an XMLTV guide and decodes it as a stream, so neither the packed nor the unpacked
 * document is ever held whole. fetchXMLTV() passes body chunks, through Gunzip when packed, to
 * XMLTVParser::feed(), and expat's callbacks build one channel or programme at a time in State.
 * Programmes outside a window around now are dropped on the way. finish() must come last: it
 * settles programmes without a stop and then builds the name index that epgGuide::byNormName()
 * uses. Broken or cut documents still yield what was read before the break.
 */
#include "epg/xmltv.h"

#include <expat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <zlib.h>

#include <ctime>

#include "app/modes.h"
#include "common/strings.h"
#include "http/client.h"
#include "iptv/proxy.h"

namespace {

void eraseAll(std::string& s, std::string_view what) {
    // The search restarts at the beginning after each removal, so a match formed by joining the
    // two sides goes too: "@s@sdd" ends up empty.
    for (size_t at; (at = s.find(what)) != std::string::npos;) {
        s.erase(at, what.size());
    }
}

// False for an empty string or any character but a digit, signs included. There is no overflow
// check; the callers pass at most four digits.
bool readDigits(std::string_view s, int& out) {
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') {
            return false;
        }
        out = out * 10 + (c - '0');
    }
    return !s.empty();
}

// 14 digits as a UTC instant.
std::optional<EPGTime> readStamp(std::string_view s) {
    int y, mo, d, h, mi, sec;
    // The length is checked first because substr() throws when its start lies past the end.
    if (s.size() != 14 || !readDigits(s.substr(0, 4), y) || !readDigits(s.substr(4, 2), mo) ||
        !readDigits(s.substr(6, 2), d) || !readDigits(s.substr(8, 2), h) ||
        !readDigits(s.substr(10, 2), mi) || !readDigits(s.substr(12, 2), sec)) {
        return std::nullopt;
    }
    // Years outside 1900..2200 are refused: the clock counts nanoseconds in 64 bits, which
    // holds only about 1678 to 2262.
    if (y < 1900 || y > 2200 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
        sec > 60) {
        return std::nullopt;
    }
    std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                    std::chrono::day(unsigned(d))};
    // Catches days the month doesn't have, such as 31 April, which passed the range check.
    if (!ymd.ok()) {
        return std::nullopt;
    }
    // Second 60, a leap second, rolls over: 20240131235960 becomes 1 February, 00:00:00.
    return std::chrono::sys_days(ymd) + std::chrono::hours(h) + std::chrono::minutes(mi) +
           std::chrono::seconds(sec);
}

// Guides may use a namespace prefix: "tv:programme" is matched as "programme".
std::string_view localName(const XML_Char* name) {
    std::string_view n(name);
    if (size_t colon = n.rfind(':'); colon != std::string_view::npos) {
        n.remove_prefix(colon + 1);
    }
    return n;
}

// The parser reads every document as ISO-8859-1, so each byte arrives as one code point below
// 256; this turns the text back into the document's own bytes (references above 255 come out
// as UTF-8).
std::string originalBytes(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    int32_t i = 0;
    const auto n = static_cast<int32_t>(utf8.size());
    while (i < n) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(utf8.data(), i, n, c);
        // The two bytes C3 A9 of a UTF-8 "é" reach expat as two characters and come back from it
        // as four bytes; this makes them C3 A9 again. Anything else is copied unchanged.
        if (c >= 0 && c < 256) {
            out.push_back(static_cast<char>(c));
        } else {
            out.append(utf8.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
        }
    }
    return out;
}

}  // namespace

// Builds the key under which names from guide and playlist meet, so both sides have to go through
// it. "BBC One (1080p) HD" becomes "bbc one": the tag goes first, then the runs of spaces, then
// the trailing "hd".
std::string epgNorm(std::string_view text) {
    std::string s = toLower(trimSpace(text));
    // Tags must go while their punctuation is still there; later "(1080p)" would be the plain word
    // "1080p" and stay in the key.
    for (const char* tag : {"@sd", "@hd", "(720p)", "(1080p)", "(4k)"}) {
        eraseAll(s, tag);
    }
    // Letters and numbers stay; every run of anything else becomes one space.
    std::string out;
    bool gap = false;
    int32_t i = 0;
    const auto n = static_cast<int32_t>(s.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s.data(), i, n, c);
        // A malformed byte gives a negative c and counts as a separator.
        int8_t type = c < 0 ? 0 : u_charType(c);
        bool keep = c >= 0 && (u_isalpha(c) || type == U_DECIMAL_DIGIT_NUMBER ||
                               type == U_LETTER_NUMBER || type == U_OTHER_NUMBER);
        if (keep) {
            // The space is written only when another letter or number follows, so the key neither
            // starts nor ends with one.
            if (gap && !out.empty()) {
                out.push_back(' ');
            }
            gap = false;
            char buf[U8_MAX_LENGTH];
            int32_t len = 0;
            UBool bad = false;
            U8_APPEND(buf, len, U8_MAX_LENGTH, u_tolower(c), bad);
            (void)bad;  // lower-case letters always fit
            out.append(buf, static_cast<size_t>(len));
        } else {
            gap = true;
        }
    }
    // The leading space is required, so a channel called just "HD" keeps its name. As hd is tested
    // before sd, "x sd hd" loses both endings.
    if (out.ends_with(" hd")) {
        out.resize(out.size() - 3);
    }
    if (out.ends_with(" sd")) {
        out.resize(out.size() - 3);
    }
    return std::string(trimSpace(out));
}

// Gives the zero time for anything unreadable, which callers treat as "not given". "20240101120000
// +0100" becomes 11:00 UTC, because a positive offset is ahead of UTC and is subtracted.
EPGTime parseXMLTVTime(std::string_view text) {
    std::string s(trimSpace(text));
    if (s.empty()) {
        return {};
    }
    // Brings "+01:00" and an offset without a space before it to the one 20-character form read
    // below.
    eraseAll(s, ":");
    if (s.size() > 14 && (s[14] == '+' || s[14] == '-')) {
        s.insert(14, " ");
    }
    if (s.size() == 20 && s[14] == ' ' && (s[15] == '+' || s[15] == '-')) {
        int hh, mm;
        auto base = readStamp(std::string_view(s).substr(0, 14));
        if (base && readDigits(std::string_view(s).substr(16, 2), hh) &&
            readDigits(std::string_view(s).substr(18, 2), mm) && mm < 60) {
            auto offset = std::chrono::hours(hh) + std::chrono::minutes(mm);
            return s[15] == '+' ? *base - offset : *base + offset;
        }
    }
    // With no usable offset the 14 digits are taken as UTC.
    if (s.size() >= 14) {
        if (auto t = readStamp(std::string_view(s).substr(0, 14))) {
            return *t;
        }
    }
    return {};
}

// Goes from name to channel id to list. The pointer refers into this guide and is valid only as
// long as the guide is.
const std::vector<epgProg>* epgGuide::byNormName(const std::string& norm) const {
    auto name = byName.find(norm);
    if (name == byName.end()) {
        return nullptr;
    }
    auto list = byID.find(name->second);
    return list == byID.end() ? nullptr : &list->second;
}

// The decoder behind the expat callbacks. `in`, depth and recordDepth tell where the parser
// stands; a record's fields are reset at its start tag and stored at its end tag.
struct XMLTVParser::State {
    XML_Parser parser = nullptr;
    epgGuide guide;
    EPGTime from, to;
    bool done = false;
    bool bomChecked = false;
    std::string pending;  // the first bytes, until a byte-order mark is ruled out

    // The element being decoded: a channel or a programme, and the depth of its children.
    enum class In { None, Channel, Programme } in = In::None;
    int depth = 0;        // current element depth
    int recordDepth = 0;  // depth of the channel/programme element
    std::string field;    // child element whose text is collected ("" for none)
    std::string text;
    // Channel record.
    std::string chID;
    std::vector<std::string> chNames;
    // Programme record.
    std::string start, stop, channel, title, desc, category, icon;
    std::unordered_map<std::string, std::vector<std::string>> channels;
    // Per channel key, which entries of its list came without a stop (parallel to the list).
    // Their end is the next start on the channel seen so far, made final at the end.
    std::unordered_map<std::string, std::vector<bool>> open;

    void startElement(const XML_Char* name, const XML_Char** attrs) {
        ++depth;
        std::string_view local = localName(name);
        auto attr = [&](std::string_view key) -> std::string {
            // Expat passes attributes as name and value in turn, ended by a null pointer.
            for (int i = 0; attrs[i] != nullptr; i += 2) {
                if (localName(attrs[i]) == key) {
                    return originalBytes(attrs[i + 1]);
                }
            }
            return "";
        };
        // Records are recognised at any depth, but inside one no other record can begin until its
        // end tag.
        if (in == In::None) {
            if (local == "channel") {
                in = In::Channel;
                recordDepth = depth;
                chID = attr("id");
                chNames.clear();
            } else if (local == "programme") {
                in = In::Programme;
                recordDepth = depth;
                start = attr("start");
                stop = attr("stop");
                channel = attr("channel");
                title.clear();
                desc.clear();
                category.clear();
                icon.clear();
            }
            return;
        }
        // Only direct children of the record count; deeper elements change nothing but the depth.
        if (depth != recordDepth + 1) {
            return;
        }
        // A child that isn't wanted leaves `field` empty, and onText() then ignores its text.
        field.clear();
        text.clear();
        if (in == In::Channel && local == "display-name") {
            field = "display-name";
        } else if (in == In::Programme) {
            if (local == "title" || local == "desc" || local == "category") {
                field = std::string(local);
            } else if (local == "icon") {
                icon = attr("src");
            }
        }
    }

    void endElement() {
        if (in != In::None && depth == recordDepth + 1 && !field.empty()) {
            std::string value = originalBytes(text);
            if (field == "display-name") {
                // A channel keeps all its display names, whereas a repeated title, desc or
                // category replaces the one before.
                chNames.push_back(std::move(value));
            } else if (field == "title") {
                title = std::move(value);
            } else if (field == "desc") {
                desc = std::move(value);
            } else {
                category = std::move(value);
            }
            field.clear();
        } else if (in != In::None && depth == recordDepth) {
            if (in == In::Channel) {
                std::string id(trimSpace(chID));
                if (!id.empty()) {
                    channels[id] = chNames;
                }
            } else {
                addProgramme();
            }
            in = In::None;
        }
        --depth;
    }

    void addProgramme() {
        EPGTime s = parseXMLTVTime(start);
        if (s == EPGTime{}) {
            return;
        }
        std::string key(trimSpace(channel));
        // Done before the window, title and size checks, because even a programme that isn't kept
        // shows when the previous one ended.
        closeOpen(key, s);
        EPGTime e = parseXMLTVTime(stop);
        const bool stopless = e == EPGTime{};
        // One without a stop can't be judged by its end yet; closeOpen() or closeLastOpen() does
        // that later.
        if ((!stopless && e < from) || s > to) {
            return;
        }
        auto& list = guide.byID[key];
        std::string t(trimSpace(title));
        if (list.size() >= kXMLTVMaxProgs || t.empty()) {
            // The lookup above may have created the list just now, and an empty one shouldn't stay
            // in the guide.
            if (list.empty()) {
                guide.byID.erase(key);
            }
            return;
        }
        std::string d(trimSpace(desc));
        if (d.size() > kXMLTVMaxDesc) {
            // The ellipsis takes three bytes in UTF-8, so the result is exactly kXMLTVMaxDesc
            // bytes long.
            d = d.substr(0, kXMLTVMaxDesc - 3) + "\u2026";
        }
        list.push_back(
            epgProg{std::move(t), std::move(d), std::string(trimSpace(category)), icon, s, e});
        auto flags = open.find(key);
        // Flags exist only for channels that had a programme without a stop. If it is the third
        // entry, the two before it get false, and the push below makes the flags as long as the
        // list.
        if (stopless && flags == open.end()) {
            flags = open.emplace(key, std::vector<bool>(list.size() - 1, false)).first;
        }
        if (flags != open.end()) {
            flags->second.push_back(stopless);
        }
    }

    // A programme starting at `s` on the channel: the stop-less ones that began before it end
    // at the latest then; those that thereby end before the window are dropped.
    void closeOpen(const std::string& key, EPGTime s) {
        auto flags = open.find(key);
        if (flags == open.end()) {
            return;
        }
        auto& list = guide.byID[key];
        auto& isOpen = flags->second;
        for (size_t i = 0; i < list.size();) {
            epgProg& p = list[i];
            // Starts may come in any order: a 9:00 programme ends at 11:00 once that start is
            // seen, and at 10:00 if that one turns up later. An equal start closes nothing.
            if (isOpen[i] && s > p.Start && (p.Stop == EPGTime{} || s < p.Stop)) {
                p.Stop = s;
            }
            // Later starts can only make the end earlier, so dropping it now is final. List and
            // flags must lose the same index to stay parallel.
            if (isOpen[i] && p.Stop != EPGTime{} && p.Stop < from) {
                list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                isOpen.erase(isOpen.begin() + static_cast<std::ptrdiff_t>(i));
                continue;
            }
            ++i;
        }
    }

    // The stop-less programmes that no later start closed last an hour.
    void closeLastOpen() {
        for (auto& [key, isOpen] : open) {
            auto& list = guide.byID[key];
            for (size_t i = 0; i < list.size();) {
                epgProg& p = list[i];
                if (isOpen[i] && p.Stop == EPGTime{}) {
                    // A last programme that starts at 21:00 ends at 22:00.
                    p.Stop = p.Start + std::chrono::hours(1);
                }
                if (isOpen[i] && p.Stop < from) {
                    list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
                    isOpen.erase(isOpen.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                ++i;
            }
            if (list.empty()) {
                guide.byID.erase(key);
            }
        }
        open.clear();
    }
};

namespace {

void XMLCALL onStart(void* p, const XML_Char* name, const XML_Char** attrs) {
    static_cast<XMLTVParser::State*>(p)->startElement(name, attrs);
}
void XMLCALL onEnd(void* p, const XML_Char*) { static_cast<XMLTVParser::State*>(p)->endElement(); }
void XMLCALL onText(void* p, const XML_Char* s, int len) {
    auto* st = static_cast<XMLTVParser::State*>(p);
    // Expat may deliver one text in several calls, hence the append. Once about a megabyte is
    // collected, the rest of the field is ignored.
    if (st->in != XMLTVParser::State::In::None && !st->field.empty() &&
        st->depth == st->recordDepth + 1 && st->text.size() < (1 << 20)) {
        st->text.append(s, static_cast<size_t>(len));
    }
}

}  // namespace

XMLTVParser::XMLTVParser(EPGTime now) : st_(std::make_unique<State>()) {
    st_->guide.fetched = now;
    // Keeps what ended at most 3 hours ago and what starts within the next 30.
    st_->from = now - std::chrono::hours(3);
    st_->to = now + std::chrono::hours(30);
    // Read as ISO-8859-1 whatever the document declares: markup is ASCII in every encoding a
    // guide uses, and text bytes pass through as they are (see originalBytes).
    st_->parser = XML_ParserCreate("ISO-8859-1");
    XML_SetUserData(st_->parser, st_.get());
    XML_SetElementHandler(st_->parser, onStart, onEnd);
    XML_SetCharacterDataHandler(st_->parser, onText);
}

XMLTVParser::~XMLTVParser() {
    if (st_->parser != nullptr) {
        XML_ParserFree(st_->parser);
    }
}

// False tells the caller to stop sending. After a syntax error that is final, but the programmes
// read so far stay for finish().
bool XMLTVParser::feed(std::string_view bytes) {
    if (st_->done) {
        return false;
    }
    if (!st_->bomChecked) {
        st_->pending.append(bytes);
        // The mark may be split over chunks, so fewer than three bytes that could still begin it
        // are held back. Read as ISO-8859-1 it would be text before the root element, which expat
        // rejects.
        if (st_->pending.size() < 3 && std::string_view("\xEF\xBB\xBF").starts_with(st_->pending)) {
            return true;
        }
        st_->bomChecked = true;
        std::string first = std::move(st_->pending);
        if (first.starts_with("\xEF\xBB\xBF")) {
            first.erase(0, 3);
        }
        // Goes only one level deep, since bomChecked is now set.
        return feed(first);
    }
    while (!bytes.empty()) {
        // XML_Parse() takes its length as an int, so large input goes in by the megabyte.
        auto piece = bytes.substr(0, 1 << 20);
        bytes.remove_prefix(piece.size());
        if (XML_Parse(st_->parser, piece.data(), static_cast<int>(piece.size()), 0) !=
            XML_STATUS_OK) {
            st_->done = true;
            return false;
        }
    }
    return true;
}

// May be called once: the guide is moved out.
epgGuide XMLTVParser::finish() {
    if (!st_->done) {
        // A document that ended while its first bytes were held back still has to reach the
        // parser.
        if (!st_->bomChecked) {
            st_->bomChecked = true;
            std::string first = std::move(st_->pending);
            if (!first.empty()) {
                XML_Parse(st_->parser, first.data(), static_cast<int>(first.size()), 0);
            }
        }
        XML_Parse(st_->parser, "", 0, 1);
        st_->done = true;
    }
    // Has to run before the index is built, as it can empty a channel's list and remove it.
    st_->closeLastOpen();
    epgGuide& g = st_->guide;
    for (const auto& [id, names] : st_->channels) {
        auto list = g.byID.find(id);
        // A channel without programmes must not take a name from one that has some, because
        // emplace below never replaces an entry.
        if (list == g.byID.end() || list->second.empty()) {
            continue;
        }
        std::vector<std::string> keys = names;
        keys.push_back(id);
        for (const auto& k : keys) {
            std::string norm = epgNorm(k);
            if (!norm.empty()) {
                g.byName.emplace(norm, id);
            }
        }
    }
    return std::move(g);
}

epgGuide parseXMLTV(std::string_view document, EPGTime now) {
    XMLTVParser p(now);
    p.feed(document);
    return p.finish();
}

struct Gunzip::Z {
    z_stream s{};
    bool ready = false;
    ~Z() {
        // inflateEnd() may only follow an inflateInit2() that succeeded.
        if (ready) {
            inflateEnd(&s);
        }
    }
};

Gunzip::Gunzip() : z_(std::make_unique<Z>()) {
    // Adding 16 makes zlib accept the gzip format only.
    z_->ready = inflateInit2(&z_->s, 16 + MAX_WBITS) == Z_OK;
}

Gunzip::~Gunzip() = default;

// Unpacks one chunk and hands the output on in pieces of up to 64 KiB. False means that the data
// is broken or `sink` wants no more.
bool Gunzip::step(std::string_view in, const std::function<bool(std::string_view)>& sink) {
    if (!z_->ready || headerBad_) {
        return false;
    }
    if (!checked_) {
        header_.append(in);
        // The signature can be split over chunks, so nothing is unpacked until three bytes are
        // there; they are then sent through together with the rest.
        if (header_.size() < 3) {
            return true;
        }
        checked_ = true;
        if (static_cast<unsigned char>(header_[0]) != 0x1f ||
            static_cast<unsigned char>(header_[1]) != 0x8b || header_[2] != 8) {
            headerBad_ = true;
            return false;
        }
        std::string first = std::move(header_);
        return step(first, sink);
    }
    char out[64 << 10];
    z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_->s.avail_in = static_cast<uInt>(in.size());
    while (z_->s.avail_in > 0) {
        z_->s.next_out = reinterpret_cast<Bytef*>(out);
        z_->s.avail_out = sizeof out;
        int rc = inflate(&z_->s, Z_NO_FLUSH);
        size_t got = sizeof out - z_->s.avail_out;
        if (got > 0 && !sink(std::string_view(out, got))) {
            return false;
        }
        if (rc == Z_STREAM_END) {
            // The loop goes on with the input that is left, so concatenated gzip members come out
            // as one document.
            inflateReset(&z_->s);  // another member may follow
        } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && got > 0)) {
            return false;
        }
    }
    // Drain what inflate still holds.
    for (;;) {
        // The input is used up, but a full buffer may have left output inside zlib. The calls go
        // on until one yields nothing, which here is the normal end and no error.
        z_->s.next_out = reinterpret_cast<Bytef*>(out);
        z_->s.avail_out = sizeof out;
        int rc = inflate(&z_->s, Z_NO_FLUSH);
        size_t got = sizeof out - z_->s.avail_out;
        if (got > 0 && !sink(std::string_view(out, got))) {
            return false;
        }
        if (got == 0 || rc != Z_OK) {
            if (rc == Z_STREAM_END) {
                inflateReset(&z_->s);
            }
            return true;
        }
    }
}

// Gives nothing for a refused address, an error status, a body wrongly taken for gzip, or a
// cancelled download; a transfer that breaks off still gives a guide.
std::optional<epgGuide> fetchXMLTV(const HttpClient& client, std::string_view url,
                                   const AddressPolicy& policy, const Context& ctx) {
    std::string u(url);
    if ((!u.starts_with("http://") && !u.starts_with("https://")) || !iptvProxySafe(u, policy)) {
        return std::nullopt;
    }
    auto judged = judgeURL(iptvCleanURL(u), policy);
    if (!judged) {
        return std::nullopt;
    }
    ClientRequest req;
    req.url = *judged;
    req.headers.set("User-Agent", "Tarvix.TV/" + appVersion() + " EPG");
    req.headers.set("Accept", "application/xml, text/xml, application/gzip, */*");
    req.headers.set("Accept-Encoding", "gzip");
    // Unpacking is done here, so that .gz files and gzip transfer encoding take the same path and
    // both sizes can be limited.
    req.decompress = false;
    req.timeout = std::chrono::seconds(45);
    req.redirects = RedirectPolicy::standard();
    // Every hop passes the same guard as the first address.
    req.redirects.check = [policy](const std::string& next, int) -> Result<RedirectAction> {
        if (auto j = judgeURL(next, policy); !j) {
            return fail(j.error());
        }
        return RedirectAction::Follow;
    };
    req.addressGuard = policy;
    req.ctx = ctx;

    XMLTVParser parser;
    std::optional<Gunzip> gunzip;
    bool headOK = false;
    bool badGzip = false;
    size_t raw = 0, plain = 0;
    const std::string lowerURL = toLower(u);
    auto toParser = [&](std::string_view bytes) {
        // `plain` never passes kXMLTVMaxBytes, so the subtraction can't wrap. It is counted apart
        // from `raw` because a small body can unpack to a far larger document.
        size_t room = kXMLTVMaxBytes - plain;
        bytes = bytes.substr(0, room);
        plain += bytes.size();
        return parser.feed(bytes) && plain < kXMLTVMaxBytes;
    };
    req.onHead = [&](const ClientResponseHead& h) {
        if (h.status >= 400) {
            return false;
        }
        headOK = true;
        std::string path = toLower(h.url);
        // The query is cut off so that "guide.xml.gz?x=1" is still seen as a .gz file. The address
        // first asked for counts too, since a redirect may lead to one without that ending.
        if (size_t q = path.find_first_of("?#"); q != std::string::npos) {
            path.resize(q);
        }
        if (toLower(h.headers.get("Content-Encoding")).find("gzip") != std::string::npos ||
            path.ends_with(".gz") || lowerURL.ends_with(".gz")) {
            gunzip.emplace();
        }
        return true;
    };
    req.onBody = [&](std::string_view chunk) {
        chunk = chunk.substr(0, kXMLTVMaxBytes - raw);
        raw += chunk.size();
        bool more;
        if (gunzip) {
            more = gunzip->feed(chunk, toParser);
            badGzip = gunzip->headerBad();
        } else {
            more = toParser(chunk);
        }
        // Returning false ends the transfer early, at the size limit or when the parser or
        // unpacker can't go on.
        return more && raw < kXMLTVMaxBytes;
    };
    auto sent = client.send(req);
    (void)sent;  // a cut body still yields what was read, unless the download was called off
    // A cancelled download must not pass for a guide, or the cache would replace a complete one
    // with a fragment.
    if (!headOK || badGzip || ctx.cancelled()) {
        return std::nullopt;
    }
    return parser.finish();
}
