#include <gtest/gtest.h>

#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"

namespace qor::persistence::testing {
namespace {

constexpr int INCREMENTS = 300;

std::unique_ptr<Database> open(const std::string& path)
{
    return std::make_unique<Database>(path, std::make_shared<platform::MemorySecretProtector>());
}

// One writer process: increments of one product's stock, each its own unit of work. Every other one
// reads under the write lock; the rest read first and write later, and start again when the flush
// reports that the other writer got there in between.
int increment_in_child(const std::string& path)
{
    try {
        auto db = open(path);
        for (int i = 0; i < INCREMENTS; ++i) {
            const bool under_lock = i % 2 == 0;
            for (bool done = false; !done;) {
                auto s = db->SessionLocal();
                if (under_lock) {
                    s.ensure_write_transaction();
                }
                auto p = qor::testing::present(s.get<ProductoDB>("p1"), "ProductoDB");
                p->cantidad = *p->cantidad + 1;
                try {
                    s.commit();
                    done = true;
                } catch (const StaleDataError&) {
                    if (under_lock) {
                        throw;
                    }
                }
            }
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "writer failed: %s\n", e.what());
        return 1;
    }
}

TEST(ConcurrentWriters, TwoProcessesIncrementingOneRowLoseNoUpdate)
{
    qor::testing::TempDir dir;
    const std::string path = (dir.path() / "qor_local.db").string();
    {
        auto db = open(path);
        std::ostringstream out;
        db->init_db(out);
        auto s = db->SessionLocal();
        ProductoDB p;
        p.id = "p1";
        p.cantidad = 1;
        s.add(std::move(p));
        s.commit();
    }
    // No connection is open in this process while the writers run: SQLite's locks are per process and a
    // connection must never cross a fork.
    std::vector<pid_t> writers;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::_exit(increment_in_child(path));
        }
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Connection c(path);
    const auto row = c.rows("SELECT cantidad, revision FROM productos WHERE id = 'p1'").front();
    EXPECT_EQ(std::get<std::int64_t>(row[0]), 1 + 2 * INCREMENTS);
    EXPECT_EQ(std::get<std::int64_t>(row[1]), 1 + 2 * INCREMENTS);
}

} // namespace
} // namespace qor::persistence::testing
