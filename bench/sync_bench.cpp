// The record sync engine next to raw SQLite in the same run.
//
// - Push: 250 customer operations from a phone, applied under the conflict rules with their log entries and
//   record state, against inserting the same 250 customer rows with the SQLite C API in one transaction.
//   Goal: the push runs at no less than 40% of the raw insert rate, with the database on disk and on tmpfs
//   (thread CPU time beside wall time). The same for 1,000 operations in four messages against four raw
//   transactions.
// - Pull: a phone pages through a log of 100,000 operations, 250 per page; every page stays within the byte
//   budget and reads at most limit + 1 rows. The engine's side is the pull call alone: it reads each page,
//   turns every stored payload text into the wire operation the phone receives (validated, measured
//   against the budget) and gives back the reply object. Anchor: the same keyset paging with the SQLite C
//   API, every column read and the stored payload text taken as it is (no parsing), since a stored payload
//   is already the canonical text the phone receives. Goal: the pull runs at no less than 40% of that
//   rate, with the database on disk and on tmpfs. Neither side writes the reply into a frame (the
//   channel's work, the same for any page); the budget check of each page runs outside the timed part.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/local_link/attachment_store.hpp"
#include "core/local_link/codec.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"

namespace {

using namespace qor;
using namespace qor::local_link;
using Clock = std::chrono::steady_clock;

constexpr const char* PHONE = "0f0e0d0c-0b0a-4908-8706-050403020100";
constexpr const char* DESKTOP = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

class Scratch
{
public:
    /// A fresh shop database under `base` (the temporary directory unless given).
    explicit Scratch(const std::filesystem::path& base = std::filesystem::temp_directory_path())
    {
        m_dir = base / ("qor-sync-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++s_counter));
        std::filesystem::create_directories(m_dir);
        db = std::make_unique<persistence::Database>(
            (m_dir / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        db->init_db(out);
        store = std::make_shared<AttachmentStore>(m_dir / "attachments");
    }
    ~Scratch()
    {
        db.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::unique_ptr<persistence::Database> db;
    std::shared_ptr<AttachmentStore> store;

private:
    std::filesystem::path m_dir;
    static inline int s_counter = 0;
};

json::Value operations(int count, int round)
{
    json::Array ops;
    for (int i = 0; i < count; ++i) {
        const std::string id = "c" + std::to_string(round) + "-" + std::to_string(i);
        json::Object payload;
        payload["id"] = id;
        payload["nombre"] = "Cliente Número " + std::to_string(i);
        payload["telefono"] = "+1 (555) " + std::to_string(1000000 + i);
        payload["direccion"] = "Calle " + std::to_string(i);
        json::Object op;
        op["operationId"] = uuid::uuid4();
        op["recordType"] = "client";
        op["recordId"] = id;
        op["kind"] = "UPSERT";
        op["revision"] = 1;
        op["originDeviceId"] = PHONE;
        op["occurredAt"] = "2024-05-01T10:00:00Z";
        op["payload"] = json::Value(std::move(payload));
        ops.emplace_back(std::move(op));
    }
    return json::Value(std::move(ops));
}

void check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
}

/// The same customer rows through the C API, in one transaction, on the database's own settings.
void raw_insert(const std::string& path, int count, int round)
{
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    check(sqlite3_exec(db,
              "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA temp_store = MEMORY; BEGIN IMMEDIATE",
              nullptr,
              nullptr,
              nullptr),
        db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
              "INSERT INTO clientes (id, nombre, telefono, direccion, normalizedName, normalizedPhone, created_at, "
              "updated_at, is_deleted, revision, originDeviceId) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 1, ?)",
              -1,
              &insert,
              nullptr),
        db);
    const std::string now = format_stored(utc_now());
    for (int i = 0; i < count; ++i) {
        const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i);
        const std::string nombre = "Cliente Número " + std::to_string(i);
        const std::string telefono = "+1 (555) " + std::to_string(1000000 + i);
        const std::string direccion = "Calle " + std::to_string(i);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, nombre.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, telefono.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, direccion.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, nombre.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, telefono.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, now.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 8, now.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 9, PHONE, -1, SQLITE_STATIC);
        check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

/// CPU seconds this thread has used: on a busy machine the fairer measure of work that does not wait for
/// the disk.
double thread_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// The push's share of the raw insert rate.
constexpr double PUSH_GOAL = 0.40;

/// `messages` pushes of 250 operations each, against as many raw transactions of 250 rows, with the database
/// on disk (argument 0, the temporary directory) or on tmpfs (1, /dev/shm).
void push_next_to_raw(benchmark::State& state, int messages)
{
    constexpr int PER_MESSAGE = 250;
    const bool on_tmpfs = state.range(0) != 0;
    Scratch scratch(on_tmpfs ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path());
    SyncEngine engine(scratch.db->SessionLocal, scratch.store, DESKTOP);
    std::chrono::duration<double> push_total {};
    std::chrono::duration<double> raw_total {};
    double push_cpu = 0;
    double raw_cpu = 0;
    int round = 0;
    for (auto _ : state) {
        for (int m = 0; m < messages; ++m) {
            state.PauseTiming();
            const json::Value batch = operations(PER_MESSAGE, round * messages + m);
            state.ResumeTiming();
            const auto a = Clock::now();
            const double cpu_a = thread_cpu_seconds();
            const json::Value reply = engine.push(PHONE, batch);
            push_cpu += thread_cpu_seconds() - cpu_a;
            push_total += Clock::now() - a;
            benchmark::DoNotOptimize(reply);
        }
        const auto b = Clock::now();
        const double cpu_b = thread_cpu_seconds();
        for (int m = 0; m < messages; ++m) {
            raw_insert(scratch.db->path(), PER_MESSAGE, round * messages + m);
        }
        raw_cpu += thread_cpu_seconds() - cpu_b;
        raw_total += Clock::now() - b;
        ++round;
    }
    const double ratio = raw_total.count() / push_total.count();
    const double cpu_ratio = raw_cpu / push_cpu;
    state.counters["push_ms"] = 1000.0 * push_total.count() / round;
    state.counters["raw_ms"] = 1000.0 * raw_total.count() / round;
    state.counters["rate_vs_raw"] = ratio;
    state.counters["push_cpu_ms"] = 1000.0 * push_cpu / round;
    state.counters["raw_cpu_ms"] = 1000.0 * raw_cpu / round;
    state.counters["cpu_rate_vs_raw"] = cpu_ratio;
    state.counters["goal"] = PUSH_GOAL;
    state.SetLabel(std::string(on_tmpfs ? "tmpfs, " : "disk, ") + (ratio >= PUSH_GOAL ? "goal met" : "BELOW GOAL")
        + (cpu_ratio >= PUSH_GOAL ? " (cpu goal met)" : " (cpu BELOW GOAL)"));
}

void BM_Push250NextToRawInserts(benchmark::State& state)
{
    push_next_to_raw(state, 1);
}
BENCHMARK(BM_Push250NextToRawInserts)->Unit(benchmark::kMillisecond)->Iterations(20)->ArgName("tmpfs")->Arg(0)->Arg(1);

/// A message carries at most 250 operations: a phone with 1,000 pending sends four.
void BM_Push1000InFourMessagesNextToRawInserts(benchmark::State& state)
{
    push_next_to_raw(state, 4);
}
BENCHMARK(BM_Push1000InFourMessagesNextToRawInserts)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->ArgName("tmpfs")
    ->Arg(0)
    ->Arg(1);

/// A log of `count` applied operations of this computer, written directly (seeding it through the
/// capture would take most of the run).
void fill_log(persistence::Database& db, int count)
{
    sqlite3* raw = nullptr;
    check(sqlite3_open(db.path().c_str(), &raw), raw);
    check(sqlite3_exec(raw, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), raw);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(raw,
              "INSERT INTO sync_operations (operationId, recordType, recordId, kind, revision, originDeviceId, "
              "occurredAt, payloadJson, payloadSha256, appliedAt) VALUES (?, 'client', ?, 'UPSERT', 1, ?, ?, ?, ?, ?)",
              -1,
              &insert,
              nullptr),
        raw);
    const DateTime start = utc_now();
    for (int i = 0; i < count; ++i) {
        const std::string id = uuid::uuid4();
        const std::string record = "c" + std::to_string(i);
        const std::string when = format_stored(start + std::chrono::microseconds(i));
        const std::string envelope = R"({"attachmentHashes":[],"payload":{"id":")" + record
            + R"(","nombre":"Cliente Número )" + std::to_string(i) + R"(","nota":")" + std::string(200, 'n')
            + R"("},"sourceOccurredAt":"2024-05-01T10:00:00Z"})";
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, record.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, DESKTOP, -1, SQLITE_STATIC);
        sqlite3_bind_text(insert, 4, when.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, envelope.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 6, std::string(64, 'a').c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 7, when.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(insert), raw);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr), raw);
    sqlite3_close(raw);
}

