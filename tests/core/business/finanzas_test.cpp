/*
 * Covers the path from stored sales and repairs to the finance view. Loaders turn live rows into
 * plain records with a day and amounts, and compute_finance_period reduces those, for a named
 * period around a given day, to totals, bars, a running profit, a distribution and rows. Most
 * tests fill the records by hand, so no database is needed. The last one stores two years of rows
 * and requires the narrowed loader and the full one to lead to the same view. The local time zone
 * decides which day a stored instant belongs to, so tests that depend on it set it before reading.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <sstream>
#include <string>

#include "core/business/finanzas.hpp"
#include "core/persistence/database.hpp"
#include "testing/temp_dir.hpp"
#include "testing/time_zone.hpp"

namespace qor::business {
namespace {

using persistence::Value;

// Midnight of the day, the form in which the readers and the period bounds give days, so plain
// equality works.
DateTime d(int year, int month, int day)
{
    return make_datetime(year, month, day);
}

TEST(FinanceReaders, NumbersAndDatesOfStoredValues)
{
    // A missing or unreadable number counts as 0 instead of raising an error. Blanks around it are
    // accepted, but a decimal comma is not: "12,5" gives 0 and not 12.
    EXPECT_EQ(finance_number(Value {}), 0.0);
    EXPECT_EQ(finance_number(Value { std::string() }), 0.0);
    EXPECT_EQ(finance_number(Value { std::string(" 12.5 ") }), 12.5);
    EXPECT_EQ(finance_number(Value { std::string("12,5") }), 0.0);
    EXPECT_EQ(finance_number(Value { std::string("abc") }), 0.0);
    EXPECT_EQ(finance_number(Value { std::int64_t { 1 } }), 1.0);
    EXPECT_EQ(finance_number(Value { -3.25 }), -3.25);

    struct Case
    {
        const char* text;
        std::optional<DateTime> day;
    };
    // Text without a zone is taken as local time; text with one is converted first. Day-first
    // dates, days that do not exist and impossible hours give no day at all.
    const Case cases[] = {
        { "2025-03-05 23:59:00.000000", d(2025, 3, 5) },
        { "2025-03-05T23:30:00Z", d(2025, 3, 5) }, // 19:30 here
        { "2025-03-05T23:30:00-05:00", d(2025, 3, 6) }, // the instant is past midnight here
        { "2025-03-05", d(2025, 3, 5) },
        { "2025-03-05 23:30", d(2025, 3, 5) },
        { "05/03/2025", std::nullopt },
        { "2025-02-30", std::nullopt },
        { "2025-03-05 25:00", std::nullopt },
        { "", std::nullopt },
    };
    // In POSIX notation this is four hours behind UTC, the sign being reversed. 23:30 at -05:00 is
    // 04:30 UTC, so 00:30 here on the next day.
    const testing::ScopedTimeZone zone("<-04>4");
    for (const Case& c : cases) {
        EXPECT_EQ(finance_date_of(Value { std::string(c.text) }), c.day) << c.text;
    }
    EXPECT_EQ(finance_date_of(Value {}), std::nullopt);
}

TEST(FinancePeriodDates, BoundsIncludeBothEnds)
{
    struct Case
    {
        const char* name;
        DateTime today;
        DateTime first;
        DateTime last;
    };
    // Weeks run from Monday to Sunday, so 3 and 9 March 2025 share one. February follows the leap
    // year, and an unknown period name falls back to the day itself.
    const Case cases[] = {
        { "Día", d(2025, 3, 5), d(2025, 3, 5), d(2025, 3, 5) },
        { "Semana", d(2025, 3, 3), d(2025, 3, 3), d(2025, 3, 9) },
        { "Semana", d(2025, 3, 9), d(2025, 3, 3), d(2025, 3, 9) },
        { "Mes", d(2024, 2, 10), d(2024, 2, 1), d(2024, 2, 29) },
        { "Mes", d(2025, 2, 10), d(2025, 2, 1), d(2025, 2, 28) },
        { "Año", d(2025, 7, 1), d(2025, 1, 1), d(2025, 12, 31) },
        { "Month", d(2025, 7, 1), d(2025, 7, 1), d(2025, 7, 1) },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(calculate_period_dates(c.name, c.today), std::make_pair(c.first, c.last)) << c.name;
    }
}

// Sales hold an id, day, income and cost; repairs hold a day, brand, model, price and deposit. In
// March that leaves three sales and two repairs to count.
FinanceData sample()
{
    FinanceData data;
    data.ventas = {
        { "3f2a9c1e-1111", d(2025, 3, 1), 100.0, 60.0 },
        { "bbbbbbbb", d(2025, 3, 2), 200.0, 150.0 },
        { "cccccccc", d(2025, 3, 1), 10.0, 20.0 },
        { "dddddddd", std::nullopt, 1000.0, 0.0 }, // unreadable date: never counts
        { "eeeeeeee", d(2025, 4, 1), 5000.0, 0.0 }, // another month
    };
    data.reparaciones = {
        { d(2025, 3, 1), "Samsung", "A10", 100.0, 50.0 },
        { d(2025, 3, 15), "", "", 100.0, 150.0 }, // paid beyond its price
    };
    return data;
}

TEST(FinancePeriodView, FiguresChartsAndRowsOfTheMonth)
{
    const FinancePeriodView view = compute_finance_period(sample(), "Mes", d(2025, 3, 20));
    const FinanceFigures& f = view.figures;
    EXPECT_EQ(f.inversion, 230.0);
    EXPECT_EQ(f.ingreso_ventas, 310.0);
    // The workshop earns what was paid, 50 + 150, and not the prices of its repairs.
    EXPECT_EQ(f.ingreso_taller, 200.0);
    EXPECT_EQ(f.total_ventas, 510.0);
    EXPECT_EQ(f.ganancia, 280.0);
    // The first repair still owes 50. The second was paid 50 beyond its price and counts as 0, or
    // it would cancel the other's debt.
    EXPECT_EQ(f.deuda_taller, 50.0);
    EXPECT_NEAR(f.margen, 280.0 / 510.0 * 100.0, 1e-12);

    ASSERT_EQ(view.bars.size(), 3U);
    EXPECT_EQ(view.bars[0].key, "01/03");
    EXPECT_EQ(view.bars[0].ingreso, 160.0); // two sales and a deposit
    EXPECT_EQ(view.bars[0].gasto, 80.0);
    EXPECT_EQ(view.bars[2].key, "15/03");
    // The tallest bar is the income of 200 on day 2, and the axis leaves a fifth more room above
    // it.
    EXPECT_DOUBLE_EQ(view.bar_top, 200.0 * 1.2);

    // Day 1: sales 40 and -10, then the deposit 50; day 2: 50; day 15: 150.
    EXPECT_EQ(view.accumulated, (std::vector<double> { 40, 30, 80, 130, 280 }));
    // The line's positions stand for these days: each day's first movement.
    EXPECT_EQ(view.day_marks,
        (std::vector<std::pair<std::size_t, DateTime>> {
            { 0, d(2025, 3, 1) }, { 3, d(2025, 3, 2) }, { 4, d(2025, 3, 15) } }));
    ASSERT_TRUE(view.distribution.has_value());
    // In order: cost, profit and what repairs still owe.
    EXPECT_EQ(*view.distribution, (std::array<double, 3> { 230.0, 280.0, 50.0 }));

    // Rows run from the newest day to the oldest. A sale is labelled with the first five
    // characters of its id.
    ASSERT_EQ(view.rows.size(), 5U);
    EXPECT_EQ(view.rows[0].label, " "); // brand and model both empty
    EXPECT_EQ(view.rows[1].label, "Venta #bbbbb");
    EXPECT_EQ(view.rows[2].label, "Venta #3f2a9"); // same day: sales in list order, then repairs
    EXPECT_EQ(view.rows[3].label, "Venta #ccccc");
    EXPECT_EQ(view.rows[4].label, "Samsung A10");
    EXPECT_FALSE(view.rows[4].is_sale);
    // A repair carries no cost, so its whole deposit counts as profit.
    EXPECT_EQ(view.rows[4].cost, 0.0);
    EXPECT_EQ(view.rows[4].profit, 50.0);
}

TEST(FinancePeriodView, GroupsAndEmptyPeriods)
{
    // The year groups by month abbreviation, sorted as text.
    FinanceData data;
    data.ventas = { { "a", d(2025, 1, 5), 1, 0 }, { "b", d(2025, 2, 5), 1, 0 }, { "c", d(2025, 12, 5), 1, 0 } };
    const auto year = compute_finance_period(data, "Año", d(2025, 6, 1));
    ASSERT_EQ(year.bars.size(), 3U);
    EXPECT_EQ(year.bars[0].key, "Dec");
    EXPECT_EQ(year.bars[1].key, "Feb");
    EXPECT_EQ(year.bars[2].key, "Jan");

    // A week across two months lists the later month's days first.
    FinanceData week;
    // Fills 28 April to 4 May 2025, Monday to Sunday. Keys start with the day number and sort as
    // text, which puts "01/05" before "28/04".
    for (int day = 0; day < 7; ++day) {
        week.ventas.push_back({ "w", d(2025, 4, 28) + std::chrono::days(day), 1, 0 });
    }
    const auto keys = compute_finance_period(week, "Semana", d(2025, 4, 30)).bars;
    ASSERT_EQ(keys.size(), 7U);
    EXPECT_EQ(keys.front().key, "01/05");
    EXPECT_EQ(keys.back().key, "30/04");

    // With no movements the axis still gets a height of 100, and the margin is 0 rather than a
    // division by zero income.
    const auto empty = compute_finance_period(sample(), "Día", d(2030, 1, 1));
    EXPECT_TRUE(empty.bars.empty());
    EXPECT_EQ(empty.bar_top, 100.0);
    EXPECT_TRUE(empty.accumulated.empty());
    EXPECT_FALSE(empty.distribution.has_value());
    EXPECT_TRUE(empty.rows.empty());
    EXPECT_EQ(empty.figures.margen, 0.0);

    // A loss counts as nothing in the distribution.
    FinanceData loss;
    loss.ventas = { { "l", d(2025, 3, 1), 50, 100 } };
    loss.reparaciones = { { d(2025, 3, 1), "", "", 100, 0 } };
    const auto ring = compute_finance_period(loss, "Día", d(2025, 3, 1)).distribution;
    ASSERT_TRUE(ring.has_value());
    // Income of 50 against a cost of 100 is a loss of 50, shown as 0 between the cost and the 100
    // the unpaid repair owes.
    EXPECT_EQ(*ring, (std::array<double, 3> { 100.0, 0.0, 100.0 }));
}

TEST(FinanceLoad, ReadsLiveRowsOnly)
{
    testing::TempDataDir data;
    persistence::Database db((data.path() / "f.db").string());
    std::ostringstream log;
    db.init_db(log);
    {
        auto session = db.SessionLocal();
        // Only the first sale is live: a deletion mark of NULL is left out just like 1. Its cost
        // is stored as text and must still be read as 2.
        session.execute("INSERT INTO ventas (id, fecha, totalVenta, totalCosto, is_deleted, revision) VALUES "
                        "('v1', '2025-03-05 10:00:00', 10.5, '2', 0, 1), ('v2', '2025-03-05', 1, 0, 1, 1), "
                        "('v3', '2025-03-05', 1, 0, NULL, 1)");
        session.execute("INSERT INTO equipos (id, recibimiento, marca, precio, abono, is_deleted, revision) VALUES "
                        "('e1', 'nunca', 'LG', 30, 'x', 0, 1)");
        session.commit();
    }
    const FinanceData loaded = load_finance_data(db.SessionLocal);
    ASSERT_EQ(loaded.ventas.size(), 1U);
    EXPECT_EQ(loaded.ventas[0].id, "v1");
    EXPECT_EQ(loaded.ventas[0].day, d(2025, 3, 5));
    EXPECT_EQ(loaded.ventas[0].cost, 2.0);
    ASSERT_EQ(loaded.reparaciones.size(), 1U);
    // An unreadable date does not drop the repair. It is loaded without a day, and its unreadable
    // deposit becomes 0.
    EXPECT_EQ(loaded.reparaciones[0].day, std::nullopt);
    EXPECT_EQ(loaded.reparaciones[0].marca, "LG");
    EXPECT_EQ(loaded.reparaciones[0].modelo, "");
    EXPECT_EQ(loaded.reparaciones[0].abono, 0.0);
}

/// What the screen shows of a view, every figure to the bit.
std::string shown(const FinancePeriodView& view)
{
    std::ostringstream out;
    // Seventeen significant digits tell any two doubles apart, so equal text means equal figures.
    out.precision(17);
    const FinanceFigures& f = view.figures;
    out << view.period << ' ' << f.inversion << ' ' << f.ingreso_ventas << ' ' << f.ingreso_taller << ' '
        << f.total_ventas << ' ' << f.ganancia << ' ' << f.deuda_taller << ' ' << f.margen << " top " << view.bar_top
        << '\n';
    for (const FinanceBarGroup& bar : view.bars) {
        out << bar.key << ' ' << bar.ingreso << ' ' << bar.gasto << '\n';
    }
    for (const double step : view.accumulated) {
        out << step << ' ';
    }
    for (const auto& [at, day] : view.day_marks) {
        out << at << '@' << format_time(day, "%Y-%m-%d") << ' ';
    }
    if (view.distribution) {
        out << "\npie " << (*view.distribution)[0] << ' ' << (*view.distribution)[1] << ' ' << (*view.distribution)[2];
    }
    for (const FinanceRow& row : view.rows) {
        out << '\n'
            << format_time(row.day, "%Y-%m-%d") << ' ' << row.is_sale << ' ' << row.label << ' ' << row.cost << ' '
            << row.income << ' ' << row.profit;
    }
    return out.str();
}

TEST(FinanceLoad, ThePeriodReadAloneGivesTheViewTheWholeHistoryGives)
{
    // Set before any load, because loading is what turns stored times into days.
    const testing::ScopedTimeZone zone("<-04>4");
    testing::TempDataDir data;
    persistence::Database db((data.path() / "f.db").string());
    std::ostringstream log;
    db.init_db(log);
    // Two years of movements, each day in another stored form: zones move some across a day, a month or a
    // year; a few cannot be read at all, and deleted ones never count.
    const char* forms[] = { " 10:15:00",
        "T23:30:00Z",
        "T00:30:00-05:00",
        "T01:00:00+03:00",
        "",
        " 23:59:59.999999",
        " 09",
        " 12:00:00,5",
        "T20:00:00-04:00" };
    {
        auto session = db.SessionLocal();
        const DateTime first = d(2024, 1, 1);
        for (int i = 0; i < 2400; ++i) {
            // Spreads 2400 movements over the 731 days of 2024 and 2025, about three a day; the
            // last, at i = 2399, falls on day 730, 31 December 2025. With i = 3 the text is 1
            // January 2024 at 01:00+03:00, which is 18:00 on 31 December 2023 here.
            const std::string day = format_time(first + std::chrono::days(i * 731 / 2400), "%Y-%m-%d");
            const std::string when = day + forms[i % std::size(forms)];
            // Every 97th date is unreadable and every 53rd row is deleted, and both loaders must
            // treat them alike.
            const std::string stored = i % 97 == 0 ? std::string("05/03/2025") : std::string(when);
            const int deleted = i % 53 == 0 ? 1 : 0;
            // Fractional amounts make a sum depend on the order of its additions, so a loader that
            // returned rows in another order could show up in the last digits.
            session.execute("INSERT INTO ventas (id, fecha, totalVenta, totalCosto, is_deleted, revision) VALUES (?, "
                            "?, ?, ?, ?, 1)",
                { "v" + std::to_string(i),
                    stored,
                    10.0 + (i % 17) * 0.35,
                    3.0 + (i % 5) * 0.1,
                    std::int64_t { deleted } });
            session.execute("INSERT INTO equipos (id, recibimiento, marca, modelo, precio, abono, is_deleted, "
                            "revision) VALUES (?, ?, 'LG', ?, ?, ?, ?, 1)",
                { "e" + std::to_string(i),
                    stored,
                    "K" + std::to_string(i % 7),
                    40.0 + (i % 11),
                    (i % 3) * 5.0,
                    std::int64_t { deleted } });
        }
        // A date kept as a blob is no stored time for any figure: the narrowed read never meets it either.
        session.execute("INSERT INTO ventas (id, fecha, totalVenta, totalCosto, is_deleted, revision) VALUES "
                        "('blob', CAST('2025-03-05 10:00:00' AS BLOB), 1000, 0, 0, 1)");
        session.execute("INSERT INTO equipos (id, recibimiento, marca, precio, abono, is_deleted, revision) VALUES "
                        "('blob', CAST('2025-03-05 10:00:00' AS BLOB), 'LG', 1000, 0, 0, 1)");
        session.commit();
    }
    const FinanceData all = load_finance_data(db.SessionLocal);
    // Chosen at the edges: the leap day, ends of months and years, and the Monday and Sunday of
    // one week.
    const DateTime days[] = { d(2024, 1, 1),
        d(2024, 2, 29),
        d(2024, 3, 31),
        d(2024, 12, 31),
        d(2025, 1, 1),
        d(2025, 3, 3),
        d(2025, 3, 5),
        d(2025, 3, 9),
        d(2025, 6, 30),
        d(2025, 12, 31) };
    for (const char* period : { "Día", "Semana", "Mes", "Año" }) {
        for (const DateTime today : days) {
            const FinanceData alone = load_finance_period(db.SessionLocal, period, today);
            // Shows that the narrowed read leaves rows out; if it read everything, the comparison
            // below would prove nothing.
            EXPECT_LT(alone.ventas.size(), all.ventas.size());
            // Both sides pass through the same computation, so the narrowed read may return a few
            // rows outside the period but must not miss one inside it.
            EXPECT_EQ(
                shown(compute_finance_period(alone, period, today)), shown(compute_finance_period(all, period, today)))
                << period << ' ' << format_time(today, "%Y-%m-%d");
        }
    }
}

} // namespace
} // namespace qor::business
