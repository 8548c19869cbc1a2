// The stock screen's worker over a realistic shop: 100,000 products, 2,000 telephones and as many sales
// as products over three years, one product or telephone in ten with a photo on disk. The worker's whole
// job is timed (every live product, telephone and sale read, every photo path checked, the figures, and
// the search of the first tab, which is what the table needs to show its first rows) next to the raw
// SQLite queries that read the same columns with the same photo checks, the two alternating in the same
// run, and the peak resident memory. Goals: within 2x of the raw work, peak RSS under 250 MB. Build with
// -DCMAKE_BUILD_TYPE=Release for real numbers.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/business/stock.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"

namespace {

using namespace qor;
using Clock = std::chrono::steady_clock;

constexpr int PRODUCTS = 100000;
constexpr int PHONES = 2000;
constexpr int SALES = PRODUCTS;
/// One product or telephone in this many has a photo.
constexpr int PHOTO_EVERY = 10;
constexpr double GOAL = 2.0;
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
        add_photos_phones_and_sales();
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
    std::string photo(int i) const
    {
        const auto path = m_dir / "Images" / ("foto_" + std::to_string(i) + ".jpg");
        std::ofstream(path, std::ios::binary) << std::string(512, 'j');
        return path.string();
    }

    void add_photos_phones_and_sales()
    {
        std::filesystem::create_directories(m_dir / "Images");
        sqlite3_stmt* set_photo = nullptr;
        sqlite3_prepare_v2(raw, "UPDATE productos SET localImagePath = ? WHERE id = ?", -1, &set_photo, nullptr);
        for (int i = 0; i < PRODUCTS; i += PHOTO_EVERY) {
            const std::string path = photo(i);
            const std::string id = "product-" + std::to_string(i);
            sqlite3_bind_text(set_photo, 1, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(set_photo, 2, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(set_photo);
            sqlite3_reset(set_photo);
        }
        sqlite3_finalize(set_photo);

        sqlite3_stmt* phone = nullptr;
        sqlite3_prepare_v2(raw,
            "INSERT INTO telefonos (id, marca, modelo, imei1, condicion, precioCompra, precioVenta, descuento, "
            "cantidad, localImagePath, revision, is_deleted) VALUES (?, 'Samsung', ?, ?, 'Nuevo', 150, 250, 220, 1, ?, "
            "1, 0)",
            -1,
            &phone,
            nullptr);
        for (int i = 0; i < PHONES; ++i) {
            const std::string id = "phone-" + std::to_string(i);
            const std::string model = "Galaxy A" + std::to_string(i % 60);
            const std::string imei = std::to_string(356000000000000LL + i);
            const std::string path = i % PHOTO_EVERY == 0 ? photo(PRODUCTS + i) : std::string();
            sqlite3_bind_text(phone, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(phone, 2, model.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(phone, 3, imei.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(phone, 4, path.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(phone);
            sqlite3_reset(phone);
        }
        sqlite3_finalize(phone);

        sqlite3_stmt* sale = nullptr;
        sqlite3_prepare_v2(raw,
            "INSERT INTO ventas (id, fecha, totalVenta, totalCosto, metodoPago, nombreCliente, is_deleted, revision) "
            "VALUES (?, ?, ?, ?, 'Efectivo', ?, 0, 1)",
            -1,
            &sale,
            nullptr);
        for (int i = 0; i < SALES; ++i) {
            // Three years, a sale every 15 minutes or so.
            const long long minute = 1672531200LL / 60 + static_cast<long long>(i) * 3 * 365 * 24 * 60 / SALES;
            const std::time_t when = static_cast<std::time_t>(minute * 60);
            std::tm parts {};
            gmtime_r(&when, &parts);
            char fecha[40];
            std::strftime(fecha, sizeof fecha, "%Y-%m-%d %H:%M:%S.000000", &parts);
            const std::string id = "sale-" + std::to_string(i);
            const std::string client = "Cliente " + std::to_string(i % 5000);
            sqlite3_bind_text(sale, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(sale, 2, fecha, -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(sale, 3, 25.0 + i % 300);
            sqlite3_bind_double(sale, 4, 15.0 + i % 200);
            sqlite3_bind_text(sale, 5, client.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(sale);
            sqlite3_reset(sale);
        }
        sqlite3_finalize(sale);
    }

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

bool photo_on_disk(const std::string& path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::exists(std::filesystem::path(path), error);
}

/// Reads every column of a query row by row with the C API; `photo` names the column of a photo path
/// to check on disk (-1: none).
std::size_t raw_rows(sqlite3* raw, const char* sql, int photo)
{
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw, sql, -1, &stmt, nullptr);
    std::size_t bytes = 0;
    const int columns = sqlite3_column_count(stmt);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        for (int column = 0; column < columns; ++column) {
            bytes += static_cast<std::size_t>(sqlite3_column_bytes(stmt, column));
        }
        if (photo >= 0) {
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, photo));
            bytes += photo_on_disk(text != nullptr ? text : "") ? 1 : 0;
        }
    }
    sqlite3_finalize(stmt);
    return bytes;
}

/// The anchor: the worker's three queries and its photo checks with the C API.
std::size_t raw_work(sqlite3* raw)
{
    return raw_rows(raw,
               "SELECT id, nombre, codigoBarras, category, precioCompra, precioVenta, descuento, cantidad, "
               "min_stock, localImagePath, imagenPrincipalURL FROM productos WHERE COALESCE(is_deleted, 0) = 0",
               9)
        + raw_rows(raw,
            "SELECT id, marca, modelo, imei1, imei2, condicion, precioCompra, precioVenta, descuento, cantidad, "
            "localImagePath, imagenPrincipalURL FROM telefonos WHERE COALESCE(is_deleted, 0) = 0",
            10)
        + raw_rows(raw,
            "SELECT id, fecha, totalVenta, metodoPago, nombreCliente FROM ventas WHERE COALESCE(is_deleted, 0) = 0 "
            "ORDER BY fecha DESC",
            -1);
}

/// The screen's worker job: the stock read, every photo path checked, the figures; then the first tab's
/// search the table shows.
double worker_job(persistence::Database& db)
{
    persistence::Session session = db.SessionLocal();
    const business::StockData data = business::load_stock(session);
    std::vector<bool> product_photo;
    std::vector<bool> phone_photo;
    for (const auto& product : data.products) {
        product_photo.push_back(photo_on_disk(product.image_path));
    }
    for (const auto& phone : data.phones) {
        phone_photo.push_back(photo_on_disk(phone.image_path));
    }
    benchmark::DoNotOptimize(product_photo);
    benchmark::DoNotOptimize(phone_photo);
    const business::StockFigures figures = business::stock_figures(data);
    benchmark::DoNotOptimize(business::filter_products(data.products, "").size());
    return figures.total_inv;
}

void StockLoadOf100kProducts(benchmark::State& state)
{
    Shop& s = shop();
    Clock::duration ours_time {};
    Clock::duration anchor_time {};
    for (auto _ : state) {
        auto start = Clock::now();
        benchmark::DoNotOptimize(worker_job(*s.db));
        ours_time += Clock::now() - start;
        start = Clock::now();
        benchmark::DoNotOptimize(raw_work(s.raw));
        anchor_time += Clock::now() - start;
    }
    const double ratio = std::chrono::duration<double>(ours_time) / std::chrono::duration<double>(anchor_time);
    const double rss = peak_rss_mb();
    state.counters["ratio"] = ratio;
    state.counters["goal"] = GOAL;
    state.counters["peak_rss_mb"] = rss;
    std::printf(
        "stock worker over %d products and sales: %.2fx of the raw work (goal <= %.1fx) %s; peak RSS %.0f MB (goal < "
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
