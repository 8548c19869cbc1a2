// Value rules of the snapshot adapter: how a portable value becomes a column value and back.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>

#include "core/interop/sql_adapter.hpp"
#include "core/support/loose_values.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::interop::adapter_detail {
namespace {

constexpr std::string_view MSG_BAD_DATE = "Fecha portable no compatible: ";
constexpr std::string_view MSG_BAD_AMOUNT = "Importe portable inválido: ";
constexpr std::string_view MSG_NOT_FINITE = "La copia contiene un importe no finito";
constexpr std::string_view MSG_BAD_INTEGER = "Entero portable inválido: ";
constexpr std::string_view MSG_BAD_TEXT = "Texto portable inválido: ";
constexpr std::string_view MSG_BAD_UUID = "Identificador portable inválido: ";
constexpr double MILLISECONDS_THRESHOLD = 100000000000.0;

using namespace std::chrono;

// Only text of length zero is blank; a text of spaces goes on to the parser of each caller.
bool is_blank_or_null(const json::Value& value)
{
    return value.is_null() || (value.is_string() && value.as_string().empty());
}

std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count)
{
    // The length is tested before any character is read, so callers may ask past the end of the
    // text. Signs and blanks are refused, and no caller asks for more than four digits, so the int
    // cannot overflow.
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

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

/// Days since 1970 of an ISO week date; nullopt for a week the year does not have.
std::optional<sys_days> week_date(int year, int week, int weekday)
{
    if (week < 1 || week > 53 || weekday < 1 || weekday > 7) {
        return std::nullopt;
    }
    const sys_days january_first = sys_days(std::chrono::year(year) / January / 1);
    if (week == 53) {
        // Only a year that starts on a Thursday, or a leap year that starts on a Wednesday, has a
        // week 53: 2020 (leap, Wednesday) has one, 2021 (Friday) does not.
        const unsigned first = std::chrono::weekday(january_first).iso_encoding();
        const bool leap = std::chrono::year(year).is_leap();
        if (!(first == 4 || (first == 3 && leap))) {
            return std::nullopt;
        }
    }
    // 4 January lies in week 1 of every ISO year, so its Monday starts the count. In 2020 it was a
    // Saturday (6), so the count starts five days earlier, on 30 December 2019.
    const sys_days january_fourth = january_first + days(3);
    const unsigned fourth = std::chrono::weekday(january_fourth).iso_encoding();
    const sys_days first_monday = january_fourth - days(fourth - 1);
    return first_monday + days((week - 1) * 7 + (weekday - 1));
}

/// The date at the start of `text`; `used` gets its length.
std::optional<sys_days> parse_date(std::string_view text, std::size_t& used)
{
    const auto year = digits(text, 0, 4);
    if (!year || *year < 1) {
        return std::nullopt;
    }
    // The dash after the year decides the form for the rest of the date: "2024-03-15" and
    // "20240315" pass, "2024-0315" is refused for its missing second dash.
    const bool extended = text.size() > 4 && text[4] == '-';
    const std::size_t at = extended ? 5 : 4;
    if (text.size() > at && text[at] == 'W') {
        const auto week = digits(text, at + 1, 2);
        if (!week) {
            return std::nullopt;
        }
        std::size_t end = at + 3;
        // Without a day the week stands for its Monday. "2024-W10-3" and "2024W103" name the
        // Wednesday; in "2024-W10T08" the date ends before the "T".
        int weekday = 1;
        const std::size_t day_at = extended ? end + 1 : end;
        const bool day_marker = !extended || (text.size() > end && text[end] == '-');
        if (day_marker && text.size() > day_at && is_digit(text[day_at])) {
            weekday = text[day_at] - '0';
            end = day_at + 1;
        }
        used = end;
        return week_date(*year, *week, weekday);
    }
    const auto month = digits(text, at, 2);
    const std::size_t day_at = extended ? at + 3 : at + 2;
    if (!month || (extended && (text.size() <= at + 2 || text[at + 2] != '-'))) {
        return std::nullopt;
    }
    const auto day = digits(text, day_at, 2);
    if (!day) {
        return std::nullopt;
    }
    const year_month_day date { std::chrono::year(*year),
        std::chrono::month(static_cast<unsigned>(*month)),
        std::chrono::day(static_cast<unsigned>(*day)) };
    // sys_days would carry an impossible day into the next month, turning 30 February into a day
    // of March, so it is refused first.
    if (!date.ok()) {
        return std::nullopt;
    }
    used = day_at + 2;
    return sys_days(date);
}

/// "HH[:MM[:SS[.fff]]]" or "HH[MM[SS[.fff]]]": microseconds since midnight; `used` gets its length.
std::optional<std::int64_t> parse_time(std::string_view text, std::size_t& used)
{
    const auto hour = digits(text, 0, 2);
    if (!hour || *hour > 23) {
        return std::nullopt;
    }
    const bool extended = text.size() > 2 && text[2] == ':';
    std::size_t pos = 2;
    int parts[2] = { 0, 0 };
    // Reads the minutes, then the seconds, and stops at the first one absent, leaving it zero:
    // "14" is 14:00:00. In "14:30:05" `pos` moves 2, 5, 8; in "143005" it moves 2, 4, 6.
    for (int& part : parts) {
        const std::size_t at = extended ? pos + 1 : pos;
        if (extended ? (pos < text.size() && text[pos] == ':') : (pos < text.size() && is_digit(text[pos]))) {
            const auto value = digits(text, at, 2);
            if (!value || *value > 59) {
                return std::nullopt;
            }
            part = *value;
            pos = at + 2;
        } else {
            break;
        }
    }
    std::int64_t micros = 0;
    // The position test allows a fraction only after seconds. In "14:30.5" the ".5" stays unread,
    // and the caller then refuses it as an offset.
    if (pos < text.size() && (text[pos] == '.' || text[pos] == ',') && pos >= (extended ? 8U : 6U)) {
        std::size_t end = pos + 1;
        // The first decimal is worth 100000 microseconds, so ".25" gives 200000 + 50000. Digits
        // after the sixth are consumed but dropped, not rounded.
        std::int64_t scale = 100000;
        while (end < text.size() && is_digit(text[end])) {
            if (scale > 0) {
                micros += (text[end] - '0') * scale;
                scale /= 10;
            }
            ++end;
        }
        if (end == pos + 1) {
            return std::nullopt;
        }
        pos = end;
    }
    used = pos;
    // The LL factors keep the sum in 64 bits: 23:59:59 is already 86,399,000,000 microseconds.
    return ((*hour * 60LL + parts[0]) * 60LL + parts[1]) * 1000000LL + micros;
}

/// "+HH", "+HHMM", "+HH:MM", "+HH:MM:SS": microseconds east of UTC.
std::optional<std::int64_t> parse_offset(std::string_view text)
{
    if (text.empty() || (text[0] != '+' && text[0] != '-')) {
        return std::nullopt;
    }
    const std::int64_t sign = text[0] == '-' ? -1 : 1;
    std::size_t used = 0;
    const auto value = parse_time(text.substr(1), used);
    // The one added to `used` is the sign, so any character left after the offset refuses it.
    // "+05:30" gives 19,800,000,000 microseconds.
    if (!value || used + 1 != text.size() || *value >= 86400000000LL) {
        return std::nullopt;
    }
    return sign * *value;
}

std::optional<DateTime> parse_iso_datetime(std::string_view text)
{
    std::size_t used = 0;
    const auto date = parse_date(text, used);
    if (!date) {
        return std::nullopt;
    }
    DateTime result = DateTime(duration_cast<microseconds>(date->time_since_epoch()));
    if (used == text.size()) {
        return result;
    }
    // One separator character, normally "T" or a blank.
    std::string_view rest = text.substr(used + 1);
    std::size_t time_used = 0;
    // A separator must be followed by a time: "2024-03-15T" leaves an empty rest, which parse_time
    // refuses.
    const auto time = parse_time(rest, time_used);
    if (!time) {
        return std::nullopt;
    }
    result += microseconds(*time);
    rest = rest.substr(time_used);
    if (!rest.empty()) {
        const auto offset = parse_offset(rest);
        if (!offset) {
            return std::nullopt;
        }
        // Local time minus its offset is UTC: 10:00-03:00 becomes 13:00. A text without an offset
        // is taken as UTC already.
        result -= microseconds(*offset);
    }
    return result;
}

[[noreturn]] void bad_date(const json::Value& value, std::string cause = {})
{
    throw ValueError(std::string(MSG_BAD_DATE) + text_form(value), std::move(cause));
}

} // namespace

std::string text_form(const json::Value& value)
{
    return json::str(value);
}

// Null and empty text return the fallback untouched; numbers count from 1970 and text is read as
// an ISO date. Anything else throws, so an empty result can only come from the fallback.
std::optional<DateTime> utc_naive(const json::Value& value, std::optional<DateTime> fallback)
{
    if (is_blank_or_null(value)) {
        return fallback;
    }
    if (value.is_number()) {
        double seconds = value.as_double();
        if (!std::isfinite(seconds)) {
            bad_date(value, "not a finite number");
        }
        // 1700000000 is kept as seconds, while 1700000000000 is taken as milliseconds and divided
        // to the same instant. The absolute value applies the same rule to dates before 1970.
        if (std::fabs(seconds) >= MILLISECONDS_THRESHOLD) {
            seconds /= 1000.0;
        }
        // floor keeps the fraction from going negative: -1.5 splits into -2 seconds and 500000
        // microseconds. A fraction that rounds up to a full million carries into the next second
        // when the two are added.
        const double whole = std::floor(seconds);
        double micros = text::round_half_even((seconds - whole) * 1e6);
        // Years 1 to 9999, as a date-time can hold.
        constexpr double LOWEST = -62135596800.0;
        constexpr double HIGHEST = 253402300799.0;
        // This must come before the cast below, since converting a double too large for int64 is
        // undefined.
        if (whole < LOWEST || whole > HIGHEST) {
            bad_date(value, "out of range");
        }
        return DateTime(microseconds(static_cast<std::int64_t>(whole) * 1000000LL + static_cast<std::int64_t>(micros)));
    }
    // Must stay ahead of as_string, which is meant for text only.
    if (value.is_array() || value.is_object() || value.is_bool()) {
        bad_date(value, "not a date");
    }
    const std::string& given = value.as_string();
    // Nearly every date is short printable ASCII (nothing to strip): its "Z" is replaced on the stack.
    constexpr std::size_t SHORT = 40;
    // A date with a blank between day and time fails this test and takes the general path below.
    if (given.size() <= SHORT
        && std::all_of(given.begin(), given.end(), [](char c) { return c > ' ' && c < '\x7f'; })) {
        // Each character becomes at most the six of "+00:00", so 40 of them cannot overrun the
        // buffer.
        std::array<char, SHORT * 6> buffer {};
        std::size_t length = 0;
        for (const char c : given) {
            if (c == 'Z' || c == 'z') {
                for (const char u : std::string_view("+00:00")) {
                    buffer[length++] = u;
                }
            } else {
                buffer[length++] = c;
            }
        }
        // A failure here does not throw yet: the general path parses again and builds the message
        // with the text it tried.
        if (const auto parsed = parse_iso_datetime(std::string_view(buffer.data(), length))) {
            return parsed;
        }
    }
    // parse_offset knows only signed numbers, so "Z" has to become "+00:00" before parsing.
    const std::string candidate =
        text::replace_all(text::replace_all(text::strip(given), "Z", "+00:00"), "z", "+00:00");
    const auto parsed = parse_iso_datetime(candidate);
    if (!parsed) {
        bad_date(value, "Invalid isoformat string: '" + candidate + "'");
    }
    return parsed;
}

