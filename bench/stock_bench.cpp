// The stock screen's load over 100,000 products (every live product, telephone and sale, the figures and
// the search of the first tab, which is what the table needs to show its first rows) next to the raw
// SQLite query that reads the same product columns, timed in the same run, and the peak resident memory.
// Goals: within 3x of the raw query, peak RSS under 250 MB. Build with -DCMAKE_BUILD_TYPE=Release for
// real numbers.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/business/stock.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"

namespace {

using namespace qor;
using Clock = std::chrono::steady_clock;

constexpr int PRODUCTS = 100000;
constexpr double GOAL = 3.0;
constexpr double RSS_GOAL_MB = 250.0;

class Shop
{
public:
    Shop()
    {
        m_dir = std::filesystem::temp_directory_path() / ("qor-stock-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        db = std::make_unique<persistence::Database>(
            (m_dir / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        db->init_db(out);
        sqlite3_open((m_dir / "qor_local.db").string().c_str(), &raw);
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(raw,
            "INSERT INTO productos (id, nombre, codigoBarras, category, precioCompra, precioVenta, descuento, "
            "cantidad, min_stock, revision, is_deleted) VALUES (?, ?, ?, 'General', ?, ?, ?, ?, 5, 1, 0)",
            -1,
            &insert,
            nullptr);
        for (int i = 0; i < PRODUCTS; ++i) {
            const std::string id = "product-" + std::to_string(i);
            const std::string name = "Producto de prueba " + std::to_string(i);
            const std::string code = "7501" + std::to_string(1000000 + i);
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, code.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 4, 100.0 + i % 50);
            sqlite3_bind_double(insert, 5, 180.0 + i % 70);
            sqlite3_bind_double(insert, 6, 150.0 + i % 60);
            sqlite3_bind_int(insert, 7, i % 40);
            sqlite3_step(insert);
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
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
    std::filesystem::path m_dir;
};

Shop& shop()
{
    static Shop instance;
    return instance;
}

double peak_rss_mb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0;
}

// The same product columns, read row by row with the C API.
std::size_t raw_products(sqlite3* raw)
{
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw,
        "SELECT id, nombre, codigoBarras, category, precioCompra, precioVenta, descuento, cantidad, min_stock, "
        "localImagePath, imagenPrincipalURL FROM productos WHERE COALESCE(is_deleted, 0) = 0",
        -1,
        &stmt,
        nullptr);
    std::size_t bytes = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int column = 0; column < 11; ++column) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
        }
    }
    sqlite3_finalize(stmt);
    return bytes;
}

void StockLoadOf100kProducts(benchmark::State& state)
{
    Shop& s = shop();
    Clock::duration ours_time {};
    Clock::duration anchor_time {};
    for (auto _ : state) {
        auto start = Clock::now();
        {
            persistence::Session session = s.db->SessionLocal();
            const business::StockData data = business::load_stock(session);
            benchmark::DoNotOptimize(business::stock_figures(data).total_inv);
            benchmark::DoNotOptimize(business::filter_products(data.products, "").size());
        }
        ours_time += Clock::now() - start;
        start = Clock::now();
        benchmark::DoNotOptimize(raw_products(s.raw));
        anchor_time += Clock::now() - start;
    }
    const double ratio = std::chrono::duration<double>(ours_time) / std::chrono::duration<double>(anchor_time);
    const double rss = peak_rss_mb();
    state.counters["ratio"] = ratio;
    state.counters["goal"] = GOAL;
    state.counters["peak_rss_mb"] = rss;
    std::printf("stock load of %d products: %.2fx of the raw query (goal <= %.1fx) %s; peak RSS %.0f MB (goal < "
                "%.0f MB) %s\n",
        PRODUCTS,
        ratio,
        GOAL,
        ratio <= GOAL ? "ok" : "OVER",
        rss,
        RSS_GOAL_MB,
        rss < RSS_GOAL_MB ? "ok" : "OVER");
}

BENCHMARK(StockLoadOf100kProducts)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace
