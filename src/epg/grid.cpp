/*
 * Turns channels and an optional guide into the JSON of a programme grid: a window of whole slots
 * around the present, a label for each slot, and a row per channel with the programmes that
 * overlap the window. Times go out as Unix seconds beside ready-made display text. A channel
 * without programmes keeps its row, with an empty list.
 */
#include "epg/grid.h"

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "epg/guide.h"

namespace {

int64_t unixSeconds(EPGTime t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

EPGTime floorToSlot(EPGTime t) {
    const auto slot = std::chrono::duration_cast<EPGTime::duration>(kGridSlot);
    auto rest = t.time_since_epoch() % slot;
    // The remainder is negative before the epoch; adding a slot makes the result round down there
    // too.
    if (rest < EPGTime::duration::zero()) {
        rest += slot;
    }
    return t - rest;
}

}  // namespace

guideGridWindow guideGridWindowAt(EPGTime now) {
    const EPGTime start = floorToSlot(now);
    EPGTime end = floorToSlot(now + kGridAhead);
    // Rounds the end up to a slot edge: with 30-minute slots, 14:10 floors to 14:00 and becomes
    // 14:30, while exactly 14:00 stays.
    if (end < now + kGridAhead) {
        end += kGridSlot;
    }
    return {start, end};
}

std::string guideGridJSON(const std::vector<IPTVChannel>& channels, const epgGuide* guide,
                          EPGTime now) {
    const guideGridWindow win = guideGridWindowAt(now);
    nlohmann::ordered_json doc;
    doc["now"] = unixSeconds(now);
    doc["start"] = unixSeconds(win.start);
    doc["end"] = unixSeconds(win.end);
    doc["slot"] = std::chrono::duration_cast<std::chrono::seconds>(kGridSlot).count();
    auto slots = nlohmann::ordered_json::array();
    for (EPGTime t = win.start; t < win.end; t += kGridSlot) {
        slots.push_back(formatEPGTime(t));
    }
    doc["slots"] = std::move(slots);
    auto rows = nlohmann::ordered_json::array();
    for (const auto& c : channels) {
        nlohmann::ordered_json row;
        row["id"] = c.ID;
        row["name"] = c.Name;
        if (!c.Logo.empty()) {
            row["logo"] = c.Logo;
        }
        auto progs = nlohmann::ordered_json::array();
        for (const auto& p : guide ? progsFor(*guide, c) : std::vector<epgProg>{}) {
            // Touching an edge is not overlap: a programme that stops at win.start is left out.
            // One that crosses an edge keeps its full times, so cells can reach beyond the window.
            if (p.Start == EPGTime{} || p.Stop <= p.Start || p.Stop <= win.start ||
                p.Start >= win.end) {
                continue;
            }
            nlohmann::ordered_json cell;
            cell["title"] = p.Title;
            cell["when"] = formatEPGWhen(p.Start, p.Stop);
            cell["start"] = unixSeconds(p.Start);
            cell["stop"] = unixSeconds(p.Stop);
            progs.push_back(std::move(cell));
        }
        row["progs"] = std::move(progs);
        rows.push_back(std::move(row));
    }
    doc["channels"] = std::move(rows);
    // The replace handler substitutes invalid UTF-8 in names or titles, on which dump() would
    // throw by default.
    return scriptSafeJSON(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}
