#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "core/assistant/repository.hpp"
#include "core/business/cuadres.hpp"
#include "core/business/finanzas.hpp"
#include "core/documents/document_list.hpp"
#include "core/persistence/database.hpp"
#include "core/reports/business_reports.hpp"
#include "testing/temp_dir.hpp"
#include "testing/time_zone.hpp"
#include "ui/dashboard_figures.hpp"

// Every figure of the program over one shop whose sales and repairs hold the same day in every form a
// stored date-time takes: each source must give the same totals for the day, week, month and year.
namespace qor::ui {
namespace {

struct StoredRow
{
    const char* text;
    double amount;
};

// Wednesday 2026-03-04 is the day asked about. Amounts are powers of two, so a total names its rows.
// Zone texts name instants; where the instant's local date depends on the zone, both readings are noted
// for the zones below, W ("<-04>4", four hours behind UTC) and K ("<+0530>-5:30").
// clang-format off
const std::vector<StoredRow> ROWS {
    { "2026-03-04 09:15:00.000000", 1 },        // the program's own form
    { "2026-03-04 00:00:00", 2 },               // CURRENT_TIMESTAMP at midnight
    { "2026-03-04", 4 },                        // a bare date
    { "2026-03-04T12:00:00", 8 },               // ISO without a zone
    { "2026-03-04T12:00:00Z", 16 },             // the 4th in both zones
    { "2026-03-04T10:00:00-04:00", 32 },        // the 4th in both zones
    { "2026-03-04T06:00:00+00:00", 64 },        // the 4th in both zones
    { "2026-03-04 23:59:59.999999", 128 },      // one microsecond before the next day
    { "2026-03-05T01:00:00Z", 256 },            // W: 4th 21:00; K: 5th
    { "2026-03-03T20:00:00-04:00", 512 },       // W: 3rd; K: 4th 05:30
    { "2026-03-03 23:59:59.999999", 1024 },     // one microsecond before the day
    { "2026-03-05 00:00:00.000000", 2048 },     // exactly at the next day's start
    { "2026-03-05", 4096 },                     // the next day's start, bare
    { "2026-03-08 23:59:59.999999", 8192 },     // the week's last microsecond (Sunday)
    { "2026-03-09", 16384 },                    // the next week's start
    { "2026-02-28 23:59:59.999999", 32768 },    // the month before, the week before
    { "2026-04-01 00:00:00", 65536 },           // the next month's start
    { "2025-12-31 23:59:59.999999", 131072 },   // the year before
    { "2027-01-01", 262144 },                   // the next year's start
    { "2027-01-01T02:00:00Z", 524288 },         // W: 2026-12-31 22:00; K: 2027
    { "2025-12-31T22:00:00-04:00", 1048576 },   // W: 2025; K: 2026-01-01 07:30
    { "04/03/2026", 2097152 },                  // unreadable: never counted
};
// clang-format on

constexpr double DAY_BASE = 1 + 2 + 4 + 8 + 16 + 32 + 64 + 128;
constexpr double WEEK = DAY_BASE + 256 + 512 + 1024 + 2048 + 4096 + 8192;
constexpr double MONTH = WEEK + 16384;
constexpr double YEAR_BASE = MONTH + 32768 + 65536;

struct ZoneCase
{
    const char* zone;
    double day;
    double week;
    double month;
    double year;
};
const ZoneCase ZONES[] = {
    { "<-04>4", DAY_BASE + 256, WEEK, MONTH, YEAR_BASE + 524288 },
    { "<+0530>-5:30", DAY_BASE + 512, WEEK, MONTH, YEAR_BASE + 1048576 },
};

const DateTime ASKED_DAY = make_datetime(2026, 3, 4);

struct Totals
{
    double sales = 0.0;
    double repairs = 0.0;
};

// Repairs carry half the sale's amount (exact in binary), delivered, paid in full and received and
// delivered at the same stored time, so that each source's own date column and amount agree.
class FiguresAgree : public ::testing::Test
{
protected:
    FiguresAgree()
        : db((data.path() / "figures.db").string())
    {
        std::ostringstream log;
        db.init_db(log);
        (void)db.get_or_create_local_user();
        auto session = db.SessionLocal();
        session.ensure_write_transaction();
        int id = 0;
        for (const StoredRow& row : ROWS) {
            const std::string suffix = std::to_string(++id);
            session.execute("INSERT INTO ventas (id, fecha, totalVenta, totalCosto, is_deleted, revision) "
                            "VALUES (?, ?, ?, 0, 0, 1)",
                { "v" + suffix, std::string(row.text), row.amount });
            session.execute("INSERT INTO equipos (id, user_id, estado, recibimiento, fechaEntrega, precio, abono, "
                            "is_deleted, revision) VALUES (?, 1, 'Entregado', ?, ?, ?, ?, 0, 1)",
                { "e" + suffix, std::string(row.text), std::string(row.text), row.amount / 2, row.amount / 2 });
        }
        session.commit();
    }

