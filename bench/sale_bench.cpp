// 1,000 till sales in a row, each of two products: through the sale service (fresh session, write lock,
// products read again, sale, two lines and two stock updates, one commit) next to the same rows written
// with the SQLite C API in one transaction per sale (BEGIN IMMEDIATE, the same PRAGMAs, prepared
// statements) in the same run, the two taking turns 50 sales at a time. Both sides start from the same copy of a shop
// of several years whose operation log the first start already seeded (about 100,000 operations), made once before
// anything is timed. The program always runs with the sync engine's change capture installed, so the main figure is
// taken with it; the data layer alone is shown beside it. Runs with the database on disk and on tmpfs
// (where an fsync costs nothing). Prints the wall and thread CPU time per sale of each side, the ratios
// and the goal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

#include "big_shop.hpp"
#include "core/business/sale.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"
#include "program_sync.hpp"

namespace {

using namespace qor;
using Clock = std::chrono::steady_clock;

constexpr int SALES = 1000;
/// Sales of one side in a row before the other side's turn.
constexpr int BLOCK = 50;
static_assert(SALES % BLOCK == 0);
constexpr double GOAL = 3.0;
/// A sale as the running program makes it, change capture included.
constexpr double GOAL_WITH_CAPTURE = 2.0;
constexpr std::int64_t STOCK = 1'000'000;
/// Of the default shop: its seeding logs about 100,000 operations.
constexpr double SHOP_SCALE = 0.45;

double thread_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// The starting state of every run on one medium: the shop, opened once by the program (migrated, its log
/// seeded) and given the two products the till sells.
class ShopTemplate
{
public:
    static const ShopTemplate& on(bool on_tmpfs)
    {
        if (!on_tmpfs) {
            static const ShopTemplate disk(false);
            return disk;
        }
        static const ShopTemplate tmpfs(true);
        return tmpfs;
    }
    ~ShopTemplate()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    ShopTemplate(const ShopTemplate&) = delete;
    ShopTemplate& operator=(const ShopTemplate&) = delete;

