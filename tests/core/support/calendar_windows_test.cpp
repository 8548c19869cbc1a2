#include <gtest/gtest.h>

#include "core/support/time.hpp"

namespace qor {
namespace {

using std::chrono::days;

DateTime d(int year, int month, int day)
{
    return make_datetime(year, month, day);
}

struct WindowCase
{
    const char* name;
    CalendarUnit unit;
    DateTime anchor;
    DateTime start;
    DateTime end_exclusive;
    DateTime previous_start;
};

class CalendarWindows : public ::testing::TestWithParam<WindowCase>
{
};

CalendarWindow window_of(CalendarUnit unit, DateTime anchor)
{
    switch (unit) {
    case CalendarUnit::Day:
        return day_window(anchor);
    case CalendarUnit::Week:
        return week_window(anchor);
    case CalendarUnit::Month:
        return month_window(anchor);
    default:
        return year_window(anchor);
    }
}

TEST_P(CalendarWindows, HoldTheAnchorFromMidnightToMidnight)
{
    const WindowCase& c = GetParam();
    const CalendarWindow window = window_of(c.unit, c.anchor);
    EXPECT_EQ(window.start, c.start);
    EXPECT_EQ(window.end_exclusive, c.end_exclusive);
    const CalendarWindow before = previous_window(c.unit, window);
    EXPECT_EQ(before.start, c.previous_start);
    EXPECT_EQ(before.end_exclusive, window.start);
}

INSTANTIATE_TEST_SUITE_P(Units,
    CalendarWindows,
    ::testing::Values(WindowCase { "DayDropsTheTime",
                          CalendarUnit::Day,
                          make_datetime(2025, 3, 5, 17, 45),
                          d(2025, 3, 5),
                          d(2025, 3, 6),
                          d(2025, 3, 4) },
        WindowCase {
            "DayAfterLeapDay", CalendarUnit::Day, d(2024, 3, 1), d(2024, 3, 1), d(2024, 3, 2), d(2024, 2, 29) },
        WindowCase {
            "WeekFromSunday", CalendarUnit::Week, d(2025, 3, 9), d(2025, 3, 3), d(2025, 3, 10), d(2025, 2, 24) },
        WindowCase {
            "WeekFromMonday", CalendarUnit::Week, d(2025, 3, 3), d(2025, 3, 3), d(2025, 3, 10), d(2025, 2, 24) },
        WindowCase {
            "WeekAcrossTheYear", CalendarUnit::Week, d(2025, 12, 31), d(2025, 12, 29), d(2026, 1, 5), d(2025, 12, 22) },
        WindowCase {
            "MonthOfDecember", CalendarUnit::Month, d(2025, 12, 15), d(2025, 12, 1), d(2026, 1, 1), d(2025, 11, 1) },
        WindowCase {
            "MonthOfJanuary", CalendarUnit::Month, d(2026, 1, 31), d(2026, 1, 1), d(2026, 2, 1), d(2025, 12, 1) },
        WindowCase { "LeapYear", CalendarUnit::Year, d(2024, 2, 29), d(2024, 1, 1), d(2025, 1, 1), d(2023, 1, 1) },
        // The edges of the four-digit calendar are plain values, not overflows.
        WindowCase { "LastYear",
            CalendarUnit::Year,
            d(9999, 12, 31),
            d(9999, 1, 1),
            DateTime(std::chrono::sys_days(std::chrono::year(10000) / 1 / 1)),
            d(9998, 1, 1) },
        WindowCase { "FirstDay", CalendarUnit::Day, d(1, 1, 1), d(1, 1, 1), d(1, 1, 2), d(1, 1, 1) - days(1) }),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(CalendarWindow, CustomKeepsWholeDaysAndStepsBackByItsLength)
{
    const CalendarWindow range = custom_window(make_datetime(2025, 3, 1, 9, 30), make_datetime(2025, 3, 16, 23, 59));
    EXPECT_EQ(range, (CalendarWindow { d(2025, 3, 1), d(2025, 3, 16) }));
    EXPECT_EQ(previous_window(CalendarUnit::Custom, range), (CalendarWindow { d(2025, 2, 14), d(2025, 3, 1) }));
}

TEST(CalendarWindow, WeekdaysAndMonthSteps)
{
    EXPECT_EQ(weekday(d(2025, 3, 3)), 0);
    EXPECT_EQ(weekday(d(2025, 3, 9)), 6);
    EXPECT_EQ(weekday(d(1969, 12, 31)), 2); // before the epoch too
    EXPECT_EQ(add_months(make_datetime(2025, 1, 31, 8), 1), make_datetime(2025, 2, 28, 8));
    EXPECT_EQ(add_months(d(2025, 12, 1), 1), d(2026, 1, 1));
}

TEST(CalendarWindow, CeilDaysCountsStartedDaysOfWholeSeconds)
{
    using std::chrono::microseconds;
    using std::chrono::seconds;
    EXPECT_EQ(ceil_days(seconds(0)), 0);
    EXPECT_EQ(ceil_days(seconds(1)), 1);
    EXPECT_EQ(ceil_days(seconds(86399)), 1);
    EXPECT_EQ(ceil_days(seconds(86400)), 1);
    EXPECT_EQ(ceil_days(seconds(86401)), 2);
    EXPECT_EQ(ceil_days(microseconds(86'400'500'000)), 1);
    EXPECT_EQ(ceil_days(seconds(-5)), 0);
}

} // namespace
} // namespace qor

namespace qor {
namespace {

TEST(ParseIsoDate, ReadsTypedCalendarDates)
{
    struct Case
    {
        const char* text;
        std::optional<DateTime> day;
    };
    const Case cases[] = {
        { "2025-03-05", make_datetime(2025, 3, 5) },
        { "  2025-03-05 ", make_datetime(2025, 3, 5) },
        { "20250305", make_datetime(2025, 3, 5) },
        { "2025-W10-3", make_datetime(2025, 3, 5) },
        { "2025W103", make_datetime(2025, 3, 5) },
        { "2020-W53-7", make_datetime(2021, 1, 3) },
        { "2025-W53-1", std::nullopt }, // 2025 has 52 weeks
        { "2025-13-01", std::nullopt },
        { "2025-02-29", std::nullopt },
        { "", std::nullopt },
        { "mañana", std::nullopt },
        { "05/03/2025", std::nullopt },
        { "2025-3-5", std::nullopt },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_iso_date(c.text), c.day) << c.text;
    }
}

} // namespace
} // namespace qor
