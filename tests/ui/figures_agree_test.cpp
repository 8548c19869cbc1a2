#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/assistant/engine.hpp"
#include "core/assistant/repository.hpp"
#include "core/business/cuadres.hpp"
#include "core/business/finanzas.hpp"
#include "core/business/sale.hpp"
#include "core/documents/document_list.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/spooler.hpp"
#include "core/reports/business_reports.hpp"
#include "core/support/text.hpp"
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
    { "2026-03-04 09", 4194304 },               // a bare hour, as older writers left it
    { "2026-03-04T09", 8388608 },               // the same with "T"
    { "2026-03-04 09:15:00.1234567", 16777216 },   // a fraction of seven digits
    { "2026-03-04 23:59:59.999999999", 33554432 }, // nine digits: still the day written
    { "2026-03-04 09:15:00,5", 67108864 },      // a comma fraction without a zone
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

constexpr double DAY_BASE = 1 + 2 + 4 + 8 + 16 + 32 + 64 + 128 + 4194304 + 8388608 + 16777216 + 33554432 + 67108864;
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

// ---- a sale counts for what its ticket charged -------------------------------------------------------

/// Cents of a money text as a figure shows it ("20.34", "$1,234.56 USD", "-3.10"); the text must carry
/// exactly two decimals.
std::int64_t cents_of(const std::string& text)
{
    std::string digits;
    bool negative = false;
    for (const char c : text) {
        if (c >= '0' && c <= '9') {
            digits += c;
        } else if (c == '-') {
            negative = true;
        }
    }
    const std::size_t point = text.rfind('.');
    EXPECT_TRUE(point != std::string::npos && text.find_first_of("0123456789", point + 3) == std::string::npos) << text;
    const std::int64_t magnitude = digits.empty() ? 0 : std::stoll(digits);
    return negative ? -magnitude : magnitude;
}

/// The cells of one CSV line (quoted cells with doubled quotes, as the shared writer writes them).
std::vector<std::string> csv_cells(const std::string& line)
{
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
                cells.back() += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cells.back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            cells.emplace_back();
        } else if (c != '\r') {
            cells.back() += c;
        }
    }
    return cells;
}

std::vector<std::vector<std::string>> csv_rows(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (rows.empty() && line.starts_with("\xEF\xBB\xBF")) {
            line.erase(0, 3);
        }
        rows.push_back(csv_cells(line));
    }
    return rows;
}

std::string pdf_text(const std::filesystem::path& pdf)
{
    std::string text;
    FILE* pipe = ::popen(("pdftotext -layout '" + pdf.string() + "' - 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "pdftotext did not start";
        return text;
    }
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, n);
    }
    ::pclose(pipe);
    return text;
}

/// The figures a cash summary CSV states under its movements, and the sums of its movement rows.
struct CuadreCsv
{
    std::map<std::string, std::int64_t> stated;
    std::int64_t income_rows = 0;
    std::int64_t cost_rows = 0;
    std::int64_t profit_rows = 0;
    std::size_t movements = 0;
};

CuadreCsv read_cuadre_csv(const std::filesystem::path& path)
{
    CuadreCsv out;
    bool in_movements = false;
    for (const auto& cells : csv_rows(path)) {
        if (cells.size() == 7 && cells[0] == "Tipo") {
            in_movements = true;
        } else if (in_movements && cells.size() == 7) {
            out.income_rows += cents_of(cells[4]);
            out.cost_rows += cents_of(cells[5]);
            out.profit_rows += cents_of(cells[6]);
            ++out.movements;
        } else if (in_movements && cells.size() == 2 && cells[0] != "Margen") {
            out.stated[cells[0]] = cents_of(cells[1]);
        }
    }
    return out;
}

/// The "Concepto,Valor" rows of a business report CSV that hold money.
std::map<std::string, std::int64_t> report_money(const std::filesystem::path& path)
{
    std::map<std::string, std::int64_t> out;
    for (const auto& cells : csv_rows(path)) {
        if (cells.size() == 2 && cells[1].find('$') != std::string::npos) {
            out[cells[0]] = cents_of(cells[1]);
        }
    }
    return out;
}

/// The cents a PDF line "<label>: $1,234.56" states.
std::int64_t pdf_figure(const std::string& text, const std::string& label)
{
    const std::size_t at = text.find(label + ": ");
    if (at == std::string::npos) {
        ADD_FAILURE() << label << " missing from\n" << text;
        return 0;
    }
    const std::size_t end = text.find('\n', at);
    return cents_of(text.substr(at + label.size() + 2, end - at - label.size() - 2));
}

class DrawerTotals : public ::testing::Test
{
protected:
    DrawerTotals()
        : db((data.path() / "drawer.db").string())
    {
        std::ostringstream log;
        db.init_db(log);
        (void)db.get_or_create_local_user();
    }

