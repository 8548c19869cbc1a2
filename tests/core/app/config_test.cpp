/*
 * Checks how the configuration finds its folders, resources and database file, using real files in
 * temporary folders. Most rules are tables of named cases run through one parameterised test, with
 * single tests for situations that need their own setup. The working directory, the environment
 * and the two configuration overrides belong to the whole process, so each test changes them
 * through scoped objects or the ConfigSeams fixture, which put them back. Setup comes before the
 * call under test, because the result depends on that state at the moment of the call.
 */
#include "core/app/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "core/support/errors.hpp"
#include "testing/temp_dir.hpp"

namespace fs = std::filesystem;
using qor::testing::ScopedEnv;
using qor::testing::TempDir;

namespace {

// Creates the missing parent folders first, because an output stream does not create them and
// would fail without raising an error.
void write_text(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_text(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Restores the build's installed/development decision and executable folder after each test.
class ConfigSeams : public ::testing::Test
{
protected:
    // The fixture is destroyed after a failed assertion as well, so an override set by one test
    // cannot decide the outcome of the next.
    ~ConfigSeams() override
    {
        qor::config::set_packaged_override(std::nullopt);
        qor::config::set_executable_dir_override({});
    }
};

/// Changes the working directory for the life of the object.
class ScopedCwd
{
public:
    // The old folder is stored in the initialiser list, before the body changes directory. Declare
    // the object after the temporary folder it enters: locals are destroyed in reverse order, so
    // the process leaves that folder before the folder's own object goes.
    explicit ScopedCwd(const fs::path& folder)
        : m_old(fs::current_path())
    {
        fs::current_path(folder);
    }
    ~ScopedCwd()
    {
        std::error_code ignored;
        // The overload with an error code is used because an exception leaving a destructor would
        // end the test program.
        fs::current_path(m_old, ignored);
    }
    // A copy would restore the old folder a second time, possibly while the original object is
    // still in use.
    ScopedCwd(const ScopedCwd&) = delete;
    ScopedCwd& operator=(const ScopedCwd&) = delete;

private:
    fs::path m_old;
};

} // namespace

// ---------------------------------------------------------------------------------------------------
// File-extension rule

struct ExtensionCase
{
    const char* name;
    const char* path;
    bool has_extension;
    // GoogleTest finds this function by argument lookup and prints the row's name in messages
    // instead of its raw bytes.
    friend void PrintTo(const ExtensionCase& row, std::ostream* out)
    {
        *out << row.name;
    }
};

class FileExtension : public ::testing::TestWithParam<ExtensionCase>
{
};

TEST_P(FileExtension, LooksOnlyAtTheLastComponent)
{
    EXPECT_EQ(qor::config::has_file_extension(GetParam().path), GetParam().has_extension) << GetParam().path;
}

// A dot counts only after the leading dots of the last component. "..cache" and "..." therefore
// have no extension, "informe." has one although nothing follows its dot, and "/data/file.txt/"
// has none because its last component is empty.
INSTANTIATE_TEST_SUITE_P(Names,
    FileExtension,
    ::testing::Values(ExtensionCase { "LogFile", "logs/qor-rarorive.log", true },
        ExtensionCase { "PlainFolder", "/data/logs", false },
        ExtensionCase { "TrailingDot", "informe.", true },
        ExtensionCase { "HiddenName", "/data/.config", false },
        ExtensionCase { "DoubleDotHiddenName", "..cache", false },
        ExtensionCase { "OnlyDots", "...", false },
        ExtensionCase { "HiddenNameWithExtension", ".config.json", true },
        ExtensionCase { "TwoExtensions", "copia.tar.gz", true },
        ExtensionCase { "DotInEarlierFolderOnly", "/data/v1.2/reports", false },
        ExtensionCase { "TrailingSeparator", "/data/file.txt/", false },
        ExtensionCase { "Empty", "", false }),
    [](const auto& row) { return std::string(row.param.name); });

// One call with its parts, the folders that must exist afterwards, and the paths that must not
// have been created.
struct UserPathCase
{
    const char* name;
    std::vector<std::string> parts;
    std::vector<std::string> created_folders; // relative to the data directory
    std::vector<std::string> absent; // relative to the data directory
    friend void PrintTo(const UserPathCase& row, std::ostream* out)
    {
        *out << row.name;
    }
};

class UserDataPath : public ::testing::TestWithParam<UserPathCase>
{
};

// The returned path is the plain join of the parts in every row; what varies is how much of it is
// created. A last part with an extension is taken for a file, so only the folder above it appears,
// and the file itself is left to the caller.
TEST_P(UserDataPath, CreatesTheFolderTheLastPartNamesOrLiesIn)
{
    const qor::testing::TempDataDir data;
    const auto& row = GetParam();
    const std::string result = qor::config::get_user_data_path(row.parts);
    EXPECT_EQ(result, qor::config::join_path(data.path().string(), row.parts));
    for (const auto& folder : row.created_folders) {
        EXPECT_TRUE(fs::is_directory(data.path() / folder)) << folder;
    }
    for (const auto& missing : row.absent) {
        EXPECT_FALSE(fs::exists(data.path() / missing)) << missing;
    }
}

// The "." in the first row stands for the data directory itself. "2026.04" shows the cost of the
// extension rule: it is taken for a file name, so "exports" is created and "exports/2026.04" is
// not. ".cache" has only a leading dot and is created as a folder.
INSTANTIATE_TEST_SUITE_P(Parts,
    UserDataPath,
    ::testing::Values(UserPathCase { "NoParts", {}, { "." }, {} },
        UserPathCase { "LogFile", { "logs", "qor-rarorive.log" }, { "logs" }, { "logs/qor-rarorive.log" } },
        UserPathCase { "FoldersOnly", { "local_link", "attachments" }, { "local_link/attachments" }, {} },
        UserPathCase { "FolderNameWithDot", { "exports", "2026.04" }, { "exports" }, { "exports/2026.04" } },
        UserPathCase { "HiddenFolder", { ".cache" }, { ".cache" }, {} },
        UserPathCase { "NameEndingInDot", { "tmp", "borrador." }, { "tmp" }, { "tmp/borrador." } },
        UserPathCase { "PartWithSeparator", { "a/b", "c.json" }, { "a/b" }, { "a/b/c.json" } }),
    [](const auto& row) { return std::string(row.param.name); });

// The first call needs "logs" itself as a folder, the second needs a folder below it; both meet
// the regular file and must raise instead of returning a path that cannot be used.
TEST(UserDataPath, FileStandingWhereAFolderIsNeededRaisesOSError)
{
    const qor::testing::TempDataDir data;
    write_text(data.path() / "logs", "not a folder");
    EXPECT_THROW(static_cast<void>(qor::config::get_user_data_path({ "logs", "qor-rarorive.log" })), qor::OSError);
    EXPECT_THROW(static_cast<void>(qor::config::get_user_data_path({ "logs", "sub" })), qor::OSError);
}

// Guards against remembering that a folder was already created: the second call has to look at the
// disk again.
TEST(UserDataPath, DeletedFolderComesBackOnTheNextCall)
{
    const qor::testing::TempDataDir data;
    const std::string first = qor::config::get_user_data_path({ "logs", "x.log" });
    fs::remove_all(data.path() / "logs");
    EXPECT_EQ(qor::config::get_user_data_path({ "logs", "x.log" }), first);
    EXPECT_TRUE(fs::is_directory(data.path() / "logs"));
}

// ---------------------------------------------------------------------------------------------------
// Data directory

struct DataDirCase
{
    const char* name;
    bool packaged;
    std::optional<std::string> data_dir_variable; // "{tmp}", "{home}" are replaced
    std::optional<std::string> xdg_data_home;
    std::string expected; // "{tmp}", "{home}", "{cwd}", "{root}" are replaced
    friend void PrintTo(const DataDirCase& row, std::ostream* out)
    {
        *out << row.name;
    }
};

// ConfigSeams already derives from the GoogleTest base class, so only the parameter interface is
// added; TestWithParam would bring in that base a second time.
class DataDirectory : public ConfigSeams, public ::testing::WithParamInterface<DataDirCase>
{
};

namespace {

// Replaces each key wherever it occurs, one key after another. The search resumes behind the
// inserted value, so a value that contains its own key cannot loop for ever: "{tmp}/datos" with
// "/t/x" becomes "/t/x/datos" and the search goes on at position 4.
std::string expand(std::string text, const std::vector<std::pair<std::string, std::string>>& values)
{
    for (const auto& [key, value] : values) {
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
            text.replace(at, key.size(), value);
        }
    }
    return text;
}

} // namespace

TEST_P(DataDirectory, FollowsBuildKindAndEnvironment)
{
    const auto& row = GetParam();
    const TempDir tmp;
    const TempDir home;
    const TempDir work;
    const ScopedCwd cwd(work.path());
    // The working directory is read back from the system after the change, since the temporary
    // folder's own spelling may contain symbolic links that the system resolves.
    const std::vector<std::pair<std::string, std::string>> values { { "{tmp}", tmp.path().string() },
        { "{home}", home.path().string() },
        { "{cwd}", fs::current_path().string() },
        { "{root}", qor::config::project_root() } };

    qor::config::set_packaged_override(row.packaged);
    const ScopedEnv home_env("HOME", home.path().string());
    // An absent value and an empty string stay distinct here, because the table has rows for both.
    const ScopedEnv variable(std::string(qor::config::DATA_DIR_VARIABLE),
        row.data_dir_variable ? std::optional(expand(*row.data_dir_variable, values)) : std::nullopt);
    const ScopedEnv xdg(
        "XDG_DATA_HOME", row.xdg_data_home ? std::optional(expand(*row.xdg_data_home, values)) : std::nullopt);

    const std::string expected = expand(row.expected, values);
    EXPECT_EQ(qor::config::get_app_data_dir(), expected);
    // Checked after the call, as rows such as "{tmp}/datos" name a folder that nothing in the test
    // has created.
    EXPECT_TRUE(fs::is_directory(expected));
}

// A development run takes the variable, with "~", relative paths and dot segments resolved, and
// otherwise the project root, whatever XDG_DATA_HOME says. An installed run ignores the variable
// and adds its own folder name to XDG_DATA_HOME, or to ".local/share" in the home folder when that
// is unset, empty or relative.
INSTANTIATE_TEST_SUITE_P(Rules,
    DataDirectory,
    ::testing::Values(DataDirCase { "DevelopmentAbsoluteVariable", false, "{tmp}/datos", std::nullopt, "{tmp}/datos" },
        DataDirCase { "DevelopmentTildeVariable", false, "~/qor/datos", std::nullopt, "{home}/qor/datos" },
        DataDirCase { "DevelopmentTildeAlone", false, "~", std::nullopt, "{home}" },
        DataDirCase { "DevelopmentRelativeVariable", false, "rel/datos", std::nullopt, "{cwd}/rel/datos" },
        DataDirCase { "DevelopmentDotSegmentsCollapsed", false, "{tmp}/a/./b/../c", std::nullopt, "{tmp}/a/c" },
        DataDirCase { "DevelopmentEmptyVariableIsUnset", false, "", "{tmp}/xdg", "{root}" },
        DataDirCase { "DevelopmentWithoutVariable", false, std::nullopt, "{tmp}/xdg", "{root}" },
        DataDirCase { "InstalledIgnoresVariable", true, "{tmp}/datos", "{tmp}/xdg", "{tmp}/xdg/QOR Rarorive" },
        DataDirCase { "InstalledWithoutXdg", true, std::nullopt, std::nullopt, "{home}/.local/share/QOR Rarorive" },
        DataDirCase { "InstalledEmptyXdgIsUnset", true, std::nullopt, "", "{home}/.local/share/QOR Rarorive" },
        DataDirCase { "InstalledRelativeXdgIgnored", true, std::nullopt, "xdg", "{home}/.local/share/QOR Rarorive" }),
    [](const auto& row) { return std::string(row.param.name); });

// ---------------------------------------------------------------------------------------------------
// Resources

struct ResourceCase
{
    const char* name;
    bool packaged;
    bool in_executable_dir;
    bool in_cwd;
    // Names the candidate whose path must be returned, not the content of a file.
    const char* expected; // "root", "exe" or "cwd"
    friend void PrintTo(const ResourceCase& row, std::ostream* out)
    {
        *out << row.name;
    }
};

class ResourceLookup : public ConfigSeams, public ::testing::WithParamInterface<ResourceCase>
{
};

TEST_P(ResourceLookup, TakesTheFirstExistingCandidate)
{
    const auto& row = GetParam();
    const TempDir program;
    const TempDir work;
    const ScopedCwd cwd(work.path());
    // The name must not exist in the project root: that candidate comes first, so a real file
    // there would win in every row.
    const std::vector<std::string> parts { "assets", "qor-resource-probe.svg" };
    qor::config::set_packaged_override(row.packaged);
    qor::config::set_executable_dir_override(program.path().string());
    if (row.in_executable_dir) {
        write_text(program.path() / "assets" / "qor-resource-probe.svg", "exe");
    }
    if (row.in_cwd) {
        write_text(work.path() / "assets" / "qor-resource-probe.svg", "cwd");
    }
    // Only the "cwd" case reads the folder back from the system, because the lookup sees the
    // resolved working directory there.
    const std::string expected = std::string(row.expected) == "exe"
        ? qor::config::join_path(program.path().string(), parts)
        : std::string(row.expected) == "cwd" ? (fs::current_path() / "assets" / "qor-resource-probe.svg").string()
                                             : qor::config::join_path(qor::config::project_root(), parts);
    EXPECT_EQ(qor::config::get_resource_path(parts), expected);
}

// With a file in both places, an installed run takes the executable's folder and a development run
// the working directory. When nothing is found, the project root path is still returned, so a
// caller receives a path even for a missing file.
INSTANTIATE_TEST_SUITE_P(Order,
    ResourceLookup,
    ::testing::Values(ResourceCase { "OnlyInWorkingDirectory", false, false, true, "cwd" },
        ResourceCase { "InstalledPrefersExecutableFolder", true, true, true, "exe" },
        ResourceCase { "DevelopmentIgnoresExecutableFolder", false, true, true, "cwd" },
        ResourceCase { "NowhereGivesProjectRootCandidate", true, false, false, "root" }),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ConfigSeams, ResourceInProjectRootWinsOverWorkingDirectory)
{
    const TempDir work;
    const ScopedCwd cwd(work.path());
    // CMakeLists.txt is used because the project root has one too, which gives the lookup two
    // existing candidates to choose from.
    write_text(work.path() / "CMakeLists.txt", "shadow");
    EXPECT_EQ(qor::config::get_resource_path({ "CMakeLists.txt" }), qor::config::project_root() + "/CMakeLists.txt");
}

TEST_F(ConfigSeams, ResourceBehindBrokenLinkCountsAsMissing)
{
    const TempDir work;
    const ScopedCwd cwd(work.path());
    // The link's target is never created. The existence check must follow the link, or the
    // dangling one in the working directory would be returned in place of the project root path.
    fs::create_symlink(work.path() / "gone.png", work.path() / "probe-link.png");
    EXPECT_EQ(qor::config::get_resource_path({ "probe-link.png" }), qor::config::project_root() + "/probe-link.png");
}

TEST(ResourcePath, WithoutPartsIsAnInvalidArgument)
{
    EXPECT_THROW(static_cast<void>(qor::config::get_resource_path({})), qor::ValueError);
}

// ---------------------------------------------------------------------------------------------------
// Database file

namespace {

// Folder layout of an installed program with an older database nearby. The program lies in
// "programa/bin", its parent is "programa", and the data directory lies under "xdg", so a test
// must set XDG_DATA_HOME to that folder for target() to match. The paths are only computed; the
// tests create what they need.
struct OlderDatabases
{
    TempDir root;
    fs::path program_dir() const
    {
        return root.path() / "programa" / "bin";
    }
    fs::path parent_dir() const
    {
        return root.path() / "programa";
    }
    fs::path data_dir() const
    {
        return root.path() / "xdg" / "QOR Rarorive";
    }
    fs::path target() const
    {
        return data_dir() / "qor_local.db";
    }
};

} // namespace

struct CopyCase
{
    const char* name;
    const char* beside_executable; // "file:<content>", "folder" or ""
    const char* in_parent;
    const char* at_target;
    const char* expected_target; // "file:<content>", "folder" or "" (nothing)
    friend void PrintTo(const CopyCase& row, std::ostream* out)
    {
        *out << row.name;
    }
};

class OlderDatabaseCopy : public ConfigSeams, public ::testing::WithParamInterface<CopyCase>
{
};

namespace {

// Puts a file or a folder at the path as the table's text asks: "file:junto" writes "junto", the
// text after the five characters of the prefix. An empty text matches neither branch and leaves
// the path missing.
void place(const fs::path& path, std::string_view what)
{
    if (what == "folder") {
        fs::create_directories(path);
    } else if (what.starts_with("file:")) {
        write_text(path, std::string(what.substr(5)));
    }
}

} // namespace

// Each row fills up to three places, asks for the database path once, and then looks at what
// stands at the target. The path returned is the same in every row, even when there was nothing to
// copy.
TEST_P(OlderDatabaseCopy, CopiesTheFirstRegularCandidateOnlyWhenTargetIsMissing)
{
    const auto& row = GetParam();
    const OlderDatabases layout;
    fs::create_directories(layout.program_dir());
    qor::config::set_packaged_override(true);
    qor::config::set_executable_dir_override(layout.program_dir().string());
    const ScopedEnv xdg("XDG_DATA_HOME", (layout.root.path() / "xdg").string());
    place(layout.program_dir() / "qor_local.db", row.beside_executable);
    place(layout.parent_dir() / "qor_local.db", row.in_parent);
    if (std::string_view(row.at_target).size() > 0) {
        place(layout.target(), row.at_target);
    }

    EXPECT_EQ(qor::config::get_db_path(), layout.target().string());

    const std::string_view expected = row.expected_target;
    if (expected.empty()) {
        EXPECT_FALSE(fs::exists(layout.target()));
    } else if (expected == "folder") {
        EXPECT_TRUE(fs::is_directory(layout.target()));
    } else {
        // An assertion that stops the test, since reading a missing file would only add a
        // misleading second failure.
        ASSERT_TRUE(fs::is_regular_file(layout.target()));
        EXPECT_EQ(read_text(layout.target()), expected.substr(5));
    }
    // Only the database itself is in the data directory: no temporary copy left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(layout.data_dir())) {
        ++entries;
    }
    // Iterating throws when the folder is missing, so this also shows that the call created the
    // data directory, even in the row without candidates.
    EXPECT_EQ(entries, expected.empty() ? 0U : 1U);
}

