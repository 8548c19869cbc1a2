#include <gtest/gtest.h>

#include "core/persistence/database.hpp"
#include "core/support/errors.hpp"
#include "db_fixture.hpp"

namespace qor::persistence::testing {
namespace {

using LocalUserTest = DbTest;

TEST_F(LocalUserTest, FirstCallCreatesTheAdministratorLaterCallsReturnItUnchanged)
{
    const User made = db->get_or_create_local_user();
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
        s.get<User>(1)->store_name = "Taller Luna";
        s.commit();
    }
    User again = db->get_or_create_local_user();
    EXPECT_EQ(again.store_name, "Taller Luna");
    again.store_name = "only in memory";
    EXPECT_EQ(db->get_or_create_local_user().store_name, "Taller Luna");
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM users")), 1);
}

TEST_F(LocalUserTest, AStoredUserWithAnotherIdIsReturnedAndNoneIsCreated)
{
    Connection(db->path()).exec("INSERT INTO users (id, username) VALUES (7, 'otro')");
    EXPECT_EQ(db->get_or_create_local_user().id, 7);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM users")), 1);
}

TEST_F(LocalUserTest, FailureBeforeTheCommitLeavesNoUserBehind)
{
    const auto id =
        db->SessionLocal.listen_after_flush_postexec([](Session&, FlushContext&) { throw RuntimeError("disk gone"); });
    EXPECT_THROW(static_cast<void>(db->get_or_create_local_user()), RuntimeError);
    db->SessionLocal.remove_listener(id);
    EXPECT_EQ(std::get<std::int64_t>(raw("SELECT COUNT(*) FROM users")), 0);
    EXPECT_EQ(db->get_or_create_local_user().id, 1);
}

TEST_F(LocalUserTest, ScopedSessionRollsBackWhatWasNotCommitted)
{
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
    EXPECT_FALSE(std::filesystem::exists(path));
    std::ostringstream out;
    db.init_db(out);
    EXPECT_TRUE(std::filesystem::exists(path));
    Connection c(path.string());
    EXPECT_EQ(std::get<std::string>(c.rows("PRAGMA journal_mode").front().front()), "wal");
    EXPECT_EQ(std::get<std::int64_t>(c.rows("PRAGMA foreign_keys").front().front()), 1);
    EXPECT_EQ(std::get<std::int64_t>(c.rows("PRAGMA synchronous").front().front()), 2);
    EXPECT_EQ(std::get<std::int64_t>(c.rows("PRAGMA busy_timeout").front().front()), 5000);
}

TEST(Database, UnopenableFileFailsTheOperationThatNeedsIt)
{
    qor::testing::TempDir dir;
    Database db((dir.path() / "missing" / "folder" / "x.db").string());
    std::ostringstream out;
    EXPECT_THROW(db.init_db(out), DatabaseError);
    EXPECT_EQ(out.str().find("BASE LOCAL LISTA"), std::string::npos);
}

} // namespace
} // namespace qor::persistence::testing
