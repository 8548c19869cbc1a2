#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include "core/local_link/attachment_store.hpp"
#include "core/platform/secret_protector.hpp"
#include "sync_fixture.hpp"

namespace qor::local_link::testing {
namespace {

using json::Value;
using namespace persistence;

/// A database that a killed child process was writing. No thread runs in this process when it forks.
class SyncCrashTest : public SyncTest
{
};

/// A child process that pushes 250 operations into the database, to be killed during the push.
void push_in_child(const std::filesystem::path& database,
    const std::filesystem::path& attachments,
    const std::string& phone,
    const Value& operations,
    int ready_fd)
{
    try {
        Database child_db(database.string(), std::make_shared<platform::MemorySecretProtector>());
        SyncEngine child_engine(child_db.SessionLocal,
            std::make_shared<AttachmentStore>(attachments),
            DESKTOP,
            SyncEngineOptions { .install_capture = true, .seed_existing = false });
        const char byte = 'r';
        (void)!::write(ready_fd, &byte, 1);
        (void)child_engine.push(phone, operations);
    } catch (...) {
        ::_exit(3);
    }
    ::_exit(0);
}

TEST_F(SyncCrashTest, KillDuringAPushLeavesEveryOperationAppliedOrAbsentAndARetryGivesDuplicates)
{
    std::mt19937 random(12345);
    // The kill lands anywhere from before the push starts to after it ends: the range follows how long a
    // push of the same size takes here (measured by each retry).
    std::chrono::microseconds push_time = std::chrono::milliseconds(200);
    int completed = 0;
    for (int trial = 0; trial < 20; ++trial) {
        json::Array operations;
        for (int i = 0; i < 250; ++i) {
            const std::string id = "k" + std::to_string(trial) + "-" + std::to_string(i);
            operations.push_back(op("client", id, 1, parse(R"({"nombre":"Cliente"})")));
        }
        const Value batch(operations);
        int pipe_fds[2];
        ASSERT_EQ(::pipe(pipe_fds), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe_fds[0]);
            push_in_child(
                dir.path() / "qor_local.db", dir.path() / "attachments", std::string(PHONE), batch, pipe_fds[1]);
        }
        ::close(pipe_fds[1]);
        char byte = 0;
        ASSERT_EQ(::read(pipe_fds[0], &byte, 1), 1);
        ::close(pipe_fds[0]);
        std::this_thread::sleep_for(std::chrono::microseconds(
            std::uniform_int_distribution<std::int64_t>(0, push_time.count() * 3 / 2)(random)));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        auto s = session();
        EXPECT_EQ(s.scalar("PRAGMA integrity_check"), persistence::Value(std::string("ok")));
        std::size_t applied = 0;
        for (const auto& op : operations) {
            const bool row = s.get<ClienteDB>(json::str(op.at("recordId"))) != nullptr;
            const auto logged = s.get<SyncOperationDB>(json::str(op.at("operationId")));
            EXPECT_EQ(row, logged != nullptr && logged->appliedAt.has_value());
            applied += row ? 1 : 0;
        }
        EXPECT_TRUE(applied == 0 || applied == operations.size()) << applied;
        s.close();
        completed += applied != 0 ? 1 : 0;
        const auto started = std::chrono::steady_clock::now();
        const Value retry = engine().push(std::string(PHONE), batch);
        if (applied == 0) {
            push_time =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
        }
        for (const auto& result : retry.at("results").as_array()) {
            EXPECT_EQ(result.at("status"), Value(applied != 0 ? "DUPLICATE" : "APPLIED"));
        }
    }
    // How many trials the kill came after the commit (the others before it); both must hold.
    RecordProperty("completed_pushes", completed);
}

} // namespace
} // namespace qor::local_link::testing