    [[nodiscard]] const std::filesystem::path& database() const
    {
        return m_database;
    }
    [[nodiscard]] const std::vector<std::string>& product_ids() const
    {
        return m_products;
    }

private:
    explicit ShopTemplate(bool on_tmpfs)
    {
        m_dir = (on_tmpfs ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path())
            / ("qor-sale-bench-shop-" + std::to_string(::getpid()));
        big_shop::ShopOptions options;
        options.size = big_shop::ShopSize {}.scaled(SHOP_SCALE);
        options.protector = std::make_shared<platform::MemorySecretProtector>();
        m_database = big_shop::generate_shop(m_dir, options).database;
        persistence::Database db(m_database.string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        db.init_db(out);
        const bench::ProgramSyncEngine engine(db, m_dir);
        auto session = db.SessionLocal();
        for (const char* name : { "Funda", "Mica" }) {
            persistence::ProductoDB p;
            p.id = uuid::uuid4();
            p.nombre = name;
            p.precioVenta = 100.0;
            p.precioCompra = 60.0;
            p.cantidad = STOCK;
            m_products.push_back(p.id);
            session.add(std::move(p));
        }
        session.commit();
        const auto logged = session.scalar("SELECT COUNT(*) FROM sync_operations");
        std::printf("starting state (%s): a shop whose log holds %lld operations\n",
            on_tmpfs ? "tmpfs" : "disk",
            static_cast<long long>(logged ? std::get<std::int64_t>(*logged) : 0));
        session.close();
        // Every change in the file itself, so that a copy of the file alone is the whole state.
        static_cast<void>(db.SessionLocal().connection().rows("PRAGMA wal_checkpoint(TRUNCATE)"));
    }

    std::filesystem::path m_dir;
    std::filesystem::path m_database;
    std::vector<std::string> m_products;
};

class Scratch
{
public:
    /// `on_tmpfs`: in /dev/shm, where an fsync costs nothing and what is left is the code's own cost.
    explicit Scratch(bool on_tmpfs, bool with_capture = false)
    {
        m_dir = (on_tmpfs ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path())
            / ("qor-sale-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++s_counter));
        std::filesystem::create_directories(m_dir);
        const ShopTemplate& shop = ShopTemplate::on(on_tmpfs);
        std::filesystem::copy_file(shop.database(), m_dir / "qor_local.db");
        db = std::make_unique<persistence::Database>(
            (m_dir / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        db->init_db(out);
        auto session = db->SessionLocal();
        for (const auto& id : shop.product_ids()) {
            products.push_back(*session.get<persistence::ProductoDB>(id));
        }
        session.close();
        if (with_capture) {
            engine = std::make_unique<bench::ProgramSyncEngine>(*db, m_dir);
        }
    }
    ~Scratch()
    {
        engine.reset();
        db.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::unique_ptr<persistence::Database> db;
    std::unique_ptr<bench::ProgramSyncEngine> engine;
    std::vector<persistence::ProductoDB> products;

private:
    std::filesystem::path m_dir;
    static inline int s_counter = 0;
};

void check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
}

/// The anchor: the same sale rows with the C API, one transaction per sale.
class RawTill
{
public:
    explicit RawTill(const Scratch& scratch)
        : m_products(scratch.products)
    {
        check(sqlite3_open(scratch.db->path().c_str(), &m_db), m_db);
        for (const char* pragma : { "PRAGMA foreign_keys = ON",
                 "PRAGMA busy_timeout = 5000",
                 "PRAGMA journal_mode = WAL",
                 "PRAGMA synchronous = FULL" }) {
            check(sqlite3_exec(m_db, pragma, nullptr, nullptr, nullptr), m_db);
        }
        prepare(&m_read, "SELECT cantidad FROM productos WHERE id = ?");
        prepare(&m_lower, "UPDATE productos SET cantidad = ?, revision = revision + 1, updated_at = ? WHERE id = ?");
        prepare(&m_sale,
            "INSERT INTO ventas (id, fecha, totalVenta, totalCosto, discount, metodoPago, nombreCliente, created_at, "
            "updated_at, is_deleted, revision) VALUES (?, ?, ?, ?, 0.0, 'Efectivo', 'Público General', ?, ?, 0, 1)");
        prepare(&m_item,
            "INSERT INTO venta_items (id, ventaId, productoId, nombreProducto, cantidad, precioUnitarioVenta, "
            "precioUnitarioCompra, created_at, updated_at, is_deleted, revision) VALUES (?, ?, ?, ?, 1, 100.0, 60.0, "
            "?, "
            "?, 0, 1)");
    }
    ~RawTill()
    {
        for (sqlite3_stmt* stmt : { m_read, m_lower, m_sale, m_item }) {
            sqlite3_finalize(stmt);
        }
        sqlite3_close(m_db);
    }
    RawTill(const RawTill&) = delete;
    RawTill& operator=(const RawTill&) = delete;

    void sell(const std::vector<std::string>& ids, const std::string& now)
    {
        check(sqlite3_exec(m_db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), m_db);
        bind_text(m_sale, 1, ids[0]);
        bind_text(m_sale, 2, now);
        sqlite3_bind_double(m_sale, 3, 200.0);
        sqlite3_bind_double(m_sale, 4, 120.0);
        bind_text(m_sale, 5, now);
        bind_text(m_sale, 6, now);
        run(m_sale);
        for (std::size_t i = 0; i < m_products.size(); ++i) {
            const auto& product = m_products[i];
            bind_text(m_read, 1, product.id);
            check(sqlite3_step(m_read), m_db);
            const std::int64_t stock = sqlite3_column_int64(m_read, 0);
            sqlite3_reset(m_read);
            bind_text(m_item, 1, ids[i + 1]);
            bind_text(m_item, 2, ids[0]);
            bind_text(m_item, 3, product.id);
            bind_text(m_item, 4, *product.nombre);
            bind_text(m_item, 5, now);
            bind_text(m_item, 6, now);
            run(m_item);
            sqlite3_bind_int64(m_lower, 1, stock - 1);
            bind_text(m_lower, 2, now);
            bind_text(m_lower, 3, product.id);
            run(m_lower);
        }
        check(sqlite3_exec(m_db, "COMMIT", nullptr, nullptr, nullptr), m_db);
    }

private:
    void prepare(sqlite3_stmt** stmt, const char* sql)
    {
        check(sqlite3_prepare_v2(m_db, sql, -1, stmt, nullptr), m_db);
    }
    static void bind_text(sqlite3_stmt* stmt, int index, const std::string& text)
    {
        sqlite3_bind_text(stmt, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    }
    void run(sqlite3_stmt* stmt)
    {
        check(sqlite3_step(stmt), m_db);
        sqlite3_reset(stmt);
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt* m_read = nullptr;
    sqlite3_stmt* m_lower = nullptr;
    sqlite3_stmt* m_sale = nullptr;
    sqlite3_stmt* m_item = nullptr;
    std::vector<persistence::ProductoDB> m_products;
};

void thousand_sales(benchmark::State& state, bool with_capture, const char* what, double goal)
{
    const bool on_tmpfs = state.range(0) != 0;
    double ours_total = 0;
    double raw_total = 0;
    double ours_cpu = 0;
    double raw_cpu = 0;
    for (auto _ : state) {
        const Scratch ours_db(on_tmpfs, with_capture);
        const business::SaleService service(ours_db.db->SessionLocal);
        business::SaleRequest request;
        for (const auto& product : ours_db.products) {
            request.lines.push_back({ product, 1 });
        }
        const Scratch raw_db(on_tmpfs);
        RawTill till(raw_db);
        // Every value the raw side writes is made before any timer starts.
        std::vector<std::vector<std::string>> ids(SALES);
        for (auto& sale_ids : ids) {
            sale_ids = { uuid::uuid4(), uuid::uuid4(), uuid::uuid4() };
        }
        const std::string now = "2026-12-17 23:00:00.000000";
        // The two sides take turns a block at a time, so that a slow spell of the disk falls on both.
        for (int from = 0; from < SALES; from += BLOCK) {
            auto start = Clock::now();
            auto cpu_start = thread_cpu_seconds();
            for (int sale = from; sale < from + BLOCK; ++sale) {
                benchmark::DoNotOptimize(service.record_sale(request));
            }
            ours_total += std::chrono::duration<double>(Clock::now() - start).count();
            ours_cpu += thread_cpu_seconds() - cpu_start;

            start = Clock::now();
            cpu_start = thread_cpu_seconds();
            for (int sale = from; sale < from + BLOCK; ++sale) {
                till.sell(ids[static_cast<std::size_t>(sale)], now);
            }
            raw_total += std::chrono::duration<double>(Clock::now() - start).count();
            raw_cpu += thread_cpu_seconds() - cpu_start;
        }
    }
    const double runs = static_cast<double>(state.iterations()) * SALES;
    const double ratio = ours_total / raw_total;
    state.counters["ours_us_per_sale"] = ours_total * 1e6 / runs;
    state.counters["raw_us_per_sale"] = raw_total * 1e6 / runs;
    state.counters["ratio"] = ratio;
    const double cpu_ratio = ours_cpu / raw_cpu;
    state.counters["goal"] = goal;
    state.counters["cpu_ratio"] = cpu_ratio;
    std::printf("1,000 sales %s, %s: %.1f us per sale, raw SQLite %.1f us: %.2fx (goal <= %.1fx) %s; "
                "thread CPU %.1f us, raw %.1f us: %.2fx\n",
        what,
        on_tmpfs ? "tmpfs" : "disk",
        ours_total * 1e6 / runs,
        raw_total * 1e6 / runs,
        ratio,
        goal,
        ratio <= goal ? "ok" : "OVER",
        ours_cpu * 1e6 / runs,
        raw_cpu * 1e6 / runs,
        cpu_ratio);
}

void ThousandSalesInARow(benchmark::State& state)
{
    thousand_sales(state, true, "with the change capture", GOAL_WITH_CAPTURE);
}
BENCHMARK(ThousandSalesInARow)->Unit(benchmark::kMillisecond)->Iterations(3)->ArgName("tmpfs")->Arg(0)->Arg(1);

void ThousandSalesInARowDataLayerAlone(benchmark::State& state)
{
    thousand_sales(state, false, "(data layer alone)", GOAL);
}
BENCHMARK(ThousandSalesInARowDataLayerAlone)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->ArgName("tmpfs")
    ->Arg(0)
    ->Arg(1);

} // namespace
