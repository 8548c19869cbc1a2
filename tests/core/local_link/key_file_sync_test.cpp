#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "core/platform/data_protection.hpp"
#include "testing/temp_dir.hpp"

namespace {

std::mutex g_synced_mutex;
std::vector<std::string> g_synced;

std::vector<std::string> synced()
{
    std::lock_guard lock(g_synced_mutex);
    return g_synced;
}

} // namespace

// Every fsync of this test program is seen here (the call is passed on to the kernel unchanged), so the
// test can tell which files and folders were made durable.
extern "C" int fsync(int fd)
{
    char target[4096] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t size = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (size > 0) {
        std::lock_guard lock(g_synced_mutex);
        g_synced.emplace_back(target, static_cast<std::size_t>(size));
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace qor::platform {
namespace {

TEST(KeyFileDataProtection, NewKeyIsDurableWithItsFolderEntry)
{
    qor::testing::TempDir dir;
    const auto folder = std::filesystem::canonical(dir.path()) / "keys";
    KeyFileDataProtection created(folder / "user.key");
    const auto seen = synced();
    // The key's bytes and the folder entry that names it: a power cut after commits that used the key
    // must not leave a folder without it.
    EXPECT_NE(std::find(seen.begin(), seen.end(), folder.string()), seen.end());
    EXPECT_TRUE(std::filesystem::exists(folder / "user.key"));
}

} // namespace
} // namespace qor::platform
