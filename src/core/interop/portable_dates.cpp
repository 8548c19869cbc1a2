// The portable format's dates: calendar arithmetic of years 1 to 9999 and the one UTC text form every
// date of a canonical snapshot takes.

#include <cmath>
#include <cstdint>
#include <optional>

#include "core/interop/portable_backup.hpp"
#include "core/interop/portable_internal.hpp"
#include "core/support/text.hpp"

namespace qor::interop::backup_detail {

namespace {

// Every date travels through here as a whole number of seconds since 1970. canonical_date picks a
// route by JSON kind: numbers go through date_from_integer or date_from_seconds, text through
// parse_iso, and format_seconds writes the result; iso_utc joins at that last step.
// canonical_date_text stands apart and judges a text without converting it. Inner helpers report
// bad input as nullopt, and the functions that return a string turn that into a refusal.
constexpr std::string_view MSG_INVALID_DATE = "La copia contiene una fecha invalida";
constexpr std::string_view MSG_EMPTY_DATE = "La copia contiene una fecha vacia";
constexpr std::string_view MSG_UNSUPPORTED_DATE = "Fecha no compatible: ";

// Numbers of at least this magnitude, of either sign, count as milliseconds and smaller ones as
// seconds: 1700000000000 is divided down to 1700000000, while 99999999999 stays as seconds and
// lands in the year 5138.
constexpr double MILLISECONDS_THRESHOLD = 100000000000.0;

// ---- calendar arithmetic (proleptic Gregorian, UTC) ----

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
{
    // Years are counted from March, so a leap day falls at the end of its year and shifts no later
    // month.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yoe = static_cast<unsigned>(year - era * 400);
    // Day of the March-based year from 0: March 1 gives 0, January 1 gives (153 * 10 + 2) / 5 =
    // 306.
    const unsigned doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years, and 719468 the days from 0000-03-01 to
    // 1970-01-01, which makes 1970-01-01 day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil
{
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Inverse of days_from_civil, working on the same March-based 400-year eras; the two must keep the
// same epoch shift.
Civil civil_from_days(std::int64_t days)
{
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto doe = static_cast<unsigned>(days - era * 146097);
    // Takes the leap days out before dividing by 365. On the last day of an era, 146096 - 100 + 4
    // - 1 = 145999 gives year 399, where a plain division would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    return { year + (month <= 2 ? 1 : 0), month, day };
}

bool is_leap(std::int64_t year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must already be known to lie in 1 to 12, since it indexes the table; callers test it
// earlier in the same condition.
unsigned days_in_month(std::int64_t year, unsigned month)
{
    static constexpr std::array<unsigned, 12> DAYS = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

// Seconds of 0001-01-01T00:00:00 and 9999-12-31T23:59:59: what the canonical form can write.
const std::int64_t MIN_SECONDS = days_from_civil(1, 1, 1) * 86400;
const std::int64_t MAX_SECONDS = days_from_civil(9999, 12, 31) * 86400 + 86399;

// Rounds towards minus infinity, unlike the built-in division. Second -1 thus falls on day -1 with
// 86399 seconds left, 1969-12-31T23:59:59, rather than on day 0 with a negative time.
std::int64_t floor_div(std::int64_t value, std::int64_t divisor)
{
    std::int64_t quotient = value / divisor;
    if ((value % divisor != 0) && ((value < 0) != (divisor < 0))) {
        --quotient;
    }
    return quotient;
}

/// The canonical text of whole UTC seconds; nullopt outside years 1 to 9999.
std::optional<std::string> format_seconds(std::int64_t seconds)
{
    if (seconds < MIN_SECONDS || seconds > MAX_SECONDS) {
        return std::nullopt;
    }
    const std::int64_t days = floor_div(seconds, 86400);
    const std::int64_t in_day = seconds - days * 86400;
    const Civil civil = civil_from_days(days);
    std::string out;
    const auto put = [&out](std::int64_t value, int width) {
        std::string digits_text = std::to_string(value);
        // The clamp keeps a number wider than its field from turning into a huge unsigned padding
        // count. Year 33 is written "0033".
        out.append(static_cast<std::size_t>(std::max(0, width - static_cast<int>(digits_text.size()))), '0');
        out.append(digits_text);
    };
    put(civil.year, 4);
    out.push_back('-');
    put(civil.month, 2);
    out.push_back('-');
    put(civil.day, 2);
    out.push_back('T');
    put(in_day / 3600, 2);
    out.push_back(':');
    put((in_day / 60) % 60, 2);
    out.push_back(':');
    put(in_day % 60, 2);
    out.push_back('Z');
    return out;
}

/// A count of seconds since 1970, fraction included, as a UTC instant with microsecond resolution
/// (half-even on the microsecond, as the phone's runtime does), then cut to whole seconds.
std::string date_from_seconds(double seconds)
{
    // Must come first: NaN would pass both range comparisons below and reach the integer cast.
    if (!std::isfinite(seconds)) {
        refuse(std::string(MSG_INVALID_DATE));
    }
    if (std::fabs(seconds) >= MILLISECONDS_THRESHOLD) {
        seconds /= 1000.0;
    }
    double whole = 0;
    // Both parts carry the sign of the input, so -1.5 splits into -1 and -0.5.
    double fraction = std::modf(seconds, &whole);
    fraction = text::round_half_even(fraction * 1e6);
    // Rounding can fill the second: 0.9999999 becomes 1000000 microseconds and moves on to second
    // 1. A negative remainder belongs to the second before, so -1.5 ends at -2, but -0.0000001
    // rounds to zero and stays at 0.
    if (fraction >= 1e6) {
        whole += 1.0;
    } else if (fraction < 0) {
        whole -= 1.0;
    }
    // Compared as doubles, because casting a value too large for the integer type is undefined.
    if (whole < static_cast<double>(MIN_SECONDS) || whole > static_cast<double>(MAX_SECONDS)) {
        refuse(std::string(MSG_INVALID_DATE));
    }
    const auto text = format_seconds(static_cast<std::int64_t>(whole));
    if (!text) {
        refuse(std::string(MSG_INVALID_DATE));
    }
    return *text;
}

std::string date_from_integer(std::int64_t value)
{
    // Smaller counts stay in integer arithmetic. Testing both signs avoids taking the absolute
    // value of the lowest integer, which would overflow.
    if (value >= 100000000000LL || value <= -100000000000LL) {
        return date_from_seconds(static_cast<double>(value));
    }
    const auto text = format_seconds(value);
    if (!text) {
        refuse(std::string(MSG_INVALID_DATE));
    }
    return *text;
}

/// Reads exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count)
{
    // Lets callers probe fixed positions before they have checked the text's length.
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[pos + i];
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

/// Seconds east of UTC from "+HH", "+HHMM", "+HH:MM" or "+HH:MM:SS"; nullopt when malformed.
std::optional<std::int64_t> parse_offset(std::string_view text)
{
    if (text.empty() || (text[0] != '+' && text[0] != '-')) {
        return std::nullopt;
    }
    const int sign = text[0] == '-' ? -1 : 1;
    const std::string_view body = text.substr(1);
    std::optional<int> hours = digits(body, 0, 2);
    std::optional<int> minutes = 0;
    std::optional<int> seconds = 0;
    if (!hours) {
        return std::nullopt;
    }
    // Hours alone keep the zero minutes and seconds set above.
    if (body.size() == 2) {
    } else if (body.size() == 4) {
        minutes = digits(body, 2, 2);
    } else if (body.size() == 5 && body[2] == ':') {
        minutes = digits(body, 3, 2);
    } else if (body.size() == 8 && body[2] == ':' && body[5] == ':') {
        minutes = digits(body, 3, 2);
        seconds = digits(body, 6, 2);
    } else {
        return std::nullopt;
    }
    if (!minutes || !seconds || *minutes > 59 || *seconds > 59) {
        return std::nullopt;
    }
    const std::int64_t total = *hours * 3600LL + *minutes * 60LL + *seconds;
    // Also the limit on the hours, which may read up to 99 until here: "+23:59" passes and
    // "+24:00" does not.
    if (total >= 86400) {
        return std::nullopt;
    }
    // The sign covers the whole sum: "-05:30" is -19800.
    return sign * total;
}

/// ISO 8601 date or date-time ("T" or a blank between), an optional fraction and offset; without an
/// offset the time is UTC. Returns whole UTC seconds (the fraction cut off), nullopt when unreadable.
std::optional<std::int64_t> parse_iso(std::string_view text, bool& out_of_range)
{
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    // The length test precedes the separator tests, so text[4] and text[7] exist when read.
    if (!year || !month || !day || text.size() < 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1
        || static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month))) {
        return std::nullopt;
    }
    std::int64_t seconds = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400;
    if (text.size() == 10) {
        return seconds;
    }
    if (text[10] != 'T' && text[10] != ' ') {
        return std::nullopt;
    }
    std::string_view rest = text.substr(11);
    const auto hour = digits(rest, 0, 2);
    const auto minute = digits(rest, 3, 2);
    if (!hour || !minute || rest.size() < 5 || rest[2] != ':' || *hour > 23 || *minute > 59) {
        return std::nullopt;
    }
    int second = 0;
    std::size_t pos = 5;
    if (pos < rest.size() && rest[pos] == ':') {
        const auto parsed = digits(rest, pos + 1, 2);
        if (!parsed || *parsed > 59) {
            return std::nullopt;
        }
        second = *parsed;
        pos += 3;
        // A fraction can only follow seconds and needs at least one digit after the point or
        // comma.
        if (pos < rest.size() && (rest[pos] == '.' || rest[pos] == ',')) {
            std::size_t end = pos + 1;
            while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') {
                ++end;
            }
            if (end == pos + 1) {
                return std::nullopt;
            }
            pos = end; // the fraction never changes the whole second
        }
    }
    seconds += *hour * 3600LL + *minute * 60LL + second;
    if (pos < rest.size()) {
        // Everything left must form one offset, so trailing characters make the text unreadable.
        const auto offset = parse_offset(rest.substr(pos));
        if (!offset) {
            return std::nullopt;
        }
        // Local time minus its offset is UTC: 10:00 at +02:00 becomes 08:00.
        seconds -= *offset;
    }
    // Tested after the offset, which can push a valid local date outside the years:
    // 0001-01-01T00:00:00+01:00 falls before year 1. The flag is never cleared here, so the caller
    // starts it at false.
    if (seconds < MIN_SECONDS || seconds > MAX_SECONDS) {
        out_of_range = true;
    }
    return seconds;
}

} // namespace

// True when the text already has the exact form format_seconds writes and names a real date and
// time. The six separators and fourteen digits account for all 20 characters.
bool canonical_date_text(std::string_view text)
{
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':'
        || text[19] != 'Z') {
        return false;
    }
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    return year && month && day && hour && minute && second && *year >= 1 && *month >= 1 && *month <= 12 && *day >= 1
        && static_cast<unsigned>(*day) <= days_in_month(*year, static_cast<unsigned>(*month)) && *hour <= 23
        && *minute <= 59 && *second <= 59;
}

std::string iso_utc(const CreatedAt& value)
{
    const auto micros = value.value.time_since_epoch().count();
    // Flooring cuts the fraction towards the past before 1970 too: one microsecond before the
    // epoch belongs to second -1.
    std::int64_t seconds = floor_div(micros, 1000000);
    if (value.utc_offset) {
        seconds -= value.utc_offset->count();
    }
    const auto text = format_seconds(seconds);
    if (!text) {
        refuse(std::string(MSG_INVALID_DATE));
    }
    return *text;
}

std::string canonical_date(const json::Value& value)
{
    switch (value.kind()) {
    case json::Value::Kind::Bool:
        // No break follows, so this relies on refuse not returning; otherwise a boolean would be
        // read as an integer.
        refuse(std::string(MSG_INVALID_DATE));
    case json::Value::Kind::Integer:
        return date_from_integer(value.as_int());
    case json::Value::Kind::BigInt:
        refuse(std::string(MSG_INVALID_DATE));
    case json::Value::Kind::Float:
        return date_from_seconds(value.as_double());
    default:
        break;
    }
    const std::string stripped = text::strip(json::loose_text(value));
    if (stripped.empty()) {
        refuse(std::string(MSG_EMPTY_DATE));
    }
    // Numbers are tried before ISO text, so "1700000000" is a count of seconds and gives
    // 2023-11-14T22:13:20Z.
    if (const auto number = text::parse_double(stripped, true)) {
        return date_from_seconds(*number);
    }
    std::string_view candidate = stripped;
    std::string with_offset;
    // parse_offset knows numeric offsets only, so a final Z is spelled out as one. The rewritten
    // text is held outside this block because candidate is a view into it.
    if (candidate.back() == 'Z' || candidate.back() == 'z') {
        with_offset = std::string(candidate.substr(0, candidate.size() - 1)) + "+00:00";
        candidate = with_offset;
    }
    bool out_of_range = false;
    const auto seconds = parse_iso(candidate, out_of_range);
    if (!seconds) {
        refuse(std::string(MSG_UNSUPPORTED_DATE) + stripped);
    }
    // Kept apart from unreadable text so that a well-formed date outside the years gets the
    // invalid-date message.
    if (out_of_range) {
        refuse(std::string(MSG_INVALID_DATE));
    }
    return *format_seconds(*seconds);
}

} // namespace qor::interop::backup_detail
