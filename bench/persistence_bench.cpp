// Insert, update and query of 100,000 customers through the data layer, next to the same work done
// with raw prepared SQLite statements in the same run. The layer should stay within 3x of raw SQLite.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/local_link/secrets.hpp"
#include "core/persistence/database.hpp"
#include "core/support/time.hpp"

namespace {

using namespace qor::persistence;

constexpr int CUSTOMERS = 100000;

class Scratch
{
public:
    Scratch()
    {
        m_dir = std::filesystem::temp_directory_path()
            / ("qor-bench-" + std::to_string(::getpid()) + "-" + std::to_string(++s_counter));
        std::filesystem::create_directories(m_dir);
        db = std::make_unique<Database>(
            (m_dir / "qor_local.db").string(), std::make_shared<qor::local_link::MemorySecretProtector>());
        std::ostringstream out;
        db->init_db(out);
    }
    ~Scratch()
    {
        db.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::unique_ptr<Database> db;

private:
    std::filesystem::path m_dir;
    static inline int s_counter = 0;
};

std::string id_of(int i)
{
    return "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
}

void layer_insert(Database& db)
{
    auto s = db.SessionLocal();
    for (int i = 0; i < CUSTOMERS; ++i) {
        ClienteDB c;
        c.id = id_of(i);
        // Plain assignment: the validators fill the search keys once, at the flush.
        c.nombre = "Cliente Número " + std::to_string(i);
        c.telefono = "+1 (555) " + std::to_string(1000000 + i);
        c.direccion = "Calle " + std::to_string(i);
        s.add(std::move(c));
    }
    s.commit();
}

void raw_insert(Database& db)
{
    Connection c(db.path());
    c.exec("BEGIN IMMEDIATE");
    Statement& insert = c.cached(
        "INSERT INTO clientes (id, nombre, telefono, direccion, nota, normalizedName, normalizedPhone, created_at, "
        "updated_at, deleted_at, is_deleted, revision, originDeviceId) VALUES (?, ?, ?, ?, NULL, ?, ?, ?, ?, NULL, 0, "
        "1, NULL)");
    for (int i = 0; i < CUSTOMERS; ++i) {
        const std::string nombre = "Cliente Número " + std::to_string(i);
        const std::string telefono = "+1 (555) " + std::to_string(1000000 + i);
        const std::string now = qor::format_stored(qor::utc_now());
        insert.bind_all({ id_of(i),
            nombre,
            telefono,
            "Calle " + std::to_string(i),
            normalize_client_name(nombre),
            normalize_client_phone(telefono),
            now,
            now });
        insert.run();
    }
    c.exec("COMMIT");
}

/// Runs `work` on a fresh database (after `setup`) and reports only the time of `work`.
template <class Setup, class Work> void timed(benchmark::State& state, Setup setup, Work work)
{
    for (auto _ : state) {
        Scratch scratch;
        setup(*scratch.db);
        const auto start = std::chrono::steady_clock::now();
        work(*scratch.db);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void nothing(Database&)
{
}

void BM_InsertLayer(benchmark::State& state)
{
    timed(state, nothing, layer_insert);
}

void BM_InsertRaw(benchmark::State& state)
{
    timed(state, nothing, raw_insert);
}

// Update: both sides start from rows already read (the layer's session holds the loaded records, the
// raw side their ids and revisions); the measured work is changing one field of every row, raising its
// revision and stamping its change time, in one committed transaction.
void BM_UpdateLayer(benchmark::State& state)
{
    for (auto _ : state) {
        Scratch scratch;
        raw_insert(*scratch.db);
        auto s = scratch.db->SessionLocal();
        const auto rows = s.query<ClienteDB>().all();
        const auto start = std::chrono::steady_clock::now();
        for (const auto& c : rows) {
            c->direccion = "Avenida " + c->id;
        }
        s.commit();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_UpdateRaw(benchmark::State& state)
{
    for (auto _ : state) {
        Scratch scratch;
        raw_insert(*scratch.db);
        Connection c(scratch.db->path());
        std::vector<std::pair<std::string, std::int64_t>> rows;
        Statement& read = c.cached("SELECT id, revision FROM clientes");
        while (read.step()) {
            rows.emplace_back(read.column_text(0), read.column_int(1));
        }
        read.reset();
        const auto start = std::chrono::steady_clock::now();
        c.exec("BEGIN IMMEDIATE");
        Statement& update = c.cached("UPDATE clientes SET direccion = ?, revision = ?, updated_at = ? WHERE id = ?");
        for (const auto& [id, revision] : rows) {
            update.bind_all({ "Avenida " + id, revision + 1, qor::format_stored(qor::utc_now()), id });
            update.run();
        }
        c.exec("COMMIT");
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void BM_QueryLayer(benchmark::State& state)
{
    timed(state, raw_insert, [&state](Database& db) {
        auto s = db.SessionLocal();
        auto rows = s.query<ClienteDB>().where(col("is_deleted") == false).order_by(desc(col("createdAt"))).all();
        benchmark::DoNotOptimize(rows.data());
        if (rows.size() != static_cast<std::size_t>(CUSTOMERS)) {
            state.SkipWithError("wrong row count");
        }
    });
}

void BM_QueryRaw(benchmark::State& state)
{
    timed(state, raw_insert, [](Database& db) {
        Connection c(db.path());
        std::vector<ClienteDB> rows;
        Statement& read = c.cached("SELECT id, nombre, telefono, direccion, nota, normalizedName, normalizedPhone, "
                                   "created_at, updated_at, deleted_at, is_deleted, revision, originDeviceId FROM "
                                   "clientes WHERE is_deleted = 0 ORDER BY created_at DESC");
        while (read.step()) {
            ClienteDB r;
            r.id = read.column_text(0);
            r.nombre = read.column_text(1);
            r.telefono = read.column_text(2);
            r.direccion = read.column_text(3);
            if (!read.column_is_null(4)) {
                r.nota = read.column_text(4);
            }
            r.normalizedName = read.column_text(5);
            r.normalizedPhone = read.column_text(6);
            r.createdAt = qor::parse_stored(read.column_text(7));
            r.updatedAt = qor::parse_stored(read.column_text(8));
            r.isDeleted = read.column_int(10) != 0;
            r.revision = read.column_int(11);
            rows.push_back(std::move(r));
        }
        read.reset();
        benchmark::DoNotOptimize(rows.data());
    });
}

} // namespace

BENCHMARK(BM_InsertLayer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_InsertRaw)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_UpdateLayer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_UpdateRaw)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QueryLayer)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_QueryRaw)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
