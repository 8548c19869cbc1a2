// The database work of the program's start-up (the migrations of init_db, the creation of missing
// tables, the protection of old device locks, the local user, then the sync engine's start: this
// computer's device id, the seeding scan and the change capture) on a shop with 100,000 customers that
// has started before, next to the same start on an empty database in the same run, the two alternating.
// The start-up screen's fixed pause is not part of it. Goal: within 5x of the empty start. A second case adds
// 100,000 repairs, half of them of walk-in customers whose phone no customer has, each with a device lock.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/time.hpp"
#include "program_sync.hpp"
#include "run_folders.hpp"
#include "start_compare.hpp"

namespace {

using namespace qor::persistence;
using Clock = std::chrono::steady_clock;

constexpr int CUSTOMERS = 100000;
constexpr int REPAIRS = 100000;
constexpr double GOAL = 5.0;

std::filesystem::path scratch_folder(const char* name)
{
    return qor::bench::run_folder("qor-startup", name);
}

std::shared_ptr<qor::platform::SecretProtector> protector()
{
    return std::make_shared<qor::platform::MemorySecretProtector>();
}

/// The sync engine as the program starts it before the access screen shows.
void start_sync_engine(Database& db, const std::filesystem::path& folder)
{
    const qor::bench::ProgramSyncEngine engine(db, folder);
    benchmark::DoNotOptimize(&engine);
}

/// A database file that has been started once, with `customers` customers (names with accents and
/// blanks, phones written with signs), `repairs` repairs and the local user.
std::string prepared(const char* name, int customers, int repairs = 0)
{
    const auto path = (scratch_folder(name) / "qor_local.db").string();
    Database db(path, protector());
    std::ostringstream out;
    db.init_db(out);
    static_cast<void>(db.get_or_create_local_user());
    auto s = db.SessionLocal();
    qor::bench::add_customers(s, customers);
    for (int i = 0; i < repairs; ++i) {
        EquipoDB e;
        e.id = "00000000-0000-4000-9000-" + std::to_string(100000000000LL + i);
        const bool walk_in = i % 2 == 1 || customers == 0;
        if (!walk_in) {
            e.clientId = qor::bench::customer_id(i % customers);
        }
        e.telefonoCliente = "+58 (414) 777-" + std::to_string(100000 + i);
        e.marca = "Samsung";
        e.password = "PIN " + std::to_string(1000 + i % 9000);
        s.add(std::move(e));
    }
    s.commit();
    // A later start is timed: the first whole start after the customers arrived (their search keys checked,
    // the sync log seeded with them) is made here.
    db.init_db(out);
    start_sync_engine(db, std::filesystem::path(path).parent_path());
    return path;
}

double start_up(const std::string& path)
{
    const auto start = Clock::now();
    Database db(path, protector());
    std::ostringstream out;
    db.init_db(out);
    benchmark::DoNotOptimize(db.get_or_create_local_user());
    start_sync_engine(db, std::filesystem::path(path).parent_path());
    return std::chrono::duration<double>(Clock::now() - start).count();
}

void compare(benchmark::State& state, const std::string& busy)
{
    static const std::string empty = prepared("empty", 0);
    qor::bench::compare_starts(state, busy, empty, start_up, GOAL);
}

void BM_StartUp(benchmark::State& state)
{
    static const std::string busy = prepared("busy", CUSTOMERS);
    compare(state, busy);
}

void BM_StartUpWithRepairs(benchmark::State& state)
{
    static const std::string busy = prepared("repairs", CUSTOMERS, REPAIRS);
    compare(state, busy);
}

} // namespace

BENCHMARK(BM_StartUp)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_StartUpWithRepairs)->Unit(benchmark::kMillisecond)->Iterations(10);
