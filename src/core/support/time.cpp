#include "core/support/time.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <ctime>

#include "core/support/errors.hpp"

namespace qor {

namespace {

using namespace std::chrono;

bool is_leap(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

int days_in_month(int year, int month)
{
    static constexpr int DAYS[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
    return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
}

void append_padded(std::string& out, long value, int width)
{
    // Every stored date-time is written through here: its digits go straight into `out`.
    std::array<char, 24> digits {};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value < 0 ? -value : value);
    const auto length = static_cast<std::size_t>(written.ptr - digits.data());
    if (value < 0) {
        out.push_back('-');
    }
    if (length < static_cast<std::size_t>(width)) {
        out.append(static_cast<std::size_t>(width) - length, '0');
    }
    out.append(digits.data(), length);
}

bool read_number(std::string_view text, std::size_t pos, std::size_t count, int& out)
{
    if (pos + count > text.size()) {
        return false;
    }
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
    }
    std::from_chars(text.data() + pos, text.data() + pos + count, out);
    return true;
}

} // namespace

DateTime SystemClock::utc_now() const
{
    return time_point_cast<microseconds>(system_clock::now());
}

DateTime SystemClock::local_now() const
{
    const DateTime now = utc_now();
    return now + local_utc_offset(now);
}

steady_clock::time_point SystemClock::monotonic_now() const
{
    return steady_clock::now();
}

const SystemClock& SystemClock::instance()
{
    static const SystemClock clock;
    return clock;
}

ManualClock::ManualClock(DateTime start_utc, minutes local_offset)
    : m_utc(start_utc)
    , m_offset(local_offset)
    , m_monotonic(steady_clock::time_point {} + hours(24))
{
}

DateTime ManualClock::utc_now() const
{
    return m_utc;
}

DateTime ManualClock::local_now() const
{
    return m_utc + m_offset;
}

steady_clock::time_point ManualClock::monotonic_now() const
{
    return m_monotonic;
}

void ManualClock::advance(microseconds delta)
{
    m_utc += delta;
    m_monotonic += delta;
}

void ManualClock::set_utc(DateTime value)
{
    m_utc = value;
}

DateTime utc_now()
{
    return SystemClock::instance().utc_now();
}

DateTime local_now()
{
    return SystemClock::instance().local_now();
}

DateTime make_datetime(int year, int month, int day, int hour, int minute, int second, int microsecond)
{
    if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour < 0
        || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59 || microsecond < 0
        || microsecond > 999999) {
        throw ValueError("date or time out of range");
    }
    const sys_days date = year_month_day(std::chrono::year(year),
        std::chrono::month(static_cast<unsigned>(month)),
        std::chrono::day(static_cast<unsigned>(day)));
    return DateTime(date) + hours(hour) + minutes(minute) + seconds(second) + microseconds(microsecond);
}

DateTimeFields fields(DateTime value)
{
    const sys_days date = floor<days>(value);
    const year_month_day ymd(date);
    microseconds rest = value - DateTime(date);
    const auto h = duration_cast<hours>(rest);
    rest -= h;
    const auto m = duration_cast<minutes>(rest);
    rest -= m;
    const auto s = duration_cast<seconds>(rest);
    rest -= s;
    return DateTimeFields { static_cast<int>(ymd.year()),
        static_cast<int>(static_cast<unsigned>(ymd.month())),
        static_cast<int>(static_cast<unsigned>(ymd.day())),
        static_cast<int>(h.count()),
        static_cast<int>(m.count()),
        static_cast<int>(s.count()),
        static_cast<int>(rest.count()) };
}

