/*
 * Exercises the writing side of a restore against a real database file in a temporary directory.
 * It covers rows sent in runs, new records gathered and written together, child lines compared
 * with the stored ones, payloads replaced by family, and the set of known identifiers. Tests that
 * need earlier data seed it in one session and commit before another session takes over. NewRows,
 * StoredChildren and write_metadata are used after ensure_write_transaction; with child lines,
 * remove_changed comes before write, and the commit comes last.
 */
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/interop/sql_adapter_internal.hpp"
#include "core/interop/sql_adapter_writer.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"
#include "interop_testing.hpp"
#include "testing/temp_dir.hpp"

namespace qor::interop::testing {
namespace {

using namespace adapter_detail;

// These identifiers sort as text in the order of their declaration, which the payload test relies
// on when it reads rows back by record id.
const std::string FIRST = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
const std::string SECOND = "11111111-2222-4333-8444-555555555555";
const std::string THIRD = "22222222-3333-4444-8555-666666666666";
const std::string FOURTH = "33333333-4444-4555-8666-777777777777";
const std::string UNTOUCHED = "55555555-6666-4777-8888-999999999999";
const std::string UNTOUCHED_LINE = "66666666-7777-4888-8999-aaaaaaaaaaaa";

/// A shop database file, and a session writing inside one transaction as a restore does.
class RestoreWriterTest : public ::testing::Test
{
protected:
    RestoreWriterTest()
        : database((dir.path() / "shop.db").string(), std::make_shared<platform::MemorySecretProtector>())
    {
        // Receives whatever init_db prints, keeping it out of the test output.
        std::ostringstream out;
        database.init_db(out);
    }

    db::Session session()
    {
        return database.SessionLocal();
    }

    // Reads through a short-lived session of its own, so call it after the writing session has
    // committed.
    std::vector<std::vector<db::Value>> rows(const std::string& sql)
    {
        auto s = session();
        return s.execute(sql);
    }

