#include "iptv_pages/out_guide.h"

#include <zlib.h>

#include <ctime>

#include "common/strings.h"
#include "iptv/out_list.h"

namespace {

constexpr size_t kGuideBlock = 64 << 10;

// Length of the valid UTF-8 sequence at s[i] that XML can carry, 0 when there is none.
size_t xmlCharAt(std::string_view s, size_t i) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) {
        return (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') && c != 0x7f ? 1 : 0;
    }
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (n == 0 || c > 0xf4 || i + n > s.size()) {
        return 0;
    }
    uint32_t cp = c & (0xff >> (n + 1));
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xc0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (b(i + k) & 0x3f);
    }
    bool shortest = (n == 2 && cp >= 0x80) || (n == 3 && cp >= 0x800) || (n == 4 && cp >= 0x10000);
    bool allowed = (cp < 0xd800 || cp > 0xdfff) && cp != 0xfffe && cp != 0xffff && cp <= 0x10ffff;
    return shortest && allowed ? n : 0;
}

}  // namespace

std::string iptvOutXMLText(std::string_view s) {
    std::string kept;
    kept.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = xmlCharAt(s, i);
        if (n == 0) {
            ++i;
            continue;
        }
        kept.append(s.substr(i, n));
        i += n;
    }
    return xmlEscape(kept);
}

std::string xmltvTimeText(EPGTime t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d%H%M%S +0000", &tm);
    return buf;
}

bool writeIPTVOutGuide(const std::vector<IPTVChannel>& channels,
                       const std::function<GuidePtr(const IPTVChannel&)>& guideOf,
                       const std::function<std::string(const IPTVChannel&)>& logoOf,
                       const std::function<bool(std::string_view)>& sink) {
    std::string block;
    block.reserve(kGuideBlock + 4096);
    auto put = [&](std::string_view text) {
        block += text;
        if (block.size() < kGuideBlock) {
            return true;
        }
        bool ok = sink(block);
        block.clear();
        return ok;
    };
    bool ok =
        put("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE tv SYSTEM \"xmltv.dtd\">\n"
            "<tv generator-info-name=\"Tarvix\">\n");
    for (const auto& c : channels) {
        if (!ok) {
            return false;
        }
        std::string el = "<channel id=\"" + iptvOutGuideID(c.ID) + "\"><display-name>" +
                         iptvOutXMLText(c.Name) + "</display-name>";
        if (std::string logo = logoOf(c); !logo.empty()) {
            el += "<icon src=\"" + iptvOutXMLText(logo) + "\"/>";
        }
        ok = put(el + "</channel>\n");
    }
    for (const auto& c : channels) {
        GuidePtr guide = ok ? guideOf(c) : nullptr;
        if (!guide) {
            continue;
        }
        const std::string id = iptvOutGuideID(c.ID);
        for (const epgProg& p : progsFor(*guide, c)) {
            if (p.Start == EPGTime{} || p.Title.empty()) {
                continue;
            }
            std::string el = "<programme start=\"" + xmltvTimeText(p.Start) + "\"";
            if (p.Stop != EPGTime{}) {
                el += " stop=\"" + xmltvTimeText(p.Stop) + "\"";
            }
            el += " channel=\"" + id + "\"><title>" + iptvOutXMLText(p.Title) + "</title>";
            if (!p.Desc.empty()) {
                el += "<desc>" + iptvOutXMLText(p.Desc) + "</desc>";
            }
            if (!p.Category.empty()) {
                el += "<category>" + iptvOutXMLText(p.Category) + "</category>";
            }
            if (p.Icon.starts_with("http://") || p.Icon.starts_with("https://")) {
                el += "<icon src=\"" + iptvOutXMLText(p.Icon) + "\"/>";
            }
            if (!(ok = put(el + "</programme>\n"))) {
                return false;
            }
        }
    }
    return ok && put("</tv>\n") && (block.empty() || sink(block));
}

struct GzipSink::Z {
    z_stream s{};
    bool ready = false;
};

GzipSink::GzipSink(std::function<bool(std::string_view)> out)
    : z_(std::make_unique<Z>()), out_(std::move(out)) {
    z_->ready = deflateInit2(&z_->s, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipSink::~GzipSink() {
    if (z_->ready) {
        deflateEnd(&z_->s);
    }
}

bool GzipSink::run(std::string_view data, int flush) {
    if (!z_->ready) {
        return false;
    }
    char buf[32 << 10];
    z_->s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_->s.avail_in = static_cast<uInt>(data.size());
    int rc = Z_OK;
    do {
        z_->s.next_out = reinterpret_cast<Bytef*>(buf);
        z_->s.avail_out = sizeof buf;
        rc = deflate(&z_->s, flush);
        if (rc == Z_STREAM_ERROR) {
            return false;
        }
        size_t made = sizeof buf - z_->s.avail_out;
        if (made > 0 && !out_(std::string_view(buf, made))) {
            return false;
        }
    } while (z_->s.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return true;
}

bool GzipSink::write(std::string_view data) { return data.empty() || run(data, Z_NO_FLUSH); }

bool GzipSink::finish() { return run({}, Z_FINISH); }