std::string format_time(DateTime value, std::string_view pattern)
{
    const DateTimeFields f = fields(value);
    std::string out;
    // Room for every field at its usual width, so that the text is allocated once.
    out.reserve(pattern.size() * 3);
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            out.push_back(pattern[i]);
            continue;
        }
        switch (pattern[++i]) {
        case 'Y':
            append_padded(out, f.year, 4);
            break;
        case 'y':
            append_padded(out, f.year % 100, 2);
            break;
        case 'm':
            append_padded(out, f.month, 2);
            break;
        case 'd':
            append_padded(out, f.day, 2);
            break;
        case 'H':
            append_padded(out, f.hour, 2);
            break;
        case 'M':
            append_padded(out, f.minute, 2);
            break;
        case 'S':
            append_padded(out, f.second, 2);
            break;
        case 'f':
            append_padded(out, f.microsecond, 6);
            break;
        case '%':
            out.push_back('%');
            break;
        default:
            out.push_back('%');
            out.push_back(pattern[i]);
        }
    }
    return out;
}

std::optional<DateTime> parse_iso_date(std::string_view text)
{
    while (!text.empty()
        && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n' || text.front() == '\r')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' || text.back() == '\r')) {
        text.remove_suffix(1);
    }
    const auto all_digits = [](std::string_view part) {
        return !part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto number = [](std::string_view part) {
        int value = 0;
        std::from_chars(part.data(), part.data() + part.size(), value);
        return value;
    };
    std::string compact;
    if (text.size() == 10 && text[4] == '-' && text[7] == '-') {
        compact = std::string(text.substr(0, 4)) + std::string(text.substr(5, 2)) + std::string(text.substr(8, 2));
    } else if (text.size() == 10 && text[4] == '-' && text[5] == 'W' && text[8] == '-') {
        compact =
            std::string(text.substr(0, 4)) + "W" + std::string(text.substr(6, 2)) + std::string(text.substr(9, 1));
    } else {
        compact = std::string(text);
    }
    if (compact.size() == 8 && all_digits(compact)) {
        try {
            return make_datetime(
                number(compact.substr(0, 4)), number(compact.substr(4, 2)), number(compact.substr(6, 2)));
        } catch (const ValueError&) {
            return std::nullopt;
        }
    }
    if (compact.size() == 8 && compact[4] == 'W' && all_digits(compact.substr(0, 4)) && all_digits(compact.substr(5))) {
        const int year = number(compact.substr(0, 4));
        const int week = number(compact.substr(5, 2));
        const int day = number(compact.substr(7, 1));
        if (year < 1 || week < 1 || day < 1 || day > 7) {
            return std::nullopt;
        }
        // Week 1 is the week holding 4 January; a year has 53 weeks when it ends in one.
        const sys_days january_4 = year_month_day(std::chrono::year(year) / January / 4);
        const sys_days first_monday = january_4 - days(std::chrono::weekday(january_4).iso_encoding() - 1);
        const sys_days next_january_4 = year_month_day(std::chrono::year(year + 1) / January / 4);
        const sys_days next_first_monday =
            next_january_4 - days(std::chrono::weekday(next_january_4).iso_encoding() - 1);
        const sys_days date = first_monday + days((week - 1) * 7 + day - 1);
        if (date >= next_first_monday || year_month_day(date).year() > std::chrono::year(9999)) {
            return std::nullopt;
        }
        return DateTime(date);
    }
    return std::nullopt;
}

std::string format_stored(DateTime value)
{
    return format_time(value, "%Y-%m-%d %H:%M:%S.%f");
}

std::string format_wire(DateTime value)
{
    return format_time(value, "%Y-%m-%dT%H:%M:%SZ");
}

std::string format_iso(DateTime value)
{
    return fields(value).microsecond == 0 ? format_time(value, "%Y-%m-%dT%H:%M:%S")
                                          : format_time(value, "%Y-%m-%dT%H:%M:%S.%f");
}

std::string format_cursor(DateTime utc)
{
    return format_time(utc, "%Y-%m-%dT%H:%M:%S.%fZ");
}

namespace {

bool digits_at(std::string_view text, std::size_t from, std::size_t count, int& out)
{
    if (from + count > text.size()) {
        return false;
    }
    int value = 0;
    for (std::size_t i = from; i < from + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return false;
        }
        value = value * 10 + (text[i] - '0');
    }
    out = value;
    return true;
}

