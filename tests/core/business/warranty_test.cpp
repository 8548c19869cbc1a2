/*
 * Checks how a delivered repair becomes a warranty record and how the stored repairs are sorted
 * into running and expired warranties. The tests build up in steps: first the reading of stored
 * dates and lengths, then the record for one repair, then a run over database rows. The current
 * time is passed in or read from a manual clock, so the results do not depend on the day of the
 * run.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/business/warranty.hpp"
#include "core/persistence/db_fixture.hpp"
#include "core/persistence/sqlite.hpp"
#include "testing/time_zone.hpp"

namespace qor::business {
namespace {

using persistence::Value;

Value text_value(const char* text)
{
    return Value(std::string(text));
}

struct DateCase
{
    const char* name;
    Value stored;
    std::optional<DateTime> expected;
};

// Inside qor the plain name testing means the project's own namespace, so GoogleTest names need
// the leading "::".
class CoerceDatetime : public ::testing::TestWithParam<DateCase>
{
};

TEST_P(CoerceDatetime, ReadsStoredDateTimesAsLocalTime)
{
    // A POSIX zone string counts hours west of Greenwich, so this is UTC-4 without summer time.
    // 10:00Z is thus 06:00 here, and 01:00+02:00 is 23:00 UTC and 19:00 local on the day before,
    // 29 February. Text without a zone is taken as local already.
    const testing::ScopedTimeZone zone("<-04>4");
    EXPECT_EQ(coerce_datetime(GetParam().stored), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values,
    CoerceDatetime,
    ::testing::Values(DateCase { "Utc", text_value("2024-03-01T10:00:00Z"), make_datetime(2024, 3, 1, 6) },
        DateCase { "LocalOffset", text_value("2024-03-01T10:00:00-04:00"), make_datetime(2024, 3, 1, 10) },
        DateCase { "OtherOffset", text_value("2024-03-01T01:00:00+02:00"), make_datetime(2024, 2, 29, 19) },
        DateCase { "Stored", text_value("2024-03-01 10:00:00.250000"), make_datetime(2024, 3, 1, 10, 0, 0, 250000) },
        DateCase { "DateAlone", text_value("2024-03-01"), make_datetime(2024, 3, 1) },
        DateCase { "DayFirst", text_value("01/03/2024"), std::nullopt },
        DateCase { "Junk", text_value("2024-03-01T10:00:00+xx"), std::nullopt },
        DateCase { "Empty", text_value(""), std::nullopt },
        DateCase { "Null", Value(), std::nullopt },
        DateCase { "Zero", Value(std::int64_t { 0 }), std::nullopt }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Warranty, LengthRules)
{
    // Null, zero and text that is no number mean the default of 30 days, while a negative length
    // gives 0. Fractions are cut off, and a value beyond the 64-bit range stops at INT64_MAX.
    EXPECT_EQ(warranty_days(Value()), 30);
    EXPECT_EQ(warranty_days(Value(std::int64_t { 0 })), 30);
    EXPECT_EQ(warranty_days(Value(std::int64_t { 15 })), 15);
    EXPECT_EQ(warranty_days(Value(std::int64_t { -3 })), 0);
    EXPECT_EQ(warranty_days(Value(7.9)), 7);
    EXPECT_EQ(warranty_days(text_value(" 45 ")), 45);
    EXPECT_EQ(warranty_days(text_value("")), 30);
    EXPECT_EQ(warranty_days(text_value("quince")), 30);
    EXPECT_EQ(warranty_days(Value(1e300)), INT64_MAX);
}

WarrantyRepair delivered(DateTime when, std::int64_t days)
{
    WarrantyRepair repair;
    repair.id = "r";
    repair.estado = "Entregado";
    repair.fechaEntrega = Value(format_stored(when));
    repair.diasGarantia = Value(days);
    return repair;
}

struct WindowCase
{
    const char* name;
    DateTime delivered_at;
    std::int64_t days;
    bool running;
    std::int64_t days_left;
};

class WarrantyWindow : public ::testing::TestWithParam<WindowCase>
{
};

// The reference time of every case: 10 June 2025, 12:00.
TEST_P(WarrantyWindow, RunningExpiringAndExpired)
{
    const auto record =
        warranty_record(delivered(GetParam().delivered_at, GetParam().days), make_datetime(2025, 6, 10, 12));
    ASSERT_TRUE(record);
    // Days left are the difference between calendar dates, not elapsed hours: 1 June 09:00 plus 30
    // days ends on 1 July 09:00, 20 days and 21 hours away, and counts as 21. Whether the warranty
    // is running depends on the exact time, so 0 days left can go with either answer, and an end
    // at exactly the current time is still running.
    EXPECT_EQ(record->activa, GetParam().running);
    EXPECT_EQ(record->dias_restantes, GetParam().days_left);
    EXPECT_EQ(record->vence, GetParam().delivered_at + std::chrono::days(GetParam().days));
}

INSTANTIATE_TEST_SUITE_P(Windows,
    WarrantyWindow,
    ::testing::Values(WindowCase { "RunningForWeeks", make_datetime(2025, 6, 1, 9), 30, true, 21 },
        WindowCase { "EndsLaterToday", make_datetime(2025, 5, 11, 18), 30, true, 0 },
        WindowCase { "EndedEarlierToday", make_datetime(2025, 5, 11, 8), 30, false, 0 },
        WindowCase { "EndsExactlyNow", make_datetime(2025, 5, 11, 12), 30, true, 0 },
        WindowCase { "EndsInSevenDays", make_datetime(2025, 6, 2, 8), 15, true, 7 },
        WindowCase { "EndsInEightDays", make_datetime(2025, 6, 3, 8), 15, true, 8 },
        WindowCase { "LongExpired", make_datetime(2025, 1, 1, 8), 30, false, -130 }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(Warranty, StartAndStatusRules)
{
    const DateTime now = make_datetime(2025, 6, 10, 12);
    WarrantyRepair repair;
    repair.estado = "Reparado";
    // The start is taken from fechaEntrega, else updatedAt, else recibimiento. The steps below
    // fill them from the weakest to the strongest, and each replaces the one before. An unreadable
    // fechaEntrega falls back to updatedAt.
    repair.recibimiento = Value(std::string("2025-06-01"));
    EXPECT_FALSE(warranty_record(repair, now)) << "only delivered repairs have a warranty";
    // The status is matched without regard to case and may have more words after it.
    repair.estado = "ENTREGADO al cliente";
    ASSERT_TRUE(warranty_record(repair, now));
    EXPECT_EQ(warranty_record(repair, now)->entrega, make_datetime(2025, 6, 1));
    repair.updatedAt = Value(std::string("2025-06-03 10:00:00"));
    EXPECT_EQ(warranty_record(repair, now)->entrega, make_datetime(2025, 6, 3, 10));
    {
        const testing::ScopedTimeZone zone("<-04>4");
        repair.fechaEntrega = Value(std::string("2025-06-05T09:00:00Z"));
        EXPECT_EQ(warranty_record(repair, now)->entrega, make_datetime(2025, 6, 5, 5));
    }
    repair.fechaEntrega = Value(std::string("not a date"));
    EXPECT_EQ(warranty_record(repair, now)->entrega, make_datetime(2025, 6, 3, 10));
    WarrantyRepair undated;
    undated.estado = "Entregado";
    EXPECT_FALSE(warranty_record(undated, now)) << "no date at all";
}

class WarrantyRunTest : public persistence::testing::DbTest
{
};

TEST_F(WarrantyRunTest, OrdersCountsAndSurvivesAHugeLength)
{
    persistence::Connection c(db->path());
    // SELECT * supplies the first five columns from VALUES, and the two constants fill revision
    // and created_at in each row. The rows deleted, unset (is_deleted is NULL) and repaired must
    // not appear in either result list.
    c.exec("INSERT INTO equipos (id, estado, fechaEntrega, diasGarantia, is_deleted, revision, created_at) SELECT *, "
           "1, '2024-01-01' FROM (VALUES "
           "('soon', 'Entregado', '2025-06-01 10:00:00', 12, 0),"
           "('later', 'Entregado', '2025-06-09 10:00:00', 30, 0),"
           "('tie', 'Entregado', '2025-06-01 10:00:00', 12, 0),"
           "('huge', 'Entregado', '2025-06-01 10:00:00', 9000000000000000000, 0),"
           "('old', 'Entregado', '2025-01-01 10:00:00', 30, 0),"
           "('older', 'Entregado', '2024-01-01 10:00:00', 30, 0),"
           "('deleted', 'Entregado', '2025-06-09 10:00:00', 30, 1),"
           "('unset', 'Entregado', '2025-06-09 10:00:00', 30, NULL),"
           "('repaired', 'Reparado', '2025-06-09 10:00:00', 30, 0))");
    ManualClock clock(make_datetime(2025, 6, 10, 12));
    auto session = db->SessionLocal();
    const WarrantyRun run = calculate_warranties(session, clock);
    std::vector<std::string> active;
    for (const auto& record : run.active) {
        active.push_back(record.equipo.id);
    }
    // Running warranties are ordered by the nearest end: soon and tie on 13 June, later on 9 July,
    // and huge, whose end is held at the last day of 9999. Expired ones go the other way, the
    // latest end first. The 2 expiring are soon and tie, 3 days ahead.
    EXPECT_EQ(active, (std::vector<std::string> { "soon", "tie", "later", "huge" }));
    ASSERT_EQ(run.expired.size(), 2U);
    EXPECT_EQ(run.expired[0].equipo.id, "old");
    EXPECT_EQ(run.expired[1].equipo.id, "older");
    EXPECT_EQ(run.expiring, 2);
    EXPECT_EQ(format_time(run.active.back().vence, "%d/%m/%Y"), "31/12/9999");
}

TEST_F(WarrantyRunTest, AWarrantyEndingExactlySevenDaysAheadCountsAsExpiring)
{
    // Now is 10 June 12:00: "seven" ends 17 June 12:00 sharp, "eight" a day later.
    persistence::Connection c(db->path());
    c.exec("INSERT INTO equipos (id, estado, fechaEntrega, diasGarantia, is_deleted, revision) VALUES "
           "('seven', 'Entregado', '2025-06-02 12:00:00', 15, 0, 1),"
           "('eight', 'Entregado', '2025-06-03 12:00:00', 15, 0, 1)");
    ManualClock clock(make_datetime(2025, 6, 10, 12));
    const WarrantyRun run = calculate_warranties(db->SessionLocal, clock);
    ASSERT_EQ(run.active.size(), 2U);
    EXPECT_EQ(run.active[0].equipo.id, "seven");
    EXPECT_EQ(run.active[0].dias_restantes, EXPIRING_WITHIN_DAYS);
    // 17 June is 7 days ahead and 18 June is 8, so the limit is inclusive and only "seven" counts
    // as expiring.
    EXPECT_EQ(run.expiring, 1);
}

} // namespace
} // namespace qor::business