    // Must stay above database: members are built in this order, and database's initializer needs
    // the path. In the reverse order of destruction, the directory goes after the database.
    qor::testing::TempDir dir;
    db::Database database;
    ManualClock clock { make_datetime(2024, 5, 9, 12, 0, 0) };
};

TEST_F(RestoreWriterTest, RunsWriteEveryRowOnceAndInOrderWhateverTheirCount)
{
    auto s = session();
    // A temporary table belongs to its connection, so the inserts and the read below must go
    // through this same session.
    s.execute("CREATE TEMP TABLE runs (n INTEGER, v TEXT)");
    // Counts below, at and across the sizes of a statement's runs.
    for (const std::size_t count : { 0U, 1U, 3U, 4U, 17U, 64U, 85U, 150U }) {
        s.execute("DELETE FROM runs");
        // The 2 is the number of values per row; it has to match the column list and what the
        // callback appends for each row.
        insert_runs<db::Value>(s.connection(),
            "INSERT INTO runs (n, v) VALUES ",
            2,
            "",
            count,
            [](std::size_t row, std::vector<db::Value>& values) {
                values.emplace_back(static_cast<std::int64_t>(row));
                values.emplace_back("row " + std::to_string(row));
            });
        const auto written = s.execute("SELECT n, v FROM runs ORDER BY rowid");
        // Stops here on a wrong count, since the loop below indexes up to count. For a count of 0
        // the result must be empty.
        ASSERT_EQ(written.size(), count);
        for (std::size_t i = 0; i < count; ++i) {
            ASSERT_EQ(written[i][0], db::Value(static_cast<std::int64_t>(i))) << count;
            ASSERT_EQ(written[i][1], db::Value("row " + std::to_string(i))) << count;
        }
    }
}

TEST_F(RestoreWriterTest, ARunTheDatabaseRefusesLeavesItsStatementReadyForTheNextWrite)
{
    auto s = session();
    s.execute("CREATE TEMP TABLE runs (n INTEGER PRIMARY KEY)");
    // Builds a callback that yields first + row, except at repeated_at, where it yields first
    // again and breaks the primary key. With (0, 65) row 65 repeats the 0 of row 0; with -1 no row
    // matches and all values differ.
    const auto numbers = [](std::int64_t first, std::int64_t repeated_at) {
        return [first, repeated_at](std::size_t row, std::vector<db::Value>& values) {
            const auto n =
                static_cast<std::int64_t>(row) == repeated_at ? first : first + static_cast<std::int64_t>(row);
            values.emplace_back(n);
        };
    };
    EXPECT_THROW(insert_runs<db::Value>(s.connection(), "INSERT INTO runs (n) VALUES ", 1, "", 70, numbers(0, 65)),
        IntegrityError);
    // Uses the same insert text and row count as the refused call, so a statement left unfinished
    // by it would show here. Starting at 1000 keeps the values clear of the earlier 0 to 69.
    EXPECT_NO_THROW(
        insert_runs<db::Value>(s.connection(), "INSERT INTO runs (n) VALUES ", 1, "", 70, numbers(1000, -1)));
    // Counts from 1000 up, so rows of the refused call, if some remain, do not affect the result.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM runs WHERE n >= 1000"), db::Value(std::int64_t { 70 }));
}

TEST_F(RestoreWriterTest, NewRowsAreCompletedAsAFlushCompletesThemAndARowWithoutItsKeyIsRefused)
{
    {
        auto s = session();
        s.ensure_write_transaction();
        NewRows new_rows(s);
        db::ClienteDB client;
        client.id = FIRST;
        // Set past the record class's setter: the write derives the search key all the same.
        client.nombre = "Café Ñandú";
        (void)new_rows.add(std::move(client));
        // The added record reaches the table at this call, which must come before the commit.
        new_rows.write();
        s.commit();
    }
    // A new session, so the client is read from the database and not from an object the first
    // session held.
    auto s = session();
    const auto client = s.get<db::ClienteDB>(FIRST);
    ASSERT_NE(client, nullptr);
    // The search key is the name in lower case without its accents: "Café Ñandú" gives "cafe
    // nandu".
    EXPECT_EQ(client->normalizedName, "cafe nandu");

    s.ensure_write_transaction();
    NewRows keyless(s);
    (void)keyless.add(db::ClienteDB {});
    // Adding the record without a key is accepted; the refusal is expected from write, the only
    // call inside the check.
    EXPECT_TRUE(throws_with<ValueError>([&] { keyless.write(); },
        "No se puede guardar un registro de " + db::table_of<db::ClienteDB>().name + " sin su clave"));
}

TEST_F(RestoreWriterTest, ChildrenEqualToTheStoredOnesStayWhereTheyLieAndChangedOnesAreWrittenAgain)
{
    // Fixed dates make two lines built from the same arguments equal, so the quantity alone tells
    // the changed line from its stored one.
    const auto line = [](const std::string& id, const std::string& sale, std::int64_t quantity) {
        db::VentaItemDB item;
        item.id = id;
        item.ventaId = sale;
        item.nombreProducto = "Cable";
        item.cantidad = quantity;
        item.createdAt = make_datetime(2024, 5, 1, 8, 0, 0);
        item.updatedAt = make_datetime(2024, 5, 1, 8, 0, 0);
        return item;
    };
    {
        auto s = session();
        for (const std::string& sale : { FIRST, SECOND, UNTOUCHED }) {
            db::VentaDB row;
            row.id = sale;
            s.add(row);
        }
        // Insertion order sets the rowids that the checks below depend on. THIRD is a line's id
        // here and a sale's id further down; the two live in different tables.
        s.add(line(THIRD, FIRST, 1));
        s.add(line(FOURTH, SECOND, 1));
        // The last row: a line written again would come after it.
        s.add(line(UNTOUCHED_LINE, UNTOUCHED, 1));
        s.commit();
    }
    const std::string lines = table_name<db::VentaItemDB>();
    const std::string sale_column = column<db::VentaItemDB>("ventaId");
    const auto before = rows("SELECT rowid, id FROM " + lines + " ORDER BY rowid");

    auto s = session();
    s.ensure_write_transaction();
    NewRows new_rows(s);
    // Takes new_rows as well, because lines that have to be written again or added go out with the
    // other new rows.
    StoredChildren stored(s, new_rows, db::table_of<db::VentaItemDB>(), sale_column);
    // Filled from the stored rows themselves, so the comparison finds them equal in every column.
    std::vector<db::VentaItemDB> same;
    for (const auto& held : s.query<db::VentaItemDB>().all()) {
        if (held->ventaId == FIRST) {
            same.push_back(*held);
        }
    }
    ASSERT_EQ(same.size(), 1U);
    // Keeps the stored line's id and changes the quantity from 1 to 2.
    std::vector<db::VentaItemDB> changed { line(FOURTH, SECOND, 2) };
    const std::string added_line = "44444444-5555-4666-8777-888888888888";
    std::vector<db::VentaItemDB> fresh { line(added_line, THIRD, 1) };
    stored.replace(FIRST, same);
    stored.replace(SECOND, changed);
    stored.replace(THIRD, fresh);
    // A new sale's row is added after its lines, and is written before them all the same.
    db::VentaDB new_sale;
    new_sale.id = THIRD;
    (void)new_rows.add(new_sale);
    // Must run before write: the changed line is inserted under the id its stored row still holds,
    // and the two would clash on the key.
    stored.remove_changed();
    new_rows.write();
    s.commit();

    const auto after = rows("SELECT rowid, id, cantidad FROM " + lines + " ORDER BY rowid");
    // Three stored lines, less the changed one, plus its new version and the added one, make four.
    ASSERT_EQ(after.size(), 4U);
    // The unchanged line keeps its row; the changed one's stored row gave way to one with the new values.
    EXPECT_EQ(after[0][0], before[0][0]);
    EXPECT_EQ(after[0][1], db::Value(THIRD));
    // This line's sale was never passed to replace, so it stays; it moves up to second place
    // because the old row of FOURTH is gone.
    EXPECT_EQ(after[1][1], db::Value(UNTOUCHED_LINE));
    // Coming after UNTOUCHED_LINE shows that the changed line was deleted and inserted anew, not
    // updated in place.
    EXPECT_EQ(after[2][1], db::Value(FOURTH));
    EXPECT_EQ(after[2][2], db::Value(std::int64_t { 2 }));
    EXPECT_EQ(after[3][1], db::Value(added_line));
}

TEST_F(RestoreWriterTest, PayloadsOfTheReplacedFamiliesAreRewrittenInPlaceAndTheOthersStay)
{
    const auto& t = db::table_of<db::PortableRecordMetadataDB>();
    {
        auto s = session();
        // The row key is built from type and record id, so the checks can recognise a seeded row
        // that was kept.
        const auto payload = [&s](const std::string& type, const std::string& id, const std::string& text) {
            db::PortableRecordMetadataDB row;
            row.id = "row-" + type + "-" + id;
            row.recordType = type;
            row.recordId = id;
            row.payloadJson = text;
            s.add(row);
        };
        payload("client", FIRST, "old first");
        payload("client", SECOND, "old second");
        payload("sale", FIRST, "sale kept");
        s.commit();
    }
    {
        auto s = session();
        s.ensure_write_transaction();
        std::vector<Saved> saved;
        // The new record comes first and the existing one second, so the result cannot depend on
        // saved records arriving in id order.
        saved.push_back(Saved { *record_key("client", THIRD), db::Value(THIRD), db::Value("new third"), {} });
        saved.push_back(Saved { *record_key("client", FIRST), db::Value(FIRST), db::Value("new first"), {} });
        // The set names the families being replaced: a client payload absent from saved is
        // removed, and other types are left alone.
        write_metadata(s, saved, { "client" }, clock);
        s.commit();
    }
    const auto stored = rows("SELECT " + t.key().column + ", " + t.require("recordType").column + ", "
        + t.require("recordId").column + ", " + t.require("payloadJson").column + " FROM " + t.name + " ORDER BY "
        + t.require("recordType").column + ", " + t.require("recordId").column);
    ASSERT_EQ(stored.size(), 3U);
    // The replaced record's row keeps its own key; the one this restore did not write is gone.
    EXPECT_EQ(stored[0], (std::vector<db::Value> { "row-client-" + FIRST, "client", FIRST, "new first" }));
    // The key of this new row is not compared, because the test did not choose it.
    EXPECT_EQ(stored[1][2], db::Value(THIRD));
    EXPECT_EQ(stored[1][3], db::Value("new third"));
    // Shares its record id with a replaced client, so its survival shows that the type counts as
    // well as the id.
    EXPECT_EQ(stored[2], (std::vector<db::Value> { "row-sale-" + FIRST, "sale", FIRST, "sale kept" }));
}

TEST_F(RestoreWriterTest, KnownIdsAreTheCanonicalStoredOnesWithThoseTheRestoreAdded)
{
    {
        auto s = session();
        // The explicit std::string gives both elements one type, without which the braced list
        // could not be deduced.
        for (const std::string& id : { FIRST, std::string("LEGACY-7") }) {
            db::ClienteDB client;
            client.id = id;
            s.add(client);
        }
        s.commit();
    }
    ClaimedKeys added;
    // SECOND is never stored, so it can appear in the result only through this set.
    ASSERT_TRUE(added.insert(*id_key(SECOND)));
    auto s = session();
    const ClaimedKeys known = known_ids(s, table_name<db::ClienteDB>(), added);
    EXPECT_TRUE(known.contains(std::string_view(FIRST)));
    EXPECT_TRUE(known.contains(std::string_view(SECOND)));
    EXPECT_FALSE(known.contains(std::string_view(THIRD)));
    // Stored but not reported, since its text is not a canonical identifier.
    EXPECT_FALSE(known.contains(std::string_view("LEGACY-7")));
}

} // namespace
} // namespace qor::interop::testing
