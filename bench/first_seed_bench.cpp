// The first start after a shop's records arrived without sync revisions (written by an older version of the
// program, or a tool, straight into the file): the database work of the start and the sync engine that seeds
// them all into its log, each start in a process of its own so that its peak memory and the bytes it wrote
// are its own. Runs 10,000, 100,000 and 1,000,000 customers on disk (the folder of QOR_BENCH_DISK_DIR, else
// /var/tmp; refused when it is a tmpfs) and the smaller sizes on tmpfs (/dev/shm), where the fsyncs cost
// nothing and what is left is the program's own cost. The anchor is the same log rows written with the
// SQLite C API in one transaction. Prints, next to their goals: the seconds for 1,000,000 records, the bytes
// written against the final file, how the time grows per 10x of records, the peak memory, and the progress
// reports the start-up screen would have shown. QOR_FIRST_SEED_SIZES (e.g. "10000,100000") runs fewer sizes.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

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

constexpr double GOAL_SECONDS_1M = 120.0;
constexpr double GOAL_WRITTEN_PER_FILE = 3.0;
constexpr double GOAL_GROWTH_PER_10X = 11.0;
constexpr double GOAL_RSS_MB = 400.0;
constexpr long TMPFS_MAGIC_NUMBER = 0x01021994;
constexpr const char* CHILD_FLAG = "--first-start";
constexpr const char* ANCHOR_FLAG = "--anchor";
/// About the length of the log's envelope of one of these customers, for the anchor's rows.
constexpr std::size_t ANCHOR_PAYLOAD_BYTES = 420;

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

void exec(sqlite3* db, const char* sql)
{
    check(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), db);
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
    exec(db, "BEGIN");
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
    exec(db, "COMMIT");
    sqlite3_close(db);
}

/// Bytes this process has had written to storage so far.
std::int64_t written_bytes()
{
    std::ifstream io("/proc/self/io");
    std::string key;
    std::int64_t value = 0;
    while (io >> key >> value) {
        if (key == "write_bytes:") {
            return value;
        }
    }
    return -1;
}

double thread_cpu_seconds()
{
    timespec t {};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

/// What one start reports back to the benchmark.
struct Figures
{
    double seconds = 0;
    double cpu_seconds = 0;
    std::int64_t written = 0;
    std::int64_t seeded = 0;
    std::int64_t steps = 0;
    double first_report = -1;
};

void write_report(const std::string& report, const Figures& f)
{
    std::ofstream(report) << f.seconds << " " << f.cpu_seconds << " " << f.written << " " << f.seeded << " " << f.steps
                          << " " << f.first_report << "\n";
}

/// The measured start, in the child: the program's start-up database work, then the sync engine.
int first_start(const std::string& path, const std::string& report)
{
    Figures f;
    const std::int64_t written_before = written_bytes();
    {
        qor::persistence::Database db(path, protector());
        std::ostringstream out;
        db.init_db(out);
        static_cast<void>(db.get_or_create_local_user());
        std::int64_t last = 0;
        const auto start = Clock::now();
        const double cpu_start = thread_cpu_seconds();
        qor::local_link::SyncEngineOptions options;
        options.seed_progress = [&f, &last, start](std::int64_t seeded) {
            if (f.steps == 0) {
                f.first_report = std::chrono::duration<double>(Clock::now() - start).count();
            }
            ++f.steps;
            last = seeded;
        };
        qor::local_link::LinkedDeviceStore devices(db.SessionLocal);
        {
            const qor::local_link::SyncEngine engine(db.SessionLocal,
                std::make_shared<qor::local_link::AttachmentStore>(
                    std::filesystem::path(path).parent_path() / "attachments"),
                devices.get_or_create_windows_device_id(),
                options);
        }
        f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
        f.cpu_seconds = thread_cpu_seconds() - cpu_start;
        f.seeded = last;
    }
    // Every connection closed: the last one's checkpoint is counted too.
    f.written = written_bytes() - written_before;
    write_report(report, f);
    return 0;
}

std::string random_uuid(std::mt19937_64& random)
{
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text(36, '-');
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i != 8 && i != 13 && i != 18 && i != 23) {
            text[i] = HEX[random() & 15U];
        }
    }
    text[14] = '4';
    return text;
}

