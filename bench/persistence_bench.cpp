// Insert, update and query of 100,000 customers through the data layer, next to the same work done
// with the SQLite C API (prepared statements, the same PRAGMAs) in the same run. Every value the raw
// side writes is computed before its timer starts; the layer computes what it computes itself (search
// keys, change stamps). The program always runs with the sync engine's change capture installed, so
// the writes are timed with it too (the layer alone beside them). Goal: each write within 3x of raw, a
// query of tracked records and a display list's read (no change tracking) within 1.5x. Each runs with the
// database on disk and on tmpfs, with thread CPU time beside wall time. Each benchmark prints both
// times, the ratio and the goal.
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/time.hpp"
#include "core/support/uuid.hpp"
#include "program_sync.hpp"

namespace {

using namespace qor::persistence;
using Clock = std::chrono::steady_clock;

constexpr int CUSTOMERS = 100000;
constexpr double GOAL = 3.0;
/// A display list's read, without change tracking.
constexpr double DISPLAY_GOAL = 1.5;
/// A query whose records may be saved, tracked by the session.
constexpr double TRACKED_QUERY_GOAL = 1.5;

class Scratch
{
public:
    /// A fresh database under `base` (the temporary directory unless given).
    explicit Scratch(const std::filesystem::path& base = std::filesystem::temp_directory_path())
    {
        m_dir = base / ("qor-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++s_counter));
        std::filesystem::create_directories(m_dir);
        db = std::make_unique<Database>(path(), std::make_shared<qor::platform::MemorySecretProtector>());
        std::ostringstream out;
        db->init_db(out);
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

    [[nodiscard]] std::string path() const
    {
        return (m_dir / "qor_local.db").string();
    }

    /// Builds the sync engine as the program does at start (seeding what is there already).
    void start_sync_engine()
    {
        engine = std::make_unique<qor::bench::ProgramSyncEngine>(*db, m_dir);
    }

    std::unique_ptr<Database> db;
    std::unique_ptr<qor::bench::ProgramSyncEngine> engine;

private:
    std::filesystem::path m_dir;
    static inline int s_counter = 0;
};

// ---- the anchor: the SQLite C API on its own -----------------------------------------------------

class RawDb
{
public:
    explicit RawDb(const std::string& path)
    {
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(m_db));
        }
        sqlite3_busy_timeout(m_db, 5000);
        exec("PRAGMA foreign_keys = ON");
        exec("PRAGMA journal_mode = WAL");
        exec("PRAGMA synchronous = FULL");
    }
    ~RawDb()
    {
        sqlite3_close_v2(m_db);
    }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const char* sql)
    {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(m_db));
        }
    }
    sqlite3_stmt* prepare(const char* sql)
    {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(m_db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(m_db));
        }
        return stmt;
    }
    void done(sqlite3_stmt* stmt)
    {
        if (sqlite3_step(stmt) != SQLITE_DONE) {
            throw std::runtime_error(sqlite3_errmsg(m_db));
        }
        sqlite3_reset(stmt);
    }

private:
    sqlite3* m_db = nullptr;
};

void text(sqlite3_stmt* stmt, int index, const std::string& value)
{
    sqlite3_bind_text(stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
}

std::string column(sqlite3_stmt* stmt, int index)
{
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    return data == nullptr ? std::string()
                           : std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt, index)));
}

// ---- the customers both sides write ----------------------------------------------------------------

struct Customer
{
    std::string id;
    std::string nombre;
    std::string telefono;
    std::string direccion;
    std::string normalized_name;
    std::string normalized_phone;
    std::string stamp;
};

std::string id_of(int i)
{
    return "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
}

std::vector<Customer> customers()
{
    std::vector<Customer> out;
    out.reserve(CUSTOMERS);
    const std::string stamp = qor::format_stored(qor::utc_now());
    for (int i = 0; i < CUSTOMERS; ++i) {
        Customer c;
        c.id = id_of(i);
        c.nombre = "Cliente Número " + std::to_string(i);
        c.telefono = "+1 (555) " + std::to_string(1000000 + i);
        c.direccion = "Calle " + std::to_string(i);
        c.normalized_name = normalize_client_name(c.nombre);
        c.normalized_phone = normalize_client_phone(c.telefono);
        c.stamp = stamp;
        out.push_back(std::move(c));
    }
    return out;
}

