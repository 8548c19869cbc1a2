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

} // namespace qor