// The file beside the executable comes before the one in the parent folder, and a folder with the
// database's name is passed over as a candidate. At the target, though, a folder is enough to stop
// the copy, so nothing existing is replaced.
INSTANTIATE_TEST_SUITE_P(Candidates,
    OlderDatabaseCopy,
    ::testing::Values(CopyCase { "BesideExecutablePreferred", "file:junto", "file:padre", "", "file:junto" },
        CopyCase { "ParentFolderWhenNoneBeside", "", "file:padre", "", "file:padre" },
        CopyCase { "FolderBesideExecutableSkipped", "folder", "file:padre", "", "file:padre" },
        CopyCase { "TargetFileStopsCopy", "file:junto", "file:padre", "file:actual", "file:actual" },
        CopyCase { "TargetFolderCountsAsPresent", "file:junto", "", "folder", "folder" },
        CopyCase { "NoCandidatesLeavesTargetMissing", "", "", "", "" }),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(ConfigSeams, CopiedDatabaseKeepsTimesAndSourceAndIsWritable)
{
    const OlderDatabases layout;
    qor::config::set_packaged_override(true);
    qor::config::set_executable_dir_override(layout.program_dir().string());
    const ScopedEnv xdg("XDG_DATA_HOME", (layout.root.path() / "xdg").string());
    const fs::path source = layout.program_dir() / "qor_local.db";
    // Large enough that a copy made in small blocks needs several rounds, so a loop that stops
    // early would show.
    const std::string content(200000, 'q');
    write_text(source, content);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
    // Set after the content is written, because writing would move the time to now; 400 days back
    // cannot be mistaken for the time of the copy.
    fs::last_write_time(source, old_time);
    // The source loses its write permission, so a copy that merely took over the mode would leave
    // a database that cannot be written.
    fs::permissions(source, fs::perms::owner_read | fs::perms::group_read);

    const std::string target = qor::config::get_db_path();

    EXPECT_EQ(read_text(target), content);
    EXPECT_EQ(fs::last_write_time(target), old_time);
    EXPECT_NE(fs::status(target).permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_EQ(read_text(source), content);
}

// The packaged override stays unset, so the build's own decision applies. The older file lies
// where an installed run would find it, and the path must still come back with no file behind it.
TEST_F(ConfigSeams, DevelopmentRunNeverCopies)
{
    const OlderDatabases layout;
    const qor::testing::TempDataDir data;
    qor::config::set_executable_dir_override(layout.program_dir().string());
    write_text(layout.program_dir() / "qor_local.db", "viejo");
    EXPECT_EQ(qor::config::get_db_path(), (data.path() / "qor_local.db").string());
    EXPECT_FALSE(fs::exists(data.path() / "qor_local.db"));
}

TEST_F(ConfigSeams, FailedCopyLeavesNothingThatLooksLikeADatabase)
{
    const OlderDatabases layout;
    qor::config::set_packaged_override(true);
    qor::config::set_executable_dir_override(layout.program_dir().string());
    const ScopedEnv xdg("XDG_DATA_HOME", (layout.root.path() / "xdg").string());
    // A regular file whose reading fails at once (address 0 of this process is never mapped), which
    // works whatever the privileges of the test run.
    fs::create_directories(layout.program_dir());
    fs::create_symlink("/proc/self/mem", layout.program_dir() / "qor_local.db");

    // The link leads to something reported as a regular file, so it passes as a candidate and the
    // error arises while copying, after the data directory exists.
    EXPECT_THROW(static_cast<void>(qor::config::get_db_path()), qor::OSError);
    // Neither the target nor a partial temporary file may remain: a file at the target would count
    // as present on the next start and stop a new copy.
    EXPECT_TRUE(fs::is_empty(layout.data_dir()));
}

TEST_F(ConfigSeams, DatabaseUrlKeepsBlanksAndAccentsUnchanged)
{
    const TempDir tmp;
    const ScopedEnv variable(
        std::string(qor::config::DATA_DIR_VARIABLE), (tmp.path() / "Mi Taller" / "Año 1").string());
    qor::config::set_packaged_override(false);
    EXPECT_EQ(qor::config::get_database_url(), "sqlite:///" + tmp.path().string() + "/Mi Taller/Año 1/qor_local.db");
}
