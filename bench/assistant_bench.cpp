// The assistant's "sales of this year" over 100,000 sales next to the raw SQLite aggregate that gives the
// same totals, timed in the same run. Goal: within 3x of the raw aggregate. Build with
// -DCMAKE_BUILD_TYPE=Release for real numbers.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/assistant/repository.hpp"
#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "timing.hpp"

namespace {

using namespace qor;

constexpr int SALES = 100000;
constexpr double GOAL = 3.0;

void fill(persistence::Database& db)
{
    auto session = db.SessionLocal();
    std::mt19937 random(7);
    std::uniform_int_distribution<int> second(0, 2 * 365 * 86400 - 1);
    std::uniform_int_distribution<int> cents(100, 500000);
    const DateTime from = make_datetime(2025, 1, 1);
    session.ensure_write_transaction();
    for (int i = 0; i < SALES; ++i) {
        const double total = cents(random) / 100.0;
        session.execute("INSERT INTO ventas (id, fecha, totalVenta, totalCosto, is_deleted, revision) "
                        "VALUES (?, ?, ?, ?, ?, 1)",
            { "v" + std::to_string(i),
                format_stored(from + std::chrono::seconds(second(random))),
                total,
                total * 0.6,
                std::int64_t { i % 50 == 0 } });
    }
    session.commit();
}

double raw_year(sqlite3* raw, const std::string& start, const std::string& end)
{
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(raw,
        "SELECT COUNT(*), SUM(totalVenta), SUM(totalCosto) FROM ventas WHERE is_deleted = 0 AND fecha >= ? AND "
        "fecha < ?",
        -1,
        &statement,
        nullptr);
    sqlite3_bind_text(statement, 1, start.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, 2, end.c_str(), -1, SQLITE_TRANSIENT);
    double sum = 0.0;
    if (sqlite3_step(statement) == SQLITE_ROW) {
        sum = sqlite3_column_double(statement, 0) + sqlite3_column_double(statement, 1)
            + sqlite3_column_double(statement, 2);
    }
    sqlite3_finalize(statement);
    return sum;
}

} // namespace

int main()
{
    const auto dir = std::filesystem::temp_directory_path() / ("qor-assistant-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        persistence::Database db((dir / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream log;
        db.init_db(log);
        fill(db);
        sqlite3* raw = nullptr;
        sqlite3_open_v2(db.path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);

        const assistant::SqlBusinessRepository repository(db.SessionLocal);
        const assistant::PeriodWindow year {
            assistant::PeriodKind::Year, make_datetime(2026, 1, 1), make_datetime(2027, 1, 1), "2026"
        };
        const std::string start = format_stored(year.start);
        const std::string end = format_stored(year.end_exclusive);
        const auto [ours, anchor] =
            bench::paired_seconds([&] { bench::keep(repository.financial(year, false).sales_income); },
                [&] { bench::keep(raw_year(raw, start, end)); });
        bench::print_time_ratio("sales of this year (100,000 sales)", ours, "raw SQLite aggregate", anchor, GOAL);
        sqlite3_close(raw);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
