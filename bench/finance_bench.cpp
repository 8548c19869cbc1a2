// The cash summary as its screen computes it (the chosen year and the one before, for the comparison)
// and the finance screen's figures, over two years of 100,000 sales and 100,000 repairs each, next to
// the raw SQLite aggregate queries that give the same totals, timed in the same run. Goal: the figures
// stay within 3x of the raw aggregates. Build with -DCMAKE_BUILD_TYPE=Release for real numbers.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/business/cuadres.hpp"
#include "core/business/finanzas.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"

namespace {

using namespace qor;
using Clock = std::chrono::steady_clock;

constexpr int ROWS_PER_YEAR = 100000;
constexpr int YEARS = 2;
constexpr double GOAL = 3.0;

class Shop
{
public:
    Shop()
    {
        m_dir = std::filesystem::temp_directory_path() / ("qor-finance-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        db = std::make_unique<persistence::Database>(
            (m_dir / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        db->init_db(out);
        fill();
        sqlite3_open_v2(db->path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    }
    ~Shop()
    {
        sqlite3_close(raw);
        db.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    Shop(const Shop&) = delete;
    Shop& operator=(const Shop&) = delete;

    std::unique_ptr<persistence::Database> db;
    sqlite3* raw = nullptr;

private:
    void fill()
    {
        auto session = db->SessionLocal();
        std::mt19937 random(7);
        std::uniform_int_distribution<int> second_of_year(0, 365 * 86400 - 1);
        std::uniform_int_distribution<int> cents(100, 500000);
        const char* states[] = { "Entregado", "Reparado", "Recibido", "listo" };
        session.ensure_write_transaction();
        for (int i = 0; i < ROWS_PER_YEAR * YEARS; ++i) {
            // 2024, then 2025: a year of data on each side of the comparison.
            const DateTime year_start = make_datetime(2024 + i / ROWS_PER_YEAR, 1, 1);
            const DateTime when = year_start + std::chrono::seconds(second_of_year(random));
            const double total = cents(random) / 100.0;
            session.execute(
                "INSERT INTO ventas (id, fecha, totalVenta, totalCosto, nombreCliente, is_deleted, revision) "
                "VALUES (?, ?, ?, ?, ?, ?, 1)",
                { "v" + std::to_string(i),
                    format_stored(when),
                    total,
                    total * 0.6,
                    std::string("Cliente"),
                    std::int64_t { i % 50 == 0 } });
            const DateTime received = year_start + std::chrono::seconds(second_of_year(random));
            session.execute(
                "INSERT INTO equipos (id, nombreCliente, marca, modelo, estado, precio, abono, recibimiento, "
                "fechaEntrega, is_deleted, revision) VALUES (?, 'Ana', 'Samsung', 'A10', ?, ?, ?, ?, ?, 0, 1)",
                { "e" + std::to_string(i),
                    std::string(states[i % 4]),
                    total,
                    total / 3,
                    format_stored(received),
                    format_stored(received + std::chrono::hours(30)) });
        }
        session.commit();
    }

    std::filesystem::path m_dir;
};

Shop& shop()
{
    static Shop instance;
    return instance;
}

double aggregate(sqlite3* db, const char* sql)
{
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
    double sum = 0.0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
        for (int i = 0; i < sqlite3_column_count(statement); ++i) {
            sum += sqlite3_column_double(statement, i);
        }
    }
    sqlite3_finalize(statement);
    return sum;
}

/// Runs `ours` and `anchor` alternately and reports both times and their ratio next to the goal.
template <class Ours, class Anchor> void compare(benchmark::State& state, const char* name, Ours ours, Anchor anchor)
{
    std::chrono::duration<double> ours_time {};
    std::chrono::duration<double> anchor_time {};
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(ours());
        ours_time += Clock::now() - start;
        start = Clock::now();
        benchmark::DoNotOptimize(anchor());
        anchor_time += Clock::now() - start;
    }
    const double ratio = ours_time.count() / anchor_time.count();
    state.counters["ours_ms"] = ours_time.count() * 1000.0 / static_cast<double>(state.iterations());
    state.counters["raw_ms"] = anchor_time.count() * 1000.0 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ratio;
    state.counters["goal"] = GOAL;
    std::printf(
        "%s: %.2fx of raw SQLite aggregates (goal <= %.1fx) %s\n", name, ratio, GOAL, ratio <= GOAL ? "ok" : "OVER");
}

double raw_cash_summary(sqlite3* db, const char* from, const char* to)
{
    const std::string period = std::string(" >= '") + from + "' AND fecha < '" + to + "'";
    const std::string delivered = std::string(" >= '") + from + "' AND fechaEntrega < '" + to + "'";
    return aggregate(db,
               ("SELECT COUNT(*), SUM(totalVenta), SUM(totalCosto) FROM ventas WHERE is_deleted = 0 AND fecha" + period)
                   .c_str())
        + aggregate(db,
            ("SELECT COUNT(*), SUM(precio) FROM equipos WHERE is_deleted = 0 AND fechaEntrega IS NOT NULL "
             "AND lower(trim(estado)) IN ('entregado', 'delivered') AND fechaEntrega"
                + delivered)
                .c_str())
        + aggregate(db,
            "SELECT SUM(MAX(precio - abono, 0)) FROM equipos WHERE is_deleted = 0 "
            "AND lower(trim(estado)) IN ('listo', 'repaired', 'reparado', 'ready')");
}

void CashSummaryOfAYearWithComparison(benchmark::State& state)
{
    Shop& s = shop();
    const business::CuadreService service(s.db->SessionLocal, std::filesystem::temp_directory_path());
    const business::PeriodSpec year = business::resolve_period("YEAR", make_datetime(2025, 6, 1));
    compare(
        state,
        "cash summary of a year and the one before",
        [&] {
            const auto [current, previous] = service.calculate_with_comparison(year);
            return current.net_profit + previous.net_profit;
        },
        [&] {
            return raw_cash_summary(s.raw, "2025-01-01", "2026-01-01")
                + raw_cash_summary(s.raw, "2024-01-01", "2025-01-01");
        });
}
BENCHMARK(CashSummaryOfAYearWithComparison)->Unit(benchmark::kMillisecond)->Iterations(5);

void FinanceFiguresOfAYear(benchmark::State& state)
{
    Shop& s = shop();
    compare(
        state,
        "finance figures of a year",
        [&] {
            const auto data = business::load_finance_data(s.db->SessionLocal);
            return business::compute_finance_period(data, "Año", make_datetime(2025, 6, 1)).figures.ganancia;
        },
        [&] {
            return aggregate(s.raw,
                       "SELECT SUM(totalCosto), SUM(totalVenta) FROM ventas WHERE is_deleted = 0 "
                       "AND fecha >= '2025-01-01' AND fecha < '2026-01-01'")
                + aggregate(s.raw,
                    "SELECT SUM(abono), SUM(MAX(precio - abono, 0)) FROM equipos WHERE is_deleted = 0 "
                    "AND recibimiento >= '2025-01-01' AND recibimiento < '2026-01-01'");
        });
}
BENCHMARK(FinanceFiguresOfAYear)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
