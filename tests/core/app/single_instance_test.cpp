#include "core/app/single_instance.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/support/errors.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using qor::SingleInstanceGuard;
using qor::testing::ScopedEnv;
using qor::testing::TempDir;

namespace {

constexpr int CHILD_REFUSED = 10;
constexpr int CHILD_ACQUIRED = 11;
constexpr int CHILD_FAILED = 12;

/// Runs a fresh guard on `lock_path` in a child process; its exit code tells the answer.
int acquire_in_child_process(const fs::path& lock_path)
{
    const pid_t child = ::fork();
    if (child == 0) {
        int code = CHILD_FAILED;
        try {
            SingleInstanceGuard guard(lock_path);
            code = guard.acquire() ? CHILD_ACQUIRED : CHILD_REFUSED;
        } catch (...) {
        }
        ::_exit(code);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

std::size_t open_descriptor_count()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

} // namespace

TEST(SingleInstanceGuardTest, SecondGuardOnTheSameFileIsRefusedUntilTheFirstGoes)
{
    const TempDir dir;
    const fs::path lock = dir.path() / "instance.lock";
    std::optional<SingleInstanceGuard> first(std::in_place, lock);
    ASSERT_TRUE(first->acquire());
    EXPECT_TRUE(first->acquire()); // a repeated call keeps the lock it has
    EXPECT_TRUE(first->held());

    SingleInstanceGuard second(lock);
    const std::size_t before = open_descriptor_count();
    EXPECT_FALSE(second.acquire());
    EXPECT_FALSE(second.held());
    EXPECT_EQ(open_descriptor_count(), before); // the refused attempt keeps nothing open

    first.reset();
    EXPECT_TRUE(second.acquire());
}

TEST(SingleInstanceGuardTest, SecondProcessIsRefusedWhileTheFirstHoldsTheLock)
{
    const TempDir dir;
    const fs::path lock = dir.path() / "instance.lock";
    {
        SingleInstanceGuard guard(lock);
        ASSERT_TRUE(guard.acquire());
        EXPECT_EQ(acquire_in_child_process(lock), CHILD_REFUSED);
    }
    EXPECT_EQ(acquire_in_child_process(lock), CHILD_ACQUIRED);
}

TEST(SingleInstanceGuardTest, LockOfAKilledProcessIsFreedByTheKernelEvenWithItsChildProgramRunning)
{
    const TempDir dir;
    const fs::path lock = dir.path() / "instance.lock";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(ready[0]);
        SingleInstanceGuard guard(lock);
        const char answer = guard.acquire() ? 'y' : 'n';
        // While it holds the lock the program starts another program (a helper, a browser) that outlives
        // it. The pipe's end closes on exec, so reading it to the end waits until the exec has happened.
        int started[2];
        pid_t program = -1;
        if (::pipe2(started, O_CLOEXEC) == 0) {
            program = ::fork();
            if (program == 0) {
                // Nothing of the test's output stays open in it.
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, STDOUT_FILENO);
                ::dup2(null, STDERR_FILENO);
                ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
                ::_exit(127);
            }
            ::close(started[1]);
            char ignored = 0;
            while (::read(started[0], &ignored, 1) > 0) { }
        }
        // A short write leaves the parent without its answer, which it reports.
        if (::write(ready[1], &answer, 1) != 1
            || ::write(ready[1], &program, sizeof program) != static_cast<ssize_t>(sizeof program)) {
            ::_exit(1);
        }
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char answer = 0;
    pid_t program = -1;
    const bool told = ::read(ready[0], &answer, 1) == 1
        && ::read(ready[0], &program, sizeof program) == static_cast<ssize_t>(sizeof program);
    ::close(ready[0]);

    SingleInstanceGuard guard(lock);
    const bool refused_while_held = !guard.acquire();

    ::kill(holder, SIGKILL); // a crash: no destructor runs in the holder
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    // The started program still runs; it must not have kept the lock.
    const bool program_running = program > 0 && ::kill(program, 0) == 0;
    const bool acquired_after = guard.acquire();
    if (program > 0) {
        ::kill(program, SIGKILL);
    }

    ASSERT_TRUE(told);
    EXPECT_EQ(answer, 'y');
    EXPECT_TRUE(refused_while_held);
    EXPECT_TRUE(program_running);
    EXPECT_TRUE(acquired_after);
}

TEST(SingleInstanceGuardTest, LockFileThatCannotBeOpenedRaisesOSError)
{
    const TempDir dir;
    SingleInstanceGuard missing_folder(dir.path() / "no-such-folder" / "instance.lock");
    EXPECT_THROW(static_cast<void>(missing_folder.acquire()), qor::FileNotFoundError);
    EXPECT_FALSE(missing_folder.held());

    // A planted link is never followed.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "linked.lock");
    SingleInstanceGuard linked(dir.path() / "linked.lock");
    EXPECT_THROW(static_cast<void>(linked.acquire()), qor::OSError);
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

struct LockPathCase
{
    const char* name;
    std::optional<std::string> runtime_dir; // "{dir}" is replaced
    bool in_runtime_dir;
    friend void PrintTo(const LockPathCase& row, std::ostream* out)
    {
        *out << row.name;
    }
};

class DefaultLockPath : public ::testing::TestWithParam<LockPathCase>
{
};

TEST_P(DefaultLockPath, UsesTheRuntimeFolderElseThePerUserTemporaryName)
{
    const auto& row = GetParam();
    const TempDir runtime;
    const TempDir temporary;
    std::optional<std::string> value = row.runtime_dir;
    if (value && *value == "{dir}") {
        value = runtime.path().string();
    }
    const ScopedEnv runtime_env("XDG_RUNTIME_DIR", value);
    const ScopedEnv tmpdir_env("TMPDIR", temporary.path().string());
    const fs::path expected = row.in_runtime_dir
        ? runtime.path() / "QOR.Rarorive.Windows.lock"
        : temporary.path() / ("QOR.Rarorive.Windows-" + std::to_string(::getuid()) + ".lock");
    EXPECT_EQ(qor::default_instance_lock_path(), expected);
}

INSTANTIATE_TEST_SUITE_P(Environment,
    DefaultLockPath,
    ::testing::Values(LockPathCase { "RuntimeFolderSet", "{dir}", true },
        LockPathCase { "RuntimeFolderUnset", std::nullopt, false },
        LockPathCase { "RuntimeFolderEmpty", "", false },
        LockPathCase { "RuntimeFolderRelative", "run/user", false }),
    [](const auto& row) { return std::string(row.param.name); });

TEST(AcquireSingleInstance, HoldsTheSessionLockForTheRestOfTheProcess)
{
    const TempDir runtime;
    const ScopedEnv runtime_env("XDG_RUNTIME_DIR", runtime.path().string());
    ASSERT_TRUE(qor::acquire_single_instance());
    EXPECT_TRUE(qor::acquire_single_instance());
    EXPECT_EQ(acquire_in_child_process(qor::default_instance_lock_path()), CHILD_REFUSED);
}
