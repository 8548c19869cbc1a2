#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>

#include "core/business/cuadres.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/atomic_file.hpp"
#include "testing/temp_dir.hpp"

namespace qor::business {
namespace {

DateTime d(int year, int month, int day, int hour = 0, int minute = 0, int second = 0)
{
    return make_datetime(year, month, day, hour, minute, second);
}

// ---- periods ---------------------------------------------------------------------------------------

struct PeriodCase
{
    const char* name;
    const char* type;
    std::optional<DateTime> anchor;
    std::optional<DateTime> custom_start;
    std::optional<DateTime> custom_end;
    DateTime start;
    DateTime end_exclusive;
    const char* label;
    const char* previous_label;
};

class ResolvePeriod : public ::testing::TestWithParam<PeriodCase>
{
};

TEST_P(ResolvePeriod, GivesBoundsLabelAndThePeriodBefore)
{
    const PeriodCase& c = GetParam();
    const PeriodSpec period = resolve_period(c.type, c.anchor, c.custom_start, c.custom_end);
    EXPECT_EQ(period.start, c.start);
    EXPECT_EQ(period.end_exclusive, c.end_exclusive);
    EXPECT_EQ(period.label, c.label);
    EXPECT_EQ(period.previous().label, c.previous_label);
    EXPECT_EQ(period.previous().end_exclusive, period.start);
}

INSTANTIATE_TEST_SUITE_P(Table,
    ResolvePeriod,
    ::testing::Values(PeriodCase { "DayFromDateTime",
                          "day",
                          d(2025, 3, 5, 17, 45),
                          {},
                          {},
                          d(2025, 3, 5),
                          d(2025, 3, 6),
                          "05/03/2025",
                          "04/03/2025" },
        PeriodCase {
            "DayAfterLeapDay", "Day", d(2024, 3, 1), {}, {}, d(2024, 3, 1), d(2024, 3, 2), "01/03/2024", "29/02/2024" },
        PeriodCase { "WeekFromSunday",
            "WEEK",
            d(2025, 3, 9),
            {},
            {},
            d(2025, 3, 3),
            d(2025, 3, 10),
            "Semana 03/03 – 09/03/2025",
            "Semana 24/02 – 02/03/2025" },
        PeriodCase { "WeekAcrossYears",
            "week",
            d(2025, 12, 31),
            {},
            {},
            d(2025, 12, 29),
            d(2026, 1, 5),
            "Semana 29/12 – 04/01/2026",
            "Semana 22/12 – 28/12/2025" },
        PeriodCase {
            "December", "MONTH", d(2025, 12, 15), {}, {}, d(2025, 12, 1), d(2026, 1, 1), "12/2025", "11/2025" },
        PeriodCase { "January", "MONTH", d(2026, 1, 20), {}, {}, d(2026, 1, 1), d(2026, 2, 1), "01/2026", "12/2025" },
        PeriodCase { "LeapYear", "YEAR", d(2024, 2, 29), {}, {}, d(2024, 1, 1), d(2025, 1, 1), "2024", "2023" },
        PeriodCase { "Custom",
            "CUSTOM",
            d(2020, 1, 1),
            d(2025, 3, 1, 10),
            d(2025, 3, 16, 8),
            d(2025, 3, 1),
            d(2025, 3, 16),
            "01/03/2025 – 15/03/2025",
            "Anterior a 01/03/2025 – 15/03/2025" },
        PeriodCase { "FirstYear", "YEAR", d(1, 6, 1), {}, {}, d(1, 1, 1), d(2, 1, 1), "1", "0" }),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST(ResolvePeriodErrors, RefusesWithTheirMessages)
{
    const auto message = [](auto call) {
        try {
            call();
        } catch (const ValueError& error) {
            return std::string(error.what());
        }
        return std::string("no error");
    };
    for (const char* type : { " DAY", "", "DÍA", "QUARTER" }) {
        EXPECT_EQ(message([&] { (void)resolve_period(type); }), "Tipo de período no válido.") << type;
    }
    EXPECT_EQ(message([] { (void)resolve_period("CUSTOM", d(2025, 3, 1), d(2025, 3, 1)); }),
        "El período personalizado necesita inicio y fin exclusivo.");
    EXPECT_EQ(message([] { (void)resolve_period("CUSTOM", {}, {}, d(2025, 3, 1)); }),
        "El período personalizado necesita inicio y fin exclusivo.");
    EXPECT_EQ(message([] { (void)resolve_period("CUSTOM", {}, d(2025, 3, 1, 8), d(2025, 3, 1, 22)); }),
        "El fin del período debe ser posterior al inicio.");
    EXPECT_EQ(message([] { (void)resolve_period("CUSTOM", {}, d(2025, 3, 2), d(2025, 3, 1)); }),
        "El fin del período debe ser posterior al inicio.");
}

TEST(ResolvePeriodToday, ReadsTheLocalClockAtEachCall)
{
    ManualClock clock(d(2025, 3, 5, 23, 59, 59), std::chrono::minutes(0));
    const PeriodSpec before = resolve_period("DAY", {}, {}, {}, clock);
    clock.advance(std::chrono::seconds(2));
    const PeriodSpec after = resolve_period("DAY", {}, {}, {}, clock);
    EXPECT_EQ(before.label, "05/03/2025");
    EXPECT_EQ(after.label, "06/03/2025");
    EXPECT_EQ(resolve_period("YEAR", d(2024, 2, 29)).duration(), std::chrono::days(366));
}

// ---- chart buckets ---------------------------------------------------------------------------------

TEST(ChartBuckets, LabelsFollowTheBucketStarts)
{
    struct Case
    {
        PeriodSpec period;
        std::vector<std::string> labels;
    };
    const Case cases[] = {
        { resolve_period("DAY", d(2026, 3, 2)), { "02/03" } },
        { resolve_period("WEEK", d(2026, 3, 2)), { "02/03", "03/03", "04/03", "05/03", "06/03", "07/03", "08/03" } },
        { resolve_period("CUSTOM", {}, d(2026, 3, 1), d(2026, 3, 4)), { "01/03", "02/03", "03/03" } },
        { resolve_period("CUSTOM", {}, d(2026, 3, 1), d(2026, 3, 11)),
            { "01/03", "02/03", "03/03", "05/03", "06/03", "08/03", "09/03" } },
        { resolve_period("MONTH", d(2026, 2, 10)), { "01/02", "05/02", "09/02", "13/02", "17/02", "21/02", "25/02" } },
        { resolve_period("MONTH", d(2026, 3, 10)), { "01/03", "05/03", "09/03", "14/03", "18/03", "23/03", "27/03" } },
        { resolve_period("YEAR", d(2026, 3, 10)), { "01/01", "22/02", "15/04", "06/06", "28/07", "18/09", "09/11" } },
        { PeriodSpec { "CUSTOM", d(2026, 3, 1), d(2026, 3, 1), "vacío" }, { "01/03" } },
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chart_buckets(c.period, {}).first, c.labels) << c.period.label;
        EXPECT_EQ(chart_buckets(c.period, {}).second, std::vector<double>(c.labels.size(), 0.0));
    }
}

TEST(ChartBuckets, IncomeFallsInTheBucketOfItsTime)
{
    const PeriodSpec march = resolve_period("MONTH", d(2026, 3, 10));
    const std::vector<CuadreMovement> movements {
        { "SALE", "a", d(2026, 3, 1), "", 10.004, 5.0 },
        { "SALE", "b", d(2026, 3, 5, 12), "", 10.004, 0.0 }, // 4.5 days: 1.016 bucket lengths
        { "REPAIR", "c", d(2026, 3, 31, 23, 59, 59), "", 20.0, 0.0 },
    };
    const auto values = chart_buckets(march, movements).second;
    EXPECT_EQ(values, (std::vector<double> { 10.0, 10.0, 0, 0, 0, 0, 20.0 }));
}

// ---- calculation -----------------------------------------------------------------------------------

class CuadreCalculation : public ::testing::Test
{
protected:
    CuadreCalculation()
        : db((data.path() / "cuadre.db").string())
        , service(db.SessionLocal, data.path() / "exports")
    {
        std::ostringstream log;
        db.init_db(log);
    }

