#include "core/support/time.hpp"

#include <gtest/gtest.h>

#include "core/support/errors.hpp"

namespace qor {
namespace {

TEST(StoredTime, FormatsWithMicroseconds)
{
    const DateTime value = make_datetime(2026, 4, 11, 9, 30, 5, 1234);
    EXPECT_EQ(format_stored(value), "2026-04-11 09:30:05.001234");
    EXPECT_EQ(format_wire(value), "2026-04-11T09:30:05Z");
    EXPECT_EQ(format_iso(value), "2026-04-11T09:30:05.001234");
    EXPECT_EQ(format_iso(make_datetime(2026, 4, 11)), "2026-04-11T00:00:00");
}

TEST(StoredTime, ParsesTheFormsTheDatabaseHolds)
{
    const DateTime expected = make_datetime(2026, 4, 11, 9, 30, 5, 120000);
    EXPECT_EQ(parse_stored("2026-04-11 09:30:05.120000"), expected);
    EXPECT_EQ(parse_stored("2026-04-11T09:30:05.12"), expected);
    EXPECT_EQ(parse_stored("2026-04-11 09:30"), make_datetime(2026, 4, 11, 9, 30));
    EXPECT_EQ(parse_stored("2026-04-11"), make_datetime(2026, 4, 11));
    for (const char* bad : { "",
             "2026-4-11",
             "2026-02-30",
             "2026-04-11 25:00",
             "2026-04-11 09:30:05.1234567",
             "2026-04-11 09:30:05Z",
             "abcd-ef-gh" }) {
        EXPECT_EQ(parse_stored(bad), std::nullopt) << bad;
    }
}

TEST(StoredTime, RejectsImpossibleDates)
{
    EXPECT_THROW((void)make_datetime(2025, 2, 29), ValueError);
    EXPECT_NO_THROW((void)make_datetime(2024, 2, 29));
}

TEST(StoredTime, UnixSecondsFloorAndRoundTrip)
{
    const DateTime value = make_datetime(1970, 1, 1, 0, 0, 10, 999999);
    EXPECT_EQ(unix_seconds(value), 10);
    EXPECT_EQ(unix_seconds(make_datetime(1969, 12, 31, 23, 59, 59, 500000)), -1);
    EXPECT_EQ(from_unix_seconds(1'700'000'000), make_datetime(2023, 11, 14, 22, 13, 20));
}

TEST(ManualClockTest, AdvancesAllReadingsTogether)
{
    ManualClock clock(make_datetime(2026, 1, 1), std::chrono::minutes(-180));
    const auto start = clock.monotonic_now();
    clock.advance(std::chrono::seconds(301));
    EXPECT_EQ(clock.utc_now(), make_datetime(2026, 1, 1, 0, 5, 1));
    EXPECT_EQ(clock.local_now(), make_datetime(2025, 12, 31, 21, 5, 1));
    EXPECT_EQ(clock.monotonic_now() - start, std::chrono::seconds(301));
}

} // namespace
} // namespace qor