/// The anchor, in the child: the same rows of the log written with the C API, one transaction, the same
/// journal and sync settings as the program's connections.
int anchor_start(const std::string& path, const std::string& report)
{
    Figures f;
    const std::int64_t written_before = written_bytes();
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    sqlite3* db = nullptr;
    check(sqlite3_open(path.c_str(), &db), db);
    exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -131072; BEGIN IMMEDIATE");
    sqlite3_stmt* read = nullptr;
    sqlite3_stmt* operation = nullptr;
    sqlite3_stmt* revision = nullptr;
    check(sqlite3_prepare_v2(db, "SELECT id, nombre, telefono FROM clientes ORDER BY id", -1, &read, nullptr), db);
    check(sqlite3_prepare_v2(db,
              "INSERT INTO sync_operations (operationId, recordType, recordId, kind, revision, originDeviceId, "
              "occurredAt, payloadJson, payloadSha256, appliedAt) VALUES (?, 'client', ?, 'UPSERT', 1, "
              "'5f0c8a43-1111-4222-8333-444455556666', ?, ?, ?, ?)",
              -1,
              &operation,
              nullptr),
        db);
    check(sqlite3_prepare_v2(db,
              "INSERT INTO record_revisions (id, recordType, recordId, revision, originDeviceId, updatedAt, "
              "contentSha256) VALUES (?, 'client', ?, 1, '5f0c8a43-1111-4222-8333-444455556666', ?, ?)",
              -1,
              &revision,
              nullptr),
        db);
    std::mt19937_64 random(7);
    const std::string hash(64, 'a');
    std::int64_t n = 0;
    while (sqlite3_step(read) == SQLITE_ROW) {
        const std::string id(reinterpret_cast<const char*>(sqlite3_column_text(read, 0)));
        std::string payload = "{\"payload\":{\"id\":\"" + id + "\",\"nombre\":\""
            + reinterpret_cast<const char*>(sqlite3_column_text(read, 1)) + "\"}}";
        payload.resize(ANCHOR_PAYLOAD_BYTES, ' ');
        char when[40];
        std::snprintf(when, sizeof when, "2026-01-01 10:00:00.%06lld", static_cast<long long>(n % 1000000));
        const std::string operation_id = random_uuid(random);
        sqlite3_bind_text(operation, 1, operation_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(operation, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(operation, 3, when, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(operation, 4, payload.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(operation, 5, hash.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(operation, 6, when, -1, SQLITE_TRANSIENT);
        check(sqlite3_step(operation), db);
        sqlite3_reset(operation);
        const std::string revision_id = random_uuid(random);
        sqlite3_bind_text(revision, 1, revision_id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(revision, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(revision, 3, when, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(revision, 4, hash.c_str(), -1, SQLITE_TRANSIENT);
        check(sqlite3_step(revision), db);
        sqlite3_reset(revision);
        ++n;
    }
    sqlite3_finalize(read);
    sqlite3_finalize(operation);
    sqlite3_finalize(revision);
    exec(db, "COMMIT");
    check(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), db);
    sqlite3_close(db);
    f.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    f.cpu_seconds = thread_cpu_seconds() - cpu_start;
    f.seeded = n;
    f.written = written_bytes() - written_before;
    write_report(report, f);
    return 0;
}

struct Run
{
    Figures figures;
    double rss_mb = 0;
    std::int64_t file_bytes = 0;
};

/// One start (or the anchor) in a fresh process on a fresh copy of `pristine`.
Run run_child(const char* flag, const std::filesystem::path& pristine, const std::filesystem::path& folder)
{
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    std::filesystem::create_directories(folder);
    const auto path = folder / "qor_local.db";
    const auto report = folder / "report.txt";
    std::filesystem::copy_file(pristine, path, std::filesystem::copy_options::overwrite_existing);
    ::sync();
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/proc/self/exe", "first_seed_bench", flag, path.c_str(), report.c_str(), nullptr);
        std::_Exit(127);
    }
    int status = 0;
    rusage usage {};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(std::string("the child failed: ") + flag);
    }
    Run run;
    run.rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
    std::ifstream(report) >> run.figures.seconds >> run.figures.cpu_seconds >> run.figures.written >> run.figures.seeded
        >> run.figures.steps >> run.figures.first_report;
    run.file_bytes = static_cast<std::int64_t>(std::filesystem::file_size(path));
    std::filesystem::remove_all(folder, ignored);
    return run;
}

std::vector<int> sizes()
{
    std::vector<int> out;
    const char* listed = std::getenv("QOR_FIRST_SEED_SIZES");
    std::stringstream text(listed != nullptr ? listed : "10000,100000,1000000");
    std::string item;
    while (std::getline(text, item, ',')) {
        out.push_back(std::stoi(item));
    }
    return out;
}

std::filesystem::path disk_folder()
{
    const char* named = std::getenv("QOR_BENCH_DISK_DIR");
    const std::filesystem::path base = named != nullptr ? named : "/var/tmp";
    struct statfs info
    {
    };
    if (::statfs(base.c_str(), &info) != 0 || info.f_type == TMPFS_MAGIC_NUMBER) {
        throw std::runtime_error(base.string() + " is no disk folder");
    }
    return base / ("qor-first-seed-" + std::to_string(::getpid()));
}

const char* verdict(bool met)
{
    return met ? "within goal" : "ABOVE GOAL";
}

void BM_FirstStartSeeds(benchmark::State& state)
{
    const auto disk = disk_folder();
    const std::filesystem::path tmpfs = "/dev/shm/qor-first-seed-" + std::to_string(::getpid());
    std::map<int, Run> on_disk;
    std::map<int, Run> on_tmpfs;
    std::map<int, Run> anchor;
    bool met = true;
    for (auto _ : state) {
        for (const int n : sizes()) {
            std::filesystem::create_directories(disk);
            const auto pristine = disk / ("pristine-" + std::to_string(n) + ".db");
            prepare(pristine, n);
            on_disk[n] = run_child(CHILD_FLAG, pristine, disk / "start");
            anchor[n] = run_child(ANCHOR_FLAG, pristine, disk / "anchor");
            if (n <= 100000) {
                on_tmpfs[n] = run_child(CHILD_FLAG, pristine, tmpfs / "start");
            }
            std::filesystem::remove(pristine);
        }
        state.SetIterationTime(1);
    }
    std::error_code ignored;
    std::filesystem::remove_all(disk, ignored);
    std::filesystem::remove_all(tmpfs, ignored);

    std::printf("\n%9s  %8s %8s %8s  %8s %8s  %9s %9s %6s  %7s  %6s %8s  %8s %8s\n",
        "records",
        "disk s",
        "cpu s",
        "tmpfs s",
        "anchor s",
        "ratio",
        "written",
        "file",
        "w/file",
        "rss MB",
        "steps",
        "first s",
        "seeded",
        "growth");
    double previous = 0;
    int previous_n = 0;
    for (const auto& [n, run] : on_disk) {
        const auto& f = run.figures;
        const double ratio = f.seconds / anchor[n].figures.seconds;
        const double per_file = static_cast<double>(f.written) / static_cast<double>(run.file_bytes);
        const double growth = previous > 0 && n == previous_n * 10 ? f.seconds / previous : 0;
        const auto tmpfs_run = on_tmpfs.find(n);
        std::printf("%9d  %8.2f %8.2f %8s  %8.2f %8.2f  %8.0fM %8.0fM %6.2f  %7.1f  %6lld %8.2f  %8lld %8s\n",
            n,
            f.seconds,
            f.cpu_seconds,
            tmpfs_run != on_tmpfs.end() ? std::to_string(tmpfs_run->second.figures.seconds).substr(0, 6).c_str() : "-",
            anchor[n].figures.seconds,
            ratio,
            static_cast<double>(f.written) / 1e6,
            static_cast<double>(run.file_bytes) / 1e6,
            per_file,
            run.rss_mb,
            static_cast<long long>(f.steps),
            f.first_report,
            static_cast<long long>(f.seeded),
            growth > 0 ? std::to_string(growth).substr(0, 5).c_str() : "-");
        std::printf("           anchor: %.0fM written, %.2f per file; written %s (goal <= %.0fx), rss %s "
                    "(goal < %.0f MB), progress %s",
            static_cast<double>(anchor[n].figures.written) / 1e6,
            static_cast<double>(anchor[n].figures.written) / static_cast<double>(anchor[n].file_bytes),
            verdict(per_file <= GOAL_WRITTEN_PER_FILE),
            GOAL_WRITTEN_PER_FILE,
            verdict(run.rss_mb < GOAL_RSS_MB),
            GOAL_RSS_MB,
            f.steps > 0 && f.seeded == n ? "shown, ends on the full count" : "MISSING OR SHORT");
        met = met && per_file <= GOAL_WRITTEN_PER_FILE && run.rss_mb < GOAL_RSS_MB && f.steps > 0 && f.seeded == n;
        if (growth > 0) {
            std::printf(", growth %.1fx per 10x %s (goal <= %.0fx)",
                growth,
                verdict(growth <= GOAL_GROWTH_PER_10X),
                GOAL_GROWTH_PER_10X);
            met = met && growth <= GOAL_GROWTH_PER_10X;
        }
        if (n == 1000000) {
            std::printf(
                ", %.1f s %s (goal <= %.0f s)", f.seconds, verdict(f.seconds <= GOAL_SECONDS_1M), GOAL_SECONDS_1M);
            met = met && f.seconds <= GOAL_SECONDS_1M;
        }
        std::printf("\n");
        state.counters["s_" + std::to_string(n)] = f.seconds;
        state.counters["written_per_file_" + std::to_string(n)] = per_file;
        state.counters["rss_mb_" + std::to_string(n)] = run.rss_mb;
        previous = f.seconds;
        previous_n = n;
    }
    std::printf("\n");
    state.SetLabel(verdict(met));
}

} // namespace

BENCHMARK(BM_FirstStartSeeds)->Unit(benchmark::kSecond)->UseManualTime()->Iterations(1);

// Its own main: each measured start runs in a fresh process of this program.
int main(int argc, char** argv)
{
    if (argc == 4 && (std::string(argv[1]) == CHILD_FLAG || std::string(argv[1]) == ANCHOR_FLAG)) {
        try {
            return std::string(argv[1]) == CHILD_FLAG ? first_start(argv[2], argv[3]) : anchor_start(argv[2], argv[3]);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "%s\n", error.what());
            return 1;
        }
    }
    return qor::bench::run_benchmarks(argc, argv);
}
