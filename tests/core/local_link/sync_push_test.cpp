#include <gtest/gtest.h>

#include "core/local_link/codec.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"
#include "sync_fixture.hpp"
#include "testing/present.hpp"

namespace qor::local_link::testing {
namespace {

using json::Value;
using persistence::col;
using namespace persistence;

Value client(std::string_view id, std::string_view nombre)
{
    json::Object o;
    o["id"] = std::string(id);
    o["nombre"] = std::string(nombre);
    o["telefono"] = "555 0101";
    return Value(std::move(o));
}

std::string status_of(const Value& result)
{
    return json::str(result.at("status")) + (result.contains("code") ? "/" + json::str(result.at("code")) : "");
}

class SyncPushTest : public SyncTest
{
protected:
    std::shared_ptr<ClienteDB> stored_client(std::string_view id)
    {
        auto s = session();
        return s.get<ClienteDB>(std::string(id));
    }
    std::shared_ptr<SyncOperationDB> logged(std::string_view operation_id)
    {
        auto s = session();
        return s.get<SyncOperationDB>(std::string(operation_id));
    }
};

TEST_F(SyncPushTest, RevisionRulesDecideAppliedStaleDuplicateAndConflict)
{
    engine();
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
    EXPECT_EQ(stale.at("currentRevision"), Value(5));
    EXPECT_EQ(status_of(push_one(op("client", "c1", 5, client("c1", "Ana")))), "DUPLICATE");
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
    Value changed = op("client", "c1", 1, client("c1", "Ana"), "UPSERT", id);
    changed["occurredAt"] = "2024-05-01T10:00:01Z";
    EXPECT_EQ(status_of(push_one(changed)), "CONFLICT/OPERATION_ID_REUSED");

    const Value foreign = op("client", "c2", 1, client("c2", "Eva"), "UPSERT", uuid::uuid4(), OTHER_PHONE);
    const Value kept = op("client", "c3", 1, client("c3", "Luz"));
    const Value reply = push({ foreign, kept });
    EXPECT_EQ(status_of(reply.at("results").at(0)), "CONFLICT/ORIGIN_DEVICE_MISMATCH");
    EXPECT_EQ(status_of(reply.at("results").at(1)), "APPLIED");
    EXPECT_EQ(reply.at("acknowledgedOperationIds"), Value(json::Array { kept.at("operationId") }));
    EXPECT_FALSE(logged(json::str(foreign.at("operationId"))));

    const Value widget = op("widget", "w1", 1, Value::object());
    EXPECT_EQ(status_of(push_one(widget)), "CONFLICT/UNSUPPORTED_RECORD_TYPE");
    ASSERT_TRUE(logged(json::str(widget.at("operationId"))));
    EXPECT_FALSE(logged(json::str(widget.at("operationId")))->appliedAt);
}

TEST_F(SyncPushTest, ImmutableEventsAcceptTheSameContentOnlyAndDeletesFollowTheRevisionRules)
{
    engine();
    ASSERT_EQ(status_of(push_one(op("client", "c1", 1, client("c1", "Ana")))), "APPLIED");
    const Value sale = parse(R"({"id":"v1","totalVenta":10.5,"clientId":"c1",
        "items":[{"id":"l1","nombreProducto":"Cable","cantidad":2,"precioUnitario":5.25}]})");
    EXPECT_EQ(status_of(push_one(op("sale", "v1", 1, sale))), "APPLIED");
    Value same_numbers = sale;
    same_numbers["totalVenta"] = 10.50;
    EXPECT_EQ(status_of(push_one(op("sale", "v1", 9, same_numbers))), "DUPLICATE");
    Value changed = sale;
    changed["totalVenta"] = 11;
    const Value refused = push_one(op("sale", "v1", 2, changed));
    EXPECT_EQ(status_of(refused), "CONFLICT/IMMUTABLE_EVENT_CHANGED");
    EXPECT_EQ(refused.at("currentRevision"), Value(1));
    EXPECT_EQ(status_of(push_one(op("sale", "v1", 2, nullptr, "DELETE"))), "APPLIED");
    auto s = session();
    const auto row = qor::testing::present(s.get<VentaDB>(std::string("v1")), "VentaDB");
    EXPECT_EQ(row->isDeleted, true);
    EXPECT_EQ(row->revision, 2);
    EXPECT_EQ(s.query<TombstoneDB>().where(col("recordId") == "v1").count(), 1);
    EXPECT_EQ(s.query<VentaItemDB>().where(col("ventaId") == "v1").count(), 1);
}

TEST_F(SyncPushTest, EveryMapperFailureBecomesItsOwnConflictAndTheRestOfThePushIsKept)
{
    engine();
    const std::string missing(64, 'a');
    Value with_image = parse(R"({"id":"p1","nombre":"Funda"})");
    with_image["imageAttachmentSha256"] = missing;
    Value needs_upload = op("product", "p1", 1, with_image);
    needs_upload["attachmentHashes"] = json::Array { missing, missing };
    const Value repair = op("repair", "e1", 1, parse(R"({"id":"e1","clientId":"nadie","marca":"X"})"));
    const Value bad_date = op("client", "c9", 1, parse(R"({"id":"c9","createdAt":"ayer"})"));
    const Value far_date = op("client", "c8", 1, parse(R"({"id":"c8","createdAt":1e300})"));
    const Value bad_digest = op("product", "p2", 1, parse(R"({"id":"p2","imageAttachmentSha256":"zz"})"));
    const Value first_code = op("product", "p3", 1, parse(R"({"id":"p3","codigoBarras":"77"})"));
    const Value same_code = op("product", "p4", 1, parse(R"({"id":"p4","codigoBarras":"77"})"));
    const Value wrong_id = op("client", "c7", 1, parse(R"({"id":"C7"})"));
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
    EXPECT_EQ(text::code_point_length(json::str(results.at(8).at("detail"))), 240U);
    EXPECT_EQ(status_of(results.at(9)), "APPLIED");

    auto s = session();
    EXPECT_FALSE(s.get<EquipoDB>(std::string("e1")));
    EXPECT_FALSE(s.get<ProductoDB>(std::string("p4")));
    EXPECT_TRUE(s.get<ClienteDB>(std::string("c1")));
    EXPECT_EQ(engine().status(PHONE).at("pendingConflicts"), Value(8));

    // Once the file is uploaded, the same operation applies and its log entry becomes applied.
    const Bytes photo = { 'j', 'p', 'g' };
    const std::string digest = store->put_bytes(photo);
    Value retry = needs_upload;
    retry["payload"]["imageAttachmentSha256"] = digest;
    retry["attachmentHashes"] = json::Array { digest };
    retry["operationId"] = uuid::uuid4();
    EXPECT_EQ(status_of(push_one(retry)), "APPLIED");
    EXPECT_EQ(qor::testing::present(session().get<ProductoDB>(std::string("p1")), "ProductoDB")->localImagePath,
        store->path_for(digest).string());
}

TEST_F(SyncPushTest, AppliesByKindPriorityAndAnswersInRequestOrder)
{
    engine();
    const Value repair = op("repair", "e1", 1, parse(R"({"id":"e1","clientId":"c1","claveDispositivo":"1234"})"));
    const Value customer = op("client", "c1", 1, client("c1", "Ana"));
    const Value reply = push({ repair, customer });
    EXPECT_EQ(reply.at("results").at(0).at("operationId"), repair.at("operationId"));
    EXPECT_EQ(status_of(reply.at("results").at(0)), "APPLIED");
    EXPECT_EQ(status_of(reply.at("results").at(1)), "APPLIED");
    // The unlock code a phone sends is neither stored nor logged.
    auto s = session();
    EXPECT_FALSE(qor::testing::present(s.get<EquipoDB>(std::string("e1")), "EquipoDB")->password);
    const auto row =
        qor::testing::present(s.get<SyncOperationDB>(json::str(repair.at("operationId"))), "SyncOperationDB");
    EXPECT_EQ(row->payloadJson->find("1234"), std::string::npos);
    // A phone's writes add no local operation to the log.
    EXPECT_TRUE(local_log().empty());
}

TEST_F(SyncPushTest, MalformedMessagesAndEntries)
{
    engine();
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
    for (int i = 0; i < 251; ++i) {
        many.push_back(op("client", "c" + std::to_string(i), 1, client("c" + std::to_string(i), "x")));
    }
    EXPECT_EQ(message_of(Value(many)), "syncPush debe contener entre 1 y 250 operaciones");
    // An entry the phone cannot be told about (no operation id) fails the message.
    Value nameless = op("client", "c1", 1, client("c1", "x"));
    nameless.as_object().erase("operationId");
    EXPECT_NE(message_of(Value(json::Array { nameless })), "<no error>");

    // An entry with an id is refused alone; the same id twice in one message is refused the second time.
    Value lower = op("client", "c1", 1, client("c1", "x"));
    lower["kind"] = "upsert";
    const std::string id = uuid::uuid4();
    const Value twice = op("client", "c2", 1, client("c2", "y"), "UPSERT", id);
    const Value reply = engine().push(PHONE, Value(json::Array { lower, twice, twice }));
    EXPECT_EQ(status_of(reply.at("results").at(0)), "CONFLICT/INVALID_RECORD");
    EXPECT_EQ(status_of(reply.at("results").at(1)), "APPLIED");
    EXPECT_EQ(status_of(reply.at("results").at(2)), "CONFLICT/INVALID_RECORD");

    // A time past the calendar once shifted to UTC is refused alone.
    Value late = op("client", "c4", 1, client("c4", "w"));
    late["occurredAt"] = "9999-12-31T23:00:00-05:00";
    EXPECT_EQ(status_of(push_one(late)), "CONFLICT/INVALID_RECORD");
    EXPECT_FALSE(session().get<ClienteDB>(std::string("c4")));

    // Upper-case ids are answered in canonical form.
    Value upper = op("client", "c3", 1, client("c3", "z"));
    upper["operationId"] = "AAAAAAAA-0000-4000-8000-000000000001";
    EXPECT_EQ(push_one(upper).at("operationId"), Value("aaaaaaaa-0000-4000-8000-000000000001"));
}

} // namespace
} // namespace qor::local_link::testing