    testing::TempDataDir data;
    persistence::Database db;
};

// Reads the "Ventas" and "Reparaciones" rows of a financial report CSV ("$1,234.50 USD" amounts).
Totals report_totals(const std::string& path)
{
    std::ifstream in(path);
    Totals totals;
    std::string line;
    const auto amount = [](const std::string& text) {
        std::string digits;
        for (const char c : text.substr(text.find(',') + 1)) {
            if ((c >= '0' && c <= '9') || c == '.') {
                digits += c;
            }
        }
        return std::stod(digits);
    };
    while (std::getline(in, line)) {
        if (line.starts_with("Ventas,")) {
            totals.sales = amount(line);
        } else if (line.starts_with("Reparaciones,")) {
            totals.repairs = amount(line);
        }
    }
    return totals;
}

TEST_F(FiguresAgree, EverySourceGivesTheSameTotalsForEachPeriodInEachZone)
{
    struct Period
    {
        const char* cuadre_type;
        const char* finance_name;
        assistant::PeriodKind kind;
        CalendarWindow window;
        double ZoneCase::*expected;
    };
    const Period periods[] = {
        { "DAY", "Hoy", assistant::PeriodKind::Day, day_window(ASKED_DAY), &ZoneCase::day },
        { "WEEK", "Semana", assistant::PeriodKind::Week, week_window(ASKED_DAY), &ZoneCase::week },
        { "MONTH", "Mes", assistant::PeriodKind::Month, month_window(ASKED_DAY), &ZoneCase::month },
        { "YEAR", "Año", assistant::PeriodKind::Year, year_window(ASKED_DAY), &ZoneCase::year },
    };
    const assistant::SqlBusinessRepository repository(db.SessionLocal);
    const business::CuadreService cuadres(db.SessionLocal, data.path() / "exports");
    const reports::LocalReportService reports(repository, nullptr, (data.path() / "reports").string());

    for (const ZoneCase& zone : ZONES) {
        const testing::ScopedTimeZone in_zone(zone.zone);
        const business::FinanceData finance = business::load_finance_data(db.SessionLocal);
        auto session = db.SessionLocal();
        const documents::DocumentList documents = documents::load_documents(session, "$");
        session.close();

        for (const Period& period : periods) {
            const CalendarWindow window = period.window;
            const assistant::PeriodWindow asked { period.kind, window.start, window.end_exclusive, period.cuadre_type };
            std::vector<std::pair<std::string, std::function<Totals()>>> sources {
                { "cash summary",
                    [&] {
                        const auto report = cuadres.calculate(business::resolve_period(period.cuadre_type, ASKED_DAY));
                        return Totals { report.sales_income, report.repair_income };
                    } },
                { "finance",
                    [&] {
                        const auto view = business::compute_finance_period(finance, period.finance_name, ASKED_DAY);
                        return Totals { view.figures.ingreso_ventas, view.figures.ingreso_taller };
                    } },
                { "documents list",
                    [&] {
                        Totals totals;
                        for (const auto& record : documents) {
                            if (!within(window.start, window.end_exclusive, record->date)) {
                                continue;
                            }
                            if (const auto* venta = std::get_if<persistence::VentaDB>(&record->obj)) {
                                totals.sales += venta->totalVenta.value_or(0.0);
                            } else if (const auto* equipo = std::get_if<persistence::EquipoDB>(&record->obj)) {
                                totals.repairs += equipo->precio.value_or(0.0);
                            }
                        }
                        return totals;
                    } },
                { "assistant",
                    [&] {
                        const auto snapshot = repository.financial(asked, true);
                        return Totals { snapshot.sales_income, snapshot.repair_income };
                    } },
                { "business report",
                    [&] {
                        return report_totals(
                            reports.export_financial(asked, "csv", (data.path() / "report.csv").string()).path);
                    } },
            };
            if (period.kind == assistant::PeriodKind::Day) {
                sources.emplace_back("dashboard", [&] {
                    // The dashboard shows sales only: its repairs figure is taken as expected.
                    const ManualClock clock(ASKED_DAY + std::chrono::hours(12));
                    const auto figures = SessionFigureSource(db.SessionLocal, clock).load();
                    return Totals { figures.sales_today, zone.*period.expected / 2 };
                });
            }
            const double expected = zone.*period.expected;
            for (const auto& [name, source] : sources) {
                const Totals totals = source();
                const std::string where = std::string(zone.zone) + " " + period.cuadre_type + " " + name;
                EXPECT_DOUBLE_EQ(totals.sales, expected) << where;
                EXPECT_DOUBLE_EQ(totals.repairs, expected / 2) << where;
            }
        }
    }
}

} // namespace
} // namespace qor::ui
