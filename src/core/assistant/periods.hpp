#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/time.hpp"

/// Calendar spans named in the free text of a question ("ventas de marzo", "del 01/03/2026 al
/// 15/03/2026", "last week") in Spanish, English, French and Portuguese. Pure functions on naive local
/// time; any thread.
namespace qor::assistant {

enum class PeriodKind
{
    Day,
    Week,
    Month,
    Year,
    Custom,
};

/// "DAY", "WEEK", "MONTH", "YEAR", "CUSTOM".
[[nodiscard]] std::string_view kind_text(PeriodKind kind) noexcept;

/// A half-open span [start, end_exclusive) of whole days with the label shown in answers and reports.
/// Nothing is checked: the functions below make its bounds midnights.
struct PeriodWindow
{
    PeriodKind kind;
    DateTime start;
    DateTime end_exclusive;
    std::string label;

    /// Whole calendar days from the start's date to the end's date, never less than 1.
    [[nodiscard]] int days() const noexcept;
    friend bool operator==(const PeriodWindow&, const PeriodWindow&) = default;
};

struct PeriodWindowHash
{
    [[nodiscard]] std::size_t operator()(const PeriodWindow& window) const noexcept;
};

/// A question folded for keyword tests: full case folding, canonical decomposition, non-spacing marks
/// dropped ("Comparación" -> "comparacion", "AÑO" -> "ano"). Nothing else changes.
[[nodiscard]] std::string plain(std::string_view text);

/// The "MONTH" window of a calendar month, labelled in English ("March 2026"); a month outside 1..12
/// throws ValueError.
[[nodiscard]] PeriodWindow month_period(int year, int month);

/// Dates written with digits in folded text, at midnight: first every "YYYY-M-D" (hyphens) in text
/// order, then every "D/M/YYYY" (slash or hyphen) not already found. Years 2000-2099 only; impossible
/// dates are skipped.
[[nodiscard]] std::vector<DateTime> parse_dates(std::string_view folded);

/// Months named in words in folded text as distinct (year, month) pairs in order of first mention; a
/// name directly followed (after white space) by a year 2000-2099 takes that year, otherwise
/// `fallback_year`.
[[nodiscard]] std::vector<std::pair<int, int>> named_months(std::string_view folded, int fallback_year);

/// The period a question speaks of; only the date of `now` counts. Nothing recognised gives today.
[[nodiscard]] PeriodWindow resolve_period(std::string_view query, DateTime now);
[[nodiscard]] PeriodWindow resolve_period(std::string_view query);

/// The period right before: the month or year before, or for the other kinds a window of the same
/// kind and length ending where this one starts, labelled by its first and last day.
[[nodiscard]] PeriodWindow previous_period(const PeriodWindow& period);

/// The period asked about and the one it is compared with, in that order.
[[nodiscard]] std::pair<PeriodWindow, PeriodWindow> comparison_periods(std::string_view query, DateTime now);
[[nodiscard]] std::pair<PeriodWindow, PeriodWindow> comparison_periods(std::string_view query);

/// True when the question asks for a comparison ("compara", "versus", " vs ", ...).
[[nodiscard]] bool wants_comparison(std::string_view query);

} // namespace qor::assistant
