#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

/// A naive date-time with microseconds. Whether it holds UTC or the computer's local clock time is the
/// caller's convention (the record layer stamps UTC; some screens write local time).
using DateTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::microseconds>;

/// Source of the current time, injected wherever a rule depends on it.
class Clock
{
public:
    virtual ~Clock() = default;
    /// Current UTC time, naive, with microseconds.
    [[nodiscard]] virtual DateTime utc_now() const = 0;
    /// Current local clock time of this computer, naive.
    [[nodiscard]] virtual DateTime local_now() const = 0;
    /// Monotonic time for time-outs.
    [[nodiscard]] virtual std::chrono::steady_clock::time_point monotonic_now() const = 0;
};

/// The real clocks.
class SystemClock final : public Clock
{
public:
    [[nodiscard]] DateTime utc_now() const override;
    [[nodiscard]] DateTime local_now() const override;
    [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override;
    /// One shared instance for code that has no clock injected.
    [[nodiscard]] static const SystemClock& instance();
};

/// A clock that only moves when told (tests). `advance` moves all three readings together.
class ManualClock final : public Clock
{
public:
    explicit ManualClock(DateTime start_utc, std::chrono::minutes local_offset = std::chrono::minutes(0));
    [[nodiscard]] DateTime utc_now() const override;
    [[nodiscard]] DateTime local_now() const override;
    [[nodiscard]] std::chrono::steady_clock::time_point monotonic_now() const override;
    void advance(std::chrono::microseconds delta);
    void set_utc(DateTime value);

private:
    DateTime m_utc;
    std::chrono::minutes m_offset;
    std::chrono::steady_clock::time_point m_monotonic;
};

/// Current naive UTC time from the system clock.
[[nodiscard]] DateTime utc_now();
/// Current naive local time from the system clock.
[[nodiscard]] DateTime local_now();

/// Builds a date-time from its fields; throws ValueError for an impossible date or time.
[[nodiscard]] DateTime make_datetime(
    int year, int month, int day, int hour = 0, int minute = 0, int second = 0, int microsecond = 0);

struct DateTimeFields
{
    int year, month, day, hour, minute, second, microsecond;
};
[[nodiscard]] DateTimeFields fields(DateTime value);

/// "YYYY-MM-DD HH:MM:SS.ffffff": how the database stores a date-time.
[[nodiscard]] std::string format_stored(DateTime value);
/// Reads the stored form and the ISO forms the database may hold: "YYYY-MM-DD", "YYYY-MM-DD HH:MM",
/// "YYYY-MM-DD HH:MM:SS", with an optional fraction of 1-6 digits, "T" accepted for the blank.
/// nullopt when the text is none of them.
[[nodiscard]] std::optional<DateTime> parse_stored(std::string_view text);

/// Every form a shop's stored date-time takes, read as this computer's local clock time: the program's
/// own "2026-03-04 09:15:00.000000", SQLite's "2026-03-04 09:15:00", a bare "2026-03-04" (midnight), the
/// same with "T" for the blank, a bare hour ("2026-03-04 09"), a fraction after "," or of up to nine
/// digits (cut to microseconds), and ISO text with a zone ("...Z", "...+00:00", "...-04:00"). A text
/// without a zone is already local clock time; one with a zone names an instant, which is shown in local
/// time. nullopt is the answer for a text that is none of these (the caller decides whether such a row is
/// skipped or reported).
[[nodiscard]] std::optional<DateTime> read_stored_time(std::string_view text);

/// The text range that holds every stored time whose local reading can fall inside [start, end_exclusive):
/// "YYYY-MM-DD" bounds two days wider on each side, since a zone can move a written date by up to two
/// calendar days. A column compared with these bounds keeps using its index; the rows it yields are then
/// kept or left by `within` on their `read_stored_time` reading. An absent bound is open (outside years
/// 1 to 9999); `none` means no stored time can fall inside the window.
struct StoredTextBounds
{
    std::optional<std::string> from;
    std::optional<std::string> before;
    bool none = false;
};
[[nodiscard]] StoredTextBounds stored_text_bounds(DateTime start, DateTime end_exclusive);
/// The one rule that places a reading in a period: start included, end excluded.
[[nodiscard]] constexpr bool within(DateTime start, DateTime end_exclusive, DateTime moment) noexcept
{
    return moment >= start && moment < end_exclusive;
}

/// An ISO 8601 calendar date typed by a person, at 00:00:00: "YYYY-MM-DD", the basic "YYYYMMDD", or a
/// week date "YYYY-Www-D" / "YYYYWwwD" (Monday 1). White space around it is ignored. nullopt otherwise.
[[nodiscard]] std::optional<DateTime> parse_iso_date(std::string_view text);

/// "%Y-%m-%dT%H:%M:%SZ" (wire records).
[[nodiscard]] std::string format_wire(DateTime value);
/// "%Y-%m-%dT%H:%M:%S" followed by ".ffffff" only when microseconds are not zero (isoformat).
[[nodiscard]] std::string format_iso(DateTime value);
/// strftime-style formatting of a naive date-time with the directives %Y %m %d %H %M %S %f %y %%
/// (locale-free; no month or day names).
[[nodiscard]] std::string format_time(DateTime value, std::string_view pattern);

/// "YYYY-MM-DDTHH:MM:SS.ffffffZ": exactly six fraction digits (sync cursors).
[[nodiscard]] std::string format_cursor(DateTime utc);

/// An ISO 8601 date or date-time as read from outside text, with its UTC offset when it has one.
struct IsoDateTime
{
    /// The clock reading as written (not shifted by the offset).
    DateTime value;
    std::optional<std::chrono::seconds> offset;
};
/// Reads a calendar date in extended ("2024-05-01") or basic ("20240501") form, optionally followed by
/// "T" or a blank and a time of day (HH, HH:MM, HH:MM:SS or their basic forms, an optional fraction of
/// 1 to 6 digits after "." or ","), optionally followed by an offset ("+HH:MM", "+HHMM", "+HH",
/// "+HH:MM:SS"; "Z" only when `accept_z`). A date alone means midnight. nullopt for anything else.
[[nodiscard]] std::optional<IsoDateTime> parse_iso_datetime(std::string_view text, bool accept_z = false);
/// The naive UTC reading of a parsed time: shifted by its offset, or taken as UTC when it has none.
[[nodiscard]] DateTime to_naive_utc(const IsoDateTime& value);
/// Text from outside into naive UTC: every "Z" read as "+00:00"; a time with an offset is shifted to
/// UTC, one without is read as this computer's local clock time. Throws ValueError
/// "Fecha y hora ISO 8601 inválida" when the text is no date-time.
[[nodiscard]] DateTime parse_db_time(std::string_view text);

/// Whole Unix seconds of a naive UTC date-time (floor), and back.
[[nodiscard]] std::int64_t unix_seconds(DateTime utc) noexcept;
[[nodiscard]] DateTime from_unix_seconds(std::int64_t seconds) noexcept;

/// Offset of local time from UTC at that UTC instant, from the system's time-zone rules.
[[nodiscard]] std::chrono::seconds local_utc_offset(DateTime utc);

// ---- calendar windows ----------------------------------------------------------------------------
// Half-open ranges of naive local time made of whole days, for reports and period summaries. They are
// computed with the proleptic Gregorian calendar of std::chrono, so a window next to year 1 or year 9999
// (whose end is 10000-01-01) is still a plain value: nothing overflows and nothing throws. Weeks begin
// on Monday. Pure functions; any thread.

/// [start, end_exclusive): both at 00:00:00 for the windows made here.
struct CalendarWindow
{
    DateTime start;
    DateTime end_exclusive;
    friend bool operator==(const CalendarWindow&, const CalendarWindow&) = default;
};

/// The kinds of window, also the step that `previous_window` takes back.
enum class CalendarUnit
{
    Day,
    Week,
    Month,
    Year,
    Custom,
};

/// 00:00:00 of the value's calendar date.
[[nodiscard]] DateTime midnight(DateTime value) noexcept;
/// Weekday number of the value's date: Monday 0 to Sunday 6.
[[nodiscard]] int weekday(DateTime value) noexcept;
/// The same day and time one calendar month later, the day limited to the length of that month.
[[nodiscard]] DateTime add_months(DateTime value, int months) noexcept;

/// The day, the Monday-to-Sunday week, the calendar month and the calendar year holding `anchor`.
[[nodiscard]] CalendarWindow day_window(DateTime anchor) noexcept;
[[nodiscard]] CalendarWindow week_window(DateTime anchor) noexcept;
[[nodiscard]] CalendarWindow month_window(DateTime anchor) noexcept;
[[nodiscard]] CalendarWindow year_window(DateTime anchor) noexcept;
/// Whole days from the date of `start` to the date of `end_exclusive` (midnights); not checked: an
/// end at or before the start gives an empty window.
[[nodiscard]] CalendarWindow custom_window(DateTime start, DateTime end_exclusive) noexcept;
/// The window just before `window`: the day, week, month or year before for the calendar units (made
/// from the window's start), and for `Custom` a window of the same length ending where this one begins.
[[nodiscard]] CalendarWindow previous_window(CalendarUnit unit, const CalendarWindow& window) noexcept;
/// Whole days of a span, counting a started day (0 for an empty or negative span; a fraction of a second
/// past a whole day adds no day).
[[nodiscard]] std::int64_t ceil_days(std::chrono::microseconds span) noexcept;

} // namespace qor
