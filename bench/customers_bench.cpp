// The customer directory. First, its rows over 50,000 customers with 100,000 ledger movements: the load the
// screen shows (every live customer, newest first, with its balance) next to the raw SQLite C API reading the
// same rows and the same grouped sums, timed in the same run; goals within 3x of the raw queries and the
// process's peak resident memory under 250 MB. Then, over the big shop (the shared generator's default size:
// 30,000 repairs, 60,000 ledger movements, its operation log seeded and the change capture installed, as the
// running program has them), the booking that every opening does first, comparing every live repair with its
// movements: with nothing to book (goal <= 300 ms) and after 1,000 repairs changed (goal <= 1 s), each next to
// the raw aggregate of what every live repair has booked; and the screen itself, from its making to its rows
// painted (goal <= 300 ms), with the worst stall of the UI thread meanwhile (goal <= 200 ms) and whether the
// busy sign showed at once. Build with -DCMAKE_BUILD_TYPE=Release for real numbers.
#include <QApplication>
#include <QPixmap>
#include <QTableView>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench_main.hpp"
#include "big_shop.hpp"
#include "core/business/customers.hpp"
#include "core/business/ledger.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "program_sync.hpp"
#include "screen_rows.hpp"
#include "ui/page.hpp"
#include "ui/velto/record_table.hpp"
#include "ui/views/clientes_view.hpp"
#include "ui/worker.hpp"

namespace {

using namespace qor;
using SteadyClock = std::chrono::steady_clock;
using qor::bench::StallMeter;

constexpr int CUSTOMERS = 50000;
constexpr int MOVEMENTS = 100000;
constexpr double GOAL = 3.0;
constexpr double RSS_GOAL_MB = 250.0;
constexpr double GOAL_NOTHING_TO_BOOK_MS = 300.0;
constexpr double GOAL_THOUSAND_CHANGED_MS = 1000.0;
constexpr double GOAL_CONTENT_MS = 300.0;
constexpr double GOAL_STALL_MS = 200.0;
constexpr int CHANGED_REPAIRS = 1000;

// Fractional milliseconds on the steady clock, so a change of the system time during a run can't
// make an interval negative or too long.
double ms_since(SteadyClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

// For statements that return no rows. A failure ends the process at once, since figures taken over
// half-made data would mean nothing; the message is allocated by SQLite and has to go back through
// sqlite3_free.
void exec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", error);
        sqlite3_free(error);
        std::abort();
    }
}

