// The phone's first whole-shop copy ("syncBootstrapRequest") as the sync engine serves it, each case in a
// process of its own over a shop generated beforehand, with its operation log seeded as a started program
// has it:
// - the big shop (five years, about 227,000 records): more than the portable archive holds, so the request
//   is refused. Goals: the refusal within 1 s; the peak and the memory afterwards at the idle level.
//   Anchor: the raw row counts of the ten record tables through the SQLite C API. The same for a shop under
//   the records limit whose sales alone hold more values than one data file may.
// - a shop at the archive's limit (its sales just under the 1,000,000 values of one data file): the archive
//   is made and stored. Goal: the memory afterwards back at the idle level; its time and peak for the record.
// Idle is the resident memory of the opened shop with its engine, before the request.
// Run: taskset -c 3 build-rel/bench/bootstrap_bench

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include "big_shop.hpp"
#include "core/interop/sql_adapter.hpp"
#include "core/local_link/attachment_store.hpp"
#include "core/local_link/sync_engine.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/memory.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* DESKTOP_ID = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
constexpr const char* PHONE_ID = "11111111-2222-4333-8444-555555555555";
constexpr double REFUSAL_GOAL_SECONDS = 1.0;
/// What "back at the idle level" allows for: the allocator's own bookkeeping and caches of a few pages.
constexpr double IDLE_SLACK_MB = 16.0;

/// "VmRSS" or "VmHWM" of this process, in MB.
double status_mb(const std::string& field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0) {
            return std::stod(line.substr(field.size() + 1)) / 1024.0;
        }
    }
    return -1;
}

/// Starts the peak (VmHWM) again from the current resident size.
void reset_peak()
{
    std::ofstream("/proc/self/clear_refs") << "5";
}

