// The first start after 1,000,000 customers arrived without sync revisions (written by an older version of
// the program, or a tool, straight into the file): the database work of the start and the sync engine that
// seeds them all into its log, in a process of its own so that its peak resident memory is its own. Prints
// the peak memory against its goal (under 400 MB), the time, how many records were seeded and how many
// progress reports the start-up screen would have shown (it must show some, and end on the full count) with
// the seconds from the sync engine's start to the first of them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include "bench_main.hpp"
#include "core/local_link/attachment_store.hpp"
#include "core/local_link/device_store.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/secret_protector.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CUSTOMERS = 1'000'000;
constexpr double GOAL_RSS_MB = 400.0;
constexpr const char* CHILD_FLAG = "--first-start";

std::shared_ptr<qor::platform::SecretProtector> protector()
{
    return std::make_shared<qor::platform::MemorySecretProtector>();
}

void check(int rc, sqlite3* db)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        throw std::runtime_error(sqlite3_errmsg(db));
    }
}

/// A started shop file, then `customers` customers written as another writer would: plain rows with their
/// search keys, no revision in the sync log.
void prepare(const std::filesystem::path& path, int customers)
{
    {
        qor::persistence::Database db(path.string(), protector());
        std::ostringstream out;
        db.init_db(out);
        static_cast<void>(db.get_or_create_local_user());
    }
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
              "INSERT INTO clientes (id, nombre, telefono, normalizedName, normalizedPhone, created_at, updated_at, "
              "is_deleted, revision) VALUES (?, ?, ?, ?, ?, '2024-01-02 10:00:00.000000', "
              "'2024-01-02 10:00:00.000000', 0, 1)",
              -1,
              &insert,
              nullptr),
        db);
    for (int i = 0; i < customers; ++i) {
        const std::string id = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + i);
        const std::string name = "José Pérez Núñez " + std::to_string(i);
        const std::string phone = "+58 (412) " + std::to_string(1000000 + i);
        const std::string name_key = qor::persistence::normalize_client_name(name);
        const std::string phone_key = qor::persistence::normalize_client_phone(phone);
        sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 3, phone.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 4, name_key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 5, phone_key.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(insert), db);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
}

/// The measured start, in the child: its figures go to `report` as "seeded progress-reports
/// seconds-to-the-first-report".
int first_start(const std::string& path, const std::string& report)
{
    qor::persistence::Database db(path, protector());
    std::ostringstream out;
    db.init_db(out);
    static_cast<void>(db.get_or_create_local_user());
    std::int64_t steps = 0;
    std::int64_t last = 0;
    double first_report = -1;
    const auto start = Clock::now();
    qor::local_link::SyncEngineOptions options;
    options.seed_progress = [&steps, &last, &first_report, start](std::int64_t seeded) {
        if (steps == 0) {
            first_report = std::chrono::duration<double>(Clock::now() - start).count();
        }
        ++steps;
        last = seeded;
    };
    qor::local_link::LinkedDeviceStore devices(db.SessionLocal);
    const qor::local_link::SyncEngine engine(db.SessionLocal,
        std::make_shared<qor::local_link::AttachmentStore>(std::filesystem::path(path).parent_path() / "attachments"),
        devices.get_or_create_windows_device_id(),
        options);
    std::ofstream(report) << last << " " << steps << " " << first_report << "\n";
    return 0;
}

void BM_FirstStartSeedsAMillion(benchmark::State& state)
{
    const auto folder = std::filesystem::temp_directory_path() / ("qor-first-seed-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto pristine = folder / "pristine.db";
    prepare(pristine, CUSTOMERS);
    const auto path = folder / "qor_local.db";
    const auto report = folder / "report.txt";
    double rss_mb = 0;
    std::int64_t seeded = 0;
    std::int64_t steps = 0;
    double first_report = -1;
    for (auto _ : state) {
        std::filesystem::copy_file(pristine, path, std::filesystem::copy_options::overwrite_existing);
        const auto start = Clock::now();
        const pid_t child = ::fork();
        if (child == 0) {
            ::execl("/proc/self/exe", "first_seed_bench", CHILD_FLAG, path.c_str(), report.c_str(), nullptr);
            std::_Exit(127);
        }
        int status = 0;
        rusage usage {};
        ::wait4(child, &status, 0, &usage);
        state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("the first start failed");
            break;
        }
        rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
        std::ifstream(report) >> seeded >> steps >> first_report;
    }
    state.counters["records"] = CUSTOMERS;
    state.counters["seeded"] = static_cast<double>(seeded);
    state.counters["progress_reports"] = static_cast<double>(steps);
    state.counters["first_report_s"] = first_report;
    state.counters["peak_rss_mb"] = rss_mb;
    state.counters["goal_rss_mb"] = GOAL_RSS_MB;
    const bool met = rss_mb < GOAL_RSS_MB && seeded == CUSTOMERS && steps > 0;
    state.SetLabel(met ? "within goal" : "ABOVE GOAL");
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

} // namespace

BENCHMARK(BM_FirstStartSeedsAMillion)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// Its own main: the measured start runs in a fresh process of this program.
int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == CHILD_FLAG) {
        try {
            return first_start(argv[2], argv[3]);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    }
    return qor::bench::run_benchmarks(argc, argv);
}