// Owns a throwaway database of customers and movements in a temporary directory, open twice:
// through the program's own Database and through a read-only SQLite handle for the anchor. Both
// sides therefore read the same file.
class Directory
{
public:
    Directory()
    {
        // The process id in the name keeps two runs started side by side out of each other's
        // files.
        m_dir = std::filesystem::temp_directory_path() / ("qor-customers-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        db = std::make_unique<persistence::Database>(
            (m_dir / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        // Has to come before fill(), whose inserts need the tables to exist; what it writes to the
        // stream is dropped.
        db->init_db(out);
        fill();
        // Opened once the rows are committed. Without the create flag SQLite would refuse a
        // missing file rather than make an empty one.
        sqlite3_open_v2(db->path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    }
    ~Directory()
    {
        // Both connections are closed before the directory is removed, so no open handle is left
        // on a deleted file.
        sqlite3_close(raw);
        db.reset();
        std::error_code ignored;
        // The error_code overload reports a failure instead of throwing, which a destructor must
        // not let out.
        std::filesystem::remove_all(m_dir, ignored);
    }
    // A copy would close the same SQLite handle and remove the same directory a second time.
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    std::unique_ptr<persistence::Database> db;
    sqlite3* raw = nullptr;

private:
    void fill()
    {
        sqlite3* writer = nullptr;
        sqlite3_open(db->path().c_str(), &writer);
        // One transaction around both loops: otherwise each of the 150,000 inserts would commit by
        // itself, and making the data would take far longer than measuring it.
        exec(writer, "BEGIN");
        sqlite3_stmt* customer = nullptr;
        sqlite3_prepare_v2(writer,
            "INSERT INTO clientes (id, nombre, telefono, direccion, normalizedName, normalizedPhone, created_at, "
            "updated_at, is_deleted, revision) VALUES (?, ?, ?, ?, '', '', ?, ?, ?, 1)",
            -1,
            &customer,
            nullptr);
        for (int i = 0; i < CUSTOMERS; ++i) {
            const std::string id = "client-" + std::to_string(i);
            const std::string name = "Cliente número " + std::to_string(i);
            // Always four last digits, 1000 to 9999; the numbers repeat after 9,000 customers, so
            // a phone doesn't identify a customer here.
            const std::string phone = "809-555-" + std::to_string(1000 + i % 9000);
            char stamp[40];
            // Every part stays in range for any i, and days stop at 28 so that February is valid
            // too. Customer 13 gets 2024-02-14 10:13. The pattern repeats every 420 customers, so
            // many rows share a created_at and their order among themselves is open.
            std::snprintf(stamp, sizeof stamp, "2024-%02d-%02d 10:%02d:00.000000", 1 + i % 12, 1 + i % 28, i % 60);
            // SQLITE_TRANSIENT makes SQLite copy the text, needed because these strings die at the
            // end of each pass; the literals below live as long as the program and can be bound as
            // SQLITE_STATIC.
            sqlite3_bind_text(customer, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(customer, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(customer, 3, phone.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(customer, 4, i % 3 == 0 ? "" : "Calle Duarte 45, Santiago", -1, SQLITE_STATIC);
            sqlite3_bind_text(customer, 5, stamp, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(customer, 6, stamp, -1, SQLITE_TRANSIENT);
            // Every fiftieth customer is deleted: 1,000 of the 50,000, leaving 49,000 rows for the
            // live listing. Their movements stay, so the grouped sums still cover them.
            sqlite3_bind_int(customer, 7, i % 50 == 0 ? 1 : 0);
            sqlite3_step(customer);
            // A stepped statement must be reset before it can be bound again. The bindings survive
            // the reset, but each pass overwrites all seven.
            sqlite3_reset(customer);
        }
        sqlite3_finalize(customer);
        sqlite3_stmt* movement = nullptr;
        sqlite3_prepare_v2(writer,
            "INSERT INTO client_account_movements (id, clientId, type, amountMinor, occurredAt, description, "
            "createdAt, updatedAt, isDeleted, revision) VALUES (?, ?, ?, ?, '2024-05-01 10:00:00.000000', "
            "'Movimiento manual', '2024-05-01 10:00:00.000000', '2024-05-01 10:00:00.000000', 0, 1)",
            -1,
            &movement,
            nullptr);
        for (int i = 0; i < MOVEMENTS; ++i) {
            const std::string id = "movement-" + std::to_string(i);
            // 7 and 50,000 share no factor, so the first 50,000 movements reach every customer
            // once and the second 50,000 once more: exactly two each, scattered rather than in id
            // order. With a CUSTOMERS divisible by 7 only every seventh customer would get any.
            const std::string client = "client-" + std::to_string((i * 7) % CUSTOMERS);
            sqlite3_bind_text(movement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(movement, 2, client.c_str(), -1, SQLITE_TRANSIENT);
            // Movements i and i + 50,000 belong to the same customer and carry the same amount,
            // but not always the same type. For client-7, movement 1 is a CHARGE of 1001 and
            // movement 50,001 a PAYMENT of 1001; client-14 gets two charges of 1002. So the
            // grouping by type has both one and two groups per customer to make.
            sqlite3_bind_text(movement, 3, i % 3 == 0 ? "PAYMENT" : "CHARGE", -1, SQLITE_STATIC);
            sqlite3_bind_int64(movement, 4, 1000 + i % 50000);
            sqlite3_step(movement);
            sqlite3_reset(movement);
        }
        // Statements are finalized before the close below, since sqlite3_close refuses a
        // connection that still has some.
        sqlite3_finalize(movement);
        exec(writer, "COMMIT");
        sqlite3_close(writer);
    }

    std::filesystem::path m_dir;
};

// Built on the first call and kept until the program exits, so a run filtered to other benchmarks
// doesn't pay for it.
Directory& directory()
{
    static Directory d;
    return d;
}

/// The same rows and sums as the screen's first load, read with the SQLite C API into plain strings.
std::size_t raw_first_rows(sqlite3* db)
{
    struct Row
    {
        std::string id, nombre, telefono, direccion;
    };
    std::vector<Row> rows;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
        "SELECT id, nombre, telefono, direccion FROM clientes WHERE is_deleted IS 0 ORDER BY created_at DESC",
        -1,
        &stmt,
        nullptr);
    // A NULL column becomes an empty string. The copy is needed because SQLite's pointer is good
    // only until the next step.
    const auto text = [&](int column) {
        const auto* value = sqlite3_column_text(stmt, column);
        return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows.push_back({ text(0), text(1), text(2), text(3) });
    }
    // The first statement is released before its pointer is reused for the second query.
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(db,
        "SELECT clientId, type, SUM(amountMinor) FROM client_account_movements WHERE isDeleted = 0 "
        "GROUP BY clientId, type",
        -1,
        &stmt,
        nullptr);
    std::int64_t total = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        total += sqlite3_column_int64(stmt, 2);
    }
    sqlite3_finalize(stmt);
    // The remainder ties the second query to the result, so neither query's work looks unused to
    // the compiler. The value is thus not an exact row count, but off by at most 6.
    return rows.size() + static_cast<std::size_t>(total % 7);
}

// Reads the kernel's high-water mark for this process, given in kB: a line with 204800 kB gives
// 200.0. stod skips the blanks before the number and stops at the unit. The mark covers the whole
// life of the process, building the data included, and never falls; without such a line the result
// is 0.0.
double peak_rss_mb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stod(line.substr(6)) / 1024.0;
        }
    }
    return 0.0;
}

// Times both sides in turn within each iteration, so a slow spell of the machine weighs on both
// and the ratio stays steadier than either time. The library's own time covers the two together,
// which is why the separate figures go into counters.
void FirstRowsOf50000Customers(benchmark::State& state)
{
    // Taken before the loop, so that making the database isn't timed.
    Directory& d = directory();
    std::chrono::duration<double> ours_time {};
    std::chrono::duration<double> anchor_time {};
    for (auto _ : state) {
        auto start = SteadyClock::now();
        {
            persistence::Session session = d.db->SessionLocal();
            std::vector<business::CustomerRow> rows = business::load_customers(session);
            business::apply_balances(rows, business::load_balances(session));
            benchmark::DoNotOptimize(rows.size());
        }
        ours_time += SteadyClock::now() - start;
        start = SteadyClock::now();
        benchmark::DoNotOptimize(raw_first_rows(d.raw));
        anchor_time += SteadyClock::now() - start;
    }
    const double ratio = ours_time.count() / anchor_time.count();
    // Read here, before the later benchmarks build the big shop, whose memory would otherwise
    // raise the peak.
    const double rss = peak_rss_mb();
    state.counters["ours_ms"] = ours_time.count() * 1000.0 / static_cast<double>(state.iterations());
    state.counters["raw_ms"] = anchor_time.count() * 1000.0 / static_cast<double>(state.iterations());
    state.counters["ratio"] = ratio;
    state.counters["goal"] = GOAL;
    state.counters["peak_rss_mb"] = rss;
    std::printf("first rows of 50,000 customers: %.2fx of the raw SQLite queries (goal <= %.1fx) %s\n",
        ratio,
        GOAL,
        ratio <= GOAL ? "ok" : "OVER");
    std::printf(
        "peak resident memory: %.1f MB (goal < %.0f MB) %s\n", rss, RSS_GOAL_MB, rss < RSS_GOAL_MB ? "ok" : "OVER");
}
BENCHMARK(FirstRowsOf50000Customers)->Unit(benchmark::kMillisecond)->Iterations(5);

/// The big shop as the running program has it: migrated, its operation log seeded, the change capture on.
class BigShop
{
public:
    BigShop()
    {
        m_dir = std::filesystem::temp_directory_path() / ("qor-customers-bench-shop-" + std::to_string(::getpid()));
        ::setenv("QOR_RARORIVE_DATA_DIR", m_dir.c_str(), 1);
        big_shop::ShopOptions options;
        options.protector = std::make_shared<platform::MemorySecretProtector>();
        const auto made_at = SteadyClock::now();
        facts = big_shop::generate_shop(m_dir, options);
        db = std::make_shared<persistence::Database>(
            facts.database.string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        db->init_db(out);
        // The engine is given a reference to the database, so the destructor has to drop the
        // engine first.
        engine = std::make_unique<bench::ProgramSyncEngine>(*db, m_dir);
        // Opened after the migration, so the anchor sees the final tables.
        sqlite3_open_v2(db->path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
        std::printf("big shop: %lld customers, %lld repairs, %lld ledger movements (made and opened in %.1f s)\n",
            static_cast<long long>(facts.customers),
            static_cast<long long>(facts.repairs),
            static_cast<long long>(facts.ledger_movements),
            ms_since(made_at) / 1000.0);
    }
    ~BigShop()
    {
        sqlite3_close(raw);
        engine.reset();
        db.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    BigShop(const BigShop&) = delete;
    BigShop& operator=(const BigShop&) = delete;

    /// Gives `count` live repairs of live customers a new price, past the program (as a phone or another
    /// program would), so that each needs its charge booked again.
    void change_repairs(int count, int round)
    {
        sqlite3* writer = nullptr;
        sqlite3_open(db->path().c_str(), &writer);
        // The same repairs are picked on every call, because they are ordered by id and their
        // prices only go up: after rounds 1 to 5 each costs 15 more. The round must not be 0, or
        // the prices would stay as they are and nothing would need booking.
        const std::string sql = "UPDATE equipos SET precio = precio + " + std::to_string(round)
            + " WHERE id IN (SELECT e.id FROM equipos e JOIN clientes c ON c.id = e.clientId WHERE e.is_deleted = 0 "
              "AND c.is_deleted IS 0 AND e.precio > 0 ORDER BY e.id LIMIT "
            + std::to_string(count) + ")";
        exec(writer, sql.c_str());
        sqlite3_close(writer);
    }
    [[nodiscard]] const std::filesystem::path& dir() const
    {
        return m_dir;
    }

    big_shop::ShopFacts facts;
    std::shared_ptr<persistence::Database> db;
    std::unique_ptr<bench::ProgramSyncEngine> engine;
    sqlite3* raw = nullptr;

private:
    std::filesystem::path m_dir;
};

// One shop serves all the benchmarks below, and their price changes stay in it. That is why each
// books everything once before it starts measuring, whatever ran earlier.
BigShop& big_shop_db()
{
    static BigShop shop;
    return shop;
}

/// The anchor: what every live repair of a live customer has booked, summed per repair with the C API.
double raw_booked_per_repair(sqlite3* db)
{
    const auto start = SteadyClock::now();
    sqlite3_stmt* stmt = nullptr;
    // The conditions on the movements stand in the join and not in the WHERE, so a repair with
    // nothing booked still gives a row.
    sqlite3_prepare_v2(db,
        "SELECT e.id, e.precio, e.abono, SUM(CASE WHEN m.sourceType = 'REPAIR' THEN m.amountMinor END), "
        "SUM(CASE WHEN m.sourceType = 'REPAIR_DEPOSIT' THEN m.amountMinor END) FROM equipos e JOIN clientes c ON "
        "c.id = e.clientId LEFT JOIN client_account_movements m ON m.sourceId = e.id AND m.sourceType IN "
        "('REPAIR', 'REPAIR_DEPOSIT') AND m.isDeleted = 0 WHERE e.is_deleted = 0 AND c.is_deleted IS 0 GROUP BY "
        "e.id",
        -1,
        &stmt,
        nullptr);
    std::int64_t total = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        // A sum without any matching movement is NULL, which SQLite hands over as 0: a repair with
        // a charge of 5000 and no deposit adds 5000.
        total += sqlite3_column_int64(stmt, 3) - sqlite3_column_int64(stmt, 4);
    }
    sqlite3_finalize(stmt);
    benchmark::DoNotOptimize(total);
    return ms_since(start);
}

// Takes totals over all iterations and divides them here, so it must be called after the loop:
// 1,200 ms over 5 iterations is reported as 240 ms.
void report_booking(benchmark::State& state, const char* what, double ours_ms, double raw_ms, double goal_ms)
{
    const double runs = static_cast<double>(state.iterations());
    ours_ms /= runs;
    raw_ms /= runs;
    state.counters["ours_ms"] = ours_ms;
    state.counters["raw_aggregate_ms"] = raw_ms;
    state.counters["ratio"] = ours_ms / raw_ms;
    state.counters["goal_ms"] = goal_ms;
    std::printf("booking every live repair of the big shop, %s: %.1f ms (goal <= %.0f ms) %s; raw aggregate %.1f ms "
                "(%.2fx)\n",
        what,
        ours_ms,
        goal_ms,
        ours_ms <= goal_ms ? "ok" : "OVER",
        raw_ms,
        ours_ms / raw_ms);
}

void BookingWithNothingToBook(benchmark::State& state)
{
    BigShop& shop = big_shop_db();
    business::ClientLedgerService ledger(shop.db->SessionLocal);
    (void)ledger.reconcile_live_repairs(); // whatever the generator left is booked before timing
    double ours = 0;
    double raw = 0;
    for (auto _ : state) {
        raw += raw_booked_per_repair(shop.raw);
        const auto start = SteadyClock::now();
        const std::int64_t booked = ledger.reconcile_live_repairs();
        ours += ms_since(start);
        // Any booking here would mean the time includes writing, so the result is thrown out.
        // SkipWithError doesn't leave the loop by itself; the return does.
        if (booked != 0) {
            state.SkipWithError("repairs were booked where none had changed");
            return;
        }
    }
    report_booking(state, "nothing to book", ours, raw, GOAL_NOTHING_TO_BOOK_MS);
}
BENCHMARK(BookingWithNothingToBook)->Unit(benchmark::kMillisecond)->Iterations(5);

void BookingAfterAThousandRepairsChanged(benchmark::State& state)
{
    BigShop& shop = big_shop_db();
    business::ClientLedgerService ledger(shop.db->SessionLocal);
    (void)ledger.reconcile_live_repairs();
    double ours = 0;
    double raw = 0;
    int round = 0;
    for (auto _ : state) {
        // Keeps the price update out of the library's own time; the two sums below have their own
        // clocks and don't include it either.
        state.PauseTiming();
        shop.change_repairs(CHANGED_REPAIRS, ++round);
        state.ResumeTiming();
        raw += raw_booked_per_repair(shop.raw);
        const auto start = SteadyClock::now();
        const std::int64_t booked = ledger.reconcile_live_repairs();
        ours += ms_since(start);
        // Checked for equality: fewer means a change was missed, more means repairs nobody touched
        // were booked. The shop needs at least 1,000 live, priced repairs of live customers for
        // this to hold.
        if (booked != CHANGED_REPAIRS) {
            state.SkipWithError("not every changed repair was booked");
            return;
        }
    }
    report_booking(state, "1,000 repairs changed", ours, raw, GOAL_THOUSAND_CHANGED_MS);
}
BENCHMARK(BookingAfterAThousandRepairsChanged)->Unit(benchmark::kMillisecond)->Iterations(5);

/// Opens the directory on `page` and times it to its first rows painted, the worst stall until every load of
/// it settled, and whether its busy sign showed as soon as it was made.
struct Opening
{
    double content_ms = 0;
    /// Until the busy sign went: every balance booked, summed and shown.
    double balances_ms = 0;
    double stall_ms = 0;
    bool busy_at_once = false;
};
Opening open_directory(ui::Page& page, StallMeter& meter)
{
    Opening opening;
    // Restarted right before the view is made, so earlier work on this thread doesn't count as a
    // stall.
    meter.restart();
    const auto start = SteadyClock::now();
    QWidget* view = ui::ClientesView(page, ui::UserData {});
    page.add(view);
    auto* table = view->findChild<QTableView*>(QStringLiteral("record_table"));
    // Asked before any event is processed here, so a sign that comes up only on a later turn of
    // the event loop counts as missing.
    opening.busy_at_once = ui::table_busy(table);
    bench::wait_for_rows(*table->model());
    // grab() renders the window on the spot, so the time includes painting the rows and not just
    // having them in the model.
    benchmark::DoNotOptimize(page.window()->grab());
    opening.content_ms = ms_since(start);
    while (ui::table_busy(table)) {
        // Short slices keep events flowing on this thread while the busy state is checked again
        // and again.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    }
    opening.balances_ms = ms_since(start);
    // Waiting for the pool alone doesn't deliver what its loads posted to this thread, and
    // delivering that may start another load; three rounds follow such a chain three deep.
    for (int round = 0; round < 3; ++round) {
        ui::worker_pool().waitForDone();
        QCoreApplication::processEvents();
    }
    // Read before the page is cleared, so taking the screen down isn't counted as a stall.
    opening.stall_ms = meter.worst_ms();
    meter.stop();
    page.clear();
    ui::worker_pool().waitForDone();
    // Objects handed to deleteLater are destroyed now, not in the middle of the next opening's
    // timing.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return opening;
}

void ScreenOverTheBigShop(benchmark::State& state)
{
    const bool changed = state.range(0) != 0;
    BigShop& shop = big_shop_db();
    (void)business::ClientLedgerService(shop.db->SessionLocal).reconcile_live_repairs();
    ui::Page page(shop.dir() / "client_storage.json");
    page.qor_database = shop.db;
    page.window()->resize(1280, 860);
    page.window()->show();
    StallMeter meter;
    double content = 0;
    double balances = 0;
    double stall = 0;
    double raw = 0;
    bool busy_at_once = true;
    // Raised before use, so the rounds are 101 to 105 and every price really changes.
    int round = 100;
    for (auto _ : state) {
        if (changed) {
            shop.change_repairs(CHANGED_REPAIRS, ++round);
        }
        const auto start = SteadyClock::now();
        benchmark::DoNotOptimize(raw_first_rows(shop.raw));
        raw += ms_since(start);
        const Opening opening = open_directory(page, meter);
        content += opening.content_ms;
        balances += opening.balances_ms;
        // The worst opening decides, where the other times are averaged: one long stall is enough
        // to miss the goal. The busy sign is as strict and must have shown in every opening.
        stall = std::max(stall, opening.stall_ms);
        busy_at_once = busy_at_once && opening.busy_at_once;
        // The library expects seconds, so 240 ms is passed as 0.24. Only this figure becomes the
        // benchmark's time; the price update and the raw read stay out of it.
        state.SetIterationTime(opening.content_ms / 1000.0);
    }
    const double runs = static_cast<double>(state.iterations());
    content /= runs;
    balances /= runs;
    raw /= runs;
    state.counters["content_ms"] = content;
    state.counters["balances_ms"] = balances;
    state.counters["raw_rows_ms"] = raw;
    state.counters["worst_stall_ms"] = stall;
    state.counters["busy_at_once"] = busy_at_once ? 1 : 0;
    const char* what = changed ? "after 1,000 repairs changed" : "nothing to book";
    if (changed) {
        std::printf("customer directory over the big shop, %s: rows painted in %.1f ms (goal <= %.0f ms) %s, the "
                    "busy sign %s at once and went with the balances at %.1f ms; raw rows %.1f ms; worst stall %.1f ms "
                    "(goal <= %.0f ms) %s\n",
            what,
            content,
            GOAL_CONTENT_MS,
            content <= GOAL_CONTENT_MS ? "ok" : "OVER",
            busy_at_once ? "showed" : "did NOT show",
            balances,
            raw,
            stall,
            GOAL_STALL_MS,
            stall <= GOAL_STALL_MS ? "ok" : "OVER");
    } else {
        // Only this case prints the ratio to the raw rows, and only the other one the busy sign in
        // words; the busy_at_once counter is set for both.
        std::printf("customer directory over the big shop, %s: rows painted in %.1f ms (goal <= %.0f ms) %s, "
                    "balances at %.1f ms, raw rows %.1f ms (%.1fx); worst stall %.1f ms (goal <= %.0f ms) %s\n",
            what,
            content,
            GOAL_CONTENT_MS,
            content <= GOAL_CONTENT_MS ? "ok" : "OVER",
            balances,
            raw,
            content / raw,
            stall,
            GOAL_STALL_MS,
            stall <= GOAL_STALL_MS ? "ok" : "OVER");
    }
}
// Runs twice, with 0 for an unchanged shop and 1 for changed repairs, each with a page and a meter
// of its own over the same shop.
BENCHMARK(ScreenOverTheBigShop)
    ->ArgName("changed")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

} // namespace

// The application object belongs to main, so that it is gone before the program's exit handlers run.
int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Must exist before any widget is made. It reads the platform set above, and takes Qt's own
    // options out of argc and argv before the benchmark library sees them.
    QApplication application(argc, argv);
    return qor::bench::run_benchmarks(argc, argv);
}