/// "HH[:MM[:SS]]" or "HH[MM[SS]]" (the form the date used), with its optional fraction. Consumes `rest`.
bool read_clock(std::string_view& rest, bool extended, int& hour, int& minute, int& second, int& micro)
{
    if (!digits_at(rest, 0, 2, hour)) {
        return false;
    }
    rest.remove_prefix(2);
    minute = second = micro = 0;
    const auto next_field = [&](int& field) {
        if (extended) {
            if (rest.size() >= 3 && rest[0] == ':' && digits_at(rest, 1, 2, field)) {
                rest.remove_prefix(3);
                return true;
            }
            return false;
        }
        if (digits_at(rest, 0, 2, field)) {
            rest.remove_prefix(2);
            return true;
        }
        return false;
    };
    if (next_field(minute) && next_field(second) && !rest.empty() && (rest[0] == '.' || rest[0] == ',')) {
        std::size_t n = 1;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
            ++n;
        }
        const std::size_t digits = n - 1;
        if (digits == 0 || digits > 6) {
            return false;
        }
        int fraction = 0;
        (void)digits_at(rest, 1, digits, fraction);
        for (std::size_t i = digits; i < 6; ++i) {
            fraction *= 10;
        }
        micro = fraction;
        rest.remove_prefix(n);
    }
    return true;
}

} // namespace