/// Runs `work` in a child process; false when it failed.
bool in_child(const std::function<void()>& work)
{
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child == 0) {
        int status = 0;
        try {
            work();
        } catch (const std::exception& error) {
            std::printf("  failed: %s\n", error.what());
            status = 1;
        }
        std::fflush(stdout);
        std::_Exit(status);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void generate(const fs::path& folder, const qor::big_shop::ShopSize& size)
{
    qor::big_shop::ShopOptions options;
    options.size = size;
    options.last_day = "2025-05-31";
    options.protector = std::make_shared<qor::platform::MemorySecretProtector>();
    const auto start = std::chrono::steady_clock::now();
    const auto facts = qor::big_shop::generate_shop(folder, options);
    std::printf("  generated %lld sales, %lld customers, %lld repairs in %.1f s\n",
        static_cast<long long>(facts.sales),
        static_cast<long long>(facts.customers),
        static_cast<long long>(facts.repairs),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
}

/// The raw counts of the ten record tables and their children: what the least counting costs.
double raw_counts_seconds(const fs::path& database)
{
    sqlite3* db = nullptr;
    sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    const auto start = std::chrono::steady_clock::now();
    for (const char* table : { "equipos",
             "productos",
             "telefonos",
             "clientes",
             "revendedores",
             "ventas",
             "venta_items",
             "facturas",
             "client_account_movements",
             "cuadres",
             "cuadre_movements",
             "visual_inspections",
             "visual_captures",
             "visual_damage_markers" }) {
        sqlite3_stmt* statement = nullptr;
        sqlite3_prepare_v2(db, (std::string("SELECT COUNT(*) FROM ") + table).c_str(), -1, &statement, nullptr);
        while (sqlite3_step(statement) == SQLITE_ROW) { }
        sqlite3_finalize(statement);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    sqlite3_close(db);
    return seconds;
}

/// Opens the shop as the program does, its log seeded, and serves one bootstrap request.
void serve_bootstrap(const fs::path& folder, bool expect_refusal)
{
    const fs::path database = folder / "qor_local.db";
    qor::persistence::Database db(database.string(), std::make_shared<qor::platform::MemorySecretProtector>());
    std::ostringstream out;
    db.init_db(out);
    auto attachments = std::make_shared<qor::local_link::AttachmentStore>(folder / "LocalLink" / "attachments");
    const auto seeding = std::chrono::steady_clock::now();
    qor::local_link::SyncEngine engine(db.SessionLocal, attachments, DESKTOP_ID);
    std::printf(
        "  log seeded in %.1f s\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - seeding).count());
    // The program's idle level: started, its start-up work released.
    qor::memory::release_free_memory();
    const double idle = status_mb("VmRSS");
    reset_peak();

    const auto start = std::chrono::steady_clock::now();
    std::string outcome;
    long long size = 0;
    try {
        const qor::json::Value ready = engine.bootstrap(PHONE_ID);
        size = static_cast<long long>(ready.at("totalSize").as_int());
        outcome = "made, " + std::to_string(size / (1024 * 1024)) + " MiB";
    } catch (const qor::interop::SnapshotLimitError& refusal) {
        outcome = std::string("refused: ") + refusal.what();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double peak = status_mb("VmHWM");
    const double after = status_mb("VmRSS");
    const bool refused = outcome.rfind("refused", 0) == 0;

    std::printf("  %s\n", outcome.c_str());
    if (expect_refusal) {
        const double anchor = raw_counts_seconds(database);
        std::printf("  %-34s %8.3f s   raw counts %.3f s (x%.1f)   goal <= %.1f s   %s\n",
            "time to the refusal",
            seconds,
            anchor,
            seconds / anchor,
            REFUSAL_GOAL_SECONDS,
            refused && seconds <= REFUSAL_GOAL_SECONDS ? "met" : "NOT MET");
        std::printf("  %-34s %8.0f MB   idle %.0f MB   goal <= idle + %.0f MB   %s\n",
            "peak during the refusal",
            peak,
            idle,
            IDLE_SLACK_MB,
            peak <= idle + IDLE_SLACK_MB ? "met" : "NOT MET");
    } else {
        std::printf("  %-34s %8.3f s\n", "time to the archive", seconds);
        std::printf("  %-34s %8.0f MB   idle %.0f MB\n", "peak while making it", peak, idle);
    }
    std::printf("  %-34s %8.0f MB   idle %.0f MB   goal <= idle + %.0f MB   %s\n",
        "memory afterwards",
        after,
        idle,
        IDLE_SLACK_MB,
        after <= idle + IDLE_SLACK_MB && refused == expect_refusal ? "met" : "NOT MET");
}

} // namespace

int main()
{
    const fs::path root = fs::temp_directory_path() / ("qor-bootstrap-bench-" + std::to_string(::getpid()));
    fs::create_directories(root);
    bool ok = true;

    std::printf("The big shop (more than a portable archive holds)\n");
    ok = in_child([&] { generate(root / "big", qor::big_shop::ShopSize {}); }) && ok;
    ok = in_child([&] { serve_bootstrap(root / "big", true); }) && ok;

    // Under the records limit, over the values of one data file: 25,000 sales of 62,500 lines.
    std::printf("A shop whose sales alone exceed one data file of the archive\n");
    qor::big_shop::ShopSize sales_over = qor::big_shop::ShopSize {}.scaled(0.2);
    sales_over.sales = 25'000;
    sales_over.sale_lines = 62'500;
    ok = in_child([&] { generate(root / "sales", sales_over); }) && ok;
    ok = in_child([&] { serve_bootstrap(root / "sales", true); }) && ok;

    // A fifth of the big shop but its sales at 19%: 19,000 sales of 47,500 lines hold about 930,000 values.
    std::printf("A shop at the limit of the archive\n");
    qor::big_shop::ShopSize at_limit = qor::big_shop::ShopSize {}.scaled(0.2);
    at_limit.sales = 19'000;
    at_limit.sale_lines = 47'500;
    ok = in_child([&] { generate(root / "limit", at_limit); }) && ok;
    ok = in_child([&] { serve_bootstrap(root / "limit", false); }) && ok;

    std::error_code ignored;
    fs::remove_all(root, ignored);
    return ok ? 0 : 1;
}