const std::vector<Customer>& shop()
{
    static const std::vector<Customer> list = customers();
    return list;
}

void raw_insert(const std::string& path)
{
    RawDb db(path);
    sqlite3_stmt* insert = db.prepare(
        "INSERT INTO clientes (id, nombre, telefono, direccion, nota, normalizedName, normalizedPhone, created_at, "
        "updated_at, deleted_at, is_deleted, revision, originDeviceId) VALUES (?, ?, ?, ?, NULL, ?, ?, ?, ?, NULL, 0, "
        "1, "
        "NULL)");
    db.exec("BEGIN IMMEDIATE");
    for (const auto& c : shop()) {
        text(insert, 1, c.id);
        text(insert, 2, c.nombre);
        text(insert, 3, c.telefono);
        text(insert, 4, c.direccion);
        text(insert, 5, c.normalized_name);
        text(insert, 6, c.normalized_phone);
        text(insert, 7, c.stamp);
        text(insert, 8, c.stamp);
        db.done(insert);
    }
    db.exec("COMMIT");
    sqlite3_finalize(insert);
}

void report(benchmark::State& state, double layer_seconds, double raw_seconds, int iterations, double goal = GOAL)
{
    const double layer_ms = layer_seconds * 1000.0 / iterations;
    const double raw_ms = raw_seconds * 1000.0 / iterations;
    state.counters["layer_ms"] = layer_ms;
    state.counters["raw_ms"] = raw_ms;
    state.counters["ratio"] = layer_ms / raw_ms;
    state.counters["goal"] = goal;
    state.SetLabel(layer_ms / raw_ms <= goal ? "within goal" : "ABOVE GOAL");
}

double seconds_since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// CPU seconds this thread has used: on a busy machine the fairer measure of work that does not wait
/// for the disk.
double thread_cpu_seconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

/// Thread CPU time beside the wall time `report` gave: on a busy machine the steadier figure.
void report_cpu(benchmark::State& state, double layer_seconds, double raw_seconds, int iterations)
{
    state.counters["layer_cpu_ms"] = layer_seconds * 1000.0 / iterations;
    state.counters["raw_cpu_ms"] = raw_seconds * 1000.0 / iterations;
    state.counters["cpu_ratio"] = layer_seconds / raw_seconds;
}

/// The folder the databases of a run go in: the disk's temporary directory, or tmpfs (where an fsync costs
/// nothing and what is left is the code's own cost) when the benchmark's argument says so.
std::filesystem::path run_base(const benchmark::State& state)
{
    return state.range(0) != 0 ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
}

void insert_next_to_raw(benchmark::State& state, bool with_capture)
{
    static_cast<void>(shop());
    double layer = 0;
    double layer_cpu = 0;
    double raw = 0;
    double raw_cpu = 0;
    int n = 0;
    for (auto _ : state) {
        {
            Scratch scratch(run_base(state));
            if (with_capture) {
                scratch.start_sync_engine();
            }
            std::vector<ClienteDB> records;
            records.reserve(CUSTOMERS);
            for (const auto& c : shop()) {
                ClienteDB r;
                r.id = c.id;
                r.nombre = c.nombre; // plain assignment: the validators fill the search keys at the flush
                r.telefono = c.telefono;
                r.direccion = c.direccion;
                records.push_back(std::move(r));
            }
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_seconds();
            auto s = scratch.db->SessionLocal();
            for (auto& r : records) {
                s.add(std::move(r));
            }
            s.commit();
            layer += seconds_since(start);
            layer_cpu += thread_cpu_seconds() - cpu_start;
        }
        {
            Scratch scratch(run_base(state));
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_seconds();
            raw_insert(scratch.path());
            raw += seconds_since(start);
            raw_cpu += thread_cpu_seconds() - cpu_start;
        }
        ++n;
    }
    report(state, layer, raw, n);
    report_cpu(state, layer_cpu, raw_cpu, n);
}