json::Value iso(const std::optional<DateTime>& value)
{
    if (!value) {
        return json::Value();
    }
    return json::Value(format_wire(*value));
}

// Only null takes the fallback; empty text stays empty. Numbers and booleans are accepted in their
// text form, lists and objects are refused.
std::string to_text(const json::Value& value, std::string_view fallback)
{
    if (value.is_null()) {
        return std::string(fallback);
    }
    if (value.is_array() || value.is_object()) {
        throw ValueError(std::string(MSG_BAD_TEXT) + text_form(value));
    }
    return text_form(value);
}

// Null stays absent here, so a column can tell it from empty text.
std::optional<std::string> plain_text(const json::Value& value)
{
    if (value.is_null()) {
        return std::nullopt;
    }
    return to_text(value);
}

double to_float(const json::Value& value, double fallback)
{
    if (is_blank_or_null(value)) {
        return fallback;
    }
    double result = 0;
    if (value.is_bool()) {
        result = value.as_bool() ? 1.0 : 0.0;
    } else if (value.is_number()) {
        result = value.as_double();
    } else if (value.is_string()) {
        const auto parsed = text::parse_double(value.as_string(), true);
        if (!parsed) {
            throw ValueError(std::string(MSG_BAD_AMOUNT) + text_form(value), "could not convert string to float");
        }
        result = *parsed;
    } else {
        throw ValueError(std::string(MSG_BAD_AMOUNT) + text_form(value), "not a number");
    }
    // Tested after all the branches, so a non-finite value is refused whether it came as a number
    // or was parsed from text.
    if (!std::isfinite(result)) {
        throw ValueError(std::string(MSG_NOT_FINITE));
    }
    return result;
}

