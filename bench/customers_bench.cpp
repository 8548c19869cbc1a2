// The customer directory's first rows over 50,000 customers with 100,000 ledger movements: the load the
// screen shows first (every live customer, newest first, with its balance) next to the raw SQLite C API
// reading the same rows and the same grouped sums, timed in the same run. Goals: within 3x of the raw
// queries, and the process's peak resident memory under 250 MB. Build with -DCMAKE_BUILD_TYPE=Release for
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
#include <vector>

#include "core/business/customers.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"

namespace {

using namespace qor;
using SteadyClock = std::chrono::steady_clock;

constexpr int CUSTOMERS = 50000;
constexpr int MOVEMENTS = 100000;
constexpr double GOAL = 3.0;
constexpr double RSS_GOAL_MB = 250.0;

void exec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", error);
        sqlite3_free(error);
        std::abort();
    }
}

class Directory
{
public:
    Directory()
    {
        m_dir = std::filesystem::temp_directory_path() / ("qor-customers-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        db = std::make_unique<persistence::Database>(
            (m_dir / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        db->init_db(out);
        fill();
        sqlite3_open_v2(db->path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    }
    ~Directory()
    {
        sqlite3_close(raw);
        db.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    std::unique_ptr<persistence::Database> db;
    sqlite3* raw = nullptr;

private:
    void fill()
    {
        sqlite3* writer = nullptr;
        sqlite3_open(db->path().c_str(), &writer);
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
            const std::string phone = "809-555-" + std::to_string(1000 + i % 9000);
            char stamp[40];
            std::snprintf(stamp, sizeof stamp, "2024-%02d-%02d 10:%02d:00.000000", 1 + i % 12, 1 + i % 28, i % 60);
            sqlite3_bind_text(customer, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(customer, 2, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(customer, 3, phone.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(customer, 4, i % 3 == 0 ? "" : "Calle Duarte 45, Santiago", -1, SQLITE_STATIC);
            sqlite3_bind_text(customer, 5, stamp, -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(customer, 6, stamp, -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(customer, 7, i % 50 == 0 ? 1 : 0);
            sqlite3_step(customer);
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
            const std::string client = "client-" + std::to_string((i * 7) % CUSTOMERS);
            sqlite3_bind_text(movement, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(movement, 2, client.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(movement, 3, i % 3 == 0 ? "PAYMENT" : "CHARGE", -1, SQLITE_STATIC);
            sqlite3_bind_int64(movement, 4, 1000 + i % 50000);
            sqlite3_step(movement);
            sqlite3_reset(movement);
        }
        sqlite3_finalize(movement);
        exec(writer, "COMMIT");
        sqlite3_close(writer);
    }

    std::filesystem::path m_dir;
};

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
    const auto text = [&](int column) {
        const auto* value = sqlite3_column_text(stmt, column);
        return value == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(value));
    };
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        rows.push_back({ text(0), text(1), text(2), text(3) });
    }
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
    return rows.size() + static_cast<std::size_t>(total % 7);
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
    return 0.0;
}

void FirstRowsOf50000Customers(benchmark::State& state)
{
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

} // namespace