// Both sides start from rows already read (the session holds the loaded records, the raw side their ids
// and revisions); the measured work changes one field of every row, raises its revision (checking the
// one read) and stamps its change time, in one committed transaction.
void BM_Insert(benchmark::State& state)
{
    insert_next_to_raw(state, true);
}

void BM_InsertDataLayerAlone(benchmark::State& state)
{
    insert_next_to_raw(state, false);
}

void update_next_to_raw(benchmark::State& state, bool with_capture)
{
    static_cast<void>(shop());
    double layer = 0;
    double layer_cpu = 0;
    double raw = 0;
    double raw_cpu = 0;
    int n = 0;
    for (auto _ : state) {
        {
            Scratch scratch(run_base(state));
            raw_insert(scratch.path());
            if (with_capture) {
                scratch.start_sync_engine();
            }
            auto s = scratch.db->SessionLocal();
            const auto rows = s.query<ClienteDB>().all();
            std::vector<std::string> addresses;
            addresses.reserve(rows.size());
            for (const auto& c : rows) {
                addresses.push_back("Avenida " + c->id);
            }
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_seconds();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                rows[i]->direccion = std::move(addresses[i]);
            }
            s.commit();
            layer += seconds_since(start);
            layer_cpu += thread_cpu_seconds() - cpu_start;
        }
        {
            Scratch scratch(run_base(state));
            raw_insert(scratch.path());
            RawDb db(scratch.path());
            struct Row
            {
                std::string id;
                std::int64_t revision;
                std::string direccion;
                std::string stamp;
            };
            std::vector<Row> rows;
            sqlite3_stmt* read = db.prepare("SELECT id, revision FROM clientes");
            while (sqlite3_step(read) == SQLITE_ROW) {
                rows.push_back({ column(read, 0), sqlite3_column_int64(read, 1), {}, {} });
            }
            sqlite3_finalize(read);
            for (auto& row : rows) {
                row.direccion = "Avenida " + row.id;
                row.stamp = qor::format_stored(qor::utc_now());
            }
            sqlite3_stmt* update = db.prepare(
                "UPDATE clientes SET direccion = ?, updated_at = ?, revision = ? WHERE id = ? AND revision IS ?");
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_seconds();
            db.exec("BEGIN IMMEDIATE");
            for (const auto& row : rows) {
                text(update, 1, row.direccion);
                text(update, 2, row.stamp);
                sqlite3_bind_int64(update, 3, row.revision + 1);
                text(update, 4, row.id);
                sqlite3_bind_int64(update, 5, row.revision);
                db.done(update);
            }
            db.exec("COMMIT");
            raw += seconds_since(start);
            raw_cpu += thread_cpu_seconds() - cpu_start;
            sqlite3_finalize(update);
        }
        ++n;
    }
    report(state, layer, raw, n);
    report_cpu(state, layer_cpu, raw_cpu, n);
}

void BM_Update(benchmark::State& state)
{
    update_next_to_raw(state, true);
}

void BM_UpdateDataLayerAlone(benchmark::State& state)
{
    update_next_to_raw(state, false);
}