/// Keyset paging of the same rows with the C API (one origin, as the engine reads each origin): every
/// column of 250 rows per page, each stored payload text taken as it is.
std::int64_t raw_pages(const std::string& path)
{
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    sqlite3_stmt* page = nullptr;
    check(sqlite3_prepare_v2(db,
              "SELECT operationId, recordType, recordId, kind, revision, originDeviceId, occurredAt, payloadJson "
              "FROM sync_operations WHERE originDeviceId = ?1 AND appliedAt IS NOT NULL AND occurredAt >= ?2 AND "
              "(occurredAt > ?2 OR operationId > ?3) ORDER BY occurredAt, operationId LIMIT 251",
              -1,
              &page,
              nullptr),
        db);
    std::string at;
    std::string id;
    std::int64_t rows = 0;
    while (true) {
        sqlite3_bind_text(page, 1, DESKTOP, -1, SQLITE_STATIC);
        sqlite3_bind_text(page, 2, at.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(page, 3, id.c_str(), -1, SQLITE_TRANSIENT);
        int n = 0;
        while (sqlite3_step(page) == SQLITE_ROW && n < 250) {
            id = reinterpret_cast<const char*>(sqlite3_column_text(page, 0));
            at = reinterpret_cast<const char*>(sqlite3_column_text(page, 6));
            std::size_t bytes = 0;
            for (int column = 1; column < 8; ++column) {
                if (column != 4 && column != 6) {
                    benchmark::DoNotOptimize(sqlite3_column_text(page, column));
                    bytes += static_cast<std::size_t>(sqlite3_column_bytes(page, column));
                }
            }
            benchmark::DoNotOptimize(sqlite3_column_int64(page, 4));
            benchmark::DoNotOptimize(bytes);
            ++n;
        }
        sqlite3_reset(page);
        rows += n;
        if (n < 250) {
            break;
        }
    }
    sqlite3_finalize(page);
    sqlite3_close(db);
    return rows;
}

/// The pull's share of the speed of raw keyset paging over the same rows.
constexpr double PULL_GOAL = 0.40;

/// Run with the database on disk (argument 0, the temporary directory) and on tmpfs (1, /dev/shm).
void BM_Pull100000InPages(benchmark::State& state)
{
    const bool on_tmpfs = state.range(0) != 0;
    Scratch scratch(on_tmpfs ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path());
    fill_log(*scratch.db, 100000);
    SyncEngine engine(scratch.db->SessionLocal,
        scratch.store,
        DESKTOP,
        SyncEngineOptions { .install_capture = false, .seed_existing = false });
    std::chrono::duration<double> pull_total {};
    std::chrono::duration<double> raw_total {};
    double pull_cpu = 0;
    double raw_cpu = 0;
    std::int64_t largest_page = 0;
    std::int64_t pages = 0;
    for (auto _ : state) {
        json::Value cursor;
        std::int64_t received = 0;
        pages = 0;
        while (true) {
            const auto a = Clock::now();
            const double cpu_a = thread_cpu_seconds();
            const json::Value page = engine.pull(PHONE, cursor, json::Value(250));
            pull_cpu += thread_cpu_seconds() - cpu_a;
            pull_total += Clock::now() - a;
            const auto bytes = static_cast<std::int64_t>(canonical_json_bytes(page.at("operations")).size());
            largest_page = std::max(largest_page, bytes);
            received += static_cast<std::int64_t>(page.at("operations").size());
            ++pages;
            cursor = page.at("nextCursor");
            if (!page.at("hasMore").as_bool()) {
                break;
            }
        }
        const auto b = Clock::now();
        const double cpu_b = thread_cpu_seconds();
        const std::int64_t raw = raw_pages(scratch.db->path());
        raw_cpu += thread_cpu_seconds() - cpu_b;
        raw_total += Clock::now() - b;
        if (received != 100000 || raw != 100000) {
            state.SkipWithError("not every operation was pulled");
            return;
        }
    }
    state.counters["pull_ms"] = 1000.0 * pull_total.count();
    state.counters["raw_ms"] = 1000.0 * raw_total.count();
    state.counters["pages"] = static_cast<double>(pages);
    state.counters["largest_page_bytes"] = static_cast<double>(largest_page);
    state.counters["budget_bytes"] = static_cast<double>(MAX_PULL_RESPONSE_BYTES);
    const double rate = raw_total.count() / pull_total.count();
    state.counters["rate_vs_raw"] = rate;
    state.counters["pull_cpu_ms"] = 1000.0 * pull_cpu;
    state.counters["raw_cpu_ms"] = 1000.0 * raw_cpu;
    state.counters["cpu_rate_vs_raw"] = raw_cpu / pull_cpu;
    state.counters["goal"] = PULL_GOAL;
    const bool within_budget = largest_page <= MAX_PULL_RESPONSE_BYTES;
    state.SetLabel(std::string(on_tmpfs ? "tmpfs, " : "disk, ")
        + (within_budget ? "every page within budget, " : "PAGE OVER BUDGET, ")
        + (rate >= PULL_GOAL ? "goal met" : "BELOW GOAL")
        + (raw_cpu / pull_cpu >= PULL_GOAL ? " (cpu goal met)" : " (cpu BELOW GOAL)"));
}
BENCHMARK(BM_Pull100000InPages)->Unit(benchmark::kMillisecond)->Iterations(1)->ArgName("tmpfs")->Arg(0)->Arg(1);

} // namespace
