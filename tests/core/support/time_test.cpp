#include "core/support/time.hpp"

#include <gtest/gtest.h>

#include "core/support/errors.hpp"
#include "testing/time_zone.hpp"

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

TEST(StoredTime, ReadsEveryStoredFormAsLocalTimeInEachZone)
{
    struct Case
    {
        const char* text;
        DateTime behind; // four hours behind UTC
        DateTime ahead; // five and a half hours ahead
    };
    const DateTime own = make_datetime(2026, 3, 4, 9, 15);
    const Case cases[] = {
        { "2026-03-04 09:15:00.000000", own, own },
        { "2026-03-02 00:00:00", make_datetime(2026, 3, 2), make_datetime(2026, 3, 2) },
        { "2026-03-04", make_datetime(2026, 3, 4), make_datetime(2026, 3, 4) },
        { "2026-03-04T09:15:00", own, own },
        { "2026-03-04T16:00:00Z", make_datetime(2026, 3, 4, 12), make_datetime(2026, 3, 4, 21, 30) },
        { "2026-03-04T16:00:00+00:00", make_datetime(2026, 3, 4, 12), make_datetime(2026, 3, 4, 21, 30) },
        { "2026-03-04T16:00:00.5-03:00",
            make_datetime(2026, 3, 4, 15, 0, 0, 500000),
            make_datetime(2026, 3, 5, 0, 30, 0, 500000) },
        { "2026-03-04 16:00:00+0530", make_datetime(2026, 3, 4, 6, 30), make_datetime(2026, 3, 4, 16) },
        // Forms older writers left: a bare hour, a comma fraction, a fraction beyond microseconds (cut).
        { "2026-03-04 09", make_datetime(2026, 3, 4, 9), make_datetime(2026, 3, 4, 9) },
        { "2026-03-04T09", make_datetime(2026, 3, 4, 9), make_datetime(2026, 3, 4, 9) },
        { "2026-03-04 09:15:00,5",
            make_datetime(2026, 3, 4, 9, 15, 0, 500000),
            make_datetime(2026, 3, 4, 9, 15, 0, 500000) },
        { "2026-03-04 09:15:00.1234567",
            make_datetime(2026, 3, 4, 9, 15, 0, 123456),
            make_datetime(2026, 3, 4, 9, 15, 0, 123456) },
        { "2026-03-04 09:15:00,1234567",
            make_datetime(2026, 3, 4, 9, 15, 0, 123456),
            make_datetime(2026, 3, 4, 9, 15, 0, 123456) },
        { "2026-03-04 23:59:59.999999999",
            make_datetime(2026, 3, 4, 23, 59, 59, 999999),
            make_datetime(2026, 3, 4, 23, 59, 59, 999999) },
        { "2026-03-04T16:00:00.123456789Z",
            make_datetime(2026, 3, 4, 12, 0, 0, 123456),
            make_datetime(2026, 3, 4, 21, 30, 0, 123456) },
    };
    for (const auto& [zone, behind] : { std::pair { "<-04>4", true }, std::pair { "<+0530>-5:30", false } }) {
        const testing::ScopedTimeZone in_zone(zone);
        for (const Case& c : cases) {
            EXPECT_EQ(read_stored_time(c.text), behind ? c.behind : c.ahead) << zone << " " << c.text;
        }
        for (const char* unreadable : { "",
                 "04/03/2026",
                 "2026-03-04T16:00:00+xx",
                 "2026-03-04T16:00:00Zjunk",
                 "20260304T160000Z",
                 "2026-02-30T16:00:00Z",
                 "2026-03-04 9",
                 "2026-03-04 09:15:00.",
                 "2026-03-04 09:15:00.1234567890",
                 "2026-03-04 09:15:00;5",
                 "9999-12-31T23:00:00-05:00" }) {
            EXPECT_EQ(read_stored_time(unreadable), std::nullopt) << zone << " " << unreadable;
        }
    }
}

TEST(StoredTime, TextBoundsHoldEveryRowWhoseReadingFallsInThePeriod)
{
    const DateTime day = make_datetime(2026, 3, 4);
    const StoredTextBounds bounds = stored_text_bounds(day, day + std::chrono::days(1));
    EXPECT_EQ(bounds.from, "2026-03-02");
    EXPECT_EQ(bounds.before, "2026-03-07");
    EXPECT_FALSE(bounds.none);
    EXPECT_TRUE(stored_text_bounds(day, day).none);
    EXPECT_EQ(stored_text_bounds(make_datetime(1, 1, 1), make_datetime(1, 1, 2)).from, std::nullopt);
    EXPECT_EQ(
        stored_text_bounds(make_datetime(9999, 12, 31), make_datetime(9999, 12, 31) + std::chrono::days(1)).before,
        std::nullopt);

    // The widest zones on both sides, read back from the widest offsets a text can carry.
    for (const char* zone : { "<-12>12", "<+14>-14" }) {
        const testing::ScopedTimeZone in_zone(zone);
        int inside = 0;
        for (int shift = -3; shift <= 3; ++shift) {
            for (const char* clock : { "T00:00:00", "T11:30:00", "T23:59:59.999999" }) {
                for (const char* offset : { "-23:59", "-12:00", "Z", "+05:30", "+14:00", "+23:59" }) {
                    const std::string text = format_time(day + std::chrono::days(shift), "%Y-%m-%d") + clock + offset;
                    const auto reading = read_stored_time(text);
                    ASSERT_TRUE(reading) << text;
                    if (within(day, day + std::chrono::days(1), *reading)) {
                        ++inside;
                        EXPECT_TRUE(text >= *bounds.from && text < *bounds.before) << zone << " " << text;
                    }
                }
            }
        }
        EXPECT_GT(inside, 0) << zone;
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
