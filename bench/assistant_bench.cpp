// The assistant's whole answer to "ventas de este año" over 100,000 sales (question folded and routed,
// period resolved, figures read through the repository, answer texts built) next to the raw SQLite
// aggregate that gives the same sales totals, timed in the same run. Goal: within 3x of the raw
// aggregate. Build with -DCMAKE_BUILD_TYPE=Release for real numbers.
#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>

#include "core/assistant/engine.hpp"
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
    int status = 0;
    const auto dir = std::filesystem::temp_directory_path() / ("qor-assistant-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        persistence::Database db((dir / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream log;
        db.init_db(log);
        fill(db);
        sqlite3* raw = nullptr;
        sqlite3_open_v2(db.path().c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);

        const assistant::LocalAssistantEngine engine(
            assistant::sql_business_figures(std::make_shared<assistant::SqlBusinessRepository>(db.SessionLocal)),
            {},
            [] { return make_datetime(2026, 6, 15, 12); });
        const assistant::PeriodWindow year =
            assistant::resolve_period("ventas de este año", make_datetime(2026, 6, 15));
        if (year.start != make_datetime(2026, 1, 1) || year.end_exclusive != make_datetime(2027, 1, 1)) {
            std::fprintf(stderr, "the question does not name the year 2026\n");
            status = 1;
        }
        const std::string start = format_stored(year.start);
        const std::string end = format_stored(year.end_exclusive);
        const auto answer = engine.respond("ventas de este año");
        std::printf("%s: %s %s\n",
            answer.title.c_str(),
            answer.metrics.front().label.c_str(),
            answer.metrics.front().value.c_str());
        const auto [ours, anchor] =
            bench::paired_seconds([&] { bench::keep(engine.respond("ventas de este año").metrics.size()); },
                [&] { bench::keep(raw_year(raw, start, end)); });
        bench::print_time_ratio(
            "answer to \"ventas de este año\" (100,000 sales)", ours, "raw SQLite aggregate", anchor, GOAL);
        sqlite3_close(raw);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return status;
}
