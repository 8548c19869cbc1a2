/*
 * Checks how JSON records from a backup are turned into database rows. A test makes a record with
 * object(), hands it to a builder along with a new or prefilled row, and compares the columns that
 * come out. Several builders also take a set that outlives the call, holding known customers or
 * the barcodes, periods or angles already seen; tests pass one set to successive calls to bring
 * out links and repeats. Records that must be refused are expected to throw ValueError with a
 * given message.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/interop/sql_adapter_builders.hpp"
#include "core/support/errors.hpp"
#include "interop_testing.hpp"

namespace qor::interop::testing {
namespace {

using namespace adapter_detail;
using json::Value;

// The keys must differ, since one test registers CLIENT alone and expects OTHER to be unknown.
// CLIENT must also be accepted by id_key, whose result is dereferenced there.
const std::string CLIENT = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
const std::string OTHER = "11111111-2222-4333-8444-555555555555";
const std::string INVOICE = "88888888-9999-4aaa-8bbb-cccccccccccc";

// Turns a brace list of key and value pairs into a JSON object; object({}) is a record that lacks
// every key.
Value object(std::initializer_list<json::Object::value_type> members)
{
    return Value(json::Object(members));
}

/// UTC and local clocks three hours apart, so that a rule taking the wrong one shows.
class RestoreBuildersTest : public ::testing::Test
{
protected:
    // The offset is added to UTC: 12:00 minus 180 minutes is the 09:00 of local_now. The three
    // values must be changed together.
    ManualClock clock { make_datetime(2024, 5, 9, 12, 0, 0), std::chrono::minutes(-180) };
    DateTime utc_now = make_datetime(2024, 5, 9, 12, 0, 0);
    DateTime local_now = make_datetime(2024, 5, 9, 9, 0, 0);
};

TEST_F(RestoreBuildersTest, ChangeMetadataFallsBackToNowAndHoldsTheRevisionBetweenOneAndTheCeiling)
{
    struct Case
    {
        const char* name;
        Value revision;
        std::int64_t expected;
    };
    // Both ends of the range are included: 0 and -5 rise to 1, and MAX_REVISION + 1 falls back to
    // MAX_REVISION. Text holding a number is read as that number. The first case has the key with
    // a default-constructed Value under it, so it differs from a record without the key.
    const std::vector<Case> cases {
        { "missing", Value(), 1 },
        { "zero", Value(0), 1 },
        { "negative", Value(-5), 1 },
        { "text", Value("7"), 7 },
        { "at the ceiling", Value(persistence::MAX_REVISION), persistence::MAX_REVISION },
        { "above the ceiling", Value(persistence::MAX_REVISION + 1), persistence::MAX_REVISION },
    };
    for (const Case& c : cases) {
        persistence::ClienteDB row;
        set_common(row, object({ { "revision", c.revision } }), clock);
        EXPECT_EQ(row.revision, c.expected) << c.name;
    }

    persistence::ClienteDB fresh;
    // With no times in the record, both stamps come from the UTC clock, not the local one. The
    // other two members show loose typing: the number 42 becomes text and the text "true" becomes
    // a boolean.
    set_common(fresh, object({ { "originDeviceId", 42 }, { "isDeleted", "true" } }), clock);
    EXPECT_EQ(fresh.createdAt, utc_now);
    EXPECT_EQ(fresh.updatedAt, utc_now);
    EXPECT_EQ(fresh.deletedAt, std::nullopt);
    EXPECT_EQ(fresh.isDeleted, true);
    EXPECT_EQ(fresh.originDeviceId, "42");

    // A stored row keeps its own creation time when the record has none.
    persistence::ClienteDB stored;
    stored.createdAt = make_datetime(2020, 1, 2, 3, 4, 5);
    set_common(stored, object({ { "updatedAt", "2024-05-01T08:00:00Z" } }), clock);
    EXPECT_EQ(stored.createdAt, make_datetime(2020, 1, 2, 3, 4, 5));
    EXPECT_EQ(stored.updatedAt, make_datetime(2024, 5, 1, 8, 0, 0));
    // A fraction is refused, not rounded, although whole numbers out of range are quietly brought
    // into it.
    EXPECT_TRUE(throws_with<ValueError>(
        [&] {
            set_common(stored, object({ { "revision", 2.5 } }), clock);
        },
        "revision debe ser un número entero, no 2.5"));
}

TEST_F(RestoreBuildersTest, ACustomerWithoutANameIsCalledClienteAndItsSearchKeysFollowItsFields)
{
    persistence::ClienteDB row;
    // The search keys come from the finished columns: the name is missing, yet its key is
    // "cliente", made from the default. The phone key keeps digits only, so "tel. 12-34 (5)" gives
    // "12345".
    build_client(row, object({ { "telefono", "tel. 12-34 (5)" }, { "nota", 7 } }));
    EXPECT_EQ(row.nombre, "Cliente");
    EXPECT_EQ(row.normalizedName, "cliente");
    EXPECT_EQ(row.normalizedPhone, "12345");
    EXPECT_EQ(row.direccion, "");
    EXPECT_EQ(row.nota, "7");
}

TEST_F(RestoreBuildersTest, InventoryTakesOnlyTheTextsItsRecordHoldsAndRefusesARepeatedBarcode)
{
    persistence::ProductoDB product;
    product.nombre = "Cable";
    product.category = "Cables";
    // Holds the barcodes met so far. A repeat can be noticed only against earlier calls, so the
    // same set has to be passed each time.
    std::set<std::string> barcodes;
    build_inventory(product,
        object(
            { { "category", nullptr }, { "codigoBarras", "7501" }, { "precioRevendedor", 4 }, { "precioVenta", "" } }),
        barcodes);
    // A text the record lacks stays as it was; one held as null is cleared.
    EXPECT_EQ(product.nombre, "Cable");
    EXPECT_EQ(product.category, std::nullopt);
    // The record's precioRevendedor ends up in descuento, and an empty text for a price reads as
    // 0.
    EXPECT_EQ(product.descuento, 4.0);
    EXPECT_EQ(product.precioVenta, 0.0);
    EXPECT_EQ(product.cantidad, 0);
    EXPECT_EQ(product.min_stock, 5);

    persistence::ProductoDB second;
    EXPECT_TRUE(throws_with<ValueError>(
        [&] {
            build_inventory(second, object({ { "codigoBarras", "7501" } }), barcodes);
        },
        "La copia contiene dos productos con el mismo código de barras: 7501"));
    // Products without a barcode never collide.
    persistence::ProductoDB third;
    persistence::ProductoDB fourth;
    // One record lacks the key and the other holds null. If both were entered in the set as the
    // same empty text, the second call would throw.
    EXPECT_NO_THROW(build_inventory(third, object({}), barcodes));
    EXPECT_NO_THROW(build_inventory(fourth, object({ { "codigoBarras", nullptr } }), barcodes));

    persistence::TelefonoDB phone;
    build_inventory(phone, object({ { "imei1", 3569 }, { "cantidad", "2" } }), barcodes);
    EXPECT_EQ(phone.imei1, "3569");
    EXPECT_EQ(phone.cantidad, 2);
}

TEST_F(RestoreBuildersTest, ARepairTakesItsDefaultsTheLocalClockAndNeverAnUnlockCode)
{
    ClaimedKeys known;
    // Only CLIENT is known, so the first repair, which names OTHER, loses its customer link, while
    // the second keeps its own.
    ASSERT_TRUE(known.insert(*id_key(CLIENT)));
    persistence::EquipoDB row;
    // The row starts with one code and the record brings another; an empty column afterwards shows
    // that the builder clears it and does not merely ignore the record's key.
    row.password = "1234";
    build_repair(row,
        object({ { "clientId", OTHER },
            { "password", "9999" },
            { "qorAndroidFechaEntregaPendiente", true },
            { "fechaEntrega", "2024-05-06T10:00:00Z" } }),
        known,
        clock);
    EXPECT_EQ(row.clientId, std::nullopt);
    EXPECT_EQ(row.password, std::nullopt);
    // The pending flag outweighs the date in the same record. The second repair has the same date
    // without the flag and keeps it.
    EXPECT_EQ(row.fechaEntrega, std::nullopt);
    EXPECT_EQ(row.recibimiento, local_now);
    EXPECT_EQ(row.nombreCliente, "Cliente");
    EXPECT_EQ(row.estado, "Recibido");
    EXPECT_EQ(row.diasGarantia, 30);

    persistence::EquipoDB delivered;
    build_repair(
        delivered, object({ { "clientId", CLIENT }, { "fechaEntrega", "2024-05-06T10:00:00Z" } }), known, clock);
    EXPECT_EQ(delivered.clientId, CLIENT);
    EXPECT_EQ(delivered.fechaEntrega, make_datetime(2024, 5, 6, 10, 0, 0));
}

TEST_F(RestoreBuildersTest, AnInvoiceReadsItsOlderKeysAndFillsANumberAndATotal)
{
    const ClaimedKeys known;
    struct Case
    {
        const char* name;
        Value record;
        const char* total;
    };
    // The key is chosen by presence, not by value: a null precioTotal beside a total of 3 gives an
    // empty text, not "3". Only when both keys are missing does the total become "0".
    const std::vector<Case> cases {
        { "current key", object({ { "precioTotal", 12.5 }, { "total", 3 } }), "12.5" },
        { "older key", object({ { "total", 3 } }), "3" },
        { "current key held as null", object({ { "precioTotal", nullptr }, { "total", 3 } }), "" },
        { "neither", object({}), "0" },
    };
    for (const Case& c : cases) {
        persistence::FacturaDB row;
        build_invoice(row, c.record, INVOICE, known, clock);
        EXPECT_EQ(row.precioTotal, c.total) << c.name;
        // Without a number of its own, the invoice takes the first eight characters of its id,
        // here "88888888".
        EXPECT_EQ(row.numeroFactura, INVOICE.substr(0, 8)) << c.name;
        EXPECT_EQ(row.fechaEmision, local_now) << c.name;
    }

    // Here each older key fills a column of another name, such as fecha for fechaEmision. The
    // number 17 is kept as text, so the id is not used for it.
    persistence::FacturaDB older;
    build_invoice(older,
        object({ { "equipmentId", "e-1" },
            { "fecha", "2024-05-01T08:00:00Z" },
            { "itemsDescripcion", "Pantalla" },
            { "clienteNombre", "Ana" },
            { "numeroFactura", 17 } }),
        INVOICE,
        known,
        clock);
    EXPECT_EQ(older.equipoID, "e-1");
    EXPECT_EQ(older.fechaEmision, make_datetime(2024, 5, 1, 8, 0, 0));
    EXPECT_EQ(older.detalles, "Pantalla");
    EXPECT_EQ(older.nombreCliente, "Ana");
    EXPECT_EQ(older.numeroFactura, "17");
}

TEST_F(RestoreBuildersTest, AResellerKeepsItsBillingDayAndStatusWhenAnOlderArchiveLacksThem)
{
    persistence::RevendedorDB row;
    // Set beforehand so that the first record, which has neither key, can be seen to leave both
    // alone.
    row.dia_corte = 20;
    row.estado = "ACTIVO";
    build_reseller(row, object({ { "esEstrella", true }, { "saldoActual", "10.5" } }));
    EXPECT_EQ(row.dia_corte, 20);
    EXPECT_EQ(row.estado, "ACTIVO");
    EXPECT_EQ(row.es_vip, true);
    EXPECT_EQ(row.saldo_actual, 10.5);

    // The same row is used again, so each call starts from the last result. For diaCorte, a
    // missing key keeps 20, null clears the column, and an empty text gives 15.
    build_reseller(row, object({ { "diaCorte", nullptr }, { "estado", "SUSPENDIDO" } }));
    EXPECT_EQ(row.dia_corte, std::nullopt);
    EXPECT_EQ(row.estado, "SUSPENDIDO");
    build_reseller(row, object({ { "diaCorte", "" } }));
    EXPECT_EQ(row.dia_corte, 15);
}

TEST_F(RestoreBuildersTest, ASaleLineWithoutASubtotalCostsItsQuantityTimesItsPrice)
{
    // The line's own id comes before the id of its sale; both are texts, so swapping them would
    // still compile. The subtotal is worked out as 3 × 2.5 = 7.5.
    const persistence::VentaItemDB line =
        sale_line(object({ { "cantidad", 3 }, { "precioUnitario", 2.5 } }), OTHER, CLIENT, clock);
    EXPECT_EQ(line.id, OTHER);
    EXPECT_EQ(line.ventaId, CLIENT);
    EXPECT_EQ(line.precioUnitarioVenta, 2.5);
    EXPECT_EQ(line.subtotal, 7.5);
    EXPECT_EQ(line.createdAt, utc_now);

    // precioUnitarioVenta wins over precioUnitario, and a missing quantity counts as 1. A subtotal
    // in the record is kept as it is, even though 1 × 4 would give 4.
    const persistence::VentaItemDB single = sale_line(
        object({ { "precioUnitarioVenta", 4 }, { "precioUnitario", 9 }, { "subtotal", 1 } }), OTHER, CLIENT, clock);
    EXPECT_EQ(single.cantidad, 1);
    EXPECT_EQ(single.precioUnitarioVenta, 4.0);
    EXPECT_EQ(single.subtotal, 1.0);
    EXPECT_TRUE(throws_with<ValueError>(
        [&] {
            (void)sale_line(object({ { "cantidad", 1.5 } }), OTHER, CLIENT, clock);
        },
        "cantidad debe ser un número entero, no 1.5"));

    // An empty set of known customers is enough, as the record names none. The sale's date uses
    // the local clock, unlike the UTC createdAt of the line above.
    persistence::VentaDB sale;
    build_sale(sale, object({ { "total", 8 } }), ClaimedKeys(), clock);
    EXPECT_EQ(sale.totalVenta, 8.0);
    EXPECT_EQ(sale.metodoPago, "Efectivo");
    EXPECT_EQ(sale.fecha, local_now);
}

TEST_F(RestoreBuildersTest, TwoCashSummariesOfOnePeriodAndTwoCapturesOfOneAngleAreRefused)
{
    // The first call enters its period here, which is how the repeat is found although `second` is
    // a new row.
    std::set<std::string> periods;
    const Value day = object({ { "periodType", "DAY" },
        { "periodStart", "2024-05-07T00:00:00Z" },
        { "periodEndExclusive", "2024-05-08T00:00:00Z" } });
    persistence::CuadreDB first;
    build_cash_closure(first, day, periods, clock);
    EXPECT_EQ(first.periodStart, make_datetime(2024, 5, 7, 0, 0, 0));
    // Another kind of period over the same days is another summary.
    persistence::CuadreDB week;
    build_cash_closure(week,
        object({ { "periodType", "WEEK" },
            { "periodStart", "2024-05-07T00:00:00Z" },
            { "periodEndExclusive", "2024-05-08T00:00:00Z" } }),
        periods,
        clock);
    persistence::CuadreDB second;
    EXPECT_TRUE(throws_with<ValueError>([&] { build_cash_closure(second, day, periods, clock); },
        "La copia contiene dos cuadres del mismo período: DAY 2024-05-07T00:00:00Z - 2024-05-08T00:00:00Z"));

    // Shared by the three captures below, all of inspection CLIENT. The last has an id of its own
    // and is still refused, because the angle decides and not the id.
    std::set<std::string> angles;
    const persistence::VisualCaptureDB front = visual_capture(
        object({ { "angle", "FRONT" }, { "sha256", "ABCDEF" } }), OTHER, CLIENT, "/images/front.jpg", angles, clock);
    EXPECT_EQ(front.inspectionId, CLIENT);
    EXPECT_EQ(front.localPath, "/images/front.jpg");
    // The digest is stored in lower case, so digests that differ only in case compare equal.
    EXPECT_EQ(front.sha256, "abcdef");
    EXPECT_EQ(front.capturedAt, local_now);
    EXPECT_NO_THROW((void)visual_capture(object({ { "angle", "BACK" } }), CLIENT, CLIENT, "/b.jpg", angles, clock));
    EXPECT_TRUE(throws_with<ValueError>(
        [&] {
            (void)visual_capture(object({ { "angle", "FRONT" } }), INVOICE, CLIENT, "/c.jpg", angles, clock);
        },
        "La copia contiene dos capturas del mismo ángulo en una inspección: FRONT"));
}

} // namespace
} // namespace qor::interop::testing