    void sale(const std::string& id,
        std::optional<DateTime> when,
        double total,
        double cost = 0.0,
        std::optional<std::string> name = std::nullopt,
        bool deleted = false)
    {
        auto session = db.SessionLocal();
        persistence::VentaDB venta;
        venta.id = id;
        venta.fecha = when;
        venta.totalVenta = total;
        venta.totalCosto = cost;
        venta.nombreCliente = std::move(name);
        venta.isDeleted = deleted;
        session.add(venta);
        session.commit();
    }

    void repair(const std::string& id,
        const std::string& estado,
        std::optional<DateTime> delivered,
        double precio,
        double abono = 0.0,
        bool deleted = false)
    {
        auto session = db.SessionLocal();
        persistence::EquipoDB equipo;
        equipo.id = id;
        equipo.estado = estado;
        equipo.nombreCliente = "Ana";
        equipo.marca = "Samsung";
        equipo.fechaEntrega = delivered;
        equipo.precio = precio;
        equipo.abono = abono;
        equipo.isDeleted = deleted;
        session.add(equipo);
        session.commit();
    }

    void raw(const std::string& sql)
    {
        auto session = db.SessionLocal();
        session.execute(sql);
        session.commit();
    }

    testing::TempDataDir data;
    persistence::Database db;
    CuadreService service;
};

TEST_F(CuadreCalculation, EmptyPeriodGivesZeroFiguresAndNoComparison)
{
    const auto [current, previous] = service.calculate_with_comparison(resolve_period("WEEK", d(2026, 3, 4)));
    EXPECT_EQ(current.transaction_count, 0);
    EXPECT_EQ(current.profit_margin, 0.0);
    EXPECT_EQ(current.chart_values, std::vector<double>(7, 0.0));
    EXPECT_EQ(previous.period.label, "Semana 23/02 – 01/03/2026");
    EXPECT_FALSE(current.comparison_percent(previous).has_value());
}

TEST_F(CuadreCalculation, CountsLiveSalesAndDeliveredRepairsInTheHalfOpenPeriod)
{
    const PeriodSpec day = resolve_period("DAY", d(2025, 3, 5));
    sale("11111111-aaaa", d(2025, 3, 5), 100.0, 40.0, "Ana"); // at the start: counted
    sale("22222222-bbbb", d(2025, 3, 6), 999.0); // at the end: next period
    sale("33333333-cccc", d(2025, 3, 5, 12), 50.0, 0.0); // no name: id prefix
    sale("44444444-dddd", d(2025, 3, 5, 13), 70.0, 0.0, "X", true); // deleted
    repair("r1", "  ENTREGADO ", d(2025, 3, 5, 12), 80.0, 30.0); // same instant as a sale
    repair("r2", "Reparado", d(2025, 3, 5, 9), 60.0); // delivered date, wrong state: pending 60
    repair("r3", "delivered", d(2025, 3, 5, 18), 20.0, 0.0, true); // deleted
    repair("r4", "listo", std::nullopt, 100.0, 30.0); // pending 70
    repair("r5", "Reparado", std::nullopt, 100.0, 120.0); // pending 0
    // Legacy rows written without fractional seconds or with "T" must not be lost at the midnight bound.
    raw("INSERT INTO ventas (id, fecha, totalVenta, totalCosto, is_deleted, revision) VALUES "
        "('legacy-1', '2025-03-05 00:00:00', 5.0, 0.0, 0, 1), ('legacy-2', '2025-03-05T23:59:59', 5.0, 0.0, 0, 1), "
        "('legacy-3', '2025-03-06 00:00:00', 5.0, 0.0, 0, 1), ('legacy-4', 'ayer', 5.0, 0.0, 0, 1)");

    const CuadreReport report = service.calculate(day, CuadreOptions { "EUR", "€", true });
    ASSERT_EQ(report.transaction_count, 5);
    EXPECT_EQ(report.sales_count, 4);
    EXPECT_EQ(report.repair_count, 1);
    EXPECT_EQ((std::set<std::string> { report.movements[0].source_id, report.movements[1].source_id }),
        (std::set<std::string> { "legacy-1", "11111111-aaaa" }));
    EXPECT_EQ(report.movements[2].description, "Venta 33333333");
    EXPECT_EQ(report.movements[3].source_type, "REPAIR"); // the sale at the same instant comes first
    EXPECT_EQ(report.movements[3].description, "Reparación Ana · Samsung");
    EXPECT_EQ(report.movements[4].source_id, "legacy-2");
    EXPECT_EQ(report.sales_income, 160.0);
    EXPECT_EQ(report.repair_income, 80.0);
    EXPECT_EQ(report.total_income, 240.0);
    EXPECT_EQ(report.total_cost, 40.0);
    EXPECT_EQ(report.net_profit, 200.0);
    EXPECT_EQ(report.profit_margin, 83.33);
    EXPECT_EQ(report.pending_income, 130.0);
    EXPECT_EQ(report.chart_values, std::vector<double> { 240.0 });
    EXPECT_EQ(report.currency_symbol, "€");

    const CuadreReport sales_only = service.calculate(day, CuadreOptions { "USD", "$", false });
    EXPECT_EQ(sales_only.repair_count, 0);
    EXPECT_EQ(sales_only.pending_income, 0.0);
    EXPECT_EQ(sales_only.total_income, 160.0);
}

TEST_F(CuadreCalculation, EachSaleCountsWhatItsTicketChargedAndTheMarginKeepsItsSign)
{
    // Each ticket charged $10.00: the drawer holds 30.00, not the rounded sum of the stored totals.
    const PeriodSpec day = resolve_period("DAY", d(2025, 3, 5));
    for (int i = 0; i < 3; ++i) {
        sale("s" + std::to_string(i), d(2025, 3, 5, 10 + i), 10.004);
    }
    EXPECT_EQ(service.calculate(day).sales_income, 30.0);

    const struct
    {
        double income;
        double cost;
        double profit;
        double margin;
    } cases[] = { { 0.0, 50.0, -50.0, 0.0 }, { 200.0, 150.0, 50.0, 25.0 }, { -100.0, 50.0, -150.0, -150.0 } };
    int n = 0;
    for (const auto& c : cases) {
        const DateTime when = d(2026, 1, 10 + n);
        sale("m" + std::to_string(n++), when, c.income, c.cost);
        const CuadreReport report = service.calculate(resolve_period("DAY", when));
        EXPECT_EQ(report.net_profit, c.profit);
        EXPECT_EQ(report.profit_margin, c.margin) << c.income;
    }
}

TEST_F(CuadreCalculation, ComparisonAgainstThePreviousTotal)
{
    CuadreReport previous;
    CuadreReport current;
    current.total_income = 80.0;
    EXPECT_EQ(current.comparison_percent(previous), 100.0);
    current.total_income = -5.0;
    EXPECT_EQ(current.comparison_percent(previous), 100.0);
    previous.total_income = 200.0;
    current.total_income = 150.0;
    EXPECT_EQ(current.comparison_percent(previous), -25.0);
    previous.total_income = 100.0;
    current.total_income = 130.0;
    EXPECT_NEAR(*current.comparison_percent(previous), 30.0, 1e-9);
}

TEST_F(CuadreCalculation, YearsAtTheEdgesOfTheCalendarStillCount)
{
    sale("first", d(1, 1, 1, 8), 10.0);
    sale("last", d(9999, 12, 31, 23), 20.0);
    const PeriodSpec first_year = resolve_period("YEAR", d(1, 5, 5));
    const auto [current, previous] = service.calculate_with_comparison(first_year);
    EXPECT_EQ(current.total_income, 10.0);
    EXPECT_EQ(previous.total_income, 0.0);
    EXPECT_EQ(service.calculate(resolve_period("YEAR", d(9999, 5, 5))).total_income, 20.0);
    EXPECT_EQ(service.calculate(resolve_period("DAY", d(9999, 12, 31))).total_income, 20.0);
}

TEST_F(CuadreCalculation, SavingAClosureIsRefusedAndStoresNothing)
{
    const CuadreReport report = service.calculate(resolve_period("DAY", d(2025, 3, 5)));
    try {
        (void)service.save_snapshot(report, "cierre");
        FAIL() << "no error";
    } catch (const MobileOwnedClosureError& error) {
        EXPECT_STREQ(error.what(), "El cierre oficial se confirma desde el dispositivo móvil principal.");
    }
    auto session = db.SessionLocal();
    EXPECT_EQ(std::get<std::int64_t>(*session.scalar("SELECT COUNT(*) FROM cuadres")), 0);
}

// ---- exports ---------------------------------------------------------------------------------------

CuadreReport sample_report(std::size_t movements)
{
    CuadreReport report;
    report.period = resolve_period("WEEK", d(2025, 3, 5));
    report.sales_income = 1500.0;
    report.repair_income = 0.0;
    report.total_income = 1500.0;
    report.total_cost = 2734.5;
    report.net_profit = -1234.5;
    report.profit_margin = 35.5;
    report.pending_income = 1000000.0;
    report.movements.push_back({ "SALE", "s-1", d(2025, 3, 5, 17, 45), "Venta Ana", 1500.0, 0.0 });
    report.movements.push_back({ "REPAIR",
        "r-1",
        make_datetime(2025, 3, 5, 9, 30, 5, 120000),
        "Reparación \"Luis\", (pantalla) \\ Ñ",
        0,
        12.5 });
    while (report.movements.size() < movements) {
        report.movements.push_back({ "SALE", "x", d(2025, 3, 6), std::string(60, 'x'), 1.0, 0.0 });
    }
    report.transaction_count = static_cast<std::int64_t>(report.movements.size());
    return report;
}

TEST(CuadreCsv, WritesTheRowsByteForByte)
{
    std::ostringstream out;
    write_cuadre_csv(out, sample_report(2));
    EXPECT_EQ(out.str(),
        "\xEF\xBB\xBFQOR Rarorive · Cuadre,Semana 03/03 – 09/03/2025\r\n"
        "Inicio,2025-03-03T00:00:00\r\n"
        "Fin exclusivo,2025-03-10T00:00:00\r\n"
        "\r\n"
        "Tipo,Referencia,Fecha,Descripción,Ingreso,Costo,Beneficio\r\n"
        "SALE,s-1,2025-03-05T17:45:00,Venta Ana,1500.00,0.00,1500.00\r\n"
        "REPAIR,r-1,2025-03-05T09:30:05.120000,\"Reparación \"\"Luis\"\", (pantalla) \\ Ñ\",0.00,12.50,-12.50\r\n"
        "\r\n"
        "Ingresos,1500.00\r\n"
        "Costos,2734.50\r\n"
        "Beneficio neto,-1234.50\r\n"
        "Margen,35.50%\r\n");

    std::ostringstream empty;
    CuadreReport none;
    none.period = resolve_period("DAY", d(2025, 3, 5));
    write_cuadre_csv(empty, none);
    EXPECT_NE(empty.str().find("Beneficio\r\n\r\nIngresos,0.00\r\n"), std::string::npos);
}

TEST(CuadrePdf, LinesShowFiguresAndAtMost22Movements)
{
    const auto lines = cuadre_pdf_lines(sample_report(2));
    ASSERT_EQ(lines.size(), 15U);
    EXPECT_EQ(lines[7], "Beneficio neto: $-1,234.50");
    EXPECT_EQ(lines[8], "Margen: 35.50%");
    EXPECT_EQ(lines[9], "Pendiente por cobrar: $1,000,000.00");
    EXPECT_EQ(lines[10], "Transacciones: 2");
    EXPECT_EQ(lines[12], "Movimientos");
    EXPECT_EQ(lines[13], "05/03 17:45  SALE    $1,500.00  Venta Ana");
    EXPECT_EQ(lines[14], "05/03 09:30  REPAIR  $0.00  Reparación \"Luis\", (pantalla) \\ Ñ");

    EXPECT_EQ(cuadre_pdf_lines(sample_report(22)).size(), 35U);
    const auto more = cuadre_pdf_lines(sample_report(23));
    ASSERT_EQ(more.size(), 36U);
    EXPECT_EQ(more.back(), "... y 1 movimientos adicionales (ver CSV)");
    EXPECT_EQ(more[20], "06/03 00:00  SALE    $1.00  " + std::string(48, 'x'));
    CuadreReport none;
    EXPECT_EQ(cuadre_pdf_lines(none).size(), 13U);
}

TEST(MoneyText, SymbolThenGroupedAmount)
{
    EXPECT_EQ(money_text(1234567.891, "$"), "$1,234,567.89");
    EXPECT_EQ(money_text(-1234.5, "$"), "$-1,234.50");
    EXPECT_EQ(money_text(1234, "R$"), "R$1,234.00");
    EXPECT_EQ(money_text(0.125, "$"), "$0.12");
    EXPECT_EQ(money_text(999.5, "$", 0), "$1,000");
    EXPECT_EQ(money_text(-0.4, "$", 0), "$-0");
}

TEST_F(CuadreCalculation, ExportsGoToTheDefaultNamesAtomicallyAndReadBack)
{
    const CuadreReport report = sample_report(2);
    const auto csv = service.export_csv(report);
    EXPECT_EQ(csv.filename(), "cuadre-week-20250303.csv");
    EXPECT_TRUE(csv.is_absolute());
    EXPECT_EQ(read_file(csv).substr(0, 3), "\xEF\xBB\xBF");
    const auto pdf = service.export_pdf(report);
    EXPECT_EQ(pdf, service.export_root() / "cuadre-week-20250303.pdf");
    EXPECT_EQ(service.export_pdf(report), pdf); // the same period replaces its file

    std::string text;
    FILE* pipe = ::popen(("pdftotext -layout '" + pdf.string() + "' - 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        text.append(buffer, n);
    }
    ::pclose(pipe);
    EXPECT_NE(text.find("QOR Rarorive - Cuadre profesional"), std::string::npos) << text;
    EXPECT_NE(text.find("Semana 03/03 – 09/03/2025"), std::string::npos) << text;
    EXPECT_NE(text.find("Reparación \"Luis\", (pantalla) \\ Ñ"), std::string::npos) << text;

    const auto custom = service.export_csv(report, data.path() / "otra" / "mio.csv");
    EXPECT_TRUE(std::filesystem::exists(custom));
    // A folder where the file should go: nothing is written and the error reaches the caller.
    std::filesystem::create_directories(data.path() / "ocupado.csv");
    EXPECT_THROW((void)service.export_csv(report, data.path() / "ocupado.csv"), OSError);
}

TEST(CuadreServiceRoot, DefaultsToTheDataDirectoryExportsFolder)
{
    testing::TempDataDir data;
    persistence::Database db((data.path() / "x.db").string());
    const CuadreService service(db.SessionLocal);
    EXPECT_TRUE(std::filesystem::is_directory(service.export_root()));
    EXPECT_EQ(service.export_root(), std::filesystem::weakly_canonical(data.path() / "Exports" / "cuadres"));
}

} // namespace
} // namespace qor::business
