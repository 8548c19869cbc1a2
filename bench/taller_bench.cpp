// The workshop board over 100,000 and 1,000,000 repairs: from building the screen to its first rows painted,
// next to the raw SELECT of the same first page through the SQLite C API in the same run (rows read into
// strings), and the process's resident and peak memory once the screen's reads have settled. Goals: first
// rows within 300 ms, memory under 250 MB. Each iteration times both, alternating; the benchmark prints the
// times, the ratio to the anchor and the goals.
#include <QAbstractItemModel>
#include <QApplication>
#include <QEventLoop>
#include <QPixmap>
#include <QTableView>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

#include <sqlite3.h>

#include "bench_main.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/uuid.hpp"
#include "screen_rows.hpp"
#include "ui/page.hpp"
#include "ui/views/taller/taller_view.hpp"
#include "ui/worker.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr double GOAL_FIRST_MS = 300.0;
// Despite its name, this limit is held against the highest peak reading, not the resident one; the
// resident figure is only reported.
constexpr double GOAL_RSS_MB = 250.0;

// Prints SQLite's message and aborts on failure, so no timing is taken over a database whose
// transaction did not open or commit.
void exec(sqlite3* db, const char* sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::fprintf(stderr, "%s\n", error);
        std::abort();
    }
}

// The repairs with realistic texts; every tenth has a photo and every twentieth an inspection.
void fill(const std::string& path, int repairs)
{
    // A connection of its own, apart from the Database object. The tables must already exist, so
    // init_db has to run first.
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    // One transaction around the whole fill; otherwise each insert would commit on its own. Every
    // 20 repairs make 26 rows (20 repairs, 2 photos, 1 inspection, 3 captures), so 1,000,000
    // repairs come to 1,300,000 inserts.
    exec(db, "BEGIN");
    sqlite3_stmt* repair = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT INTO equipos (id, user_id, nombreCliente, telefonoCliente, marca, modelo, serial, falla, estado, "
        "precio, abono, recibimiento, is_deleted, revision, diasGarantia) VALUES (?, 1, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, "
        "0, 1, 30)",
        -1,
        &repair,
        nullptr);
    sqlite3_stmt* photo = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT INTO equipo_fotos (id, equipoId, localPath, position, createdAt, updatedAt, isDeleted, revision) "
        "VALUES (?, ?, ?, 0, '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000', 0, 1)",
        -1,
        &photo,
        nullptr);
    sqlite3_stmt* inspection = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT INTO visual_inspections (id, equipmentId, type, status, createdAt, updatedAt, notes, isDeleted, "
        "revision) VALUES (?, ?, 'CHECK_IN', 'DRAFT', '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000', '', "
        "0, 1)",
        -1,
        &inspection,
        nullptr);
    sqlite3_stmt* capture = nullptr;
    sqlite3_prepare_v2(db,
        "INSERT INTO visual_captures (id, inspectionId, angle, localPath, capturedAt, createdAt, updatedAt, "
        "isDeleted, revision) VALUES (?, ?, ?, '/c/x.jpg', '2026-01-01 00:00:00.000000', "
        "'2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000', 0, 1)",
        -1,
        &capture,
        nullptr);
    const char* statuses[] = { "Recibido", "En Revisión", "Reparado", "Sin Reparación", "Entregado" };
    // SQLITE_TRANSIENT makes SQLite copy the text at once. Most callers pass a temporary string
    // that is gone before sqlite3_step reads the binding.
    auto bind = [](sqlite3_stmt* stmt, int index, const std::string& text) {
        sqlite3_bind_text(stmt, index, text.c_str(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    };
    for (int i = 0; i < repairs; ++i) {
        const std::string id = qor::uuid::uuid4();
        char received[40];
        // Days stop at 28, so the date is valid in every month: i = 13 gives 2025-02-14 13:13. The
        // pattern repeats every 840 repairs, so many share one time. The latest, 2025-12-28 23:59,
        // falls on i = 839, 1679 and so on, 119 times in 100,000 repairs: more than a page of 100,
        // whose order then rests on the rowid.
        std::snprintf(
            received, sizeof received, "2025-%02d-%02d %02d:%02d:00.000000", 1 + i % 12, 1 + i % 28, i % 24, i % 60);
        bind(repair, 1, id);
        bind(repair, 2, "Cliente número " + std::to_string(i));
        bind(repair, 3, "809-555-" + std::to_string(1000 + i % 9000));
        bind(repair, 4, i % 2 ? "Samsung" : "Apple");
        bind(repair, 5, "Modelo " + std::to_string(i % 300));
        bind(repair, 6, "SN" + std::to_string(100000 + i));
        bind(repair, 7, "Pantalla rota y batería que no carga bien");
        bind(repair, 8, statuses[i % 5]);
        sqlite3_bind_double(repair, 9, 1500.0 + i);
        bind(repair, 10, received);
        sqlite3_step(repair);
        // A stepped statement must be reset before it takes new bindings. Reset keeps the old
        // values, so each round binds every parameter again.
        sqlite3_reset(repair);
        if (i % 10 == 0) {
            bind(photo, 1, qor::uuid::uuid4());
            bind(photo, 2, id);
            bind(photo, 3, "/fotos/" + id + ".jpg");
            sqlite3_step(photo);
            sqlite3_reset(photo);
        }
        // Multiples of 20 are also multiples of 10, so each inspected repair has a photo too.
        if (i % 20 == 0) {
            // Kept in a variable because the three captures below refer to it, while the ids of
            // photos and captures are used once.
            const std::string inspection_id = qor::uuid::uuid4();
            bind(inspection, 1, inspection_id);
            bind(inspection, 2, id);
            sqlite3_step(inspection);
            sqlite3_reset(inspection);
            for (const char* angle : { "FRONT", "BACK", "LEFT" }) {
                bind(capture, 1, qor::uuid::uuid4());
                bind(capture, 2, inspection_id);
                bind(capture, 3, angle);
                sqlite3_step(capture);
                sqlite3_reset(capture);
            }
        }
    }
    // Finalized before the close, since sqlite3_close refuses a connection that still has prepared
    // statements.
    for (sqlite3_stmt* stmt : { repair, photo, inspection, capture }) {
        sqlite3_finalize(stmt);
    }
    exec(db, "COMMIT");
    sqlite3_close(db);
}

// The anchor: the board's first page of repairs, read with the C API into strings.
double raw_select(const std::string& path)
{
    // The clock also covers opening, preparing and closing, so each call pays for a new connection
    // and not just for stepping through the rows.
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    // The rowid breaks ties between equal reception times and so keeps the page the same from run
    // to run. The loop below must read as many columns as are listed here, 11.
    sqlite3_prepare_v2(db,
        "SELECT id, nombreCliente, telefonoCliente, marca, modelo, serial, falla, estado, notasTecnicas, precio, "
        "localImagePath FROM equipos WHERE COALESCE(is_deleted, 0) = 0 ORDER BY recibimiento DESC, rowid DESC "
        "LIMIT 100",
        -1,
        &stmt,
        nullptr);
    std::vector<std::vector<std::string>> rows;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
        auto& row = rows.emplace_back();
        for (int c = 0; c < 11; ++c) {
            // SQLite returns a null pointer for a NULL column, and building a std::string from
            // that is undefined, so NULL becomes an empty string. The price arrives converted to
            // text.
            const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
            row.emplace_back(text != nullptr ? text : "");
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    benchmark::DoNotOptimize(rows);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_BoardFirstRows(benchmark::State& state)
{
    // The process id keeps simultaneous runs apart, but both sizes within one run use this same
    // path.
    const auto dir = std::filesystem::temp_directory_path() / ("qor-taller-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    ::setenv("QOR_RARORIVE_DATA_DIR", dir.c_str(), 1);
    const std::string path = (dir / "qor_local.db").string();
    auto database =
        std::make_shared<qor::persistence::Database>(path, std::make_shared<qor::platform::MemorySecretProtector>());
    std::ostringstream log;
    database->init_db(log);
    const int repairs = static_cast<int>(state.range(0));
    fill(path, repairs);
    qor::ui::Page page(dir / "client_storage.json");
    page.qor_database = database;
    // The window is sized and shown before the loop, so this work stays out of the measured times.
    page.window()->resize(1280, 860);
    page.window()->show();

    double board = 0;
    double raw = 0;
    double rss = 0;
    double peak = 0;
    int iterations = 0;
    for (auto _ : state) {
        raw += raw_select(path);
        // The view is handed over as a callable, not ready-made, so that its construction happens
        // inside the measurement.
        const qor::bench::ScreenRows measure = qor::bench::first_rows(
            page,
            [&page] { return qor::ui::TallerView(page, qor::persistence::User {}); },
            QStringLiteral("record_table"));
        board += measure.seconds;
        // Memory keeps the worst iteration, whereas the times are summed and averaged later.
        rss = std::max(rss, measure.rss_mb);
        peak = std::max(peak, measure.peak_mb);
        // With UseManualTime the library reports this value alone, which leaves raw_select out of
        // the benchmark's own time.
        state.SetIterationTime(measure.seconds);
        ++iterations;
    }
    // How many times longer the board takes than the raw page: 120 ms against 2 ms gives 60. Both
    // sums cover the same iterations, so no averaging is needed first.
    const double ratio = board / raw;
    const double first_ms = board * 1000.0 / iterations;
    const double raw_ms = raw * 1000.0 / iterations;
    state.counters["board_ms"] = first_ms;
    state.counters["goal_first_ms"] = GOAL_FIRST_MS;
    state.counters["raw_page_ms"] = raw_ms;
    state.counters["ratio"] = ratio;
    state.counters["rss_mb"] = rss;
    state.counters["peak_mb"] = peak;
    state.counters["goal_rss_mb"] = GOAL_RSS_MB;
    // The time goal applies to the mean: four iterations of 200 ms and one of 600 ms average 280
    // ms and pass. Exactly 300 ms still passes, while a peak of exactly 250 MB does not.
    const bool within = first_ms <= GOAL_FIRST_MS && peak < GOAL_RSS_MB;
    // A missed goal changes only the label and the printed line; the benchmark itself does not
    // fail.
    state.SetLabel(within ? "within goals" : "ABOVE GOAL");
    std::printf("workshop board over %d repairs: first rows %.1f ms (goal <= %.0f ms) %s, raw page %.2f ms (%.0fx); "
                "resident %.0f MB, peak %.0f MB (goal < %.0f MB) %s\n",
        repairs,
        first_ms,
        GOAL_FIRST_MS,
        first_ms <= GOAL_FIRST_MS ? "ok" : "OVER",
        raw_ms,
        ratio,
        rss,
        peak,
        GOAL_RSS_MB,
        peak < GOAL_RSS_MB ? "ok" : "OVER");
    database.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

} // namespace

// The fixed iteration count keeps the library from calling the function again and again to find
// one, which would refill the database each time.
BENCHMARK(BM_BoardFirstRows)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

// The application object belongs to main, so that it is gone before the program's exit handlers run.
int main(int argc, char** argv)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // Qt needs the application object before any widget exists, and the benchmarks create a
    // window. It also removes the arguments it recognises from argc and argv, so the benchmark
    // runner receives the rest.
    QApplication application(argc, argv);
    return qor::bench::run_benchmarks(argc, argv);
}
