/*
 * Runs Database and Connection against real SQLite files in temporary folders. The local-user
 * tests write through the session layer and check with raw SQL on a second connection, so they see
 * what was committed and not what a session still holds. Others cover the settings of a fresh
 * connection, how read transactions end, large statements inside savepoints and the longest path
 * accepted. The damage suite builds a true shop file, spoils its bytes, lays it in a data folder
 * beside chosen files and starts the program's default database there.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/persistence/database.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"
#include "db_fixture.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"

namespace qor::persistence::testing {
namespace {

using LocalUserTest = DbTest;

TEST_F(LocalUserTest, FirstCallCreatesTheAdministratorLaterCallsReturnItUnchanged)
{
    const User made = db->get_or_create_local_user();
    // The id is fixed at 1, and the lookup of the stored user further down relies on it.
    EXPECT_EQ(made.id, 1);
    EXPECT_EQ(made.username, "Administrador local");
    EXPECT_EQ(made.hashed_password, "");
    EXPECT_EQ(made.role, "admin");
    EXPECT_EQ(made.store_name, "Mi negocio");
    EXPECT_FALSE(made.store_address.has_value());
    EXPECT_FALSE(made.store_phone.has_value());
    EXPECT_EQ(made.is_active, true);

    {
        auto s = session();
        qor::testing::present(s.get<User>(1), "User")->store_name = "Taller Luna";
        s.commit();
    }
    User again = db->get_or_create_local_user();
    EXPECT_EQ(again.store_name, "Taller Luna");
    // The user comes back by value, so this edit stays in the copy; the next call must read
    // "Taller Luna" from the row again.
    again.store_name = "only in memory";
    EXPECT_EQ(db->get_or_create_local_user().store_name, "Taller Luna");
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM users")), 1);
}

TEST_F(LocalUserTest, AStoredUserWithAnotherIdIsReturnedAndNoneIsCreated)
{
    // Written past the session layer, with id 7 and no user 1: any stored user must do, or a
    // second row would appear here.
    Connection(db->path()).exec("INSERT INTO users (id, username) VALUES (7, 'otro')");
    EXPECT_EQ(db->get_or_create_local_user().id, 7);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM users")), 1);
}

TEST_F(LocalUserTest, FailureBeforeTheCommitLeavesNoUserBehind)
{
    // The listener throws once the flush has run, so the INSERT was already sent and must be
    // undone by the rollback.
    const auto id =
        db->SessionLocal.listen_after_flush_postexec([](Session&, FlushContext&) { throw RuntimeError("disk gone"); });
    EXPECT_THROW(static_cast<void>(db->get_or_create_local_user()), RuntimeError);
    // Has to go before the last call, which flushes too and would otherwise throw again.
    db->SessionLocal.remove_listener(id);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM users")), 0);
    EXPECT_EQ(db->get_or_create_local_user().id, 1);
}

TEST_F(LocalUserTest, ScopedSessionRollsBackWhatWasNotCommitted)
{
    // The flush sends the INSERT but nothing commits it. When the callback returns, get_db must
    // roll back, and raw() on its own connection counts 0 rows.
    db->get_db([](Session& s) {
        User u;
        u.id = 5;
        s.add(std::move(u));
        s.flush();
    });
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM users")), 0);
    const auto count = db->get_db([](Session& s) { return s.query<User>().count(); });
    EXPECT_EQ(count, 0);
}

TEST(Database, NewFileIsCreatedAtTheFirstConnection)
{
    qor::testing::TempDir dir;
    const auto path = dir.path() / "sub.db";
    Database db(path.string());
    // Constructing a Database touches no file; the first connection, opened by init_db, makes it.
    EXPECT_FALSE(std::filesystem::exists(path));
    std::ostringstream out;
    db.init_db(out);
    EXPECT_TRUE(std::filesystem::exists(path));
    // WAL mode is stored in the file, but the other three settings belong to a connection. Reading
    // them on a new Connection shows that opening one applies them, not just init_db. For
    // synchronous, 2 means FULL; the timeout is in milliseconds.
    Connection c(path.string());
    EXPECT_EQ(std::get<std::string>(c.rows("PRAGMA journal_mode").front().front()), "wal");
    EXPECT_EQ(std::get<std::int64_t>(c.rows("PRAGMA foreign_keys").front().front()), 1);
    EXPECT_EQ(std::get<std::int64_t>(c.rows("PRAGMA synchronous").front().front()), 2);
    EXPECT_EQ(std::get<std::int64_t>(c.rows("PRAGMA busy_timeout").front().front()), 5000);
}

TEST(Database, AReadTransactionEndsHoweverTheReadingEnds)
{
    qor::testing::TempDir dir;
    Connection c((dir.path() / "read.db").string());
    c.exec("CREATE TABLE t (v INTEGER)");
    {
        ReadTransaction read(c);
        EXPECT_TRUE(c.in_transaction());
    }
    EXPECT_FALSE(c.in_transaction());
    // The column does not exist, so the exception leaves the block while the read transaction is
    // open and its destructor has to end it.
    EXPECT_THROW(
        {
            ReadTransaction read(c);
            (void)c.rows("SELECT nothing FROM t");
        },
        DatabaseError);
    EXPECT_FALSE(c.in_transaction()); // the pooled connection goes back clean
    {
        ReadTransaction read(c);
        c.exec("COMMIT"); // a reader that ended it itself leaves nothing to roll back
    }
    EXPECT_FALSE(c.in_transaction());
}

TEST(Database, AStatementInsideASavepointDoesNotFailForItsSize)
{
    // Its statement journal passes several MiB: it must spill to a temporary file, not fail as a full disk.
    qor::testing::TempDir dir;
    Connection c((dir.path() / "large.db").string());
    c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT, stamp TEXT)");
    c.exec("BEGIN");
    // 40000 rows of 300 characters make about 12 MB of text.
    c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40000) "
           "INSERT INTO t (v) SELECT printf('%.300c', 'x') FROM n");
    c.exec("COMMIT");
    c.exec("BEGIN");
    c.exec("SAVEPOINT whole");
    // Inside a savepoint SQLite must be able to undo this one statement alone, so it journals the
    // old pages it changes, here nearly the whole table.
    EXPECT_EQ(c.execute("UPDATE t SET stamp = '2020-01-01 00:00:00.000000'"), 40000);
    c.exec("RELEASE whole");
    c.exec("COMMIT");
    EXPECT_EQ(std::get<std::int64_t>(c.rows("SELECT COUNT(*) FROM t WHERE stamp IS NOT NULL").front().front()), 40000);
}

TEST(Database, UnopenableFileFailsTheOperationThatNeedsIt)
{
    qor::testing::TempDir dir;
    // The parent folders are missing, so SQLite cannot create the file. The constructor still
    // succeeds, and the error comes from init_db before it prints its ready line.
    Database db((dir.path() / "missing" / "folder" / "x.db").string());
    std::ostringstream out;
    EXPECT_THROW(db.init_db(out), DatabaseError);
    EXPECT_EQ(out.str().find("BASE LOCAL LISTA"), std::string::npos);
}

} // namespace
} // namespace qor::persistence::testing

namespace qor::persistence::testing {
namespace {

/// A database file whose full path is exactly `length` bytes, in folders made under `root`.
std::filesystem::path path_of_length(const std::filesystem::path& root, std::size_t length)
{
    std::filesystem::path folder = root;
    const std::string file = "qor_local.db";
    // Folders of at most 200 bytes each: the file system takes them; only SQLite's limit is tested.
    std::size_t missing = length - folder.string().size() - 1 - file.size();
    // Counts the bytes still to fill; a folder uses its name plus one separator. The length must
    // exceed root, separator and file name together, since the subtraction above is unsigned. With
    // 450 missing, names of 200, 200 and 47 leave 249, 48 and 0.
    while (missing > 0) {
        // At 202 a name of 200 would leave one byte, room for a separator but no name; 199 leaves
        // two, which become a one-letter folder.
        const std::size_t name = missing > 201 ? (missing == 202 ? 199 : 200) : missing - 1;
        folder /= std::string(name, 'd');
        missing -= name + 1;
    }
    std::filesystem::create_directories(folder);
    return folder / file;
}

TEST(DatabasePath, APathTooLongForSqliteSaysSoAndTheLongestAcceptedOneOpens)
{
    qor::testing::TempDir temp;
    const std::filesystem::path longest = path_of_length(temp.path() / "a", 504);
    ASSERT_EQ(longest.string().size(), 504U);
    // Creating a table makes SQLite really write the file, and its log beside it, under the
    // longest path.
    Connection(longest.string()).exec("CREATE TABLE t (x)");

    const std::filesystem::path too_long = path_of_length(temp.path() / "b", 505);
    ASSERT_EQ(too_long.string().size(), 505U);
    try {
        Connection connection(too_long.string());
        FAIL() << "a path over the limit opened";
    } catch (const DatabaseError& error) {
        EXPECT_STREQ(
            error.what(), "La ruta de la base de datos es demasiado larga para SQLite (505 bytes; el máximo es 504)");
    }
    // The folders do exist, so an absent file shows that the path was refused before SQLite could
    // create it.
    EXPECT_FALSE(std::filesystem::exists(too_long));
}

} // namespace
} // namespace qor::persistence::testing

namespace qor::persistence::testing {
namespace {

// Reads in binary so that no byte is translated; a file that cannot be opened gives an empty
// string.
std::string file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

/// A real shop database of a few pages, as bytes.
std::string shop_database_bytes(const std::filesystem::path& folder)
{
    const std::filesystem::path path = folder / "model.db";
    {
        Database db(path.string(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        db.init_db(out);
        (void)db.get_or_create_local_user();
    }
    // The block above has closed the Database, so the checkpoint can move the whole log into the
    // main file. Without it the bytes read next could lack recent pages.
    Connection(path.string()).exec("PRAGMA wal_checkpoint(TRUNCATE)");
    return file_bytes(path);
}

struct ShopFileCase
{
    const char* name;
    /// The database's bytes, made from a real shop file's.
    std::function<std::string(const std::string& shop)> database;
    /// Files of the shop that lie beside it, relative to the data folder.
    std::vector<std::string> beside;
    // True when the start must succeed; false when it must end in a DatabaseError with the file
    // unchanged.
    bool opens_as_new;
};

class ShopDatabaseFile : public ::testing::TestWithParam<ShopFileCase>
{
};

TEST_P(ShopDatabaseFile, IsRefusedUntouchedUnlessTheFolderHoldsNoShop)
{
    const ShopFileCase& row = GetParam();
    qor::testing::TempDataDir data;
    qor::testing::TempDir scratch;
    const std::string original = row.database(shop_database_bytes(scratch.path()));
    const std::filesystem::path path = data.path() / "qor_local.db";
    write_file(path, original);
    for (const std::string& file : row.beside) {
        write_file(data.path() / file, "x");
    }

    bool opened = false;
    try {
        // No path is passed: the test counts on the default being the folder that TempDataDir
        // provides.
        std::unique_ptr<Database> db = Database::open_default();
        std::ostringstream out;
        db->init_db(out);
        // Reached when both opening and init_db succeed, so a refusal by either one counts.
        opened = true;
    } catch (const DatabaseError&) {
    }
    EXPECT_EQ(opened, row.opens_as_new);
    if (!row.opens_as_new) {
        EXPECT_EQ(file_bytes(path), original) << "a refused file is left as it was";
        // A log file beside it would mean that SQLite had begun to work on the refused file.
        EXPECT_FALSE(std::filesystem::exists(data.path() / "qor_local.db-wal"));
    }
}

std::string emptied(const std::string&)
{
    return {};
}

// The empty cases share the same bytes and differ in the files beside them, which alone decide
// between refusal and a new shop. The others keep some or none of a real file. The case names
// become test names, so they hold letters and digits only.
INSTANTIATE_TEST_SUITE_P(Damage,
    ShopDatabaseFile,
    ::testing::Values(ShopFileCase { "EmptyBesideTheDeviceId", emptied, { "LocalLink/windows_device_id.txt" }, false },
        ShopFileCase { "EmptyBesideLinkedPhoneSecrets", emptied, { "LocalLink/secrets/phone-1.dpapi" }, false },
        ShopFileCase { "EmptyBesideThePreferences", emptied, { "preferences/settings.json" }, false },
        ShopFileCase { "EmptyBesideAllOfThem",
            emptied,
            { "LocalLink/windows_device_id.txt", "LocalLink/secrets/phone-1.dpapi", "preferences/settings.json" },
            false },
        // A folder that never held a shop (its log is made before the database) starts as new.
        ShopFileCase { "EmptyInAFolderWithNoShop", emptied, { "logs/qor-rarorive.log" }, true },
        ShopFileCase { "CutToItsFirstPage",
            [](const std::string& shop) { return shop.substr(0, 4096); },
            { "LocalLink/windows_device_id.txt" },
            false },
        ShopFileCase { "HeaderZeroed",
            [](const std::string& shop) { return std::string(100, '\0') + shop.substr(100); },
            { "LocalLink/windows_device_id.txt" },
            false },
        ShopFileCase { "RandomBytes",
            [](const std::string& shop) {
                std::string noise(shop.size(), '\0');
                // A fixed non-zero start gives the same noise in every run; from zero these shifts
                // would yield zeros alone.
                std::uint32_t state = 2463534242U;
                for (char& byte : noise) {
                    state ^= state << 13U;
                    state ^= state >> 17U;
                    state ^= state << 5U;
                    byte = static_cast<char>(state & 0xFFU);
                }
                return noise;
            },
            { "LocalLink/windows_device_id.txt" },
            false }),
    [](const ::testing::TestParamInfo<ShopFileCase>& row) { return std::string(row.param.name); });

} // namespace
} // namespace qor::persistence::testing
