/*
 * Turns whole seconds since 1970 into HTTP date text and back, using its own calendar arithmetic
 * and name tables, so neither the process time zone nor the locale affects the result. Parsing
 * wraps the text in a Cursor, which takes literals and numbers off the front. One parser per date
 * form chains these steps and hands the fields to toUnix, which checks their ranges before
 * daysFromCivil, which has no checks of its own, does the arithmetic.
 */
#include "http/http_date.h"

#include <array>
#include <cstdio>
#include <ctime>

#include "common/strings.h"

namespace {

constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                  "Thursday", "Friday", "Saturday"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm),
// so that parsing does not depend on the process time zone.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // lets one formula give the day of the year for all months. 1970-01-01 is thus zero-based day
    // 306 of the year that began in March 1969.
    y -= m <= 2 ? 1 : 0;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1994-11-06 gives era 4, yoe 394, doy 250 and doe 144155, so the result is 584388 + 144155 -
    // 719468 = 9075 days.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    // A failed match leaves s_ as it was, here and in number(), so a caller may try another
    // alternative at the same place, as month() and dayName() do.
    bool literal(std::string_view lit) {
        if (!startsWith(s_, lit)) {
            return false;
        }
        s_.remove_prefix(lit.size());
        return true;
    }
    // Exactly `width` digits (or 1..width when `exact` is false).
    bool number(int width, int& out, bool exact = true) {
        int n = 0;
        int value = 0;
        while (n < width && n < static_cast<int>(s_.size()) && s_[n] >= '0' && s_[n] <= '9') {
            value = value * 10 + (s_[n] - '0');
            ++n;
        }
        if (n == 0 || (exact && n != width)) {
            return false;
        }
        s_.remove_prefix(n);
        out = value;
        return true;
    }
    bool month(int& out) {
        for (size_t i = 0; i < kMonths.size(); ++i) {
            if (literal(kMonths[i])) {
                out = static_cast<int>(i) + 1;
                return true;
            }
        }
        return false;
    }
    bool done() const { return s_.empty(); }

private:
    std::string_view s_;
};

bool timeOfDay(Cursor& c, int& h, int& m, int& s) {
    return c.number(2, h) && c.literal(":") && c.number(2, m) && c.literal(":") && c.number(2, s);
}

std::optional<int64_t> toUnix(int year, int month, int day, int h, int m, int s) {
    static constexpr std::array<int, 12> kMonthDays = {31, 29, 31, 30, 31, 30,
                                                       31, 31, 30, 31, 30, 31};
    // The month is tested first because it indexes kMonthDays. Second 60 admits a leap second,
    // which lands on the start of the next minute: 23:59:60 equals 00:00:00 of the following day.
    if (month < 1 || month > 12 || day < 1 || day > kMonthDays[month - 1] || h > 23 || m > 59 ||
        s > 60) {
        return std::nullopt;
    }
    return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
           h * 3600 + m * 60 + s;
}

// Consumes one of the day names at the cursor.
bool dayName(Cursor& c, const std::array<const char*, 7>& names) {
    for (const char* d : names) {
        if (c.literal(d)) {
            return true;
        }
    }
    return false;
}

std::optional<int64_t> parseIMF(std::string_view text) {
    Cursor c(text);
    bool dayOK = dayName(c, kDays);
    int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
    if (dayOK && c.literal(", ") && c.number(2, day) && c.literal(" ") && c.month(month) &&
        c.literal(" ") && c.number(4, year) && c.literal(" ") && timeOfDay(c, h, m, s) &&
        c.literal(" GMT") && c.done()) {
        return toUnix(year, month, day, h, m, s);
    }
    return std::nullopt;
}

std::optional<int64_t> parseRFC850(std::string_view text) {
    Cursor c(text);
    bool dayOK = dayName(c, kLongDays);
    int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
    if (dayOK && c.literal(", ") && c.number(2, day) && c.literal("-") && c.month(month) &&
        c.literal("-") && c.number(2, year) && c.literal(" ") && timeOfDay(c, h, m, s) &&
        c.literal(" GMT") && c.done()) {
        // Two-digit years: a year that would lie more than 50 years ahead is in the past century.
        year += year < 70 ? 2000 : 1900;
        return toUnix(year, month, day, h, m, s);
    }
    return std::nullopt;
}

std::optional<int64_t> parseAsctime(std::string_view text) {
    Cursor c(text);
    bool dayOK = dayName(c, kDays);
    int day = 0, month = 0, year = 0, h = 0, m = 0, s = 0;
    if (!dayOK || !c.literal(" ") || !c.month(month) || !c.literal(" ")) {
        return std::nullopt;
    }
    // The day is space-padded: "Nov  6".
    c.literal(" ");
    // The day may have one or two digits here, so both "6" and "16" match. This form carries no
    // zone, and its fields are taken as GMT like those of the other two.
    if (c.number(2, day, false) && c.literal(" ") && timeOfDay(c, h, m, s) && c.literal(" ") &&
        c.number(4, year) && c.done()) {
        return toUnix(year, month, day, h, m, s);
    }
    return std::nullopt;
}

}  // namespace

std::string formatHTTPDate(int64_t unixSeconds) {
    time_t t = static_cast<time_t>(unixSeconds);
    struct tm tm {};
    // gmtime_r fails when the year does not fit in tm_year; the caller then gets an empty string.
    if (gmtime_r(&t, &tm) == nullptr) {
        return {};
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                  tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

std::optional<int64_t> parseHTTPDate(std::string_view text) {
    text = trimSpace(text);
    // Each attempt starts over from the whole trimmed text. The forms cannot be confused: a short
    // day name with a comma, a long one with a comma, and a short one with a space.
    if (auto t = parseIMF(text)) {
        return t;
    }
    if (auto t = parseRFC850(text)) {
        return t;
    }
    return parseAsctime(text);
}