    testing::TempDataDir data;
    testing::ScopedTimeZone zone { "UTC0" };
    persistence::Database db;
};

// One product at 10.99 sold twice with a 7.5 % discount: each ticket says $10.17 and the drawer holds
// 20.34, while each stored total is the unrounded 10.16575. Every figure and export says 20.34.
TEST_F(DrawerTotals, TwoDiscountedSalesCountWhatTheirTicketsChargedInEveryFigureAndExport)
{
    const DateTime day = make_datetime(2026, 3, 4);
    persistence::ProductoDB product;
    product.id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    product.nombre = "Cargador";
    product.precioVenta = 10.99;
    product.precioCompra = 4.0;
    product.cantidad = 5;
    {
        auto session = db.SessionLocal();
        session.add(product);
        session.commit();
    }
    auto spooler = std::make_shared<platform::RecordingSpooler>();
    const platform::ScopedSpooler installed(spooler);
    const ManualClock till(day + std::chrono::hours(10));
    for (int i = 0; i < 2; ++i) {
        business::SaleRequest request;
        request.lines = { business::CartLine { product, 1 } };
        request.discount_percent = 7.5;
        const business::SaleRecord sold = business::SaleService(db.SessionLocal, till).record_sale(request);
        ASSERT_NE(*sold.sale.totalVenta, 10.17) << "the stored total is not rounded";
        ASSERT_EQ(business::print_sale_ticket(sold, "Recording Printer", "Efectivo", ""), std::nullopt);
        EXPECT_NE(spooler->last_job_data().find("TOTAL: $10.17"), std::string::npos);
    }
    constexpr std::int64_t DRAWER = 2034;
    constexpr std::int64_t PROFIT = 1234;
    const auto cents = [](double amount) { return text::round_to_int64(amount * 100.0); };

    const business::CuadreService cuadres(db.SessionLocal, data.path() / "exports");
    const business::CuadreReport report = cuadres.calculate(business::resolve_period("DAY", day));
    EXPECT_EQ(cents(report.sales_income), DRAWER);
    EXPECT_EQ(cents(report.total_income), DRAWER);
    EXPECT_EQ(cents(report.net_profit), PROFIT);
    const CuadreCsv csv = read_cuadre_csv(cuadres.export_csv(report));
    EXPECT_EQ(csv.movements, 2U);
    EXPECT_EQ(csv.stated.at("Ingresos"), DRAWER);
    EXPECT_EQ(csv.income_rows, DRAWER);
    EXPECT_EQ(csv.stated.at("Beneficio neto"), PROFIT);
    EXPECT_EQ(csv.profit_rows, PROFIT);
    EXPECT_EQ(csv.stated.at("Costos"), csv.cost_rows);
    const std::string pdf = pdf_text(cuadres.export_pdf(report));
    EXPECT_EQ(pdf_figure(pdf, "Ingresos totales"), DRAWER);
    EXPECT_EQ(pdf_figure(pdf, "Beneficio neto"), PROFIT);

    const business::FinancePeriodView finance =
        business::compute_finance_period(business::load_finance_data(db.SessionLocal), "Día", day);
    EXPECT_EQ(cents(finance.figures.ingreso_ventas), DRAWER);
    EXPECT_EQ(cents(finance.figures.total_ventas), DRAWER);
    EXPECT_EQ(cents(finance.figures.ganancia), PROFIT);

    const auto repository = std::make_shared<const assistant::SqlBusinessRepository>(db.SessionLocal);
    const CalendarWindow window = day_window(day);
    const assistant::PeriodWindow asked { assistant::PeriodKind::Day, window.start, window.end_exclusive, "Hoy" };
    EXPECT_EQ(cents(repository->financial(asked).sales_income), DRAWER);
    const assistant::LocalAssistantEngine engine(
        assistant::sql_business_figures(repository), {}, [day] { return day + std::chrono::hours(18); });
    std::map<std::string, std::string> said;
    for (const auto& metric : engine.respond("ventas de hoy").metrics) {
        said[metric.label] = metric.value;
    }
    EXPECT_EQ(said["Ventas"], "$20.34 USD"); // no preferences: the code "USD"
    EXPECT_EQ(said["Ingresos"], "$20.34 USD");
    EXPECT_EQ(said["Ganancia estimada"], "$12.34 USD");

    const reports::LocalReportService reports(*repository, nullptr, (data.path() / "reports").string());
    const auto stated = report_money(reports.export_financial(asked, "csv").path);
    EXPECT_EQ(stated.at("Ventas"), DRAWER);
    EXPECT_EQ(stated.at("Ingresos"), DRAWER);
    EXPECT_EQ(stated.at("Ganancia estimada"), PROFIT);

    const ManualClock evening(day + std::chrono::hours(20));
    EXPECT_EQ(cents(SessionFigureSource(db.SessionLocal, evening).load().sales_today), DRAWER);

    auto session = db.SessionLocal();
    for (const auto& record : documents::load_documents(session, "$")) {
        EXPECT_EQ(record->amount_text, "$10.17");
    }
}