// Null and empty text give the fallback; what counts as a whole number is decided by
// read_whole_number, and a value it returns nothing for throws.
std::int64_t to_int(const json::Value& value, std::string_view field, std::int64_t fallback)
{
    if (is_blank_or_null(value)) {
        return fallback;
    }
    if (const auto whole = loose::read_whole_number(value, field)) {
        return *whole;
    }
    throw ValueError(std::string(MSG_BAD_INTEGER) + text_form(value), "invalid literal for int()");
}

// Only null gives the fallback. Empty text is compared like any other text and is therefore false.
bool to_bool(const json::Value& value, bool fallback)
{
    if (value.is_null()) {
        return fallback;
    }
    if (value.is_bool()) {
        return value.as_bool();
    }
    if (value.is_number()) {
        if (value.is_float()) {
            return value.as_double() != 0.0;
        }
        // A number held neither as float nor as int counts as true without being read.
        return !value.is_int() || value.as_int() != 0;
    }
    const std::string lowered = text::lower(text::strip(text_form(value)));
    // Any text outside this list is false, so an unknown word never throws.
    return lowered == "true" || lowered == "si" || lowered == "sí" || lowered == "1" || lowered == "yes";
}

std::string to_uuid(const json::Value& value)
{
    // Nearly every id is already in the form this returns.
    if (value.is_string() && uuid::is_formatted(value.as_string())) {
        return value.as_string();
    }
    // Null becomes empty text, which fails the 32-digit test below and throws, so a missing id is
    // never replaced by a made-up one.
    std::string raw = value.is_null() ? std::string() : text_form(value);
    std::string cleaned = text::replace_all(text::replace_all(raw, "urn:", ""), "uuid:", "");
    if (!cleaned.empty() && cleaned.front() == '{') {
        cleaned.erase(cleaned.begin());
    }
    if (!cleaned.empty() && cleaned.back() == '}') {
        cleaned.pop_back();
    }
    // Dashes are dropped wherever they stand, so only the 32 digits and their order matter; the
    // loop below sets the dashes anew.
    cleaned = text::replace_all(cleaned, "-", "");
    const bool hex = cleaned.size() == 32 && std::all_of(cleaned.begin(), cleaned.end(), [](char c) {
        return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
    if (!hex) {
        throw ValueError(std::string(MSG_BAD_UUID) + text_form(value));
    }
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 32; ++i) {
        if (i == 8 || i == 12 || i == 16 || i == 20) {
            out.push_back('-');
        }
        const char c = cleaned[i];
        // Upper case is folded because claims, links and sorting compare ids as exact text or
        // digits: "AB" and "ab" must end as one id.
        out.push_back(c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

} // namespace qor::interop::adapter_detail