/// The least a captured update can cost in this layout: the raw UPDATE of each row, plus its log row and its
/// revision written through the SQLite C API with the multi-row statements the capture uses, every text
/// (ids, payload, digests, times) made before the timer starts. What the captured update costs beyond
/// this is the program's own work (the session, building and hashing the payload); with `keyed` the
/// revisions sit in a table keyed by record instead of by a rowid, to show what that layout would save.
void update_log_floor(benchmark::State& state)
{
    static_cast<void>(shop());
    const bool keyed = state.range(1) != 0;
    constexpr int RUN = 64;
    double floor = 0;
    double floor_cpu = 0;
    double raw = 0;
    double raw_cpu = 0;
    // What each side's transaction put in the write-ahead log (every page it dirtied, once).
    double floor_wal_bytes = 0;
    double raw_wal_bytes = 0;
    int n = 0;
    for (auto _ : state) {
        for (const bool with_log : { true, false }) {
            Scratch scratch(run_base(state));
            raw_insert(scratch.path());
            scratch.start_sync_engine();
            scratch.engine.reset();
            RawDb db(scratch.path());
            if (keyed) {
                db.exec("CREATE TABLE revisions_by_record (id TEXT NOT NULL UNIQUE, recordType TEXT NOT NULL, "
                        "recordId TEXT NOT NULL, revision INTEGER NOT NULL, originDeviceId TEXT NOT NULL, updatedAt "
                        "DATETIME NOT NULL, contentSha256 TEXT, PRIMARY KEY (recordType, recordId)) WITHOUT ROWID");
                db.exec("INSERT INTO revisions_by_record SELECT id, recordType, recordId, revision, originDeviceId, "
                        "updatedAt, contentSha256 FROM record_revisions");
            }
            struct Row
            {
                std::string id;
                std::int64_t revision;
                std::string direccion;
                std::string stamp;
                std::string operation_id;
                std::string revision_id;
                std::string envelope;
                std::string hash;
            };
            std::vector<Row> rows;
            sqlite3_stmt* read = db.prepare("SELECT id, revision FROM clientes");
            while (sqlite3_step(read) == SQLITE_ROW) {
                rows.push_back({ column(read, 0), sqlite3_column_int64(read, 1), {}, {}, {}, {}, {}, {} });
            }
            sqlite3_finalize(read);
            const std::string device = "4f6c2a3e-1b7d-4c59-9a0e-3d2f8b6e5a17";
            for (auto& row : rows) {
                row.direccion = "Avenida " + row.id;
                row.stamp = qor::format_stored(qor::utc_now());
                row.operation_id = qor::uuid::uuid7();
                row.revision_id = qor::uuid::uuid7();
                row.envelope = "{\"attachmentHashes\":[],\"payload\":{\"createdAt\":\"2026-12-19T12:00:00Z\","
                               "\"direccion\":\""
                    + row.direccion + "\",\"id\":\"" + row.id
                    + "\",\"isDeleted\":false,\"nombre\":\"Cliente Número 1234\",\"nota\":null,\"originDeviceId\":\""
                    + device + "\",\"revision\":" + std::to_string(row.revision + 1)
                    + ",\"telefono\":\"+1 (555) 1001234\",\"updatedAt\":\"2026-12-19T12:00:00Z\"},"
                      "\"sourceOccurredAt\":\"2026-12-19T12:00:00Z\"}";
                row.hash = std::string(64, 'a');
            }
            sqlite3_stmt* update = db.prepare(
                "UPDATE clientes SET direccion = ?, updated_at = ?, revision = ?, originDeviceId = ? WHERE id = ? AND "
                "revision IS ?");
            std::string operations = "INSERT INTO sync_operations (operationId, recordType, recordId, kind, revision, "
                                     "originDeviceId, occurredAt, payloadJson, payloadSha256, appliedAt) VALUES ";
            std::string revisions = std::string("INSERT INTO ") + (keyed ? "revisions_by_record" : "record_revisions")
                + " (id, recordType, recordId, revision, originDeviceId, updatedAt, contentSha256) VALUES ";
            for (int i = 0; i < RUN; ++i) {
                operations += i == 0 ? "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
                revisions += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
            }
            revisions += " ON CONFLICT(recordType, recordId) DO UPDATE SET revision = excluded.revision, "
                         "originDeviceId = excluded.originDeviceId, updatedAt = excluded.updatedAt, "
                         "contentSha256 = excluded.contentSha256";
            sqlite3_stmt* log = db.prepare(operations.c_str());
            sqlite3_stmt* state_rows = db.prepare(revisions.c_str());
            const std::string client = "client";
            const std::string upsert = "UPSERT";
            if (with_log) {
                // As the capture sizes it for a flush of this many records.
                db.exec("PRAGMA cache_size = -300000");
            }
            db.exec("PRAGMA wal_checkpoint(TRUNCATE)");
            const auto start = Clock::now();
            const double cpu_start = thread_cpu_seconds();
            db.exec("BEGIN IMMEDIATE");
            for (std::size_t first = 0; first < rows.size(); first += RUN) {
                const std::size_t end = std::min(rows.size(), first + RUN);
                for (std::size_t i = first; i < end; ++i) {
                    const auto& row = rows[i];
                    text(update, 1, row.direccion);
                    text(update, 2, row.stamp);
                    sqlite3_bind_int64(update, 3, row.revision + 1);
                    text(update, 4, device);
                    text(update, 5, row.id);
                    sqlite3_bind_int64(update, 6, row.revision);
                    db.done(update);
                }
                if (!with_log || end - first < RUN) {
                    continue;
                }
                for (std::size_t i = first; i < end; ++i) {
                    const auto& row = rows[i];
                    const int o = static_cast<int>(i - first) * 10;
                    text(log, o + 1, row.operation_id);
                    text(log, o + 2, client);
                    text(log, o + 3, row.id);
                    text(log, o + 4, upsert);
                    sqlite3_bind_int64(log, o + 5, row.revision + 1);
                    text(log, o + 6, device);
                    text(log, o + 7, row.stamp);
                    text(log, o + 8, row.envelope);
                    text(log, o + 9, row.hash);
                    text(log, o + 10, row.stamp);
                    const int r = static_cast<int>(i - first) * 7;
                    text(state_rows, r + 1, row.revision_id);
                    text(state_rows, r + 2, client);
                    text(state_rows, r + 3, row.id);
                    sqlite3_bind_int64(state_rows, r + 4, row.revision + 1);
                    text(state_rows, r + 5, device);
                    text(state_rows, r + 6, row.stamp);
                    text(state_rows, r + 7, row.hash);
                }
                db.done(log);
                db.done(state_rows);
            }
            db.exec("COMMIT");
            (with_log ? floor_wal_bytes : raw_wal_bytes) +=
                static_cast<double>(std::filesystem::file_size(scratch.path() + "-wal"));
            (with_log ? floor : raw) += seconds_since(start);
            (with_log ? floor_cpu : raw_cpu) += thread_cpu_seconds() - cpu_start;
            sqlite3_finalize(log);
            sqlite3_finalize(state_rows);
            sqlite3_finalize(update);
        }
        ++n;
    }
    report(state, floor, raw, n);
    report_cpu(state, floor_cpu, raw_cpu, n);
    state.counters["floor_wal_MiB"] = floor_wal_bytes / n / (1024.0 * 1024.0);
    state.counters["raw_wal_MiB"] = raw_wal_bytes / n / (1024.0 * 1024.0);
}