// A month of sales whose stored totals and costs carry fractions of a cent, and repairs priced the same
// way: the rows of each export add up to the totals it states, and every source counts the same sales.
TEST_F(DrawerTotals, RowsOfEveryExportAddUpToItsTotalsOverAMonthOfSales)
{
    constexpr int SALES = 3000;
    constexpr int REPAIRS = 400;
    std::mt19937 random(20260304);
    std::uniform_int_distribution<int> minute_of_month(0, 31 * 24 * 60 - 1);
    std::uniform_int_distribution<int> price_cents(99, 250000);
    std::uniform_int_distribution<int> discount_tenths(0, 300);
    std::uniform_int_distribution<int> quantity(1, 4);
    const DateTime month = make_datetime(2026, 3, 1);
    {
        auto session = db.SessionLocal();
        session.ensure_write_transaction();
        for (int i = 0; i < SALES; ++i) {
            const double units = quantity(random);
            const double unit = price_cents(random) / 100.0 * (1.0 - discount_tenths(random) / 1000.0);
            const double cost = price_cents(random) / 100.0 / 3.0 * units;
            session.execute("INSERT INTO ventas (id, fecha, totalVenta, totalCosto, nombreCliente, is_deleted, "
                            "revision) VALUES (?, ?, ?, ?, 'Cliente', 0, 1)",
                { "v" + std::to_string(i),
                    format_stored(month + std::chrono::minutes(minute_of_month(random))),
                    unit * units,
                    cost });
        }
        for (int i = 0; i < REPAIRS; ++i) {
            const std::string when = format_stored(month + std::chrono::minutes(minute_of_month(random)));
            session.execute("INSERT INTO equipos (id, user_id, estado, recibimiento, fechaEntrega, precio, abono, "
                            "is_deleted, revision) VALUES (?, 1, 'Entregado', ?, ?, ?, 0, 0, 1)",
                { "e" + std::to_string(i), when, when, price_cents(random) / 100.0 * 1.075 });
        }
        session.commit();
    }

    const business::CuadreService cuadres(db.SessionLocal, data.path() / "exports");
    const business::CuadreReport report = cuadres.calculate(business::resolve_period("MONTH", month));
    ASSERT_EQ(report.sales_count, SALES);
    ASSERT_EQ(report.repair_count, REPAIRS);
    const CuadreCsv csv = read_cuadre_csv(cuadres.export_csv(report));
    EXPECT_EQ(csv.movements, static_cast<std::size_t>(SALES + REPAIRS));
    EXPECT_EQ(csv.income_rows, csv.stated.at("Ingresos"));
    EXPECT_EQ(csv.cost_rows, csv.stated.at("Costos"));
    EXPECT_EQ(csv.profit_rows, csv.stated.at("Beneficio neto"));
    const std::string pdf = pdf_text(cuadres.export_pdf(report));
    const std::int64_t sales = pdf_figure(pdf, "Ingresos por ventas");
    const std::int64_t income = pdf_figure(pdf, "Ingresos totales");
    EXPECT_EQ(income, csv.income_rows);
    EXPECT_EQ(sales + pdf_figure(pdf, "Ingresos por reparaciones"), income);
    EXPECT_EQ(income - pdf_figure(pdf, "Costos"), pdf_figure(pdf, "Beneficio neto"));

    const assistant::SqlBusinessRepository repository(db.SessionLocal);
    const reports::LocalReportService reports(repository, nullptr, (data.path() / "reports").string());
    const CalendarWindow window = month_window(month);
    const assistant::PeriodWindow asked { assistant::PeriodKind::Month, window.start, window.end_exclusive, "Mes" };
    const auto stated = report_money(reports.export_financial(asked, "csv").path);
    EXPECT_EQ(stated.at("Ventas"), sales);
    EXPECT_EQ(stated.at("Ventas") + stated.at("Reparaciones"), stated.at("Ingresos"));
    EXPECT_EQ(stated.at("Ingresos"), income);
    EXPECT_EQ(stated.at("Ingresos") - stated.at("Costos"), stated.at("Ganancia estimada"));

    const business::FinancePeriodView finance =
        business::compute_finance_period(business::load_finance_data(db.SessionLocal), "Mes", month);
    EXPECT_EQ(text::round_to_int64(finance.figures.ingreso_ventas * 100.0), sales);
}

} // namespace
} // namespace qor::ui
