#include "core/support/atomic_file.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/support/errors.hpp"
#include "testing/named_pipe.hpp"
#include "testing/temp_dir.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

std::size_t entries_in(const fs::path& folder)
{
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(AtomicWrite, ReplacesTheTargetWhole)
{
    testing::TempDir dir;
    const fs::path target = dir.path() / "settings.json";
    atomic_write(target, "first");
    atomic_write(target, "second, longer");
    EXPECT_EQ(read_file(target), "second, longer");
    EXPECT_EQ(entries_in(dir.path()), 1U);
}

TEST(AtomicWrite, FailingWriterLeavesTargetAndNoTemporary)
{
    testing::TempDir dir;
    const fs::path target = dir.path() / "backup.zip";
    atomic_write(target, "old");
    EXPECT_THROW(atomic_write(target,
                     [](std::ostream& out) {
                         out << std::string(200000, 'x');
                         throw ValueError("writer failed");
                     }),
        ValueError);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries_in(dir.path()), 1U);
}

TEST(AtomicWrite, PrivateFilesAreOwnerOnly)
{
    testing::TempDir dir;
    const fs::path target = dir.path() / "secret.bin";
    atomic_write(target, std::string(100, '\0'), AtomicWriteOptions { true });
    struct stat info
    {
    };
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_EQ(read_file(target).size(), 100U);
}

TEST(AtomicWrite, MissingFolderIsAnOSError)
{
    testing::TempDir dir;
    EXPECT_THROW(atomic_write(dir.path() / "missing" / "file.txt", "x"), FileNotFoundError);
}

TEST(AtomicWrite, LargeStreamedContentArrivesIntact)
{
    testing::TempDir dir;
    const fs::path target = dir.path() / "big.bin";
    std::string expected;
    for (int i = 0; i < 300000; ++i) {
        expected.push_back(static_cast<char>(i * 7));
    }
    atomic_write(target, [&](std::ostream& out) {
        for (std::size_t i = 0; i < expected.size(); i += 1000) {
            out.write(
                expected.data() + i, static_cast<std::streamsize>(std::min<std::size_t>(1000, expected.size() - i)));
        }
    });
    EXPECT_EQ(read_file(target), expected);
}

TEST(ReadFile, RefusesFilesOverTheLimit)
{
    testing::TempDir dir;
    atomic_write(dir.path() / "f", std::string(11, 'a'));
    EXPECT_THROW((void)read_file(dir.path() / "f", 10), ValueError);
    EXPECT_EQ(read_file(dir.path() / "f", 11).size(), 11U);
    EXPECT_THROW((void)read_file(dir.path() / "nothing"), FileNotFoundError);
}

// A reader of the program's files meets whatever stands at the name: anything but a regular file is refused
// at once, a named pipe included (opening one for reading waits for a writer that never comes).
TEST(ReadFile, RefusesWhatIsNoRegularFileWithoutWaitingOnIt)
{
    struct Case
    {
        const char* name;
        std::function<fs::path(const fs::path& folder)> make;
        ReadOptions options;
    };
    const Case cases[] = {
        { "named pipe", [](const fs::path& folder) { return folder / "pipe"; }, {} },
        { "folder",
            [](const fs::path& folder) {
                fs::create_directory(folder / "folder");
                return folder / "folder";
            },
            {} },
        { "device", [](const fs::path&) { return fs::path("/dev/null"); }, {} },
        { "link when links are refused",
            [](const fs::path& folder) {
                atomic_write(folder / "target", "x");
                fs::create_symlink(folder / "target", folder / "link");
                return folder / "link";
            },
            ReadOptions { .follow_links = false } },
    };
    testing::TempDir dir;
    const testing::NamedPipe pipe(dir.path() / "pipe");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = c.make(dir.path());
        const auto readers = [&] {
            EXPECT_THROW((void)open_regular_file(path, c.options), NotRegularFileError);
            if (c.options.follow_links) {
                EXPECT_THROW((void)read_file(path), NotRegularFileError);
                EXPECT_THROW(RegularFileStream stream(path), NotRegularFileError);
            }
        };
        EXPECT_TRUE(pipe.finishes_within(readers, std::chrono::seconds(5))) << "a reader waited on the pipe";
    }
    fs::create_symlink(dir.path() / "target", dir.path() / "followed");
    EXPECT_EQ(read_file(dir.path() / "followed"), "x");
    RegularFileStream stream(dir.path() / "followed");
    std::string content;
    stream >> content;
    EXPECT_EQ(content, "x");
}

// Readers of large files (an encrypted backup) read in blocks and jump back and forth.
TEST(RegularFileStream, ReadsSeeksAndTellsLikeAFileStream)
{
    testing::TempDir dir;
    std::string content;
    for (int i = 0; i < 200000; ++i) {
        content.push_back(static_cast<char>('a' + i % 26));
    }
    atomic_write(dir.path() / "data", content);
    RegularFileStream in(dir.path() / "data");
    std::string head(10, '\0');
    in.read(head.data(), 10);
    EXPECT_EQ(head, content.substr(0, 10));
    EXPECT_EQ(in.tellg(), std::streampos(10));
    in.seekg(150000);
    std::string middle(5, '\0');
    in.read(middle.data(), 5);
    EXPECT_EQ(middle, content.substr(150000, 5));
    in.seekg(-3, std::ios::cur);
    EXPECT_EQ(in.tellg(), std::streampos(150002));
    in.seekg(-1, std::ios::end);
    char last = 0;
    in.read(&last, 1);
    EXPECT_EQ(last, content.back());
    EXPECT_FALSE(in.read(&last, 1));
    EXPECT_EQ(in.gcount(), 0);
    in.clear();
    in.seekg(0);
    std::string all(content.size(), '\0');
    in.read(all.data(), static_cast<std::streamsize>(all.size()));
    EXPECT_EQ(all, content);
}

} // namespace
} // namespace qor