void BM_UpdateLogFloor(benchmark::State& state)
{
    update_log_floor(state);
}

/// A list that only shows its rows reads them without change tracking; one whose records may be saved
/// loads them tracked.
void query_next_to_raw(benchmark::State& state, bool display_only)
{
    static_cast<void>(shop());
    const bool on_tmpfs = state.range(0) != 0;
    Scratch scratch(on_tmpfs ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path());
    raw_insert(scratch.path());
    double layer = 0;
    double raw = 0;
    double layer_cpu = 0;
    double raw_cpu = 0;
    double closing = 0;
    int n = 0;
    // Each pass adds its wall, CPU and closing seconds to the given sums.
    const auto layer_pass = [&](double& wall, double& cpu, double& close) {
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        auto s = scratch.db->SessionLocal();
        auto query = s.query<ClienteDB>().where(col("is_deleted") == false).order_by(desc(col("createdAt")));
        std::size_t count = 0;
        if (display_only) {
            auto rows = query.read();
            benchmark::DoNotOptimize(rows.data());
            count = rows.size();
        } else {
            auto rows = query.all();
            benchmark::DoNotOptimize(rows.data());
            count = rows.size();
        }
        wall += seconds_since(start);
        cpu += thread_cpu_seconds() - cpu_start;
        if (count != static_cast<std::size_t>(CUSTOMERS)) {
            state.SkipWithError("wrong row count");
        }
        // Letting go of what the session tracked, timed apart (it is not part of the anchor's work).
        const auto close_start = Clock::now();
        s.close();
        close += seconds_since(close_start);
    };
    const auto raw_pass = [&](double& wall, double& cpu) {
        RawDb db(scratch.path());
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        sqlite3_stmt* read =
            db.prepare("SELECT id, nombre, telefono, direccion, nota, normalizedName, normalizedPhone, created_at, "
                       "updated_at, "
                       "deleted_at, is_deleted, revision, originDeviceId FROM clientes WHERE is_deleted = 0 ORDER BY "
                       "created_at DESC");
        std::vector<ClienteDB> rows;
        while (sqlite3_step(read) == SQLITE_ROW) {
            ClienteDB r;
            r.id = column(read, 0);
            r.nombre = column(read, 1);
            r.telefono = column(read, 2);
            r.direccion = column(read, 3);
            if (sqlite3_column_type(read, 4) != SQLITE_NULL) {
                r.nota = column(read, 4);
            }
            r.normalizedName = column(read, 5);
            r.normalizedPhone = column(read, 6);
            r.createdAt = qor::parse_stored(column(read, 7));
            r.updatedAt = qor::parse_stored(column(read, 8));
            r.isDeleted = sqlite3_column_int64(read, 10) != 0;
            r.revision = sqlite3_column_int64(read, 11);
            rows.push_back(std::move(r));
        }
        sqlite3_finalize(read);
        benchmark::DoNotOptimize(rows.data());
        wall += seconds_since(start);
        cpu += thread_cpu_seconds() - cpu_start;
    };
    // One untimed pass of each side first: the first large read of a process pays for growing the heap
    // (page faults on fresh memory), and since the layer reads first it alone would pay it, in whichever
    // case runs first in the process.
    double unused = 0;
    layer_pass(unused, unused, unused);
    raw_pass(unused, unused);
    for (auto _ : state) {
        layer_pass(layer, layer_cpu, closing);
        raw_pass(raw, raw_cpu);
        ++n;
    }
    report(state, layer, raw, n, display_only ? DISPLAY_GOAL : TRACKED_QUERY_GOAL);
    state.counters["layer_cpu_ms"] = layer_cpu * 1000.0 / n;
    state.counters["raw_cpu_ms"] = raw_cpu * 1000.0 / n;
    state.counters["cpu_ratio"] = layer_cpu / raw_cpu;
    state.counters["close_ms"] = closing * 1000.0 / n;
    state.SetLabel(std::string(on_tmpfs ? "tmpfs, " : "disk, ")
        + (layer / raw <= (display_only ? DISPLAY_GOAL : TRACKED_QUERY_GOAL) ? "within goal" : "ABOVE GOAL")
        + (layer_cpu / raw_cpu <= (display_only ? DISPLAY_GOAL : TRACKED_QUERY_GOAL) ? " (cpu within goal)"
                                                                                     : " (cpu ABOVE GOAL)"));
}