std::optional<IsoDateTime> parse_iso_datetime(std::string_view text, bool accept_z)
{
    int year = 0;
    int month = 0;
    int day = 0;
    bool extended = true;
    std::string_view rest;
    if (text.size() >= 10 && text[4] == '-' && text[7] == '-' && digits_at(text, 0, 4, year)
        && digits_at(text, 5, 2, month) && digits_at(text, 8, 2, day)) {
        rest = text.substr(10);
    } else if (text.size() >= 8 && digits_at(text, 0, 4, year) && digits_at(text, 4, 2, month)
        && digits_at(text, 6, 2, day)) {
        extended = false;
        rest = text.substr(8);
    } else {
        return std::nullopt;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    int micro = 0;
    std::optional<seconds> offset;
    if (!rest.empty()) {
        if (rest[0] != 'T' && rest[0] != ' ') {
            return std::nullopt;
        }
        rest.remove_prefix(1);
        if (!read_clock(rest, extended, hour, minute, second, micro)) {
            return std::nullopt;
        }
        if (!rest.empty()) {
            if (accept_z && rest == "Z") {
                offset = seconds(0);
            } else if (rest[0] == '+' || rest[0] == '-') {
                const int sign = rest[0] == '-' ? -1 : 1;
                rest.remove_prefix(1);
                int oh = 0;
                int om = 0;
                int os = 0;
                if (!digits_at(rest, 0, 2, oh)) {
                    return std::nullopt;
                }
                rest.remove_prefix(2);
                if (!rest.empty()) {
                    const bool colon = rest[0] == ':';
                    if (colon) {
                        rest.remove_prefix(1);
                    }
                    if (!digits_at(rest, 0, 2, om)) {
                        return std::nullopt;
                    }
                    rest.remove_prefix(2);
                    if (!rest.empty()) {
                        if (colon != (rest[0] == ':')) {
                            return std::nullopt;
                        }
                        if (colon) {
                            rest.remove_prefix(1);
                        }
                        if (!digits_at(rest, 0, 2, os) || rest.size() != 2) {
                            return std::nullopt;
                        }
                    }
                }
                if (oh > 23 || om > 59 || os > 59) {
                    return std::nullopt;
                }
                offset = seconds(sign * (oh * 3600 + om * 60 + os));
            } else {
                return std::nullopt;
            }
        }
    }
    try {
        return IsoDateTime { make_datetime(year, month, day, hour, minute, second, micro), offset };
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

DateTime to_naive_utc(const IsoDateTime& value)
{
    return value.offset ? value.value - *value.offset : value.value;
}

DateTime parse_db_time(std::string_view text)
{
    std::string replaced;
    replaced.reserve(text.size() + 5);
    for (const char c : text) {
        if (c == 'Z') {
            replaced += "+00:00";
        } else {
            replaced += c;
        }
    }
    const auto parsed = parse_iso_datetime(replaced);
    if (!parsed) {
        throw ValueError("Fecha y hora ISO 8601 inválida");
    }
    const DateTime utc = parsed->offset
        ? to_naive_utc(*parsed)
        // Local clock reading: the offset in force at about that instant.
        : parsed->value - local_utc_offset(parsed->value - local_utc_offset(parsed->value));
    // An offset can carry a time past the calendar the database stores.
    const int year = fields(utc).year;
    if (year < 1 || year > 9999) {
        throw ValueError("Fecha y hora ISO 8601 inválida");
    }
    return utc;
}

std::optional<DateTime> parse_stored(std::string_view text)
{
    int year = 0;
    int month = 0;
    int day = 0;
    if (!read_number(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !read_number(text, 5, 2, month)
        || text[7] != '-' || !read_number(text, 8, 2, day)) {
        return std::nullopt;
    }
    int hour = 0;
    int minute = 0;
    int second = 0;
    int micro = 0;
    std::size_t pos = 10;
    if (pos < text.size()) {
        if ((text[pos] != ' ' && text[pos] != 'T') || !read_number(text, pos + 1, 2, hour) || pos + 3 >= text.size()
            || text[pos + 3] != ':' || !read_number(text, pos + 4, 2, minute)) {
            return std::nullopt;
        }
        pos += 6;
        if (pos < text.size()) {
            if (text[pos] != ':' || !read_number(text, pos + 1, 2, second)) {
                return std::nullopt;
            }
            pos += 3;
            if (pos < text.size()) {
                if (text[pos] != '.') {
                    return std::nullopt;
                }
                const std::size_t digits = text.size() - pos - 1;
                if (digits < 1 || digits > 6 || !read_number(text, pos + 1, digits, micro)) {
                    return std::nullopt;
                }
                for (std::size_t i = digits; i < 6; ++i) {
                    micro *= 10;
                }
            }
        }
    }
    try {
        return make_datetime(year, month, day, hour, minute, second, micro);
    } catch (const ValueError&) {
        return std::nullopt;
    }
}

namespace {

/// `text` with a fraction of seven to nine digits after "HH:MM:SS" cut to microseconds (in `buffer`), as
/// other writers store nanoseconds: cut, never rounded, so a reading stays in its written second and day.
std::string_view with_microsecond_fraction(std::string_view text, std::string& buffer)
{
    constexpr std::size_t POINT = 19;
    if (text.size() <= POINT + 7 || (text[POINT] != '.' && text[POINT] != ',')) {
        return text;
    }
    std::size_t end = POINT + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        ++end;
    }
    const std::size_t digits = end - POINT - 1;
    if (digits < 7 || digits > 9) {
        return text;
    }
    buffer.assign(text.substr(0, POINT + 7));
    buffer.append(text.substr(end));
    return buffer;
}

} // namespace

std::optional<DateTime> read_stored_time(std::string_view stored)
{
    if (auto plain = parse_stored(stored)) {
        return plain;
    }
    std::string buffer;
    const std::string_view text = with_microsecond_fraction(stored, buffer);
    const auto zoned = parse_iso_datetime(text, true);
    if (!zoned || text.size() < 13 || text[4] != '-') {
        return std::nullopt;
    }
    if (!zoned->offset) {
        // Older writers' forms without a zone (a bare hour, a comma before the fraction): local clock time.
        return zoned->value;
    }
    if (text.size() < 16) {
        return std::nullopt;
    }
    const DateTime utc = to_naive_utc(*zoned);
    const DateTime local = utc + local_utc_offset(utc);
    const int year = fields(local).year;
    if (year < 1 || year > 9999) {
        return std::nullopt;
    }
    return local;
}

StoredTextBounds stored_text_bounds(DateTime start, DateTime end_exclusive)
{
    constexpr days ZONE_REACH { 2 };
    StoredTextBounds bounds;
    if (end_exclusive <= start) {
        bounds.none = true;
        return bounds;
    }
    const DateTime first = midnight(start) - ZONE_REACH;
    const DateTime after = midnight(end_exclusive - microseconds(1)) + days(1) + ZONE_REACH;
    const int first_year = fields(first).year;
    const int after_year = fields(after).year;
    if (first_year > 9999 || after_year < 1) {
        bounds.none = true;
        return bounds;
    }
    if (first_year >= 1) {
        bounds.from = format_time(first, "%Y-%m-%d");
    }
    if (after_year <= 9999) {
        bounds.before = format_time(after, "%Y-%m-%d");
    }
    return bounds;
}

std::int64_t unix_seconds(DateTime utc) noexcept
{
    return floor<seconds>(utc).time_since_epoch().count();
}

DateTime from_unix_seconds(std::int64_t value) noexcept
{
    return DateTime(seconds(value));
}

std::chrono::seconds local_utc_offset(DateTime utc)
{
    const std::time_t instant = static_cast<std::time_t>(unix_seconds(utc));
    std::tm local {};
    ::localtime_r(&instant, &local);
    return seconds(local.tm_gmtoff);
}

// ---- calendar windows ----------------------------------------------------------------------------

DateTime midnight(DateTime value) noexcept
{
    return DateTime(floor<days>(value));
}

int weekday(DateTime value) noexcept
{
    // iso_encoding: Monday 1 .. Sunday 7.
    return static_cast<int>(std::chrono::weekday(floor<days>(value)).iso_encoding()) - 1;
}

DateTime add_months(DateTime value, int months) noexcept
{
    const sys_days date = floor<days>(value);
    const microseconds time_of_day = value - DateTime(date);
    year_month_day ymd(date);
    year_month_day moved = ymd + std::chrono::months(months);
    if (!moved.ok()) {
        moved = year_month_day(moved.year() / moved.month() / std::chrono::last);
    }
    return DateTime(sys_days(moved)) + time_of_day;
}

CalendarWindow day_window(DateTime anchor) noexcept
{
    const DateTime start = midnight(anchor);
    return { start, start + days(1) };
}

CalendarWindow week_window(DateTime anchor) noexcept
{
    const DateTime start = midnight(anchor) - days(weekday(anchor));
    return { start, start + days(7) };
}

CalendarWindow month_window(DateTime anchor) noexcept
{
    const year_month_day ymd(floor<days>(anchor));
    const DateTime start(sys_days(ymd.year() / ymd.month() / 1));
    return { start, add_months(start, 1) };
}

CalendarWindow year_window(DateTime anchor) noexcept
{
    const year_month_day ymd(floor<days>(anchor));
    return { DateTime(sys_days(ymd.year() / January / 1)), DateTime(sys_days((ymd.year() + years(1)) / January / 1)) };
}

CalendarWindow custom_window(DateTime start, DateTime end_exclusive) noexcept
{
    return { midnight(start), midnight(end_exclusive) };
}

CalendarWindow previous_window(CalendarUnit unit, const CalendarWindow& window) noexcept
{
    switch (unit) {
    case CalendarUnit::Day:
        return day_window(window.start - days(1));
    case CalendarUnit::Week:
        return week_window(window.start - days(7));
    case CalendarUnit::Month:
        return month_window(window.start - days(1));
    case CalendarUnit::Year:
        return year_window(
            DateTime(sys_days((year_month_day(floor<days>(window.start)).year() - years(1)) / January / 1)));
    case CalendarUnit::Custom:
        break;
    }
    return { window.start - (window.end_exclusive - window.start), window.start };
}

std::int64_t ceil_days(microseconds span) noexcept
{
    const std::int64_t whole_seconds = std::max<std::int64_t>(0, floor<seconds>(span).count());
    // A fraction of a second over a whole day adds no day: only whole seconds are counted.
    return (whole_seconds + 86399) / 86400;
}

} // namespace qor
