/*
 * Checks how the sync engine turns database writes into logged operations, and how it finds its
 * place in an existing log. With capture installed, flushes of ordinary sessions log the records
 * they change; at a start, seeding logs the records that have no revision yet. Tests write through
 * sessions or raw SQL and then compare the log as compact text. Most seeding tests turn capture
 * off, so that what they see in the log comes from seeding alone. The tests on a large log count
 * SQLite steps instead of measuring time, which keeps them independent of the machine's speed.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include <sqlite3.h>

#include "core/interop/sql_adapter.hpp"
#include "sync_fixture.hpp"
#include "testing/present.hpp"

namespace qor::local_link::testing {
namespace {

using json::Value;
using namespace persistence;

class SyncCaptureTest : public SyncTest
{
protected:
    void add_client(std::string id, std::string nombre)
    {
        auto s = session();
        ClienteDB c;
        c.id = std::move(id);
        c.set_nombre(std::move(nombre));
        s.add(std::move(c));
        s.commit();
    }
    // The sale and its lines go into one commit, so a test can expect a single operation for all
    // of them. The total is fixed at 30, which fits three lines of 10 each.
    void add_sale_with_lines(int lines)
    {
        auto s = session();
        VentaDB sale;
        sale.id = "v1";
        sale.totalVenta = 30.0;
        auto row = s.add(std::move(sale));
        for (int i = 0; i < lines; ++i) {
            VentaItemDB line;
            line.id = "l" + std::to_string(i);
            line.ventaId = "v1";
            line.cantidad = 1;
            line.nombreProducto = "Cable";
            line.precioUnitarioVenta = 10.0;
            s.add(std::move(line));
        }
        s.commit();
    }
    // Writes each operation as kind, type, id and revision, for example "UPSERT sale:v1@1;", in
    // the order of the rows given. One string comparison then checks content and order together.
    // The fields are dereferenced, so each row must have them set.
    static std::string kinds(const std::vector<SyncOperationDB>& log)
    {
        std::string out;
        for (const auto& row : log) {
            out += *row.kind + " " + *row.recordType + ":" + *row.recordId + "@" + std::to_string(*row.revision) + ";";
        }
        return out;
    }
};

TEST_F(SyncCaptureTest, EachKindOfLocalWriteLogsOneOperationOfItsRecord)
{
    // The engine has to exist before the first write here, because its capture sees only the
    // flushes that come after it is installed.
    engine();
    add_sale_with_lines(3);
    EXPECT_EQ(kinds(local_log()), "UPSERT sale:v1@1;");
    const auto first = local_log().back();
    const auto payload = sync_detail::decode_envelope(first.payloadJson).payload;
    ASSERT_TRUE(payload);
    // Lines are logged inside their sale's payload and not as operations of their own: four new
    // rows give one operation, with three entries in "items".
    EXPECT_EQ(payload->at("items").size(), 3U);

    {
        auto s = session();
        auto line = qor::testing::present(s.get<VentaItemDB>(std::string("l1")), "VentaItemDB");
        // Only the line is edited, yet the operation belongs to the sale that owns it. The sale
        // goes to revision 2 and is stamped with this computer's id as its origin.
        line->cantidad = 2;
        s.commit();
        auto sale = qor::testing::present(s.get<VentaDB>(std::string("v1")), "VentaDB");
        EXPECT_EQ(sale->originDeviceId, DESKTOP);
    }
    EXPECT_EQ(kinds(local_log()), "UPSERT sale:v1@1;UPSERT sale:v1@2;");
    {
        auto s = session();
        auto sale = s.get<VentaDB>(std::string("v1"));
        auto& lines = s.load(sale, &VentaDB::items);
        // The line is taken out of the loaded collection and the sale's own fields are not
        // touched. Losing a line is still a change of the sale, which goes to revision 3.
        lines.remove(lines.items.front());
        s.commit();
    }
    // rfind finds the start of the last entry, so the comparison looks at the newest operation
    // alone and leaves out the earlier ones.
    EXPECT_EQ(kinds(local_log()).substr(kinds(local_log()).rfind("UPSERT")), "UPSERT sale:v1@3;");
    {
        // A new line of a sale already in the file raises the sale's revision like an edited one.
        auto s = session();
        VentaItemDB line;
        line.id = "l9";
        line.ventaId = "v1";
        line.cantidad = 1;
        s.add(std::move(line));
        s.commit();
    }
    EXPECT_EQ(kinds(local_log()).substr(kinds(local_log()).rfind("UPSERT")), "UPSERT sale:v1@4;");

    add_client("c1", "Ana");
    {
        auto s = session();
        auto c = qor::testing::present(s.get<ClienteDB>(std::string("c1")), "ClienteDB");
        // Setting the flag keeps the row but is logged as a DELETE, just like the real removal of
        // c2 further down. It takes c1 from revision 1 to 2.
        c->isDeleted = true;
        s.commit();
    }
    {
        // Re-saving without a change logs only when the writer says it changed.
        auto s = session();
        auto c = qor::testing::present(s.get<ClienteDB>(std::string("c1")), "ClienteDB");
        c->isDeleted = false;
        s.commit();
        // The address was never set, so this assignment changes nothing by itself. Clearing the
        // flag gave revision 3, and it is touch() that brings revision 4.
        c->direccion = std::nullopt;
        s.touch(c);
        s.commit();
    }
    add_client("c2", "Eva");
    {
        auto s = session();
        s.remove(s.get<ClienteDB>(std::string("c2")));
        s.commit();
    }
    const std::string log = kinds(local_log());
    EXPECT_NE(
        log.find("UPSERT client:c1@1;DELETE client:c1@2;UPSERT client:c1@3;UPSERT client:c1@4;"), std::string::npos)
        << log;
    EXPECT_NE(log.find("UPSERT client:c2@1;DELETE client:c2@2;"), std::string::npos) << log;
    auto s = session();
    // Saved again after its delete, c1 keeps no tombstone.
    EXPECT_EQ(s.query<TombstoneDB>().where(col("recordId") == "c1").count(), 0);
    EXPECT_EQ(s.query<TombstoneDB>().where(col("recordId") == "c2").count(), 1);
}

TEST_F(SyncCaptureTest, ARecordAnEarlierFlushListenerChangesIsLoggedWithTheFlush)
{
    add_client("c1", "Ana");
    add_client("c2", "Eva");
    // Registered before the engine, so it runs first and changes a record the flush did not list.
    std::shared_ptr<ClienteDB> other;
    const auto listener = db->SessionLocal.listen_before_flush([&other](Session&, FlushContext&) {
        if (other) {
            // The customer was loaded by the session being flushed, so the change made here still
            // belongs to that flush. Dropping the pointer afterwards makes the listener act once.
            other->direccion = "Calle 2";
            other.reset();
        }
    });
    // Building the engine seeds both customers at revision 1, so the single flush below should
    // take each of them to 2.
    engine();
    {
        auto s = session();
        other = qor::testing::present(s.get<ClienteDB>(std::string("c1")), "ClienteDB");
        auto c2 = qor::testing::present(s.get<ClienteDB>(std::string("c2")), "ClienteDB");
        // This is the only change made before the commit, so the flush starts with c2 alone. A
        // capture that trusted that first list would miss c1, which the listener changes on the
        // way.
        c2->direccion = "Calle 1";
        s.commit();
    }
    // The listener holds a reference to a local variable of this test, so it must be gone from the
    // session factory before the test returns.
    EXPECT_TRUE(db->SessionLocal.remove_listener(listener));
    const std::string log = kinds(local_log());
    EXPECT_NE(log.find("UPSERT client:c1@2;"), std::string::npos) << log;
    EXPECT_NE(log.find("UPSERT client:c2@2;"), std::string::npos) << log;
    auto s = session();
    const auto c1 = qor::testing::present(s.get<ClienteDB>(std::string("c1")), "ClienteDB");
    EXPECT_EQ(c1->direccion, "Calle 2");
    EXPECT_EQ(c1->originDeviceId, DESKTOP);
}

TEST_F(SyncCaptureTest, FlaggedSessionsRestoresAndRolledBackFlushesLogNothing)
{
    engine();
    for (const std::string_view flag : { REMOTE_WRITE_FLAG, EMIT_FLAG, interop::SNAPSHOT_RESTORE_SESSION_KEY }) {
        auto s = session();
        // The flag is set before anything is added, because the capture meets the session at its
        // flush. The origin stays PHONE as written, which shows that the capture did not stamp the
        // record as a local change either.
        s.info()[std::string(flag)] = true;
        ClienteDB c;
        c.id = "f-" + std::string(flag);
        c.originDeviceId = PHONE;
        s.add(std::move(c));
        s.commit();
        EXPECT_EQ(
            qor::testing::present(s.get<ClienteDB>("f-" + std::string(flag)), "ClienteDB")->originDeviceId, PHONE);
    }
    {
        auto s = session();
        ClienteDB c;
        c.id = "gone";
        s.add(std::move(c));
        // The flush puts the record, and whatever the capture adds to it, into the open
        // transaction. The rollback has to take both away, or the log would name a customer that
        // does not exist.
        s.flush();
        s.rollback();
    }
    {
        // Users and linked phones are not synchronised.
        auto s = session();
        LinkedDeviceDB d;
        d.id = "d1";
        d.deviceId = PHONE;
        d.name = "Teléfono";
        d.platform = "android";
        d.signingPublicKey = "k";
        d.pairingSecretRef = "r";
        d.linkedAt = utc_now();
        s.add(std::move(d));
        s.commit();
    }
    EXPECT_TRUE(local_log().empty());
}

TEST_F(SyncCaptureTest, AFailedFlushLeavesNoTargetsForTheNextOne)
{
    engine();
    add_client("c1", "Ana");
    auto s = session();
    ProductoDB a;
    a.id = "p1";
    a.codigoBarras = "77";
    s.add(std::move(a));
    s.commit();
    ProductoDB b;
    b.id = "p2";
    // The barcode p1 already uses, so saving p2 breaks a uniqueness rule and the commit throws.
    b.codigoBarras = "77";
    s.add(std::move(b));
    EXPECT_THROW(s.commit(), IntegrityError);
    s.rollback();
    // The same session is used again on purpose: anything the capture still held for p2 would come
    // out with this flush. The log should show c1 and p1 at revision 1, then c1 at 2, and no trace
    // of p2.
    auto c = qor::testing::present(s.get<ClienteDB>(std::string("c1")), "ClienteDB");
    c->nota = "nueva";
    s.commit();
    const std::string log = kinds(local_log());
    EXPECT_EQ(log, "UPSERT client:c1@1;UPSERT product:p1@1;UPSERT client:c1@2;");
}

TEST_F(SyncCaptureTest, SeedingLogsUnknownRecordsOnceAndSkipsWhatCannotBeSerialised)
{
    {
        auto s = session();
        ClienteDB live;
        live.id = "c1";
        s.add(std::move(live));
        ClienteDB gone;
        gone.id = "c2";
        gone.isDeleted = true;
        // A record already marked as deleted is seeded as a DELETE and keeps the revision it
        // carries, here 3. The live customer, with no revision set, starts at 1.
        gone.revision = 3;
        s.add(std::move(gone));
        FacturaDB odd;
        odd.id = "f1";
        // This text cannot be turned into a payload, so the invoice is passed over. It must not
        // stop the two customers from being logged.
        odd.precioTotal = "$ 1,000";
        s.add(std::move(odd));
        s.commit();
    }
    EXPECT_EQ(engine().seed_existing_records(), 0); // the constructor already seeded
    EXPECT_EQ(kinds(local_log()), "UPSERT client:c1@1;DELETE client:c2@3;");
}

// A large backlog is seeded in committed steps. A start stopped between two steps keeps what it logged, and
// the next start logs the rest, each record once.
TEST_F(SyncCaptureTest, SeedingCommitsInStepsAndAnInterruptedStartGoesOn)
{
    constexpr int CUSTOMERS = 25;
    {
        auto s = session();
        for (int i = 0; i < CUSTOMERS; ++i) {
            ClienteDB c;
            // Counting from 100 gives ids c100 to c124, all of one length, so their order as text
            // is also their order as numbers.
            c.id = "c" + std::to_string(100 + i);
            s.add(std::move(c));
        }
        ProductoDB p;
        p.id = "p1";
        s.add(std::move(p));
        s.commit();
    }
    std::vector<std::int64_t> reported;
    SyncEngineOptions stopped { .install_capture = false, .seed_existing = true };
    stopped.seed_batch_size = 10;
    // The callback runs after a step has been committed, so throwing here stands for a program
    // that stops between two steps. The exception leaves the constructor, and the ten operations
    // of the first step stay in the log.
    stopped.seed_progress = [&reported](std::int64_t seeded) {
        reported.push_back(seeded);
        throw std::runtime_error("stopped"); // the program ends after the first step
    };
    EXPECT_THROW(SyncEngine(db->SessionLocal, store, DESKTOP, stopped), std::runtime_error);
    EXPECT_EQ(reported, std::vector<std::int64_t> { 10 });
    EXPECT_EQ(local_log().size(), 10U);

    reported.clear();
    SyncEngineOptions next { .install_capture = false, .seed_existing = true };
    next.seed_batch_size = 10;
    next.seed_progress = [&reported](std::int64_t seeded) { reported.push_back(seeded); };
    SyncEngine restarted(db->SessionLocal, store, DESKTOP, next);
    // Ten of the 26 records were logged before the stop, which leaves 15 customers and one
    // product. The counts add up within this start: 10 after a full step, 15 when the customers
    // run out, 16 after the product. A step therefore ends with its record type even when it is
    // not full.
    EXPECT_EQ(reported, (std::vector<std::int64_t> { 10, 15, 16 }));
    std::set<std::string> logged;
    for (const auto& row : local_log()) {
        logged.insert(*row.recordType + ":" + *row.recordId);
    }
    // Equal sizes of the log and of the set of distinct records show that no record was logged
    // twice across the two starts.
    EXPECT_EQ(local_log().size(), static_cast<std::size_t>(CUSTOMERS + 1));
    EXPECT_EQ(logged.size(), static_cast<std::size_t>(CUSTOMERS + 1));
    EXPECT_EQ(restarted.seed_existing_records(), 0);
}

// Between two starts, any writer of the file may leave a record without a revision: an older version of the
// program or a tool inserting rows, a revision removed, a record given a new id, a table rebuilt without the
// triggers that list its new rows, a revision removed while nothing watched. The next start logs exactly
// those records, and leaves nothing listed.
TEST_F(SyncCaptureTest, EveryRecordLeftWithoutARevisionIsSeededAtTheNextStart)
{
    struct Case
    {
        const char* name;
        const char* sql;
        const char* listed; ///< by the triggers, before the next start
        // What the next start logs. It goes beyond the listed records where the case drops a
        // trigger, because the list alone is then not enough to go by.
        const char* seeded;
    };
    // Each case starts with c1 and p1 already logged. Changing an id leaves the revision under the
    // old one, so the new id counts as unlogged, while writing the same id again changes nothing
    // and must list nothing. In the last two cases a trigger is dropped first: the list stays
    // empty, and the start has to find the record all the same.
    const Case cases[] = {
        { "older writer",
            "INSERT INTO clientes (id, nombre, normalizedName, normalizedPhone, revision, is_deleted, created_at, "
            "updated_at) VALUES ('c-raw', 'Raúl', 'raul', '', 1, 0, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP);"
            "INSERT INTO productos (id, nombre, revision, is_deleted) VALUES ('p-raw', 'Funda', 1, 0)",
            "client:c-raw;product:p-raw;",
            "client:c-raw;product:p-raw;" },
        { "revision removed", "DELETE FROM record_revisions WHERE recordId = 'c1'", "client:c1;", "client:c1;" },
        { "new id", "UPDATE clientes SET id = 'c1-new' WHERE id = 'c1'", "client:c1-new;", "client:c1-new;" },
        { "same id written again", "UPDATE clientes SET id = id, nota = 'x' WHERE id = 'c1'", "", "" },
        { "table rebuilt without its triggers",
            "DROP TRIGGER qor_sync_seed_clientes_insert; INSERT INTO clientes (id, nombre, normalizedName, "
            "normalizedPhone, revision) VALUES ('c-raw', 'Raúl', 'raul', '', 1)",
            "",
            "client:c-raw;" },
        { "revision removed unwatched",
            "DROP TRIGGER qor_sync_seed_revision_delete; DELETE FROM record_revisions WHERE recordId = 'p1'",
            "",
            "product:p1;" },
    };
    const SyncEngineOptions start { .install_capture = false, .seed_existing = true };
    // The operation id is part of each entry, so a record logged a second time at the same
    // revision would still show up as new when compared with the earlier set.
    const auto logged = [this]() {
        std::set<std::string> out;
        for (const auto& row : local_log()) {
            out.insert(*row.recordType + ":" + *row.recordId + "@" + row.operationId);
        }
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // Cases share one database, so each begins by emptying it. These deletes may put
            // records on the seed list themselves; the first start below settles the list before
            // the case's own SQL runs.
            auto s = session();
            s.execute("DELETE FROM sync_operations");
            s.execute("DELETE FROM record_revisions");
            s.execute("DELETE FROM clientes");
            s.execute("DELETE FROM productos");
            s.commit();
        }
        add_client("c1", "Ana");
        {
            auto s = session();
            ProductoDB p;
            p.id = "p1";
            s.add(std::move(p));
            s.commit();
        }
        {
            // The inner scope ends this engine before the SQL runs, so the writes fall between two
            // starts.
            SyncEngine first(db->SessionLocal, store, DESKTOP, start);
        }
        const auto before = logged();
        ASSERT_EQ(before.size(), 2U);
        // A separate connection bypasses the sessions, as another program writing to the file
        // would. Only the triggers in the database can notice these changes.
        persistence::Connection(db->path()).exec(c.sql);
        std::string listed;
        for (const auto& row :
            session().execute("SELECT recordType || ':' || recordId FROM qor_sync_seed_pending ORDER BY 1")) {
            listed += std::get<std::string>(row.front()) + ";";
        }
        EXPECT_EQ(listed, c.listed);

        SyncEngine next(db->SessionLocal, store, DESKTOP, start);
        std::string seeded;
        for (const auto& entry : logged()) {
            if (before.count(entry) == 0) {
                seeded += entry.substr(0, entry.find('@')) + ";";
            }
        }
        EXPECT_EQ(seeded, c.seeded);
        // The start must empty the list whether or not an entry led to an operation; what stayed
        // on it would be looked at again at each start.
        EXPECT_EQ(
            session().scalar("SELECT COUNT(*) FROM qor_sync_seed_pending"), persistence::Value(std::int64_t { 0 }));
        EXPECT_EQ(next.seed_existing_records(), 0);
    }
}

// A start reads the list of records that may need seeding, never every record of the shop: a record the list
// does not name is left alone, and a listed one that is gone or already logged only leaves the list.
TEST_F(SyncCaptureTest, AStartReadsOnlyTheListedRecords)
{
    const SyncEngineOptions start { .install_capture = false, .seed_existing = true };
    {
        // This start puts the list and its triggers in place while the shop is empty. Capture is
        // off, so the customers added next are listed but not logged.
        SyncEngine first(db->SessionLocal, store, DESKTOP, start);
    }
    add_client("c1", "Ana");
    add_client("c2", "Berta");
    {
        persistence::Connection c(db->path());
        // c1 has no revision but is taken off the list, so a start that went through the customers
        // would give itself away by logging it. c-gone is listed without a record behind it. Only
        // c2 may reach the log, and the list must end up empty.
        c.exec("DELETE FROM qor_sync_seed_pending WHERE recordId = 'c1';"
               "INSERT INTO qor_sync_seed_pending VALUES ('client', 'c-gone');");
    }
    SyncEngine next(db->SessionLocal, store, DESKTOP, start);
    EXPECT_EQ(kinds(local_log()), "UPSERT client:c2@1;");
    EXPECT_EQ(session().scalar("SELECT COUNT(*) FROM qor_sync_seed_pending"), persistence::Value(std::int64_t { 0 }));
}

// A file of a newer program is left as that program made it: no list is added, and its records are still
// logged by asking each one.
TEST_F(SyncCaptureTest, AFileOfANewerProgramGetsNoListAndIsStillSeeded)
{
    // The version has to be raised before the engine is built, since building it is what would
    // otherwise add the list.
    persistence::Connection(db->path()).exec("PRAGMA user_version = 7");
    add_client("c1", "Ana");
    engine(SyncEngineOptions { .install_capture = false, .seed_existing = true });
    EXPECT_EQ(kinds(local_log()), "UPSERT client:c1@1;");
    // The list and the triggers that feed it share this name prefix, so one count covers both.
    EXPECT_EQ(session().scalar("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'qor_sync_seed%'"),
        persistence::Value(std::int64_t { 0 }));
}

// Records a restore writes carry no revision of this log; the next start logs them.
TEST_F(SyncCaptureTest, RestoredRecordsAreSeededAtTheNextStart)
{
    const SyncEngineOptions start { .install_capture = false, .seed_existing = true };
    {
        SyncEngine first(db->SessionLocal, store, DESKTOP, start);
    }
    qor::testing::TempDir other;
    // A second database supplies the snapshot, so the restored customer is one that the database
    // under test has never held or logged.
    persistence::Database source(
        (other.path() / "qor_local.db").string(), std::make_shared<platform::MemorySecretProtector>());
    std::ostringstream out;
    source.init_db(out);
    {
        auto s = source.SessionLocal();
        ClienteDB c;
        c.id = "7d1f3c52-8e0a-4b6d-9f21-3a5c7e9b1d40";
        c.set_nombre("Lucía");
        s.add(std::move(c));
        s.commit();
    }
    interop::SnapshotAdapterOptions options;
    options.images_dir = dir.path() / "Images";
    const auto exported = interop::create_snapshot(source.SessionLocal, options);
    // The first engine is gone and had no capture installed, so only the triggers can note this
    // write. The log stays empty until the next start seeds the customer at revision 1.
    static_cast<void>(interop::restore_snapshot(exported.snapshot, db->SessionLocal, options));
    EXPECT_TRUE(local_log().empty());

    SyncEngine next(db->SessionLocal, store, DESKTOP, start);
    EXPECT_EQ(kinds(local_log()), "UPSERT client:7d1f3c52-8e0a-4b6d-9f21-3a5c7e9b1d40@1;");
}

// A restore over a running shop writes nothing to the log or the revisions, whichever records it replaces,
// adds or takes out; the seed list gains exactly the records it adds, for the next start to log.
TEST_F(SyncCaptureTest, ARestoreListsOnlyTheRecordsItAddsAndLeavesTheLogAsItWas)
{
    const std::string kept = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
    const std::string gone = "11111111-2222-4333-8444-555555555555";
    const std::string added = "22222222-3333-4444-8555-666666666666";
    const std::string sale = "77777777-8888-4999-8aaa-bbbbbbbbbbbb";
    const std::string new_sale = "88888888-9999-4aaa-8bbb-cccccccccccc";
    // Capture is installed here and stays on during the restore, so an unchanged log shows that
    // the restore was kept out of it, not that nobody was watching.
    engine();
    add_client(kept, "Ana");
    add_client(gone, "Luis");
    {
        auto s = session();
        VentaDB row;
        row.id = sale;
        row.clientId = kept;
        s.add(std::move(row));
        VentaItemDB line;
        line.id = "99999999-aaaa-4bbb-8ccc-dddddddddddd";
        line.ventaId = sale;
        line.cantidad = 1;
        s.add(std::move(line));
        s.commit();
    }
    interop::SnapshotAdapterOptions options;
    options.images_dir = dir.path() / "Images";
    // The backup is edited in memory to cover each kind of change at once: Luis is taken out, Ana
    // is renamed, Eva is added, and a second sale is made from a copy of the first.
    interop::PortableSnapshot backup = interop::create_snapshot(db->SessionLocal, options).snapshot;
    json::Array& clients = *backup.collections.find("clientes.json");
    std::erase_if(clients, [&](const Value& record) { return record.at("id").as_string() == gone; });
    clients.front()["nombre"] = Value("Ana María");
    clients.push_back(Value(json::Object { { "id", Value(added) }, { "nombre", Value("Eva") } }));
    json::Array& sales = *backup.collections.find("ventas.json");
    Value other = sales.front();
    other["id"] = Value(new_sale);
    // The copied line needs an id of its own as well, or it would share one with the line of the
    // first sale.
    other["items"].as_array().front()["id"] = Value("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    sales.push_back(std::move(other));

    // Turns a query result into text, with a bar after each value and a newline after each row,
    // and NULL spelled out so that it differs from an empty string. Whole tables can then be
    // compared before and after the restore.
    const auto rows = [this](const std::string& sql) {
        std::string out;
        for (const auto& row : session().execute(sql)) {
            for (const auto& value : row) {
                std::visit(
                    [&out](const auto& v) {
                        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::monostate>) {
                            out += "NULL";
                        } else if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
                            out += v;
                        } else {
                            out += std::to_string(v);
                        }
                    },
                    value);
                out += "|";
            }
            out += "\n";
        }
        return out;
    };
    const std::string log = rows("SELECT * FROM sync_operations ORDER BY rowid");
    const std::string revisions = rows("SELECT * FROM record_revisions ORDER BY rowid");
    // Without revisions to begin with, comparing them later would prove nothing. The list must
    // also start empty, so that what it holds afterwards comes from the restore.
    ASSERT_NE(revisions, "");
    ASSERT_EQ(rows("SELECT * FROM qor_sync_seed_pending"), "");

    (void)interop::restore_snapshot(backup, db->SessionLocal, options);
    EXPECT_EQ(rows("SELECT nombre FROM clientes ORDER BY nombre"), "Ana María|\nEva|\n");
    EXPECT_EQ(rows("SELECT * FROM sync_operations ORDER BY rowid"), log);
    EXPECT_EQ(rows("SELECT * FROM record_revisions ORDER BY rowid"), revisions);
    // Ana's name changed, but she still has a revision and is not listed. Luis is gone and is not
    // listed either. That leaves the new customer and the new sale; its line is not listed
    // separately.
    EXPECT_EQ(rows("SELECT recordType, recordId FROM qor_sync_seed_pending ORDER BY 1, 2"),
        "client|" + added + "|\nsale|" + new_sale + "|\n");
}

TEST_F(SyncCaptureTest, TheLogClockNeverRepeatsOrGoesBack)
{
    ManualClock clock(make_datetime(2024, 5, 1, 10, 0, 0));
    // With capture and seeding off, nothing else takes a time from the log clock, so the
    // differences below are exact.
    engine(SyncEngineOptions { .install_capture = false, .seed_existing = false });
    engine().set_clock(&clock);
    auto s = session();
    const DateTime a = engine()._allocate_oplog_time(s);
    const DateTime b = engine()._allocate_oplog_time(s);
    // The clock goes back a whole second, yet the next time still moves on by one microsecond. The
    // three results are 10:00:00 exactly, then .000001 and .000002 after it.
    clock.advance(std::chrono::seconds(-1));
    const DateTime c = engine()._allocate_oplog_time(s);
    EXPECT_EQ(a, make_datetime(2024, 5, 1, 10, 0, 0));
    EXPECT_EQ(b - a, std::chrono::microseconds(1));
    EXPECT_EQ(c - b, std::chrono::microseconds(1));
}

namespace {

/// A shop's log: three origins taking turns, ten operations a second, all applied, all older than the rows
/// the cases below add.
constexpr std::int64_t LOGGED = 100'000;

// Row i gets origin i % 3 and a time i / 10 whole seconds after midnight, so ten rows share each
// second and only the operation id orders them. The last row, 99999, falls at 9999 seconds, which
// is 02:46:39. SQLite's %f yields milliseconds, and the added "000" brings the text to the six
// decimals that the other times in these tests have, so times compare correctly as text.
void fill_log(const std::string& path)
{
    persistence::Connection c(path);
    c.exec("BEGIN");
    c.execute("WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < ?1) "
              "INSERT INTO sync_operations (operationId, recordType, recordId, kind, revision, originDeviceId, "
              "occurredAt, payloadJson, payloadSha256, appliedAt) SELECT printf('op-%08d', i), 'client', "
              "printf('c-%08d', i), 'UPSERT', 1, CASE i % 3 WHEN 0 THEN ?2 WHEN 1 THEN ?3 ELSE ?4 END, "
              "strftime('%Y-%m-%d %H:%M:%f000', '2024-04-01', '+' || (i / 10) || ' seconds'), '{}', 'h', "
              "'2024-04-01 00:00:00.000000' FROM n",
        { LOGGED, std::string(DESKTOP), std::string(PHONE), std::string(OTHER_PHONE) });
    c.exec("COMMIT");
}

/// Counts the SQLite steps a connection runs while it lives.
class StepCounter
{
public:
    // SQLite calls the handler after each virtual machine instruction, because the interval is 1.
    // The count covers this session's connection alone, so the measured call must use the same
    // session. Returning 0 lets the statement go on; any other value would interrupt it.
    explicit StepCounter(persistence::Session& session)
        : m_handle(session.connection().handle())
    {
        sqlite3_progress_handler(
            m_handle,
            1,
            [](void* counted) {
                ++*static_cast<std::int64_t*>(counted);
                return 0;
            },
            &m_steps);
    }
    // SQLite keeps the address of m_steps, so a copy would count nothing itself, and its
    // destructor would switch off the handler of the original.
    StepCounter(const StepCounter&) = delete;
    StepCounter& operator=(const StepCounter&) = delete;
    ~StepCounter()
    {
        // Takes the handler off before m_steps disappears. The session must still be open at this
        // point, so a counter is declared after its session.
        sqlite3_progress_handler(m_handle, 0, nullptr, nullptr);
    }
    [[nodiscard]] std::int64_t steps() const noexcept
    {
        return m_steps;
    }

private:
    sqlite3* m_handle;
    std::int64_t m_steps = 0;
};

} // namespace

// A start goes on from the newest time of the log, whichever device's operation holds it, and finds it
// without reading the log through (at a shop's size that read stalled the first save after every start).
TEST_F(SyncCaptureTest, AStartGoesOnFromTheNewestLoggedTimeOfAnyOriginWithoutReadingTheLog)
{
    fill_log(db->path());
    struct Case
    {
        const char* name;
        const char* newest_origin;
    };
    const std::vector<Case> cases = {
        { "the computer's own, the last origin in key order", DESKTOP },
        { "a phone's, the first origin in key order", PHONE },
        { "another phone's, between the two in key order", OTHER_PHONE },
    };
    const DateTime newest = make_datetime(2024, 5, 1, 9, 30, 0) + std::chrono::microseconds(250);
    // The clock is set behind the newest logged time, so the right answer can come only from the
    // log: 09:30:00.000250 plus one microsecond.
    ManualClock clock(make_datetime(2024, 5, 1, 8, 0, 0));
    for (const auto& c : cases) {
        // The operation id is the same in each case, so the row is replaced and just one origin
        // holds the newest time. It is not marked as applied, and it counts for the clock all the
        // same.
        persistence::Connection(db->path())
            .execute("INSERT OR REPLACE INTO sync_operations (operationId, recordType, recordId, kind, revision, "
                     "originDeviceId, occurredAt, payloadJson, payloadSha256, appliedAt) VALUES ('op-newest', "
                     "'client', 'c-newest', 'UPSERT', 1, ?, '2024-05-01 09:30:00.000250', '{}', 'h', NULL)",
                { std::string(c.newest_origin) });
        // A new engine for each case has to find the newest time in the file again, with nothing
        // remembered from the case before.
        SyncEngine started(db->SessionLocal, store, DESKTOP, { .install_capture = false, .seed_existing = false });
        started.set_clock(&clock);
        auto s = session();
        const StepCounter counter(s);
        EXPECT_EQ(started._allocate_oplog_time(s), newest + std::chrono::microseconds(1)) << c.name;
        // Reading the log through would take at least one step for each of its 100,000 rows. The
        // limit of 10,000 therefore fails for a full read and leaves ample room for index lookups.
        EXPECT_LT(counter.steps(), LOGGED / 10) << c.name;
    }
}

// The cursor a phone's bootstrap starts from is the newest applied operation of the log, by time and then
// operation id, whichever device's it is; found without reading the log through.
TEST_F(SyncCaptureTest, ABootstrapCursorIsTheNewestAppliedOperationOfAnyOriginWithoutReadingTheLog)
{
    engine(SyncEngineOptions { .install_capture = false, .seed_existing = false });
    {
        auto s = session();
        // An empty log has no newest operation, so there is no cursor. This has to be checked
        // before the log is filled.
        EXPECT_EQ(engine()._latest_cursor(s), std::nullopt);
    }
    fill_log(db->path());
    struct Logged
    {
        const char* origin;
        const char* occurred_at;
        const char* operation_id;
        bool applied;
    };
    struct Case
    {
        const char* name;
        std::vector<Logged> rows;
        // The operation the cursor must name, together with its time in the next field.
        const char* operation_id;
        DateTime occurred_at;
    };
    const DateTime newest = make_datetime(2024, 5, 1, 9, 30, 0) + std::chrono::microseconds(250);
    const char* const NEWEST = "2024-05-01 09:30:00.000250";
    const char* const LATER = "2024-05-01 09:31:00.000000";
    // An unapplied row must neither become the cursor nor hide an older applied row of the same
    // origin. Where the only added row is unapplied, the answer falls back to the filled log:
    // op-00099999, at 9999 seconds past midnight. The two ties swap the ids between the origins,
    // so picking a winner by origin would fail one of them.
    const std::vector<Case> cases = {
        { "the computer's own, last in key order", { { DESKTOP, NEWEST, "case-a", true } }, "case-a", newest },
        { "a phone's, first in key order", { { PHONE, NEWEST, "case-a", true } }, "case-a", newest },
        { "a newer unapplied conflict is passed over",
            { { OTHER_PHONE, LATER, "case-b", false }, { PHONE, NEWEST, "case-a", true } },
            "case-a",
            newest },
        { "an origin whose newest is unapplied gives its newest applied",
            { { PHONE, LATER, "case-b", false }, { PHONE, NEWEST, "case-a", true } },
            "case-a",
            newest },
        { "only unapplied rows newer than the log",
            { { DESKTOP, LATER, "case-b", false } },
            "op-00099999",
            make_datetime(2024, 4, 1, 2, 46, 39) },
        { "a tie on time goes to the greater id, the computer's",
            { { DESKTOP, NEWEST, "case-b", true }, { PHONE, NEWEST, "case-a", true } },
            "case-b",
            newest },
        { "a tie on time goes to the greater id, a phone's",
            { { DESKTOP, NEWEST, "case-a", true }, { PHONE, NEWEST, "case-b", true } },
            "case-b",
            newest },
    };
    for (const auto& c : cases) {
        {
            persistence::Connection log(db->path());
            // Removes the rows of the previous case and leaves the filled log alone, which is slow
            // to build and the same for all cases.
            log.exec("DELETE FROM sync_operations WHERE operationId LIKE 'case-%'");
            for (const auto& row : c.rows) {
                // Any time in appliedAt marks the row as applied, and NULL marks it as not
                // applied. The value LATER is used merely because it is at hand.
                log.execute("INSERT INTO sync_operations (operationId, recordType, recordId, kind, revision, "
                            "originDeviceId, occurredAt, payloadJson, payloadSha256, appliedAt) VALUES (?, "
                            "'client', 'c-newest', 'UPSERT', 1, ?, ?, '{}', 'h', ?)",
                    { std::string(row.operation_id),
                        std::string(row.origin),
                        std::string(row.occurred_at),
                        row.applied ? persistence::Value(std::string(LATER)) : persistence::Value() });
            }
        }
        auto s = session();
        const StepCounter counter(s);
        EXPECT_EQ(engine()._latest_cursor(s), sync_detail::encode_cursor(c.occurred_at, c.operation_id)) << c.name;
        EXPECT_LT(counter.steps(), LOGGED / 10) << c.name;
    }
}

TEST_F(SyncCaptureTest, FlushesOfOneTransactionLogInKeyOrderWithConsecutiveRevisions)
{
    // Added before the engine exists, so the customer is seeded at revision 1 and the first
    // captured change is revision 2.
    add_client("c1", "Ana");
    engine();
    {
        auto s = session();
        VentaDB sale;
        // The id sorts before "c1", and the sale is added first. The client still comes first in
        // the log, so operations of one flush are ordered by record type before id.
        sale.id = "a-sale";
        s.add(std::move(sale));
        auto c = qor::testing::present(s.get<ClienteDB>(std::string("c1")), "ClienteDB");
        c->nota = "uno";
        s.flush();
        // A second flush in the same transaction logs the customer again, at revision 3. The
        // capture must count on from the revision written by the first flush, although nothing has
        // been committed yet.
        c->nota = "dos";
        s.flush();
        s.commit();
    }
    EXPECT_EQ(kinds(local_log()), "UPSERT client:c1@1;UPSERT client:c1@2;UPSERT sale:a-sale@1;UPSERT client:c1@3;");
}

TEST_F(SyncCaptureTest, EachLoggedOperationIsTheOneTheStoredRecordSerialisesTo)
{
    engine();
    add_sale_with_lines(3);
    {
        // Bulk: many customers added in one flush, then all of them changed in another; as many as take log
        // statements of every length.
        auto s = session();
        for (int i = 0; i < 87; ++i) {
            ClienteDB c;
            c.id = "bulk-" + std::to_string(i);
            c.set_nombre("Cliente " + std::to_string(i));
            c.telefono = "600 00 " + std::to_string(i);
            s.add(std::move(c));
        }
        ProductoDB p;
        p.id = "p1";
        p.nombre = "Funda";
        // This sum has no exact short decimal form, and neither has the 1.0 / 3.0 further down.
        // The payload matches only if the price is written the same way when it is captured and
        // when it is read back from the database.
        p.precioVenta = 0.1 + 0.2;
        p.cantidad = 3;
        s.add(std::move(p));
        s.commit();
        // Two of them came from a phone once, which sent a field this program has no column for: a large
        // flush keeps it in their payloads as a single save does.
        for (const char* id : { "bulk-5", "bulk-60" }) {
            json::Object received;
            received["apodo"] = std::string("del teléfono ") + id;
            // Stored beside the customer, since no column can hold the field. The serialised
            // payload has to bring it back in, which the loop at the end checks for both ids.
            mapper_detail::save_metadata(s, "client", id, Value(std::move(received)));
        }
        s.commit();
        for (const auto& c : s.query<ClienteDB>().all()) {
            c->direccion = "Calle " + c->id;
            // The newline and the quotation mark need escaping in JSON, so a bulk path that built
            // its text differently from the mapper would give another payload and another hash.
            c->nota = std::string("nota\n\"") + c->id;
        }
        s.commit();
    }
    {
        // A sale and its owned lines changed in the same flush.
        auto s = session();
        auto sale = qor::testing::present(s.get<VentaDB>(std::string("v1")), "VentaDB");
        sale->totalVenta = 12.5;
        sale->metodoPago = "Tarjeta";
        auto& lines = s.load(sale, &VentaDB::items);
        // One flush edits the first line, removes the last, adds l7 and changes the sale itself.
        // The sale must still be logged with the lines it has once all of this is stored.
        lines.items.front()->cantidad = 4;
        lines.remove(lines.items.back());
        VentaItemDB added;
        added.id = "l7";
        added.ventaId = "v1";
        added.cantidad = 2;
        added.precioUnitarioVenta = 1.0 / 3.0;
        s.add(std::move(added));
        s.commit();
    }

    std::map<std::string, SyncOperationDB> last;
    for (auto& row : local_log()) {
        // Later rows overwrite earlier ones, so the map ends with the newest operation of each
        // record. That is the only one that can match what the tables hold now. The 87 customers,
        // the product and the sale make 89.
        last[*row.recordType + ":" + *row.recordId] = std::move(row);
    }
    ASSERT_EQ(last.size(), 89U);
    auto s = session();
    RecordMapper mapper(*store);
    for (const auto& [key, row] : last) {
        SCOPED_TRACE(key);
        // The operation supplies the identity, the revision and the other header fields.
        SyncOperation read_back = SyncEngine::_operation_from_db(row);
        const auto stored = mapper.serialize(s, read_back.record_type, read_back.record_id);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(read_back.revision, mapper.revision(s, read_back.record_type, read_back.record_id));
        // Payload and attachments are replaced by a fresh reading of the stored record before the
        // digests are worked out. The logged envelope, the operation hash and the content hash
        // kept with the revision must then all agree with the tables.
        read_back.payload = stored->payload;
        read_back.attachment_hashes = stored->attachment_hashes;
        const auto digests = sync_detail::operation_digests(read_back);
        if (key == "client:bulk-5" || key == "client:bulk-60") {
            EXPECT_TRUE(read_back.payload->contains("apodo"));
        }
        EXPECT_EQ(row.payloadJson, digests.payload_envelope);
        EXPECT_EQ(row.payloadSha256, digests.operation_hash);
        EXPECT_EQ(s.scalar("SELECT contentSha256 FROM record_revisions WHERE recordType = ? AND recordId = ?",
                      { read_back.record_type, read_back.record_id }),
            persistence::Value(digests.content_hash));
    }
}

TEST_F(SyncCaptureTest, ALargeFlushLeavesTheConnectionsPageCacheAsItWas)
{
    engine();
    auto s = session();
    // The setting belongs to the connection, so both readings go through the same session. The
    // second comes before the commit: the flush itself must put the value back.
    const auto before = s.scalar("PRAGMA cache_size");
    for (int i = 0; i < 600; ++i) {
        ClienteDB c;
        c.id = "many-" + std::to_string(i);
        c.set_nombre("Cliente");
        s.add(std::move(c));
    }
    s.flush();
    EXPECT_EQ(s.scalar("PRAGMA cache_size"), before);
    s.commit();
    EXPECT_EQ(local_log().size(), 600U);
}

TEST_F(SyncCaptureTest, TheDeviceIdComesFromTheStoreWhenNoneIsGivenAndIsKeptCanonical)
{
    // A registry that only knows the computer's id; the other calls do nothing or return empty
    // values. The id is in capitals, so the engine has to bring it to the form of DESKTOP.
    struct Store final : LinkedDeviceRegistry
    {
        std::string get_or_create_windows_device_id() override
        {
            return "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
        }
        StoredLink save_link(const LinkHello&, const std::string&, const Bytes&) override
        {
            return {};
        }
        StoredLink get_active_link(const std::string&) const override
        {
            return {};
        }
        void mark_seen(const std::string&) override
        {
        }
        void revoke(const std::string&) override
        {
        }
        std::vector<LinkedDeviceSummary> list_devices() const override
        {
            return {};
        }
        Unsubscribe subscribe_revocations(RevocationListener) override
        {
            return {};
        }
    } registry;
    // The empty id makes the engine ask the registry passed in the options. The next engine gets
    // the same capitals directly, so both ways in must lead to the same id.
    SyncEngine from_store(db->SessionLocal,
        store,
        "",
        SyncEngineOptions { .install_capture = false, .seed_existing = false, .device_store = &registry });
    EXPECT_EQ(from_store.local_device_id(), DESKTOP);
    SyncEngine upper(db->SessionLocal,
        store,
        "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE",
        SyncEngineOptions { .install_capture = false, .seed_existing = false });
    EXPECT_EQ(upper.local_device_id(), DESKTOP);
    // Text that is not a device id is refused in the constructor, so no engine exists that could
    // log under it.
    EXPECT_THROW(SyncEngine(db->SessionLocal, store, "no", SyncEngineOptions { .install_capture = false }), ValueError);
    // Built with neither seeding nor capture, an engine writes nothing.
    EXPECT_TRUE(local_log().empty());
}

} // namespace
} // namespace qor::local_link::testing