void BM_Query(benchmark::State& state)
{
    query_next_to_raw(state, false);
}

void BM_QueryDisplayList(benchmark::State& state)
{
    query_next_to_raw(state, true);
}

} // namespace

BENCHMARK(BM_Insert)->Unit(benchmark::kMillisecond)->Iterations(3)->ArgName("tmpfs")->Arg(0)->Arg(1);
BENCHMARK(BM_InsertDataLayerAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->ArgName("tmpfs")->Arg(0)->Arg(1);
BENCHMARK(BM_Update)->Unit(benchmark::kMillisecond)->Iterations(2)->ArgName("tmpfs")->Arg(0)->Arg(1);
BENCHMARK(BM_UpdateDataLayerAlone)->Unit(benchmark::kMillisecond)->Iterations(3)->ArgName("tmpfs")->Arg(0)->Arg(1);
BENCHMARK(BM_UpdateLogFloor)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->ArgNames({ "tmpfs", "keyed" })
    ->Args({ 0, 0 })
    ->Args({ 1, 0 })
    ->Args({ 0, 1 })
    ->Args({ 1, 1 });
BENCHMARK(BM_Query)->Unit(benchmark::kMillisecond)->Iterations(3)->ArgName("tmpfs")->Arg(0)->Arg(1);
BENCHMARK(BM_QueryDisplayList)->Unit(benchmark::kMillisecond)->Iterations(3)->ArgName("tmpfs")->Arg(0)->Arg(1);
