/*
 * Checks how the mapper turns JSON payloads into database rows and rows back into payloads,
 * covering defaults, key aliases, child rows, refusals and attachments. Tests write through apply,
 * which commits its own session, then read back through serialized or query the tables directly.
 * refusal takes the same upsert path but hands back the exception text. Photo bytes must be in the
 * shared store before a payload names their hash and a test compares the stored path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>

#include "core/support/text.hpp"
#include "core/support/uuid.hpp"
#include "sync_fixture.hpp"
#include "testing/present.hpp"

namespace qor::local_link::testing {
namespace {

using json::Value;
using namespace persistence;

class RecordMapperTest : public SyncTest
{
protected:
    RecordMapperTest()
    {
        // Runs before each test body, so the options are passed before mapper() asks for engine()
        // without arguments.
        engine(SyncEngineOptions { .install_capture = false, .seed_existing = false });
    }
    RecordMapper& mapper()
    {
        return engine().mapper();
    }
    /// Applies a payload in its own committed session.
    void apply(std::string_view type, std::string_view id, const char* payload, std::int64_t revision = 1)
    {
        auto s = session();
        mapper().apply_upsert(s, type, id, parse(payload), revision, PHONE);
        s.commit();
    }
    // A record the mapper returns nothing for becomes a default Value. Tests that also need the
    // attachment hashes, or must tell absence apart, call serialize themselves and assert on the
    // optional.
    Value serialized(std::string_view type, std::string_view id)
    {
        auto s = session();
        const auto out = mapper().serialize(s, type, id);
        return out ? out->payload : Value();
    }
    // Runs the upsert at revision 1 and never commits, so a test can try several bad payloads
    // under one id, such as e2 or v2. An accepted payload returns "<no error>", which makes the
    // comparison fail with a readable text.
    std::string refusal(std::string_view type, std::string_view id, const char* payload)
    {
        auto s = session();
        try {
            mapper().apply_upsert(s, type, id, parse(payload), 1, PHONE);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }
    // Stores ten copies of one character and returns the hash naming them. Different characters
    // give different content, so each call with a new letter yields a distinct attachment.
    std::string photo(char fill)
    {
        return store->put_bytes(Bytes(10, static_cast<std::uint8_t>(fill)));
    }
};

TEST_F(RecordMapperTest, ClientAndResellerKeepThePhonesOwnKeysAndApplyTheirDefaults)
{
    // The payload carries an unknown key, extra, and a name with stray spaces. Both must come back
    // unchanged, since normalization only feeds separate columns.
    apply("client", "c1", R"({"id":"c1","nombre":"  José   PÉREZ ","telefono":"+1 (555) 01-01","extra":{"a":1}})");
    Value c = serialized("client", "c1");
    EXPECT_EQ(c.at("extra"), parse(R"({"a":1})"));
    EXPECT_EQ(c.at("nombre"), Value("  José   PÉREZ "));
    EXPECT_EQ(c.at("revision"), Value(1));
    EXPECT_EQ(c.at("originDeviceId"), Value(PHONE));
    EXPECT_FALSE(c.contains("deletedAt"));
    auto s = session();
    // The search form is trimmed, lowercased, stripped of accents and has its inner spaces
    // collapsed. The phone keeps digits only: "+1 (555) 01-01" becomes 15550101.
    EXPECT_EQ(qor::testing::present(s.get<ClienteDB>(std::string("c1")), "ClienteDB")->normalizedName, "jose perez");
    EXPECT_EQ(qor::testing::present(s.get<ClienteDB>(std::string("c1")), "ClienteDB")->normalizedPhone, "15550101");

    // Text "Sí" is read as true, and the date moves to UTC without its fraction: 12:20:30.5 at
    // +02:00 becomes 10:20:30Z. The cut-off day and status are left out so that their defaults
    // show.
    apply("reseller", "r1", R"({"id":"r1","esEstrella":"Sí","ultimoPagoFecha":"2024-05-01T12:20:30.5+02:00"})");
    const Value r = serialized("reseller", "r1");
    EXPECT_EQ(r.at("diaCorte"), Value(15));
    EXPECT_EQ(r.at("estado"), Value("Al día"));
    EXPECT_EQ(r.at("esEstrella"), Value(true));
    EXPECT_EQ(r.at("ultimoPagoFecha"), Value("2024-05-01T10:20:30Z"));

    // An existing row ends at the operation's revision whatever it held; a deleted one comes back.
    {
        auto d = session();
        mapper().apply_delete(d, "client", "c1", 4, PHONE, make_datetime(2024, 5, 2));
        d.commit();
    }
    EXPECT_EQ(serialized("client", "c1").at("isDeleted"), Value(true));
    // The payload has no id, so the row is found by the operation's id. Revision jumps from 4 to
    // 7, and the deletion mark and date must both be cleared.
    apply("client", "c1", R"({"nombre":"Ana"})", 7);
    auto s2 = session();
    const auto row = qor::testing::present(s2.get<ClienteDB>(std::string("c1")), "ClienteDB");
    EXPECT_EQ(row->revision, 7);
    EXPECT_EQ(row->isDeleted, false);
    EXPECT_FALSE(row->deletedAt);
    // Ids are compared with case, so C2 does not match c2.
    EXPECT_EQ(refusal("client", "c2", R"({"id":"C2"})"), "El ID del contenido no coincide con la operación");
    EXPECT_EQ(refusal("widget", "w", "{}"), "Tipo de registro no compatible: widget");
    EXPECT_EQ(refusal("reseller", "r2", R"({"diaCorte":"1.5"})"), "Entero portable inválido: 1.5");
}

TEST_F(RecordMapperTest, RepairPhotosReplaceTheGalleryAndTheUnlockCodeNeverTravels)
{
    apply("client", "c1", R"({"id":"c1"})");
    {
        auto s = session();
        EquipoDB e;
        e.id = "e1";
        // The code is set directly on the row because a payload cannot set it: 9999 is sent under
        // two keys below and 4321 must survive.
        e.password = "4321";
        s.add(std::move(e));
        s.commit();
    }
    const std::string a = photo('a');
    const std::string b = photo('b');
    // The first photo has no id, an uppercase hash and position 2; the second has an id and
    // position 1. Payload order and gallery order therefore differ.
    const std::string payload = R"({"id":"e1","clientId":"c1","claveDispositivo":"9999","password":"9999","photos":[)"
                                R"({"attachmentSha256":")"
        + text::upper(a) + R"(","position":2},{"id":"f2","attachmentSha256":")" + b + R"(","position":1}]})";
    apply("repair", "e1", payload.c_str(), 2);
    auto s = session();
    const auto repair = qor::testing::present(s.get<EquipoDB>(std::string("e1")), "EquipoDB");
    EXPECT_EQ(repair->password, "4321");
    // The repair's own image is the photo with the lowest position, here b, not the first one
    // listed.
    EXPECT_EQ(repair->localImagePath, store->path_for(b).string());
    EXPECT_EQ(repair->diasGarantia, 30);
    // A photo without an id gets one derived from the repair id and its index in the array, 0
    // here, not from its position, 2. The same payload thus gives the same id again.
    const std::string generated = uuid::uuid5(uuid::NAMESPACE_URL, "qor:repair:e1:photo-0");
    ASSERT_TRUE(s.get<EquipoFotoDB>(generated));
    EXPECT_EQ(qor::testing::present(s.get<EquipoFotoDB>(generated), "EquipoFotoDB")->position, 2);
    // The payload kept beside the row must be free of the code too. No id filter is needed, as
    // only one repair has been applied.
    const auto stored = s.scalar("SELECT payloadJson FROM portable_record_metadata WHERE recordType = 'repair'");
    EXPECT_EQ(std::get<std::string>(*stored).find("9999"), std::string::npos);

    const auto out = mapper().serialize(s, "repair", "e1");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->payload.at("claveDispositivo"), Value(""));
    EXPECT_FALSE(out->payload.contains("password"));
    EXPECT_EQ(out->payload.at("photos").size(), 2U);
    EXPECT_EQ(out->payload.at("photos").at(0).at("id"), Value("f2")); // position 1 first
    // Hashes are reported in sorted order, not gallery order, and which of a and b sorts first
    // depends on their content.
    std::vector<std::string> sorted { a, b };
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(out->attachment_hashes, sorted);
    s.close();

    // An explicit null empties the gallery and also clears the repair's image path.
    apply("repair", "e1", R"({"id":"e1","photos":null})", 3);
    auto s2 = session();
    EXPECT_EQ(s2.query<EquipoFotoDB>().where(col("equipoId") == "e1").count(), 0);
    EXPECT_FALSE(qor::testing::present(s2.get<EquipoDB>(std::string("e1")), "EquipoDB")->localImagePath);
    // Five empty entries also lack hashes, yet the gallery message wins, so the gallery as a whole
    // is checked before its entries.
    EXPECT_EQ(refusal("repair", "e2", R"({"photos":[{},{},{},{},{}]})"), "La galería de reparación es inválida");
    EXPECT_EQ(refusal("repair", "e2", R"({"photos":[1]})"), "Foto de reparación inválida");
    EXPECT_EQ(refusal("repair", "e2", R"({"photos":[{"id":"x"}]})"), "Falta el hash del adjunto");
    EXPECT_EQ(refusal("repair", "e2", R"({"clientId":"nadie"})"), "Falta client:nadie");
}

TEST_F(RecordMapperTest, SaleClosureAndInvoiceChildrenAndFallbacks)
{
    // Item b uses the alternative keys precioUnitario and tipo_producto, while A sends null and an
    // empty string as amounts. A must come out first although b is listed first.
    apply("sale",
        "v1",
        R"({"id":"v1","items":[{"id":"b","precioUnitario":12.5,"tipo_producto":"phone"},)"
        R"({"id":"A","precioUnitarioVenta":null,"subtotal":""}]})");
    const Value sale = serialized("sale", "v1");
    EXPECT_EQ(sale.at("metodoPago"), Value("Efectivo"));
    ASSERT_EQ(sale.at("items").size(), 2U);
    EXPECT_EQ(sale.at("items").at(0).at("id"), Value("A"));
    EXPECT_EQ(sale.at("items").at(0).at("precioUnitarioVenta"), Value(0.0));
    EXPECT_EQ(sale.at("items").at(0).at("subtotal"), Value(0.0));
    EXPECT_EQ(sale.at("items").at(1).at("precioUnitario"), Value(12.5));
    EXPECT_EQ(sale.at("items").at(1).at("tipoProducto"), Value("phone"));
    // An amount that was not sent stays null, unlike A's empty string, which became 0.0.
    EXPECT_TRUE(sale.at("items").at(1).at("subtotal").is_null());
    EXPECT_EQ(refusal("sale", "v2", R"({"items":[{"nombreProducto":"x"}]})"), "Artículo de venta inválido");
    EXPECT_EQ(refusal("sale", "v2", R"({"items":"x"})"), "Artículos de venta inválidos");

    apply("cashClosure",
        "q1",
        R"({"id":"q1","periodType":"DAY","periodStart":"2024-05-01","periodEndExclusive":)"
        R"("2024-05-02","movements":[{"id":7,"profit":3,"income":1}]})");
    const Value closure = serialized("cashClosure", "q1");
    EXPECT_EQ(closure.at("currencyCode"), Value("USD"));
    // A numeric id is turned into text, 7 into "7", while 0 is refused below as if no id were
    // given.
    EXPECT_EQ(closure.at("movements").at(0).at("id"), Value("7"));
    EXPECT_EQ(closure.at("movements").at(0).at("profit"), Value(3.0));
    EXPECT_EQ(refusal("cashClosure", "q2", R"({"movements":[{"id":0}]})"), "Movimiento de cuadre inválido");

    // Alternative keys fill the invoice's main fields: fecha feeds fechaEmision and clienteNombre
    // feeds nombreCliente. The total appears both as the text "250.5" and as a number; with no
    // amount at all the text is "0".
    apply("invoice", "f1", R"({"id":"f1","fecha":"2024-05-01T10:00:00Z","total":250.5,"clienteNombre":"Ana"})");
    const Value invoice = serialized("invoice", "f1");
    EXPECT_EQ(invoice.at("fechaEmision"), Value("2024-05-01T10:00:00Z"));
    EXPECT_EQ(invoice.at("precioTotal"), Value("250.5"));
    EXPECT_EQ(invoice.at("total"), Value(250.5));
    EXPECT_EQ(invoice.at("nombreCliente"), Value("Ana"));
    apply("invoice", "f2", R"({"id":"f2"})");
    EXPECT_EQ(serialized("invoice", "f2").at("precioTotal"), Value("0"));
}

TEST_F(RecordMapperTest, InspectionCapturesPointIntoTheStoreAndMarkersStayOnThePicture)
{
    // The inspection refers to this repair, which has to exist first; the unknown e9 below is
    // refused.
    apply("repair", "e1", R"({"id":"e1"})");
    const std::string front = photo('f');
    // An empty score is stored as 0 and the missing type becomes ENTRY. The uppercase hash must
    // match the lowercase one in the store. The marker sits at x 1, y 0, so the edges of the
    // normalized area are allowed.
    const std::string payload = R"({"id":"i1","equipmentId":"e1","score":"","captures":[{"id":"k1","angle":"FRONT",)"
                                R"("attachmentSha256":")"
        + text::upper(front) + R"("}],"markers":[{"id":"m1","x":1,"y":0,"severity":"LOW"}]})";
    apply("visualInspection", "i1", payload.c_str());
    auto s = session();
    const auto capture = qor::testing::present(s.get<VisualCaptureDB>(std::string("k1")), "VisualCaptureDB");
    EXPECT_EQ(capture->localPath, store->path_for(front).string());
    EXPECT_EQ(capture->sha256, front);
    EXPECT_EQ(qor::testing::present(s.get<VisualInspectionDB>(std::string("i1")), "VisualInspectionDB")->type, "ENTRY");
    EXPECT_EQ(qor::testing::present(s.get<VisualInspectionDB>(std::string("i1")), "VisualInspectionDB")->score, 0);
    s.close();
    EXPECT_EQ(refusal("visualInspection", "i2", R"({"equipmentId":"e9"})"), "Falta repair:e9");
    // 1.0001 is just past the edge that marker m1 was allowed to touch.
    EXPECT_EQ(
        refusal("visualInspection",
            "i2",
            R"({"equipmentId":"e1","markers":[{"id":"m2","x":1.0001,"y":0,"angle":"A","type":"T","severity":"S"}]})"),
        "Marcador Vistrel fuera del área normalizada");
    EXPECT_EQ(
        refusal("visualInspection", "i2", R"({"equipmentId":"e1","captures":[{"id":"k","attachmentSha256":""}]})"),
        "Hash SHA-256 de adjunto inválido");
    // The lambda ends its session before the result is examined.
    const auto out = [&] {
        auto s2 = session();
        return mapper().serialize(s2, "visualInspection", "i1");
    }();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->attachment_hashes, std::vector<std::string> { front });
    EXPECT_EQ(out->payload.at("markers").at(0).at("x"), Value(1.0));
}

// A child row is traced through its parent id alone, with no session involved. An empty parent id,
// or a table that belongs to no record, gives no key.
TEST_F(RecordMapperTest, AggregatesTraceChildRowsToTheirRecord)
{
    VentaItemDB line;
    line.id = "l1";
    line.ventaId = "v1";
    EXPECT_EQ(
        RecordMapper::aggregate_for_instance(RecordRef(&VentaItemDB::table(), std::make_shared<VentaItemDB>(line))),
        RecordKey("sale", "v1"));
    EquipoFotoDB orphan;
    orphan.id = "p";
    orphan.equipoId = "";
    EXPECT_FALSE(RecordMapper::aggregate_for_instance(
        RecordRef(&EquipoFotoDB::table(), std::make_shared<EquipoFotoDB>(orphan))));
    LinkedDeviceDB device;
    device.id = "d";
    EXPECT_FALSE(RecordMapper::aggregate_for_instance(
        RecordRef(&LinkedDeviceDB::table(), std::make_shared<LinkedDeviceDB>(device))));
    auto s = session();
    // An unknown id counts as revision 0, whereas an unknown type is an error.
    EXPECT_EQ(mapper().revision(s, "client", "nadie"), 0);
    EXPECT_THROW((void)mapper().revision(s, "widget", "x"), RecordMappingError);
}

TEST_F(RecordMapperTest, AFileTheStoreRefusesTravelsAsAMissingAttachment)
{
    const auto empty = dir.path() / "empty.jpg";
    // Opening the stream creates a file of zero bytes, and the temporary closes it at the end of
    // the statement.
    std::ofstream(empty).flush();
    const auto real = dir.path() / "real.jpg";
    std::ofstream(real) << "jpeg";
    {
        auto s = session();
        // The paths are wrapped as std::string so that all three pairs have one type, which the
        // braced list needs for deduction.
        for (const auto& [id, path] : { std::pair { "p-empty", empty.string() },
                 std::pair { "p-gone", std::string("/no/such.jpg") },
                 std::pair { "p-real", real.string() } }) {
            ProductoDB p;
            p.id = id;
            p.localImagePath = path;
            s.add(std::move(p));
        }
        s.commit();
    }
    auto s = session();
    // Serializing must still succeed for an empty or absent file, with a null hash and nothing
    // listed to transfer.
    for (const char* id : { "p-empty", "p-gone" }) {
        const auto out = mapper().serialize(s, "product", id);
        ASSERT_TRUE(out);
        EXPECT_TRUE(out->payload.at("imageAttachmentSha256").is_null()) << id;
        EXPECT_TRUE(out->attachment_hashes.empty()) << id;
    }
    const auto out = mapper().serialize(s, "product", "p-real");
    ASSERT_TRUE(out);
    EXPECT_EQ(out->attachment_hashes.size(), 1U);
    // The test never put real.jpg into the store, so serialize itself has to import it.
    EXPECT_TRUE(store->contains(out->attachment_hashes.front()));
}

} // namespace
} // namespace qor::local_link::testing
