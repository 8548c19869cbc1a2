// The stock screen over a realistic shop of 100,000 and of 1,000,000 products, with 2,000 telephones and as
// many sales as products over three years, one product or telephone in ten with a photo on disk: from
// building the screen to the first rows of its products tab painted, next to the raw SELECT of the same
// first page through the SQLite C API in the same run (with the same photo checks), and the process's
// resident and peak memory once the screen's reads (its figures over every row included) have settled.
// Goals: first rows within 300 ms, memory under 250 MB. Build with -DCMAKE_BUILD_TYPE=Release for real
// numbers.
#include <QAbstractItemModel>
#include <QApplication>
#include <QEventLoop>
#include <QTableView>

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include "bench_main.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "screen_rows.hpp"
#include "ui/page.hpp"
#include "ui/views/inventario/inventario_view.hpp"
#include "ui/worker.hpp"

namespace {

using namespace qor;
using Clock = std::chrono::steady_clock;

// Phones cycle through 60 model names, and one in PHOTO_EVERY of them, 200 in all, points at a
// picture.
constexpr int PHONES = 2000;
/// One product or telephone in this many has a photo; photos repeat after this many files.
constexpr int PHOTO_EVERY = 10;
// Photo indexes wrap at this count: 100,000 products ask for 10,000 photos and so share each file
// five ways, while 1,000,000 products share each file fifty ways.
constexpr int PHOTO_FILES = 2000;
constexpr double GOAL_FIRST_MS = 300.0;
constexpr double RSS_GOAL_MB = 250.0;

// Owns a scratch folder with a filled database, reached through two handles: `db`, which the
// screen uses, and `raw`, a plain SQLite connection that writes the rows and later runs the anchor
// query. The constructor does all the filling and the destructor removes the folder, so an
// instance must outlive whatever reads from it.
class Shop
{
public:
    explicit Shop(int products)
        : m_products(products)
    {
        // The process id and the product count are both in the name, so parallel runs and the two
        // sizes of one run never share a database file.
        m_dir = std::filesystem::temp_directory_path()
            / ("qor-stock-bench-" + std::to_string(::getpid()) + "-" + std::to_string(products));
        std::filesystem::create_directories(m_dir);
        db = std::make_shared<persistence::Database>(
            (m_dir / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        // The tables have to exist before the raw connection prepares its INSERT statements
        // against them, so this comes first.
        db->init_db(out);
        sqlite3_open((m_dir / "qor_local.db").string().c_str(), &raw);
        // One transaction spans every insert up to the COMMIT at the end of the constructor.
        // Without it SQLite would commit each row on its own, which is far too slow for a million
        // rows.
        sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(raw,
            "INSERT INTO productos (id, nombre, codigoBarras, category, precioCompra, precioVenta, descuento, "
            "cantidad, min_stock, revision, is_deleted) VALUES (?, ?, ?, 'General', ?, ?, ?, ?, 5, 1, 0)",
            -1,
            &insert,
            nullptr);
        for (int i = 0; i < m_products; ++i) {
            const std::string id = "product-" + std::to_string(i);
            const std::string name = "Producto de prueba " + std::to_string(i);
            // The offset keeps the codes at eleven digits for both sizes: product 42 gets
            // 75011000042 and product 999,999 gets 75011999999.
            const std::string code = "7501" + std::to_string(1000000 + i);
            // SQLITE_TRANSIENT makes SQLite take its own copy. Bindings survive sqlite3_reset, so
            // they would otherwise point at strings this iteration has already destroyed.
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 3, code.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_double(insert, 4, 100.0 + i % 50);
            sqlite3_bind_double(insert, 5, 180.0 + i % 70);
            sqlite3_bind_double(insert, 6, 150.0 + i % 60);
            // Quantities run from 0 to 39 against a minimum stock of 5, so the shop holds
            // sold-out, low and well-stocked products: product 43 has 3 left.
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
        // Both handles are let go before the folder is deleted. sqlite3_close refuses while
        // statements are open, which is why each statement prepared on `raw` is finalized where it
        // was used.
        sqlite3_close(raw);
        db.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    // A copy would close the same connection and delete the same folder a second time.
    Shop(const Shop&) = delete;
    Shop& operator=(const Shop&) = delete;

    [[nodiscard]] const std::filesystem::path& dir() const
    {
        return m_dir;
    }

    std::shared_ptr<persistence::Database> db;
    sqlite3* raw = nullptr;

private:
    // Returns the path for photo index `i`, writing the file only during the first round of
    // indexes. Index 2001 yields foto_1.jpg, which index 1 has already written, so callers must
    // count up from 0 and the Images folder must exist.
    std::string photo(int i) const
    {
        const auto path = m_dir / "Images" / ("foto_" + std::to_string(i % PHOTO_FILES) + ".jpg");
        if (i < PHOTO_FILES) {
            std::ofstream(path, std::ios::binary) << std::string(512, 'j');
        }
        return path.string();
    }

    // Runs inside the constructor's open transaction, after the products are in, because the photo
    // paths are set by updating their rows.
    void add_photos_phones_and_sales()
    {
        std::filesystem::create_directories(m_dir / "Images");
        sqlite3_stmt* set_photo = nullptr;
        sqlite3_prepare_v2(raw, "UPDATE productos SET localImagePath = ? WHERE id = ?", -1, &set_photo, nullptr);
        // Dividing by the step turns product numbers into consecutive photo indexes: product 30
        // takes photo 3.
        for (int i = 0; i < m_products; i += PHOTO_EVERY) {
            const std::string path = photo(i / PHOTO_EVERY);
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
            // Phones without a photo store an empty string here, while products without one are
            // left out of the update altogether.
            const std::string path = i % PHOTO_EVERY == 0 ? photo(i / PHOTO_EVERY) : std::string();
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
        const int sales = m_products;
        // Sales are spread evenly over 1,576,800 minutes, multiplying before dividing so that the
        // spacing is not rounded away. With 100,000 sales, sale 1 falls 15 minutes after the start
        // and sale 2 falls 31. The product passes a trillion, hence the long long.
        for (int i = 0; i < sales; ++i) {
            // Three years.
            const long long minute = 1672531200LL / 60 + static_cast<long long>(i) * 3 * 365 * 24 * 60 / sales;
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

    int m_products = 0;
    std::filesystem::path m_dir;
};

// An empty path costs no disk access, and the error_code overload turns a failed check into false
// instead of an exception.
bool photo_on_disk(const std::string& path)
{
    std::error_code error;
    return !path.empty() && std::filesystem::exists(std::filesystem::path(path), error);
}

/// The anchor: the products tab's first page with the C API, its photos checked on disk.
double raw_first_page(sqlite3* raw)
{
    // The clock covers preparing, stepping, copying the text, the photo checks and finalizing;
    // freeing `rows` happens after the result is computed.
    const auto start = Clock::now();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(raw,
        "SELECT id, nombre, codigoBarras, category, precioCompra, precioVenta, descuento, cantidad, min_stock, "
        "localImagePath, imagenPrincipalURL FROM productos WHERE COALESCE(is_deleted, 0) = 0 ORDER BY rowid LIMIT 100",
        -1,
        &stmt,
        nullptr);
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int c = 0; c < 11; ++c) {
            // SQL NULL comes back as a null pointer, which std::string must not be built from, so
            // it becomes an empty string.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            row.emplace_back(text != nullptr ? text : "");
        }
        // Index 9 is localImagePath in the SELECT above; reordering its columns means changing
        // this index and the loop's count of 11.
        row.emplace_back(photo_on_disk(row[9]) ? "1" : "0");
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(rows);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_StockFirstRows(benchmark::State& state)
{
    const int products = static_cast<int>(state.range(0));
    Shop shop(products);
    ::setenv("QOR_RARORIVE_DATA_DIR", shop.dir().c_str(), 1);
    {
        // Declared after `shop`, so the page is gone before the shop's destructor deletes the
        // folder that holds its storage file and database.
        ui::Page page(shop.dir() / "client_storage.json");
        page.qor_database = shop.db;
        page.window()->resize(1280, 860);
        page.window()->show();
        double screen = 0;
        double raw = 0;
        double rss = 0;
        double peak = 0;
        int iterations = 0;
        for (auto _ : state) {
            // The raw read alternates with the screen, so a slow spell of the machine touches
            // both; its time stays out of the reported iteration time.
            raw += raw_first_page(shop.raw);
            const bench::ScreenRows measure = bench::first_rows(
                page,
                [&page] { return ui::InventarioView(page, persistence::User {}); },
                QStringLiteral("products_table"));
            screen += measure.seconds;
            // Memory keeps the worst iteration, whereas the times are averaged.
            rss = std::max(rss, measure.rss_mb);
            peak = std::max(peak, measure.peak_mb);
            state.SetIterationTime(measure.seconds);
            ++iterations;
        }
        const double first_ms = screen * 1000.0 / iterations;
        const double raw_ms = raw * 1000.0 / iterations;
        state.counters["first_rows_ms"] = first_ms;
        state.counters["goal_first_ms"] = GOAL_FIRST_MS;
        state.counters["raw_page_ms"] = raw_ms;
        state.counters["rss_mb"] = rss;
        state.counters["peak_mb"] = peak;
        state.counters["goal_rss_mb"] = RSS_GOAL_MB;
        // One number stands for products and sales because the shop creates as many of each. The
        // verdicts use unrounded values, so 300.04 ms prints as 300.0 and still reads OVER; the
        // memory verdict looks at the peak, not the resident figure.
        std::printf("stock screen over %d products and sales: first rows %.1f ms (goal <= %.0f ms) %s, raw page "
                    "%.2f ms (%.0fx); resident %.0f MB, peak %.0f MB (goal < %.0f MB) %s\n",
            products,
            first_ms,
            GOAL_FIRST_MS,
            first_ms <= GOAL_FIRST_MS ? "ok" : "OVER",
            raw_ms,
            first_ms / raw_ms,
            rss,
            peak,
            RSS_GOAL_MB,
            peak < RSS_GOAL_MB ? "ok" : "OVER");
    }
}

// Manual time makes the report use the seconds passed to SetIterationTime, leaving out the raw
// query and other work in the loop.
BENCHMARK(BM_StockFirstRows)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

} // namespace

// The application object belongs to main, so that it is gone before the program's exit handlers run.
int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Widgets need this object first, and it reads the platform variable while being built. The 0
    // in setenv keeps a platform already chosen in the environment.
    QApplication application(argc, argv);
    return qor::bench::run_benchmarks(argc, argv);
}
