/*
 * Pushes operations from a phone into the sync engine and checks both the answers and what is left
 * in the store. Most cases follow one path: a payload is built as JSON, op wraps it with a kind,
 * id, revision and operation id, push or push_one hands it to the engine, and the results are read
 * back as short status strings. The effects are then checked through separate sessions, in the
 * record tables as well as in the operation log, revision, tombstone and payload tables. Cases of
 * one test share a store, so later steps depend on the revisions that earlier steps left behind.
 */
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/local_link/codec.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "sync_fixture.hpp"
#include "testing/every_column.hpp"
#include "testing/present.hpp"

namespace qor::local_link::testing {
namespace {

using json::Value;
using persistence::col;
using namespace persistence;

// Two calls with the same id and name give equal content, which the duplicate checks rely on. A
// test that needs different content for the same record changes only the name.
Value client(std::string_view id, std::string_view nombre)
{
    json::Object o;
    o["id"] = std::string(id);
    o["nombre"] = std::string(nombre);
    // The space matters: the revision test expects the stored normalizedPhone to be "5550101", so
    // the value has to change when it is normalised.
    o["telefono"] = "555 0101";
    return Value(std::move(o));
}

// Joins the status and the optional code with a slash, so one string comparison checks both: a
// plain "APPLIED", or "CONFLICT/INVALID_RECORD". A result that unexpectedly carries a code
// therefore fails a comparison with the bare status.
std::string status_of(const Value& result)
{
    return json::str(result.at("status")) + (result.contains("code") ? "/" + json::str(result.at("code")) : "");
}

// Each lookup asks for a session of its own, so a test can call it between pushes and see the rows
// as they are at that moment.
class SyncPushTest : public SyncTest
{
protected:
    /// The payload kept for a record, or null.
    Value kept_payload(std::string_view record_type, std::string_view record_id)
    {
        auto s = session();
        const auto row = s.query<PortableRecordMetadataDB>()
                             .where(col("recordType") == std::string(record_type))
                             .where(col("recordId") == std::string(record_id))
                             .first();
        // A record without a metadata row and a row without a payload both come back as a null
        // Value, so comparing with a real payload fails in either case.
        return row && row->payloadJson ? json::parse(*row->payloadJson) : Value();
    }
    // Gives an empty pointer when the client was never stored. Tests that dereference the result
    // must have had a push for that id applied first.
    std::shared_ptr<ClienteDB> stored_client(std::string_view id)
    {
        auto s = session();
        return s.get<ClienteDB>(std::string(id));
    }
    // A refused operation can have an entry too, with an empty appliedAt, so finding one does not
    // prove that the operation was applied.
    std::shared_ptr<SyncOperationDB> logged(std::string_view operation_id)
    {
        auto s = session();
        return s.get<SyncOperationDB>(std::string(operation_id));
    }
};

/// What a phone's upsert writes into a column, when it is not the value the payload carries of the record.
enum class Pushed
{
    Carried, ///< the record's own value
    Null, ///< never sent (the owner, the unlock code, a picture's web address), or cleared by a live upsert
    False, ///< the record flag a live upsert clears
    Origin, ///< the device the operation came from
    SamePicture, ///< the attachment's file in this computer's store, with the same bytes
};

// The choice goes by attribute name alone, whatever the table. A column not named here is expected
// to travel in the payload unchanged, so a newly added column makes the full-column test fail
// until the payload carries it or it gets a case here.
Pushed pushed_as(const ColumnInfo& column)
{
    const std::string& a = column.attribute;
    if (a == "user_id" || a == "password" || a == "imagenPrincipalURL" || a == "deletedAt") {
        return Pushed::Null;
    }
    if (a == "isDeleted") {
        return Pushed::False;
    }
    if (a == "originDeviceId") {
        return Pushed::Origin;
    }
    if (a == "localImagePath" || a == "localPath") {
        return Pushed::SamePicture;
    }
    return Pushed::Carried;
}

/// The child lists of a payload, by the kind under which each entry's payload is kept.
const std::vector<std::pair<std::string_view, std::string_view>>& child_lists()
{
    // A child list left out of this table goes unchecked in the kept-payload comparison without
    // any failure, so a new kind of child needs its pair added here.
    static const std::vector<std::pair<std::string_view, std::string_view>> LISTS = {
        { "photos", "repairPhoto" },
        { "items", "saleItem" },
        { "movements", "cashClosureMovement" },
        { "captures", "visualCapture" },
        { "markers", "visualDamageMarker" },
    };
    return LISTS;
}

// A phone's push of every kind with every column filled (the payloads this computer itself sends for such a
// shop) stores each row column for column, children and attachments included, keeps each record's and each
// child's payload as it came, and hands the same payloads to another phone's pull.
TEST_F(SyncPushTest, EveryColumnOfEveryKindSurvivesAPushIsKeptAndIsPulledAsItCame)
{
    // The phone is a second, complete database in its own file, so that its rows can be compared
    // with the ones the push creates in the fixture's database.
    persistence::Database phone(
        (dir.path() / "phone.db").string(), std::make_shared<platform::MemorySecretProtector>());
    {
        std::ostringstream out;
        phone.init_db(out);
    }
    const auto shop = qor::testing::fill_every_column(phone, dir.path() / "pictures");
    // The mapper is built on this computer's store, the one a push takes pictures from, while the
    // rows it serialises come from the phone session passed to serialize.
    RecordMapper mapper(*store);
    std::vector<Value> operations;
    std::map<std::string, Value> payloads; // by operation id
    {
        auto s = phone.SessionLocal();
        for (const std::string_view kind : TOP_LEVEL_KINDS) {
            // The inner star reads the iterator and the outer one the TableInfo pointer it holds.
            // The result is not compared with the end of the list, so each top-level kind must
            // have its table among the synchronised ones.
            const TableInfo& table = **std::find_if(qor::testing::synchronised_tables().begin(),
                qor::testing::synchronised_tables().end(),
                [&](const TableInfo* t) { return t->name == RecordMapper::table_of_kind(kind); });
            for (const std::string& id : shop.ids.at(table.name)) {
                Value payload = mapper.serialize(s, kind, id)->payload;
                // The operation repeats the revision already inside the payload, so the two agree
                // as they do in a message built by a real sender.
                const std::int64_t revision = payload.at("revision").as_int();
                Value operation = op(kind, id, revision, payload);
                payloads[json::str(operation.at("operationId"))] = payload;
                operations.push_back(std::move(operation));
            }
        }
    }
    engine();
    const Value reply = push(operations);
    for (const Value& result : reply.at("results").as_array()) {
        EXPECT_EQ(status_of(result), "APPLIED") << json::canonical(result);
    }

    // Both sessions are opened after the push has returned, one on each database, and the rows are
    // then compared pairwise by table and id.
    auto from = phone.SessionLocal();
    auto to = session();
    // This walks tables and not kinds, so the rows of child tables are compared as well, although
    // they only travelled inside their parents' payloads.
    for (const TableInfo* table : qor::testing::synchronised_tables()) {
        for (const std::string& id : shop.ids.at(table->name)) {
            SCOPED_TRACE(table->name + " " + id);
            // Records are read through the table description instead of their own classes, which
            // lets one loop compare the columns of all these tables by attribute name.
            const auto original = from.get_record(*table, persistence::Value(id));
            const auto stored = to.get_record(*table, persistence::Value(id));
            ASSERT_TRUE(original.has_value());
            ASSERT_TRUE(stored.has_value());
            for (const ColumnInfo& column : table->columns) {
                SCOPED_TRACE(column.attribute);
                const persistence::Value expected = original->get(column.attribute);
                const persistence::Value value = stored->get(column.attribute);
                switch (pushed_as(column)) {
                case Pushed::Carried:
                    EXPECT_EQ(value, expected);
                    break;
                case Pushed::Null:
                    EXPECT_TRUE(is_null(value));
                    break;
                case Pushed::False:
                    // A generic record holds a boolean column as an integer, so a cleared flag is
                    // compared with 0 and not with false.
                    EXPECT_EQ(value, persistence::Value(std::int64_t { 0 }));
                    break;
                case Pushed::Origin:
                    EXPECT_EQ(value, persistence::Value(std::string(PHONE)));
                    break;
                case Pushed::SamePicture:
                    // std::get throws when the value holds another type, so a null or numeric path
                    // has to stop the test here first.
                    ASSERT_TRUE(std::holds_alternative<std::string>(value));
                    // The two paths point into different directories and can't be equal. What has
                    // to match is the content of the files they lead to.
                    EXPECT_EQ(qor::testing::file_bytes(std::get<std::string>(value)),
                        qor::testing::file_bytes(std::get<std::string>(expected)));
                    break;
                }
            }
        }
    }

    for (const Value& operation : operations) {
        const std::string kind = json::str(operation.at("recordType"));
        const std::string id = json::str(operation.at("recordId"));
        SCOPED_TRACE(kind + " " + id);
        Value expected = operation.at("payload");
        // The unlock-code keys of a repair are never kept.
        expected.as_object().erase("claveDispositivo");
        // The keys are erased from a copy, so the operation still holds what was sent. The erasing
        // runs for all kinds, and a payload without these keys is simply left as it is.
        expected.as_object().erase("password");
        EXPECT_EQ(json::canonical(kept_payload(kind, id)), json::canonical(expected));
        // The parent's payload was compared whole above, lists included. Each entry must also be
        // kept a second time, under its own kind and id.
        for (const auto& [list, child_kind] : child_lists()) {
            if (const Value* entries = operation.at("payload").find(list)) {
                for (const Value& entry : entries->as_array()) {
                    EXPECT_EQ(
                        json::canonical(kept_payload(child_kind, json::str(entry.at("id")))), json::canonical(entry));
                }
            }
        }
    }
    const Value pulled = engine().pull(OTHER_PHONE, Value(), Value(100));
    // The loop below walks only what was pulled, so an operation that never arrived would go
    // unnoticed without this count.
    ASSERT_EQ(pulled.at("operations").size(), operations.size());
    for (const Value& operation : pulled.at("operations").as_array()) {
        // Pulled operations are matched by operation id, so the test makes no assumption about the
        // order in which pull returns them.
        const auto sent = payloads.find(json::str(operation.at("operationId")));
        ASSERT_NE(sent, payloads.end());
        EXPECT_EQ(json::canonical(operation.at("payload")), json::canonical(sent->second));
    }
}

// The payloads of one push's records are written together: whatever their number, each record's is kept.
TEST_F(SyncPushTest, EveryRecordOfAPushOfOneKindKeepsItsPayload)
{
    // Two sizes run against the same store: a pair of records and a batch large enough to show a
    // payload lost or mixed up when many are written at once.
    for (const int count : { 2, 100 }) {
        SCOPED_TRACE(count);
        std::vector<Value> operations;
        std::vector<std::string> ids;
        for (int i = 0; i < count; ++i) {
            // Fresh ids keep the rounds apart. With repeated ids the second round would meet
            // records already at revision 1 and would not be answered "APPLIED".
            ids.push_back(uuid::uuid4());
            operations.push_back(op("client", ids.back(), 1, client(ids.back(), "Cliente " + std::to_string(i))));
        }
        const Value reply = push(operations);
        ASSERT_EQ(reply.at("results").size(), static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(status_of(reply.at("results").at(static_cast<std::size_t>(i))), "APPLIED");
            // Each client has its own name, so a payload saved under a neighbour's id is caught
            // here and not only one that is absent.
            EXPECT_EQ(kept_payload("client", ids[static_cast<std::size_t>(i)]),
                operations[static_cast<std::size_t>(i)].at("payload"))
                << "client " << i;
        }
    }
}

// One client is taken through the whole revision table. With revision 5 stored, 3 is stale, 5 is a
// duplicate or a conflict depending on its content, and 6 is applied. The order of the pushes
// matters, because each answer depends on the revision the earlier ones left.
TEST_F(SyncPushTest, RevisionRulesDecideAppliedStaleDuplicateAndConflict)
{
    engine();
    // The first push of a record may carry any revision within bounds: 5 is accepted although
    // nothing was stored before it.
    const Value first = op("client", "c1", 5, client("c1", "Ana"));
    const Value applied = push_one(first);
    EXPECT_EQ(status_of(applied), "APPLIED");
    EXPECT_EQ(stored_client("c1")->nombre, "Ana");
    EXPECT_EQ(stored_client("c1")->revision, 5);
    EXPECT_EQ(stored_client("c1")->originDeviceId, PHONE);
    EXPECT_EQ(stored_client("c1")->normalizedPhone, "5550101");

    // The very operation again: known, nothing written.
    EXPECT_EQ(status_of(push_one(first)), "DUPLICATE");
    const Value stale = push_one(op("client", "c1", 3, client("c1", "Vieja")));
    EXPECT_EQ(status_of(stale), "STALE");
    // A stale answer reports the revision that won, 5, and not the 3 that was sent.
    EXPECT_EQ(stale.at("currentRevision"), Value(5));
    // This operation has another id than the first one, so here it is the equal revision together
    // with the equal content that makes it a duplicate.
    EXPECT_EQ(status_of(push_one(op("client", "c1", 5, client("c1", "Ana")))), "DUPLICATE");
    // Equal revisions with different names can't be ordered, so the push is refused and the stored
    // name stays.
    const Value same = push_one(op("client", "c1", 5, client("c1", "Otra")));
    EXPECT_EQ(status_of(same), "CONFLICT/SAME_REVISION_DIFFERENT_CONTENT");
    EXPECT_EQ(same.at("currentRevision"), Value(5));
    EXPECT_EQ(status_of(push_one(op("client", "c1", 6, client("c1", "Nueva")))), "APPLIED");
    EXPECT_EQ(stored_client("c1")->nombre, "Nueva");
    EXPECT_EQ(stored_client("c1")->revision, 6);
    EXPECT_EQ(stored_client("c1")->nombre, "Nueva");
    // The refused content was stored unapplied and counts as a pending conflict.
    EXPECT_EQ(engine().status(PHONE).at("pendingConflicts"), Value(1));
}

TEST_F(SyncPushTest, ReusedIdOriginMismatchAndUnsupportedTypeAreRefused)
{
    engine();
    const std::string id = uuid::uuid4();
    EXPECT_EQ(status_of(push_one(op("client", "c1", 1, client("c1", "Ana"), "UPSERT", id))), "APPLIED");
    // The payload and revision are unchanged and only the time differs, which shows that an
    // operation id stands for the whole operation and not just for its payload.
    Value changed = op("client", "c1", 1, client("c1", "Ana"), "UPSERT", id);
    changed["occurredAt"] = "2024-05-01T10:00:01Z";
    EXPECT_EQ(status_of(push_one(changed)), "CONFLICT/OPERATION_ID_REUSED");

    // The operation names OTHER_PHONE as its origin but arrives in a message from PHONE. The valid
    // operation sent beside it must still be applied.
    const Value foreign = op("client", "c2", 1, client("c2", "Eva"), "UPSERT", uuid::uuid4(), OTHER_PHONE);
    const Value kept = op("client", "c3", 1, client("c3", "Luz"));
    const Value reply = push({ foreign, kept });
    EXPECT_EQ(status_of(reply.at("results").at(0)), "CONFLICT/ORIGIN_DEVICE_MISMATCH");
    EXPECT_EQ(status_of(reply.at("results").at(1)), "APPLIED");
    EXPECT_EQ(reply.at("acknowledgedOperationIds"), Value(json::Array { kept.at("operationId") }));
    // A foreign operation leaves no log entry at all, unlike the unsupported type below, which is
    // logged without an applied time.
    EXPECT_FALSE(logged(json::str(foreign.at("operationId"))));

    const Value widget = op("widget", "w1", 1, Value::object());
    EXPECT_EQ(status_of(push_one(widget)), "CONFLICT/UNSUPPORTED_RECORD_TYPE");
    ASSERT_TRUE(logged(json::str(widget.at("operationId"))));
    EXPECT_FALSE(logged(json::str(widget.at("operationId")))->appliedAt);
}

// A sale can't be edited once stored: a higher revision with changed content is refused, where a
// client would take it. A delete is still judged by revision, so 2 after 1 goes through.
TEST_F(SyncPushTest, ImmutableEventsAcceptTheSameContentOnlyAndDeletesFollowTheRevisionRules)
{
    engine();
    ASSERT_EQ(status_of(push_one(op("client", "c1", 1, client("c1", "Ana")))), "APPLIED");
    const Value sale = parse(R"({"id":"v1","totalVenta":10.5,"clientId":"c1",
        "items":[{"id":"l1","nombreProducto":"Cable","cantidad":2,"precioUnitario":5.25}]})");
    EXPECT_EQ(status_of(push_one(op("sale", "v1", 1, sale))), "APPLIED");
    Value same_numbers = sale;
    // 10.50 and 10.5 are the same double, so the content is equal and the answer is a duplicate
    // even at revision 9.
    same_numbers["totalVenta"] = 10.50;
    EXPECT_EQ(status_of(push_one(op("sale", "v1", 9, same_numbers))), "DUPLICATE");
    Value changed = sale;
    changed["totalVenta"] = 11;
    const Value refused = push_one(op("sale", "v1", 2, changed));
    EXPECT_EQ(status_of(refused), "CONFLICT/IMMUTABLE_EVENT_CHANGED");
    // The revision is still 1, so the duplicate sent at revision 9 did not move it. That is also
    // why the delete at revision 2 below counts as newer.
    EXPECT_EQ(refused.at("currentRevision"), Value(1));
    EXPECT_EQ(status_of(push_one(op("sale", "v1", 2, nullptr, "DELETE"))), "APPLIED");
    auto s = session();
    const auto row = qor::testing::present(s.get<VentaDB>(std::string("v1")), "VentaDB");
    EXPECT_EQ(row->isDeleted, true);
    EXPECT_EQ(row->revision, 2);
    EXPECT_EQ(s.query<TombstoneDB>().where(col("recordId") == "v1").count(), 1);
    // Deleting a sale marks its row and adds a tombstone, but leaves its line row in place.
    EXPECT_EQ(s.query<VentaItemDB>().where(col("ventaId") == "v1").count(), 1);
}

TEST_F(SyncPushTest, TheKnownRevisionAndContentComeFromTheLogItsTombstonesAndTheRecordItself)
{
    engine();
    // Changes rows directly in SQL to set up states that the pushes in this test don't produce. It
    // commits and lets go of its session before the next push starts.
    const auto raw = [this](const std::string& sql) {
        auto s = session();
        (void)s.execute(sql);
        s.commit();
    };
    // A log row that lost its digest: the stored record, serialised, is what is compared.
    ASSERT_EQ(status_of(push_one(op("client", "c1", 4, client("c1", "Ana")))), "APPLIED");
    raw("UPDATE record_revisions SET contentSha256 = NULL WHERE recordId = 'c1'");
    Value stored;
    {
        auto s = session();
        // Serialising the row gives the full portable payload, which differs from the short one
        // pushed above. With the digest gone, this full form is what counts as the known content.
        stored = qor::testing::present(engine().mapper().serialize(s, "client", "c1"), "serialised c1")->payload;
    }
    EXPECT_EQ(status_of(push_one(op("client", "c1", 4, stored))), "DUPLICATE");
    // The payload that was originally applied now conflicts, because it is compared with the
    // serialised record and no longer with the digest of what was sent.
    EXPECT_EQ(
        status_of(push_one(op("client", "c1", 4, client("c1", "Ana")))), "CONFLICT/SAME_REVISION_DIFFERENT_CONTENT");

    // The record's own revision counts when it is ahead of the log.
    raw("UPDATE clientes SET revision = 7 WHERE id = 'c1'");
    // The log still says 4, so 6 would be new by the log alone. The row says 7, and the higher of
    // the two decides.
    const Value behind_record = push_one(op("client", "c1", 6, client("c1", "Vieja")));
    EXPECT_EQ(status_of(behind_record), "STALE");
    EXPECT_EQ(behind_record.at("currentRevision"), Value(7));

    // A tombstone counts too; an upsert past it brings the record back and clears it.
    ASSERT_EQ(status_of(push_one(op("client", "c2", 2, client("c2", "Eva")))), "APPLIED");
    ASSERT_EQ(status_of(push_one(op("client", "c2", 3, nullptr, "DELETE"))), "APPLIED");
    raw("UPDATE record_revisions SET revision = 1 WHERE recordId = 'c2'");
    // The log was set back to 1, which 2 would pass. The delete at revision 3 still stands against
    // it, and 3 is the revision reported.
    const Value behind_tombstone = push_one(op("client", "c2", 2, client("c2", "Eva")));
    EXPECT_EQ(status_of(behind_tombstone), "STALE");
    EXPECT_EQ(behind_tombstone.at("currentRevision"), Value(3));
    EXPECT_EQ(status_of(push_one(op("client", "c2", 4, client("c2", "Eva Vuelve")))), "APPLIED");
    EXPECT_EQ(stored_client("c2")->nombre, "Eva Vuelve");
    EXPECT_EQ(stored_client("c2")->isDeleted, false);
    auto s = session();
    EXPECT_EQ(s.query<TombstoneDB>().where(col("recordId") == "c2").count(), 0);
}

TEST_F(SyncPushTest, EveryMapperFailureBecomesItsOwnConflictAndTheRestOfThePushIsKept)
{
    engine();
    // Sixty-four hexadecimal digits have the form of a SHA-256 digest, so this is a valid
    // reference to a file the store doesn't hold. The "zz" used further down is not a digest at
    // all and gets a different code.
    const std::string missing(64, 'a');
    Value with_image = parse(R"({"id":"p1","nombre":"Funda"})");
    with_image["imageAttachmentSha256"] = missing;
    Value needs_upload = op("product", "p1", 1, with_image);
    // The digest is listed twice on purpose: the answer is expected to return both entries, so the
    // list is not reduced to distinct values.
    needs_upload["attachmentHashes"] = json::Array { missing, missing };
    const Value repair = op("repair", "e1", 1, parse(R"({"id":"e1","clientId":"nadie","marca":"X"})"));
    const Value bad_date = op("client", "c9", 1, parse(R"({"id":"c9","createdAt":"ayer"})"));
    // The number is valid JSON but far outside any calendar, so converting it must end in a
    // refusal of this entry and not in a failure of the whole message.
    const Value far_date = op("client", "c8", 1, parse(R"({"id":"c8","createdAt":1e300})"));
    const Value bad_digest = op("product", "p2", 1, parse(R"({"id":"p2","imageAttachmentSha256":"zz"})"));
    const Value first_code = op("product", "p3", 1, parse(R"({"id":"p3","codigoBarras":"77"})"));
    // Shares barcode 77 with the product before it. The first is stored and the second is then
    // refused by the database constraint, so swapping the two would swap their results.
    const Value same_code = op("product", "p4", 1, parse(R"({"id":"p4","codigoBarras":"77"})"));
    // The ids differ only in case, which is enough for a refusal: record ids are compared exactly.
    const Value wrong_id = op("client", "c7", 1, parse(R"({"id":"C7"})"));
    // The 300 letters in a numeric field produce an error text longer than a detail may be. The
    // check below expects it cut to 240 code points.
    Value long_message = op("reseller", "r1", 1, Value::object());
    long_message["payload"]["id"] = "r1";
    long_message["payload"]["saldoActual"] = std::string(300, 'x');
    const Value ok = op("client", "c1", 1, client("c1", "Ana"));

    const Value reply = push(
        { needs_upload, repair, bad_date, far_date, bad_digest, first_code, same_code, wrong_id, long_message, ok });
    const auto& results = reply.at("results");
    EXPECT_EQ(status_of(results.at(0)), "CONFLICT/ATTACHMENTS_REQUIRED");
    EXPECT_EQ(results.at(0).at("missingAttachmentHashes"), Value(json::Array { missing, missing }));
    EXPECT_EQ(status_of(results.at(1)), "CONFLICT/DEPENDENCY_REQUIRED");
    EXPECT_EQ(results.at(1).at("dependency"), parse(R"({"recordType":"client","recordId":"nadie"})"));
    EXPECT_EQ(status_of(results.at(2)), "CONFLICT/INVALID_RECORD");
    EXPECT_EQ(results.at(2).at("detail"), Value("Fecha portable no compatible: ayer"));
    EXPECT_EQ(status_of(results.at(3)), "CONFLICT/INVALID_RECORD");
    EXPECT_EQ(status_of(results.at(4)), "CONFLICT/ATTACHMENT_INVALID");
    EXPECT_EQ(status_of(results.at(5)), "APPLIED");
    EXPECT_EQ(status_of(results.at(6)), "CONFLICT/CONSTRAINT_VIOLATION");
    EXPECT_EQ(status_of(results.at(7)), "CONFLICT/INVALID_RECORD");
    EXPECT_EQ(results.at(7).at("detail"), Value("El ID del contenido no coincide con la operación"));
    EXPECT_EQ(status_of(results.at(8)), "CONFLICT/INVALID_RECORD");
    // Length is counted in code points and not bytes, since the messages can contain accented
    // letters that take two bytes in UTF-8.
    EXPECT_EQ(text::code_point_length(json::str(results.at(8).at("detail"))), 240U);
    EXPECT_EQ(status_of(results.at(9)), "APPLIED");

    auto s = session();
    EXPECT_FALSE(s.get<EquipoDB>(std::string("e1")));
    EXPECT_FALSE(s.get<ProductoDB>(std::string("p4")));
    EXPECT_TRUE(s.get<ClienteDB>(std::string("c1")));
    // Eight of the ten entries were refused, that is all except the first product with barcode 77
    // and the client at the end.
    EXPECT_EQ(engine().status(PHONE).at("pendingConflicts"), Value(8));

    // Once the file is uploaded, the same operation applies and its log entry becomes applied.
    const Bytes photo = { 'j', 'p', 'g' };
    const std::string digest = store->put_bytes(photo);
    Value retry = needs_upload;
    retry["payload"]["imageAttachmentSha256"] = digest;
    retry["attachmentHashes"] = json::Array { digest };
    // The digest of the uploaded bytes replaces the earlier one, so the payload is new content and
    // goes out under a new operation id.
    retry["operationId"] = uuid::uuid4();
    EXPECT_EQ(status_of(push_one(retry)), "APPLIED");
    EXPECT_EQ(qor::testing::present(session().get<ProductoDB>(std::string("p1")), "ProductoDB")->localImagePath,
        store->path_for(digest).string());
}

TEST_F(SyncPushTest, ARefusalInsideAMessageLeavesEveryOtherOperationAsIfAppliedAlone)
{
    engine();
    // Applied by kind: the client, then the products (one refused while mapping, one by the database), then
    // the repairs (one without its client).
    const std::vector<Value> message = { op("repair", "e1", 1, parse(R"({"id":"e1","clientId":"c1","marca":"X"})")),
        op("product", "p3", 1, parse(R"({"id":"p3","codigoBarras":"77"})")),
        op("product", "p2", 1, parse(R"({"id":"p2","imageAttachmentSha256":"zz"})")),
        op("product", "p4", 1, parse(R"({"id":"p4","codigoBarras":"77"})")),
        op("repair", "e2", 1, parse(R"({"id":"e2","clientId":"nadie","marca":"Y"})")),
        op("product", "p5", 1, parse(R"({"id":"p5","codigoBarras":"78"})")),
        op("client", "c1", 1, client("c1", "Ana")) };
    // Listed in request order, not in the order of application: the first repair succeeds although
    // its client is the last entry of the message.
    const std::vector<std::string> expected = { "APPLIED",
        "APPLIED",
        "CONFLICT/ATTACHMENT_INVALID",
        "CONFLICT/CONSTRAINT_VIOLATION",
        "CONFLICT/DEPENDENCY_REQUIRED",
        "APPLIED",
        "APPLIED" };
    // Each count opens a new session, so the same lambda can be used before and after the second
    // push.
    const auto count = [this](const std::string& sql) {
        auto s = session();
        return std::get<std::int64_t>(*s.scalar(sql));
    };
    const std::string logged =
        "SELECT COUNT(*) FROM sync_operations WHERE originDeviceId = '" + std::string(PHONE) + "'";
    const Value reply = push(message);
    for (std::size_t i = 0; i < message.size(); ++i) {
        EXPECT_EQ(status_of(reply.at("results").at(i)), expected[i]) << i;
    }
    // One log entry per operation, only the refused ones unapplied; nothing else of them was kept.
    EXPECT_EQ(count(logged), 7);
    EXPECT_EQ(count("SELECT COUNT(*) FROM sync_operations WHERE appliedAt IS NULL"), 3);
    EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions WHERE recordId IN ('e1', 'c1', 'p3', 'p5')"), 4);
    EXPECT_EQ(count("SELECT COUNT(*) FROM record_revisions WHERE recordId IN ('p2', 'p4', 'e2')"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM portable_record_metadata WHERE recordId IN ('p2', 'p4', 'e2')"), 0);
    // Four products were sent, and only p3 and p5 may exist. A row of p2 or p4 here would mean a
    // refusal had left part of its work behind.
    EXPECT_EQ(count("SELECT COUNT(*) FROM productos WHERE id IN ('p2', 'p3', 'p4', 'p5')"), 2);
    EXPECT_TRUE(session().get<EquipoDB>(std::string("e1")));

    // Sent again: the applied ones are duplicates, the refused ones the same conflicts.
    const Value again = push(message);
    for (std::size_t i = 0; i < message.size(); ++i) {
        // The causes of the refusals are still there, so the expected list can be reused with only
        // "APPLIED" turned into "DUPLICATE".
        EXPECT_EQ(status_of(again.at("results").at(i)), expected[i] == "APPLIED" ? "DUPLICATE" : expected[i]) << i;
    }
    // Still seven: sending the message again finds the existing log entries and adds none.
    EXPECT_EQ(count(logged), 7);
}

// Each list of steps runs twice, once as a single message and once as separate pushes on another
// id. The separate run is the reference for both the statuses and the stored state, so no expected
// answers are written out here.
TEST_F(SyncPushTest, OperationsOnOneRecordInAMessageAreAnsweredAsIfEachCameInItsOwn)
{
    // Each later operation must see what the earlier ones of the same message wrote: the record, its log
    // entry, its revision and content, its tombstone.
    struct Step
    {
        std::int64_t revision;
        std::string nombre; // empty: a delete
    };
    struct Case
    {
        std::string name;
        std::vector<Step> steps;
    };
    // For example, the third case writes revisions 1 and 2 and then meets 1 again, so its last
    // step is answered correctly only if the second step's revision is already visible within the
    // message.
    const std::vector<Case> cases = {
        { "same content again", { { 1, "Ana" }, { 1, "Ana" } } },
        { "other content at the same revision", { { 1, "Ana" }, { 1, "Bea" } } },
        { "an older revision after a newer one", { { 1, "Ana" }, { 2, "Bea" }, { 1, "Ana" } } },
        { "made again after its delete", { { 1, "Ana" }, { 2, "" }, { 3, "Bea" } } },
        { "the delete's revision again", { { 1, "Ana" }, { 2, "" }, { 2, "Ana" }, { 2, "" } } },
        { "first a delete", { { 2, "" }, { 1, "Ana" }, { 3, "Ana" }, { 3, "Ana" } } },
    };
    engine();
    const auto operations_on = [](const std::string& id, const std::vector<Step>& steps) {
        std::vector<Value> out;
        for (const auto& step : steps) {
            out.push_back(step.nombre.empty() ? op("client", id, step.revision, nullptr, "DELETE")
                                              : op("client", id, step.revision, client(id, step.nombre)));
        }
        return out;
    };
    // Flattens what the tables hold about one record into a string, so two runs can be compared in
    // one step and a failure prints both states. A missing revision row or record simply leaves
    // its part out.
    const auto stored_state = [this](const std::string& id) {
        auto s = session();
        std::string state;
        for (const auto& row : s.execute("SELECT revision FROM record_revisions WHERE recordId = ?", { id })) {
            state += "revision " + std::to_string(std::get<std::int64_t>(row[0]));
        }
        state += ", tombstones " + std::to_string(s.query<TombstoneDB>().where(col("recordId") == id).count());
        if (const auto row = s.get<ClienteDB>(id)) {
            // A null revision is printed as -1, which keeps it distinct from any revision a push
            // can store.
            state += ", record " + std::to_string(row->revision.value_or(-1)) + " " + row->nombre.value_or("")
                + (row->isDeleted.value_or(false) ? " deleted" : "");
        }
        state += ", logged " + std::to_string(s.query<SyncOperationDB>().where(col("recordId") == id).count());
        for (const auto& row :
            s.execute("SELECT payloadJson FROM portable_record_metadata WHERE recordId = ?", { id })) {
            // The record's own id differs between the two; the rest of its payload must not.
            std::string payload = std::get<std::string>(row[0]);
            // The search starts again from the beginning after each replacement. It ends because
            // the asterisk put in can't contain the id.
            for (auto at = payload.find(id); at != std::string::npos; at = payload.find(id)) {
                payload.replace(at, id.size(), "*");
            }
            state += ", payload " + payload;
        }
        return state;
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        SCOPED_TRACE(cases[c].name);
        // The two runs need different ids within one store, otherwise the second would start from
        // what the first had left. The case number keeps the cases apart from one another as well.
        const std::string together = "m" + std::to_string(c);
        const std::string alone = "s" + std::to_string(c);
        const Value reply = push(operations_on(together, cases[c].steps));
        const std::vector<Value> one_by_one = operations_on(alone, cases[c].steps);
        for (std::size_t i = 0; i < one_by_one.size(); ++i) {
            // The single pushes happen here, one per turn and in order, so the state compared
            // below is complete only after this loop.
            EXPECT_EQ(status_of(reply.at("results").at(i)), status_of(push_one(one_by_one[i]))) << i;
        }
        EXPECT_EQ(stored_state(together), stored_state(alone));
    }
}

TEST_F(SyncPushTest, AppliesByKindPriorityAndAnswersInRequestOrder)
{
    engine();
    const Value repair = op("repair", "e1", 1, parse(R"({"id":"e1","clientId":"c1","claveDispositivo":"1234"})"));
    const Value customer = op("client", "c1", 1, client("c1", "Ana"));
    const Value reply = push({ repair, customer });
    // Comparing the operation id shows that slot 0 really belongs to the repair, although the
    // client it refers to had to be applied before it.
    EXPECT_EQ(reply.at("results").at(0).at("operationId"), repair.at("operationId"));
    EXPECT_EQ(status_of(reply.at("results").at(0)), "APPLIED");
    EXPECT_EQ(status_of(reply.at("results").at(1)), "APPLIED");
    // The unlock code a phone sends is neither stored nor logged.
    auto s = session();
    EXPECT_FALSE(qor::testing::present(s.get<EquipoDB>(std::string("e1")), "EquipoDB")->password);
    const auto row =
        qor::testing::present(s.get<SyncOperationDB>(json::str(repair.at("operationId"))), "SyncOperationDB");
    // The search runs over the raw JSON text, so the code would be found under whatever key it had
    // been logged.
    EXPECT_EQ(row->payloadJson->find("1234"), std::string::npos);
    // A phone's writes add no local operation to the log.
    EXPECT_TRUE(local_log().empty());
}

TEST_F(SyncPushTest, RecordsOfOneMessageAreStoredBeforeTheirLogSoNoneIsLeftToSeed)
{
    // A record's revision takes it off the list of records to seed, which the record's own insert put it on:
    // written the other way round, every record of the message would stay listed. A repair refers to a
    // customer of the same message, which it must find stored.
    engine();
    std::vector<Value> operations;
    for (int i = 0; i < 5; ++i) {
        const std::string id = "c" + std::to_string(i);
        operations.push_back(op("client", id, 1, client(id, "Cliente " + std::to_string(i))));
    }
    // The repair names the fourth of the five customers, which exists nowhere but in this same
    // message.
    operations.push_back(op("repair", "e1", 1, parse(R"({"id":"e1","clientId":"c3","marca":"Nokia"})")));
    operations.push_back(op("product", "p1", 1, parse(R"({"id":"p1","nombre":"Funda"})")));
    const Value reply = push(operations);
    for (std::size_t i = 0; i < operations.size(); ++i) {
        EXPECT_EQ(status_of(reply.at("results").at(i)), "APPLIED") << i;
    }
    auto s = session();
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM qor_sync_seed_pending"), persistence::Value(std::int64_t { 0 }));
    // Five customers, one repair and one product make seven revisions, one for each record.
    EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM record_revisions"), persistence::Value(std::int64_t { 7 }));
    EXPECT_EQ(qor::testing::present(s.get<EquipoDB>(std::string("e1")), "EquipoDB")->clientId, "c3");
}

TEST_F(SyncPushTest, AChildOneRecordDropsAndAnotherTakesInOneMessageEndsWithTheLaterOne)
{
    // Applied one at a time, the first inspection deletes its marker and the second makes it again as its own:
    // the message must leave the same, though both records are of one kind.
    engine();
    // The markers are pasted in as raw JSON text, so an empty string gives an empty list, meaning
    // the inspection no longer has any.
    const auto inspection = [](const std::string& id, const std::string& markers) {
        return parse(R"({"id":")" + id + R"(","equipmentId":"e1","markers":[)" + markers + "]}");
    };
    // The text stops right after the x key. The caller adds the number, the y value and the
    // closing brace, which gives the same marker id different positions.
    const std::string marker = R"({"id":"m1","angle":"front","type":"scratch","severity":"low","x":)";
    ASSERT_EQ(status_of(push_one(op("repair", "e1", 1, parse(R"({"id":"e1","marca":"Nokia"})")))), "APPLIED");
    ASSERT_EQ(
        status_of(push_one(op("visualInspection", "v1", 1, inspection("v1", marker + "0.5,\"y\":0.5}")))), "APPLIED");
    // The first entry drops marker m1 and the second takes it over. If the deletions of a message
    // ran after its inserts, the marker would be gone at the end.
    const Value reply = push({ op("visualInspection", "v1", 2, inspection("v1", "")),
        op("visualInspection", "v2", 1, inspection("v2", marker + "0.25,\"y\":0.5}")) });
    EXPECT_EQ(status_of(reply.at("results").at(0)), "APPLIED");
    EXPECT_EQ(status_of(reply.at("results").at(1)), "APPLIED");
    auto s = session();
    const auto stored = qor::testing::present(s.get<VisualDamageMarkerDB>(std::string("m1")), "VisualDamageMarkerDB");
    EXPECT_EQ(stored->inspectionId, "v2");
    // The position tells the two versions apart: 0.25 came with v2, while the marker first stored
    // under v1 had 0.5.
    EXPECT_EQ(stored->x, 0.25);
}

TEST_F(SyncPushTest, MalformedMessagesAndEntries)
{
    engine();
    // Turns a rejected message into its text, with a placeholder when nothing is thrown. Only
    // ValueError is caught, so another kind of exception fails the test.
    const auto message_of = [this](const Value& values) {
        try {
            (void)engine().push(PHONE, values);
        } catch (const ValueError& e) {
            return std::string(e.what());
        }
        return std::string("<no error>");
    };
    EXPECT_EQ(message_of(Value()), "syncPush debe contener entre 1 y 250 operaciones");
    EXPECT_EQ(message_of(Value::array()), "syncPush debe contener entre 1 y 250 operaciones");
    json::Array many;
    // 251 is the first size above the limit of 250. The entries themselves are valid, so the count
    // alone causes the refusal.
    for (int i = 0; i < 251; ++i) {
        many.push_back(op("client", "c" + std::to_string(i), 1, client("c" + std::to_string(i), "x")));
    }
    EXPECT_EQ(message_of(Value(many)), "syncPush debe contener entre 1 y 250 operaciones");
    // An entry the phone cannot be told about (no operation id) fails the message.
    Value nameless = op("client", "c1", 1, client("c1", "x"));
    nameless.as_object().erase("operationId");
    // Only the fact that the message fails is checked here, not the wording of the error.
    EXPECT_NE(message_of(Value(json::Array { nameless })), "<no error>");

    // An entry with an id is refused alone.
    Value lower = op("client", "c1", 1, client("c1", "x"));
    // Kinds are matched exactly, so the lower-case form is invalid. The operation id is intact,
    // which allows a result for this entry instead of an error for the message.
    lower["kind"] = "upsert";
    EXPECT_EQ(status_of(push_one(lower)), "CONFLICT/INVALID_RECORD");

    // A time past the calendar once shifted to UTC is refused alone.
    Value late = op("client", "c4", 1, client("c4", "w"));
    // At an offset of minus five hours, 23:00 on the last day of 9999 is 04:00 UTC on the first
    // day of the year 10000, which a four-digit year can't express.
    late["occurredAt"] = "9999-12-31T23:00:00-05:00";
    EXPECT_EQ(status_of(push_one(late)), "CONFLICT/INVALID_RECORD");
    EXPECT_FALSE(session().get<ClienteDB>(std::string("c4")));

    // Upper-case ids are answered in canonical form.
    Value upper = op("client", "c3", 1, client("c3", "z"));
    upper["operationId"] = "AAAAAAAA-0000-4000-8000-000000000001";
    EXPECT_EQ(push_one(upper).at("operationId"), Value("aaaaaaaa-0000-4000-8000-000000000001"));
}

TEST_F(SyncPushTest, AFractionWhereAWholeNumberBelongsIsRefusedNamingTheFieldAndNothingIsStored)
{
    engine();
    struct Row
    {
        const char* name;
        Value operation;
        const char* detail;
    };
    // The fraction sits in the operation itself here and not in its payload, so both places are
    // covered by the same rule.
    Value half_revision = op("client", "c1", 1, client("c1", "Ana"));
    half_revision["revision"] = 2.5;
    // Two of the rows place the fraction in a sale line. The whole sale must then be refused, and
    // the detail names the field inside the line.
    const std::vector<Row> rows = {
        { "ProductQuantity",
            op("product", "p1", 1, parse(R"({"id":"p1","nombre":"Funda","cantidad":2.5})")),
            "cantidad debe ser un número entero, no 2.5" },
        { "SaleLineRevision",
            op("sale",
                "v1",
                1,
                parse(R"({"id":"v1","totalVenta":5,"items":[{"id":"l1","nombreProducto":"Cable",)"
                      R"("cantidad":1,"precioUnitario":5,"revision":1.5}]})")),
            "revision debe ser un número entero, no 1.5" },
        { "SaleLineQuantity",
            op("sale",
                "v2",
                1,
                parse(R"({"id":"v2","totalVenta":5,"items":[{"id":"l2","nombreProducto":"Cable",)"
                      R"("cantidad":1.5,"precioUnitario":5}]})")),
            "cantidad debe ser un número entero, no 1.5" },
        { "OperationRevision", half_revision, "revision debe ser un número entero, no 2.5" },
    };
    for (const Row& row : rows) {
        const Value result = push_one(row.operation);
        EXPECT_EQ(status_of(result), "CONFLICT/INVALID_RECORD") << row.name;
        EXPECT_EQ(result.at("detail"), Value(row.detail)) << row.name;
    }
    auto s = session();
    EXPECT_FALSE(s.get<ProductoDB>(std::string("p1")));
    EXPECT_FALSE(s.get<VentaDB>(std::string("v1")));
    EXPECT_FALSE(s.get<VentaDB>(std::string("v2")));
    EXPECT_FALSE(s.get<ClienteDB>(std::string("c1")));
    // A whole number written with a zero fraction is still that number.
    ASSERT_EQ(status_of(push_one(op("product", "p3", 1, parse(R"({"id":"p3","nombre":"Funda","cantidad":2.0})")))),
        "APPLIED");
    // The JSON value 2.0 has a fraction part in its spelling but none in its value, so it is
    // stored as 2.
    EXPECT_EQ(qor::testing::present(session().get<ProductoDB>(std::string("p3")), "ProductoDB")->cantidad, 2);
}

// An identical entry sent twice in one message gets a copy of the first answer, marked with
// repeatOf. Sharing only the id is not enough: changed content is judged on its own, whether the
// entry is well formed or not.
TEST_F(SyncPushTest, AnEntryRepeatedInOneMessageGetsItsFirstAnswerAndOtherContentUnderItsIdIsRefused)
{
    engine();
    const std::string id = uuid::uuid4();
    const Value first = op("client", "c2", 1, client("c2", "y"), "UPSERT", id);
    // Other content under the same id is not a repeat: it was never stored, and the phone must hear so.
    const Value other = op("client", "c2", 1, client("c2", "otra"), "UPSERT", id);
    Value broken_id = op("client", "c5", 1, client("c5", "x"));
    broken_id["kind"] = "upsert";
    const Value broken_again = broken_id;
    // Has the id of the valid first entry but an invalid kind. It is neither a repeat of that
    // entry nor answered as a reused id: the malformed kind decides.
    Value broken_under_first = first;
    broken_under_first["kind"] = "upsert";
    const Value reply = push({ first, other, broken_id, first, broken_again, broken_under_first });
    const auto& results = reply.at("results");
    ASSERT_EQ(results.size(), 6U);
    EXPECT_EQ(status_of(results.at(0)), "APPLIED");
    EXPECT_FALSE(results.at(0).contains("repeatOf"));
    EXPECT_EQ(status_of(results.at(1)), "CONFLICT/OPERATION_ID_REUSED");
    EXPECT_EQ(results.at(1).at("operationId"), Value(id));
    EXPECT_FALSE(results.at(1).contains("repeatOf"));
    Value repeated = results.at(0);
    // repeatOf is the index of the original entry within the message, here 0. The rest of the
    // answer has to be identical, "APPLIED" included.
    repeated["repeatOf"] = 0;
    EXPECT_EQ(results.at(3), repeated);
    EXPECT_EQ(status_of(results.at(2)), "CONFLICT/INVALID_RECORD");
    Value expected = results.at(2);
    expected["repeatOf"] = 2;
    EXPECT_EQ(results.at(4), expected);
    EXPECT_EQ(status_of(results.at(5)), "CONFLICT/INVALID_RECORD");
    EXPECT_FALSE(results.at(5).contains("repeatOf"));
    // The id is answered "APPLIED" twice, in slots 0 and 3, but it is acknowledged once.
    EXPECT_EQ(reply.at("acknowledgedOperationIds"), Value(json::Array { Value(id) }));
    EXPECT_EQ(stored_client("c2")->nombre, "y");
    EXPECT_EQ(stored_client("c2")->revision, 1);
    auto s = session();
    EXPECT_EQ(s.query<SyncOperationDB>().where(col("operationId") == id).count(), 1);
}

TEST_F(SyncPushTest, AppliedDuplicateAndStaleAreAcknowledgedAndConflictsAreNot)
{
    engine();
    const Value known = op("client", "c1", 5, client("c1", "Ana"));
    ASSERT_EQ(status_of(push_one(known)), "APPLIED");
    const Value applied = op("client", "c2", 1, client("c2", "Eva"));
    // Equal in revision and content to the known operation but sent under a new id, so the
    // acknowledgement has to name this new id.
    const Value duplicate = op("client", "c1", 5, client("c1", "Ana"));
    const Value stale = op("client", "c1", 3, client("c1", "Vieja"));
    const Value conflicting = op("client", "c1", 5, client("c1", "Otra"));
    // The conflict comes first, so the acknowledged list has to skip it and keep the remaining
    // three in request order.
    const Value reply = push({ conflicting, stale, applied, duplicate });
    EXPECT_EQ(status_of(reply.at("results").at(0)), "CONFLICT/SAME_REVISION_DIFFERENT_CONTENT");
    EXPECT_EQ(status_of(reply.at("results").at(1)), "STALE");
    EXPECT_EQ(status_of(reply.at("results").at(2)), "APPLIED");
    EXPECT_EQ(status_of(reply.at("results").at(3)), "DUPLICATE");
    EXPECT_EQ(reply.at("acknowledgedOperationIds"),
        Value(json::Array { stale.at("operationId"), applied.at("operationId"), duplicate.at("operationId") }));
}

// The reply names the record types the push applied, as its entries name them, for the screens that show them:
// only entries answered "APPLIED" count, a repeat of one too; a message other than a push applies nothing.
TEST_F(SyncPushTest, AReplyNamesTheRecordTypesItsPushApplied)
{
    // Only the device id of the link is filled in. It has to match the origin of the operations,
    // or they would be refused as foreign.
    StoredLink peer;
    peer.mobile_device_id = PHONE;
    // Goes through reply_to with a complete syncPush message instead of calling push, because the
    // set of applied types belongs to the SyncReply and not to the JSON answer.
    const auto served = [&](std::vector<Value> operations) {
        json::Object message;
        message["type"] = "syncPush";
        message["operations"] = Value(json::Array(operations.begin(), operations.end()));
        return engine().reply_to(peer, Value(std::move(message)));
    };
    const auto statuses = [](const SyncReply& reply) {
        std::vector<std::string> out;
        for (const auto& result : reply.reply->at("results").as_array()) {
            out.push_back(status_of(result));
        }
        return out;
    };
    // Stored in advance, so that the same operation is a duplicate in the message below and its
    // type must not appear in the set.
    const Value product = op("product", "p1", 1, parse(R"({"id":"p1","codigoBarras":"11"})"));
    ASSERT_EQ(status_of(push_one(product)), "APPLIED");
    const Value ana = op("client", "c1", 5, client("c1", "Ana"));
    // The client operation appears twice and both entries read "APPLIED". The result is a set, so
    // "client" is named once.
    const SyncReply first = served({ ana, product, ana });
    EXPECT_EQ(statuses(first), (std::vector<std::string> { "APPLIED", "DUPLICATE", "APPLIED" }));
    EXPECT_EQ(first.applied_record_types, (std::set<std::string> { "client" }));

    const SyncReply refused =
        served({ op("client", "c1", 3, client("c1", "Vieja")), op("client", "c1", 5, client("c1", "Otra")) });
    EXPECT_EQ(statuses(refused), (std::vector<std::string> { "STALE", "CONFLICT/SAME_REVISION_DIFFERENT_CONTENT" }));
    EXPECT_TRUE(refused.applied_record_types.empty());

    // A null type makes the entry invalid, while the number 5 below is treated as a type nobody
    // supports. Neither adds a name to the set, and the product after them still does.
    Value unnamed = op("client", "c2", 1, client("c2", "Eva"));
    unnamed["recordType"] = nullptr;
    Value numbered = op("client", "c3", 1, client("c3", "Luz"));
    numbered["recordType"] = 5;
    const SyncReply mixed = served({ unnamed, numbered, op("product", "p2", 1, parse(R"({"id":"p2"})")) });
    EXPECT_EQ(statuses(mixed),
        (std::vector<std::string> { "CONFLICT/INVALID_RECORD", "CONFLICT/UNSUPPORTED_RECORD_TYPE", "APPLIED" }));
    EXPECT_EQ(mixed.applied_record_types, (std::set<std::string> { "product" }));

    const SyncReply status = engine().reply_to(peer, parse(R"({"type":"syncStatus"})"));
    // The set is empty although a reply was produced, so an empty set says nothing about whether
    // the message was answered.
    ASSERT_TRUE(status.reply);
    EXPECT_TRUE(status.applied_record_types.empty());
}

TEST_F(SyncPushTest, AnOperationLoggedAsAConflictAnswersAsThatConflictAgain)
{
    engine();
    const std::string missing(64, 'b');
    Value with_image = parse(R"({"id":"p1","nombre":"Funda"})");
    with_image["imageAttachmentSha256"] = missing;
    Value needs_upload = op("product", "p1", 1, with_image);
    // Listing the digest announces a file that was never put in the store, which is what keeps
    // this conflict alive when the operation is sent again.
    needs_upload["attachmentHashes"] = json::Array { missing };
    const Value orphan = op("repair", "e1", 1, parse(R"({"id":"e1","clientId":"nadie"})"));
    ASSERT_EQ(status_of(push_one(needs_upload)), "CONFLICT/ATTACHMENTS_REQUIRED");
    ASSERT_EQ(status_of(push_one(orphan)), "CONFLICT/DEPENDENCY_REQUIRED");

    // Sent again unchanged while the cause remains: the same conflict, not a duplicate, not acknowledged.
    const Value reply = push({ needs_upload, orphan });
    EXPECT_EQ(status_of(reply.at("results").at(0)), "CONFLICT/ATTACHMENTS_REQUIRED");
    // The second answer carries the full details again, so the phone can still learn which file to
    // upload from a repeated push.
    EXPECT_EQ(reply.at("results").at(0).at("missingAttachmentHashes"), Value(json::Array { missing }));
    EXPECT_EQ(status_of(reply.at("results").at(1)), "CONFLICT/DEPENDENCY_REQUIRED");
    EXPECT_EQ(reply.at("results").at(1).at("dependency"), parse(R"({"recordType":"client","recordId":"nadie"})"));
    EXPECT_EQ(reply.at("acknowledgedOperationIds"), Value::array());
    EXPECT_FALSE(logged(json::str(needs_upload.at("operationId")))->appliedAt);
    // Two operations were each refused twice, yet two conflicts are pending and not four: repeats
    // do not add entries.
    EXPECT_EQ(engine().status(PHONE).at("pendingConflicts"), Value(2));
}

TEST_F(SyncPushTest, RevisionsOutsideARecordsBoundsAreRefusedAndARecordAtTheCeilingStaysEditable)
{
    engine();
    // Checks the refusal and hands the result back, so callers can also look at the detail or
    // discard it with a void cast.
    const auto refused = [this](Value operation) {
        // The id is copied out before the operation is moved into push_one, since it is still
        // needed for the failure message.
        const std::string id = json::str(operation.at("operationId"));
        const Value result = push_one(std::move(operation));
        EXPECT_EQ(status_of(result), "CONFLICT/INVALID_RECORD") << id;
        return result;
    };
    EXPECT_EQ(refused(op("client", "c1", MAX_REVISION + 1, client("c1", "Ana"))).at("detail"),
        Value("La revisión excede el máximo admitido"));
    (void)refused(op("client", "c1", std::numeric_limits<std::int64_t>::max(), client("c1", "Ana")));
    (void)refused(op("client", "c1", MAX_REVISION + 1, nullptr, "DELETE"));
    // A sale line's own revision keeps a record's bounds and is a whole number written in digits.
    const struct
    {
        // The revision is held as JSON source text and pasted into the payload, which allows both
        // bare numbers and quoted strings. The last row, 9223372036854775808, is one more than a
        // 64-bit signed integer can hold, so it is refused as unreadable and not as too large.
        const char* revision;
        const char* detail;
    } lines[] = {
        { "9223372036854775807", "La revisión excede el máximo admitido" },
        { "0", "La revisión debe ser positiva" },
        { "-3", "La revisión debe ser positiva" },
        { R"("9_0")", "Entero portable inválido: 9_0" },
        { R"("9223372036854775808")", "Entero portable inválido: 9223372036854775808" },
    };
    // All rows reuse sale v1 at revision 1. That works because each is refused and leaves no sale
    // behind for the next one to collide with.
    for (const auto& line : lines) {
        const Value sale = parse(R"({"id":"v1","totalVenta":5,"items":[{"id":"l1","nombreProducto":"Cable",)"
                                 R"("cantidad":1,"precioUnitario":5,"revision":)"
            + std::string(line.revision) + "}]}");
        EXPECT_EQ(refused(op("sale", "v1", 1, sale)).at("detail"), Value(line.detail)) << line.revision;
    }
    EXPECT_FALSE(stored_client("c1"));
    EXPECT_FALSE(session().get<VentaDB>(std::string("v1")));

    // At the ceiling a record is accepted, and a desktop edit keeps it there instead of wrapping.
    ASSERT_EQ(status_of(push_one(op("client", "c2", MAX_REVISION, client("c2", "Eva")))), "APPLIED");
    EXPECT_EQ(stored_client("c2")->revision, MAX_REVISION);
    // Two edits with different names make sure each commit has a real change to save, and that the
    // revision holds at the ceiling more than once.
    for (const char* name : { "Eva María", "Eva Lucía" }) {
        auto s = session();
        s.get<ClienteDB>(std::string("c2"))->nombre = name;
        s.commit();
    }
    EXPECT_EQ(stored_client("c2")->nombre, "Eva Lucía");
    EXPECT_EQ(stored_client("c2")->revision, MAX_REVISION);
    // The edit is offered to the phone at the ceiling, never as an older revision.
    const Value pulled = engine().pull(PHONE).at("operations");
    ASSERT_FALSE(pulled.as_array().empty());
    // The newest edit is expected at the end of the pulled list, so the last entry must carry the
    // second name.
    const Value& last = pulled.as_array().back();
    EXPECT_EQ(last.at("recordId"), Value("c2"));
    EXPECT_EQ(last.at("revision"), Value(MAX_REVISION));
    EXPECT_EQ(last.at("payload").at("nombre"), Value("Eva Lucía"));
}

} // namespace
} // namespace qor::local_link::testing
