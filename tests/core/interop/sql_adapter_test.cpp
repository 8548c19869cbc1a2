/*
 * Exercises the export of a shop database into a portable snapshot and its restore, on real
 * database files in a temporary folder. A typical test fills a Shop, calls create_snapshot,
 * perhaps edits the JSON or writes a backup file, and restores the result into the same shop, an
 * older one or an empty one. It then compares rows, pictures, a text dump or a second export. The
 * fixture's options carry the Images folder, the clock and the limits into both directions.
 * Several tests replace one limit or one family to provoke a refusal, and then check that nothing
 * in the shop changed.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "big_shop.hpp"
#include "core/app/logging_config.hpp"
#include "core/interop/interop.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/older_file_fixture.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/json.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"
#include "interop_testing.hpp"
#include "testing/every_column.hpp"
#include "testing/temp_dir.hpp"

namespace qor::interop::testing {
namespace {

namespace fs = std::filesystem;
namespace db = qor::persistence;
using json::Value;

// These ids are already in the canonical form, which a restore keeps as it stands. Texts of
// another form, such as "legacy-7" further down, are turned into name-based ids instead.
const std::string CLIENT = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";
const std::string OTHER_CLIENT = "11111111-2222-4333-8444-555555555555";
const std::string PRODUCT = "22222222-3333-4444-8555-666666666666";
const std::string PHONE = "33333333-4444-4555-8666-777777777777";
const std::string REPAIR = "44444444-5555-4666-8777-888888888888";
const std::string DELIVERED = "55555555-6666-4777-8888-999999999999";
const std::string RESELLER = "66666666-7777-4888-8999-aaaaaaaaaaaa";
const std::string SALE = "77777777-8888-4999-8aaa-bbbbbbbbbbbb";
const std::string INVOICE = "88888888-9999-4aaa-8bbb-cccccccccccc";
const std::string MOVEMENT = "99999999-aaaa-4bbb-8ccc-dddddddddddd";
const std::string CLOSURE = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
const std::string INSPECTION = "bbbbbbbb-cccc-4ddd-8eee-ffffffffffff";
const std::string CAPTURE = "cccccccc-dddd-4eee-8fff-000000000000";

// The microseconds are there on purpose: the export writes whole seconds, so at(1) appears in the
// JSON as 2024-05-01T10:00:00Z.
DateTime at(int day, int hour = 10)
{
    return make_datetime(2024, 5, day, hour, 0, 0, 123456);
}

/// One shop database file in the test's folder.
struct Shop
{
    // Opens the file, which may be new or already filled by a generator, and brings it to the
    // current schema. What init_db writes to the stream is dropped. The local user made here is
    // the one that fill() names as user_id 1.
    Shop(const fs::path& folder, const std::string& name)
        : database((folder / name).string(), std::make_shared<platform::MemorySecretProtector>())
    {
        std::ostringstream out;
        database.init_db(out);
        (void)database.get_or_create_local_user();
    }
    db::SessionFactory& sessions()
    {
        return database.SessionLocal;
    }
    db::Session session()
    {
        return database.SessionLocal();
    }
    // The text is pasted behind FROM, so a caller may add a WHERE clause or pass a whole subquery
    // in brackets. It must come from the test itself, never from data.
    std::int64_t count(const std::string& table)
    {
        auto s = session();
        return std::get<std::int64_t>(*s.scalar("SELECT COUNT(*) FROM " + table));
    }
    db::Database database;
};

// Shared ground for the tests: a temporary folder, a pictures folder the source rows point into, a
// fixed clock and the options passed to export and restore. Shops opened in the same test share
// the pictures and the Images folder.
class SnapshotAdapterTest : public ::testing::Test
{
protected:
    SnapshotAdapterTest()
    {
        // The members declared at the end of the class are initialised before this body runs, so
        // the folder, the pictures path and the clock already exist. The options keep a pointer to
        // the fixture's own clock, which therefore has to outlive each call that uses them.
        fs::create_directories(pictures);
        options.images_dir = dir.path() / "Images";
        options.clock = &clock;
    }

    // Writes the file and returns its full path, the form the localImagePath and localPath columns
    // hold. The files lie outside the Images folder, so a restored row that points into Images
    // must have its own copy.
    std::string picture(const std::string& name, const std::string& bytes)
    {
        const fs::path path = pictures / name;
        write_all(path, bytes);
        return path.string();
    }

    /// Every record kind, nested records and pictures, with one stored payload holding a phone-only key.
    /// The fixture's customer, stored under `name`.
    static void add_client(Shop& shop, const std::string& name)
    {
        auto s = shop.session();
        db::ClienteDB client;
        client.id = CLIENT;
        client.set_nombre(name);
        s.add(client);
        s.commit();
    }

    // Adds eleven top-level records: a customer, a product, a phone, two repairs, a reseller, a
    // sale, an invoice, an account movement, a cash summary and an inspection. Tests expect that
    // number as imported records, because nested rows are not counted. The ids of these records
    // are fixed, so fill a shop only once; a second shop in the same test writes the same picture
    // files again with the same bytes.
    void fill(Shop& shop)
    {
        auto s = shop.session();
        db::ClienteDB client;
        client.id = CLIENT;
        client.set_nombre("José Pérez");
        client.set_telefono("555-0101");
        client.direccion = "Calle 8";
        client.nota = "Paga puntual";
        client.createdAt = at(1);
        client.updatedAt = at(2);
        s.add(client);

        db::ProductoDB product;
        product.id = PRODUCT;
        product.user_id = 1;
        product.nombre = "Cable USB-C";
        product.codigoBarras = "7501";
        product.category = "Cables";
        product.precioCompra = 2.5;
        product.precioVenta = 5.0;
        product.cantidad = 12;
        product.min_stock = 3;
        // For a product this column holds the wholesale price: the export writes it under
        // "qorAndroidWholesalePrice".
        product.descuento = 4.25;
        product.localImagePath = picture("cable.jpg", "cable-bytes");
        s.add(product);

        db::TelefonoDB phone;
        phone.id = PHONE;
        phone.user_id = 1;
        phone.marca = "Moto";
        phone.modelo = "G8";
        phone.imei1 = "3569";
        phone.precioVenta = 120.0;
        phone.descuento = 100.0;
        phone.cantidad = 1;
        phone.localImagePath = picture("moto g8.png", "moto-bytes");
        s.add(phone);

        db::EquipoDB repair;
        repair.id = REPAIR;
        repair.user_id = 1;
        repair.clientId = CLIENT;
        repair.nombreCliente = "José Pérez";
        repair.telefonoCliente = "555-0101";
        repair.marca = "Samsung";
        repair.modelo = "A52";
        // An unlock code is stored so that the export can be seen to leave it out and a restore
        // over the same shop to remove it.
        repair.password = "1234";
        repair.falla = "Pantalla";
        repair.estado = "Recibido";
        repair.precio = 80.0;
        repair.abono = 20.0;
        // No delivery date is set for this repair. The export has to write the receipt date in its
        // place and mark the delivery as pending.
        repair.recibimiento = at(3);
        repair.diasGarantia = 30;
        // The blanks, the brackets and the ñ test how picture names are made: the name in the
        // archive ends with "_Foto_1__ñ_.jpg", so blanks and brackets become underscores and the
        // letter stays.
        repair.localImagePath = picture("Foto 1 (ñ).jpg", "main-bytes");
        s.add(repair);
        // With the main picture above, these two rows give the repair three pictures. A restore
        // writes a photo row for each of the three, so the target has one row more than this shop.
        for (int position = 0; position < 2; ++position) {
            db::EquipoFotoDB photo;
            photo.id = uuid::uuid4();
            photo.equipoId = REPAIR;
            photo.position = position;
            photo.localPath = picture("photo" + std::to_string(position) + ".jpg", "photo-" + std::to_string(position));
            s.add(photo);
        }
        db::EquipoDB delivered;
        delivered.id = DELIVERED;
        delivered.nombreCliente = "Ana";
        delivered.telefonoCliente = "555-0202";
        delivered.marca = "Apple";
        delivered.modelo = "iPhone 11";
        delivered.falla = "Batería";
        delivered.estado = "Entregado";
        delivered.recibimiento = at(4);
        delivered.fechaEntrega = at(6);
        s.add(delivered);

        db::RevendedorDB reseller;
        reseller.id = RESELLER;
        reseller.nombre = "Tienda Sur";
        reseller.telefono = "555-0303";
        reseller.saldo_actual = 150.75;
        reseller.es_vip = true;
        reseller.fecha_ultimo_pago = at(5);
        s.add(reseller);

        db::VentaDB sale;
        sale.id = SALE;
        sale.fecha = at(7);
        sale.totalVenta = 125.0;
        sale.clientId = CLIENT;
        sale.metodoPago = "Tarjeta";
        s.add(sale);
        // The second line is marked as deleted. Sale lines travel with that mark rather than being
        // left out, which is why the restored shop is expected to hold two of them.
        for (const auto& [product_id, removed] : { std::pair { PRODUCT, false }, std::pair { PHONE, true } }) {
            db::VentaItemDB line;
            line.id = uuid::uuid4();
            line.ventaId = SALE;
            line.productoId = product_id;
            line.nombreProducto = "Artículo";
            line.cantidad = 1;
            line.precioUnitarioVenta = 5.0;
            line.subtotal = 5.0;
            line.isDeleted = removed;
            s.add(line);
        }

        db::FacturaDB invoice;
        invoice.id = INVOICE;
        invoice.equipoID = REPAIR;
        invoice.numeroFactura = "F-001";
        invoice.fechaEmision = at(8);
        // The total is stored as text. The export writes that text unchanged and, beside it, the
        // number 25.5 under "total".
        invoice.precioTotal = "25.50";
        invoice.clientId = CLIENT;
        s.add(invoice);

        db::ClientAccountMovementDB movement;
        movement.id = MOVEMENT;
        movement.clientId = CLIENT;
        movement.type = "CHARGE";
        movement.amountMinor = 8000;
        movement.occurredAt = at(3);
        movement.sourceType = "REPAIR";
        movement.sourceId = REPAIR;
        s.add(movement);

        db::CuadreDB closure;
        closure.id = CLOSURE;
        closure.periodType = "DAY";
        closure.label = "7 de mayo";
        closure.periodStart = make_datetime(2024, 5, 7);
        // The end is exclusive, so the period covers the whole of 7 May, including the sale made
        // at 10:00 that day.
        closure.periodEndExclusive = make_datetime(2024, 5, 8);
        closure.salesIncome = 125.0;
        closure.salesCount = 1;
        s.add(closure);
        db::CuadreMovementDB closure_movement;
        closure_movement.id = uuid::uuid4();
        closure_movement.cuadreId = CLOSURE;
        closure_movement.sourceType = "SALE";
        closure_movement.sourceId = SALE;
        closure_movement.occurredAt = at(7);
        closure_movement.income = 125.0;
        s.add(closure_movement);

        db::VisualInspectionDB inspection;
        inspection.id = INSPECTION;
        inspection.equipmentId = REPAIR;
        inspection.type = "ENTRY";
        inspection.score = 87;
        s.add(inspection);
        db::VisualCaptureDB capture;
        capture.id = CAPTURE;
        capture.inspectionId = INSPECTION;
        capture.angle = "FRONT";
        capture.localPath = picture("front.jpg", "front-bytes");
        capture.capturedAt = at(3);
        capture.qualityScore = 0.9;
        s.add(capture);
        db::VisualDamageMarkerDB marker;
        marker.id = uuid::uuid4();
        marker.inspectionId = INSPECTION;
        marker.angle = "FRONT";
        marker.type = "CRACK";
        marker.severity = "HIGH";
        marker.x = 0.25;
        // A marker exactly on the edge is still inside the photo, so this value must survive the
        // round trip.
        marker.y = 1.0;
        s.add(marker);

        // A payload kept from an earlier import. Its "nombre" is out of date and must lose to the
        // row, while "phoneOnly" has no column and reaches the export only from here.
        db::PortableRecordMetadataDB stored;
        stored.id = uuid::uuid4();
        stored.recordType = "client";
        stored.recordId = CLIENT;
        stored.payloadJson = R"({"nombre":"viejo","phoneOnly":{"color":"azul"}})";
        s.add(stored);
        s.commit();
    }

    // Finds a record by its id in one data file, or returns nullptr. The pointer leads into the
    // snapshot, so the snapshot must stay alive and its list unchanged while the pointer is used.
    const Value* record(const PortableSnapshot& snapshot, std::string_view file, const std::string& id)
    {
        for (const Value& item : snapshot.records(file)) {
            if (item.find("id") != nullptr && item.at("id") == Value(id)) {
                return &item;
            }
        }
        return nullptr;
    }

    // Declared first because the pictures path below is built from it, and so destroyed last,
    // after the other members.
    qor::testing::TempDir dir;
    fs::path pictures = dir.path() / "pictures";
    // The offset of minus four hours makes local time differ from UTC, so a restore that filled a
    // missing date with UTC would not match clock.local_now().
    ManualClock clock { make_datetime(2025, 1, 2, 12), std::chrono::minutes(-240) };
    SnapshotAdapterOptions options;
};

TEST_F(SnapshotAdapterTest, RoundTripRestoresAnEqualDatabase)
{
    Shop source(dir.path(), "source.db");
    fill(source);
    const SnapshotExport first = create_snapshot(source.sessions(), options);
    EXPECT_EQ(first.omitted_images, 0U);
    ASSERT_EQ(first.snapshot.collections.size(), DATA_FILE_NAMES.size());
    EXPECT_EQ(first.snapshot.images.size(), 6U); // product, phone, three of the repair, one capture

    Shop target(dir.path(), "target.db");
    const BackupRestoreResult result = restore_snapshot(first.snapshot, target.sessions(), options);
    // Eleven top-level records. Photos, sale lines, summary movements, captures and markers arrive
    // inside them and are not added to the number.
    EXPECT_EQ(result.imported_records, 11);
    EXPECT_EQ(result.imported_images, 6);
    EXPECT_EQ(result.collections, std::vector<std::string>(DATA_FILE_NAMES.begin(), DATA_FILE_NAMES.end()));

    const SnapshotExport second = create_snapshot(target.sessions(), options);
    // Exporting the restored shop again compares whole records without naming their columns.
    // Comparing the printed text makes a failure show both sides in readable form.
    for (const auto& [name, records] : first.snapshot.collections) {
        EXPECT_EQ(json::pretty(Value(second.snapshot.records(name))), json::pretty(Value(records))) << name;
    }
    // The names must agree as well as the bytes, although the target's rows point at copies in
    // another folder.
    EXPECT_EQ(second.snapshot.images, first.snapshot.images);

    // Restoring into an empty database keeps every link, also to rows added by the same restore.
    auto s = target.session();
    EXPECT_EQ(s.get<db::EquipoDB>(REPAIR)->clientId, CLIENT);
    EXPECT_EQ(s.get<db::VentaDB>(SALE)->clientId, CLIENT);
    EXPECT_EQ(s.get<db::FacturaDB>(INVOICE)->clientId, CLIENT);
    EXPECT_NE(s.get<db::ClientAccountMovementDB>(MOVEMENT), nullptr);
    EXPECT_NE(s.get<db::VisualInspectionDB>(INSPECTION), nullptr);
    // The source had two photo rows; the third is the repair's main picture, which the restore
    // also keeps as a row.
    EXPECT_EQ(target.count("equipo_fotos"), 3);
    EXPECT_EQ(target.count("venta_items"), 2);
    EXPECT_EQ(target.count("cuadre_movements"), 1);
    EXPECT_EQ(target.count("visual_captures"), 1);
    EXPECT_EQ(target.count("visual_damage_markers"), 1);
}

/// What a restore writes into a column a backup does not carry the row's own value of.
enum class Restored
{
    Carried, ///< the row's own value
    Null, ///< never carried: always empty after a restore
    FirstUser, ///< the owner: the restoring shop's first user
    SamePicture, ///< a copy of the row's picture in the restoring shop's Images folder
};

// Decides by attribute name, and in one case also by table, what a restored column should hold.
// What is not listed here counts as Carried, so a new column that the backup misses fails the test
// until it is added to the backup or listed.
Restored restored_as(const db::TableInfo& table, const db::ColumnInfo& column)
{
    const std::string& a = column.attribute;
    if (a == "user_id") {
        return Restored::FirstUser;
    }
    if (a == "localImagePath" || a == "localPath") {
        return Restored::SamePicture;
    }
    // The device's unlock code never travels; a picture's web address is never carried.
    if (a == "password" || a == "imagenPrincipalURL") {
        return Restored::Null;
    }
    // Comparing addresses works because table() hands back the one description object of its
    // model, the same one the loop in the test walks.
    if (&table == &db::VentaItemDB::table() && a == "tipo_producto") {
        return Restored::Null;
    }
    return Restored::Carried;
}

void expect_restored_row(const db::TableInfo& table, const db::RecordRef& source, const db::RecordRef& target)
{
    // The model's own column list drives the check, so a column added to a model is covered
    // without a change here.
    for (const db::ColumnInfo& column : table.columns) {
        SCOPED_TRACE(table.name + "." + column.attribute);
        const db::Value expected = source.get(column.attribute);
        const db::Value restored = target.get(column.attribute);
        switch (restored_as(table, column)) {
        case Restored::Carried:
            EXPECT_EQ(restored, expected);
            break;
        case Restored::Null:
            EXPECT_TRUE(db::is_null(restored));
            break;
        case Restored::FirstUser:
            EXPECT_EQ(restored, db::Value(std::int64_t { 1 }));
            break;
        case Restored::SamePicture:
            // std::get would throw on a null, so a missing path stops the check here with a clear
            // failure. After that the paths have to differ while the bytes agree, which shows that
            // the file was copied and not merely referred to.
            ASSERT_TRUE(std::holds_alternative<std::string>(restored));
            EXPECT_NE(restored, expected);
            EXPECT_EQ(qor::testing::file_bytes(std::get<std::string>(restored)),
                qor::testing::file_bytes(std::get<std::string>(expected)));
            break;
        }
    }
}

// Every column of every family, through the backup file the program writes, into an empty shop: each row
// comes back column for column, children and pictures included, but for what the backup never carries.
TEST_F(SnapshotAdapterTest, EveryColumnOfEveryFamilySurvivesABackupAndARestoreIntoAnEmptyShop)
{
    Shop source(dir.path(), "source.db");
    // The returned object lists the ids it inserted for each table. They serve below to fetch the
    // same row from both databases.
    const auto shop = qor::testing::fill_every_column(source.database, pictures);
    // The snapshot goes through the bytes of a real backup, so the writing and reading of the
    // archive are covered together with the adapter.
    const std::string backup = dump_backup(create_snapshot(source.sessions(), options).snapshot);
    Shop target(dir.path(), "target.db");
    const BackupRestoreResult result = restore_backup(ArchiveSource(backup), target.sessions(), options);
    EXPECT_EQ(result.imported_records, 20); // two records of each of the ten kinds

    auto from = source.session();
    auto to = target.session();
    const db::TableInfo& photos = db::EquipoFotoDB::table();
    for (const db::TableInfo* table : qor::testing::synchronised_tables()) {
        // Photo rows get new ids in a restore and cannot be looked up by the old ones. They are
        // compared by repair and position after this loop.
        if (table == &photos) {
            continue;
        }
        EXPECT_EQ(target.count(table->name), source.count(table->name)) << table->name;
        for (const std::string& id : shop.ids.at(table->name)) {
            SCOPED_TRACE(id);
            const auto original = from.get_record(*table, db::Value(id));
            const auto restored = to.get_record(*table, db::Value(id));
            ASSERT_TRUE(original.has_value());
            ASSERT_TRUE(restored.has_value()) << table->name;
            expect_restored_row(*table, *original, *restored);
        }
    }
    // A restore makes a repair's photo rows afresh from its pictures, in their order: each the same picture at
    // the same position, all four of them.
    for (const std::string& repair : shop.ids.at(db::EquipoDB::table().name)) {
        SCOPED_TRACE(repair);
        // Ordering both lists by position pairs the rows by what they mean, since neither the ids
        // nor the storage order can be relied on.
        const auto original = from.select(photos, { db::col("equipoId") == repair }, { db::asc(db::col("position")) });
        const auto restored = to.select(photos, { db::col("equipoId") == repair }, { db::asc(db::col("position")) });
        ASSERT_EQ(restored.size(), original.size());
        for (std::size_t i = 0; i < original.size(); ++i) {
            EXPECT_EQ(restored[i].get("position"), original[i].get("position"));
            EXPECT_EQ(qor::testing::file_bytes(std::get<std::string>(restored[i].get("localPath"))),
                qor::testing::file_bytes(std::get<std::string>(original[i].get("localPath"))));
        }
    }
    // A fixed number guards against the loop above passing because both sides had no photos at
    // all.
    EXPECT_EQ(to.select(photos, { db::col("equipoId") == shop.id(db::EquipoDB::table()) }).size(), 4U);
}

/// Each reseller's cut-off day and account status, by id.
std::map<std::string, std::pair<std::optional<std::int64_t>, std::optional<std::string>>> billing(Shop& shop)
{
    // A map sorted by id compares equal whatever order the rows lie in, so the order a restore
    // writes resellers in does not matter here.
    std::map<std::string, std::pair<std::optional<std::int64_t>, std::optional<std::string>>> out;
    auto s = shop.session();
    for (const auto& row : s.query<db::RevendedorDB>().all()) {
        out[row->id] = { row->dia_corte, row->estado };
    }
    return out;
}

TEST_F(SnapshotAdapterTest, BackupRestoredIntoAnEmptyFileKeepsEveryResellersBillingDayAndStatus)
{
    big_shop::ShopOptions generated;
    // Only resellers are generated; the zeros keep the shop small, as the other families play no
    // part in this test.
    generated.size = big_shop::ShopSize { .customers = 0,
        .products = 0,
        .phones = 0,
        .repairs = 0,
        .sales = 0,
        .sale_lines = 0,
        .ledger_movements = 0,
        .resellers = 300,
        .inspections = 0,
        .invoices = 0,
        .cash_summaries = 0 };
    generated.last_day = "2025-01-01";
    generated.protector = std::make_shared<platform::MemorySecretProtector>();
    const fs::path folder = dir.path() / "shop";
    (void)big_shop::generate_shop(folder, generated);
    // Opens the file the generator has just written in that folder, so the name has to be the
    // generator's.
    Shop shop(folder, "qor_local.db");
    {
        auto s = shop.session();
        s.execute("UPDATE revendedores SET estado = 'Pendiente' WHERE rowid % 3 = 0");
        // The second statement runs last and wins where both apply: row 21 is divisible by 3 and
        // by 7 and ends as "Vencido" with day 31.
        s.execute("UPDATE revendedores SET estado = 'Vencido', dia_corte = 31 WHERE rowid % 7 = 0");
        s.commit();
    }
    const auto before = billing(shop);
    ASSERT_EQ(before.size(), 300U);
    // Day 15 is the default, so a restore that lost the day would go unnoticed if the resellers
    // had 15. With rowids 1 to 300 the update above sets 42 of them to 31; the rest of the more
    // than 60 must come from the generator.
    ASSERT_GT(std::count_if(before.begin(), before.end(), [](const auto& r) { return r.second.first != 15; }), 60);

    const fs::path file = dir.path() / "copia.qorbackup";
    (void)dump_backup(create_snapshot(shop.sessions(), options).snapshot, file);
    Shop empty(dir.path(), "empty.db");
    (void)restore_backup(ArchiveSource(file), empty.sessions(), options);
    EXPECT_EQ(billing(empty), before);

    // An archive that does not carry them: a reseller the restore creates gets the defaults, one it updates
    // keeps its own.
    PortableSnapshot older = create_snapshot(shop.sessions(), options).snapshot;
    // Removing the two keys makes the snapshot look as if its writer did not know them. A missing
    // key is not the same as one held as null.
    for (Value& record : *older.collections.find("revendedores.json")) {
        record.as_object().erase("diaCorte");
        record.as_object().erase("estado");
    }
    // The same archive goes into a shop without resellers, where the rows are created with day 15
    // and "Al día", and into the shop restored above, where the rows exist and must keep what they
    // have.
    Shop fresh(dir.path(), "fresh.db");
    (void)restore_snapshot(older, fresh.sessions(), options);
    (void)restore_snapshot(older, empty.sessions(), options);
    for (const auto& [id, values] : billing(fresh)) {
        EXPECT_EQ(values, std::make_pair(std::optional<std::int64_t>(15), std::optional<std::string>("Al día"))) << id;
    }
    EXPECT_EQ(billing(empty), before);
}

TEST_F(SnapshotAdapterTest, ExportWritesTheFamilyKeysOverTheStoredPayload)
{
    Shop shop(dir.path(), "shop.db");
    fill(shop);
    const PortableSnapshot snapshot = create_snapshot(shop.sessions(), options).snapshot;

    const Value* client = record(snapshot, "clientes.json", CLIENT);
    ASSERT_NE(client, nullptr);
    // The stored payload says "viejo" under this key; the row's own value has to replace it. The
    // next check shows that a key the row does not have is kept from the payload.
    EXPECT_EQ(client->at("nombre"), Value("José Pérez"));
    EXPECT_EQ(client->at("phoneOnly").at("color"), Value("azul"));
    EXPECT_EQ(client->at("createdAt"), Value("2024-05-01T10:00:00Z"));
    // The normalised name is left out of the backup. A restore works it out again from "nombre".
    EXPECT_FALSE(client->contains("normalizedName"));

    const Value* repair = record(snapshot, "equipos.json", REPAIR);
    ASSERT_NE(repair, nullptr);
    // The key is written with empty text instead of the stored "1234", and the column's own name
    // does not appear at all.
    EXPECT_EQ(repair->at("claveDispositivo"), Value(""));
    EXPECT_FALSE(repair->contains("password"));
    // The repair has no delivery date, so the receipt date fills the field and the flag tells that
    // it is no real delivery. A restore that sees the flag set leaves the delivery date empty.
    EXPECT_EQ(repair->at("fechaEntrega"), repair->at("recibimiento"));
    EXPECT_EQ(repair->at("qorAndroidFechaEntregaPendiente"), Value(true));
    const auto& names = repair->at("imageFilenames").as_array();
    ASSERT_EQ(names.size(), 3U);
    // A picture name starts with the record's type, its id and the picture's place in the list.
    // The main picture has place 0, before the photo rows.
    EXPECT_TRUE(names[0].as_string().starts_with("repair_" + REPAIR + "_0_"));
    EXPECT_TRUE(names[0].as_string().ends_with("_Foto_1__ñ_.jpg"));
    EXPECT_EQ(snapshot.images.find(names[0].as_string())->size(), std::string("main-bytes").size());
    const Value* delivered = record(snapshot, "equipos.json", DELIVERED);
    EXPECT_EQ(delivered->at("fechaEntrega"), Value("2024-05-06T10:00:00Z"));
    EXPECT_EQ(delivered->at("qorAndroidFechaEntregaPendiente"), Value(false));

    const Value* product = record(snapshot, "productos.json", PRODUCT);
    EXPECT_EQ(product->at("qorAndroidWholesalePrice"), Value(4.25));
    EXPECT_EQ(product->at("minStock"), Value(3));
    // The older key for the same price is still read by a restore but no longer written.
    EXPECT_FALSE(product->contains("precioRevendedor"));
    EXPECT_TRUE(product->at("imageFilenames").at(0).as_string().starts_with("product_" + PRODUCT + "_"));
    EXPECT_TRUE(product->at("imagenPrincipalURL").is_null());
    const Value* phone = record(snapshot, "telefonos.json", PHONE);
    // Phones use the same price and picture keys as products but have no name and no minimum
    // stock, so those keys must be absent and not null.
    EXPECT_FALSE(phone->contains("nombre"));
    EXPECT_FALSE(phone->contains("minStock"));

    const Value* invoice = record(snapshot, "facturas.json", INVOICE);
    EXPECT_EQ(invoice->at("total"), Value(25.5));
    EXPECT_EQ(invoice->at("precioTotal"), Value("25.50"));
    EXPECT_EQ(invoice->at("fecha"), invoice->at("fechaEmision"));

    const Value* sale = record(snapshot, "ventas.json", SALE);
    const Value& line = sale->at("items").at(0);
    // A line's price is written under two keys with one value, so that readers of either key find
    // it.
    EXPECT_EQ(line.at("precioUnitario"), line.at("precioUnitarioVenta"));
    // A record without pictures carries an empty list, so a reader need not tell a missing key
    // from no pictures.
    EXPECT_EQ(line.at("imageFilenames"), Value::array());

    const Value* closure = record(snapshot, CUADRES_FILE, CLOSURE);
    // Children repeat the id of the record they are nested in, although the nesting already tells
    // it.
    EXPECT_EQ(closure->at("movements").at(0).at("cuadreId"), Value(CLOSURE));
    const Value* inspection = record(snapshot, VISTREL_FILE, INSPECTION);
    const Value& capture = inspection->at("captures").at(0);
    // The single picture of a capture is named twice, once by itself and once as the first member
    // of a list.
    EXPECT_EQ(capture.at("imageFilenames").at(0), capture.at("imageFilename"));
    EXPECT_EQ(inspection->at("markers").at(0).at("inspectionId"), Value(INSPECTION));
}

/// A stored date-time from the system clock (the layer's own stamps); the fixture's dates are older.
bool stamped_now(std::string_view value)
{
    // Checks the shape "YYYY-MM-DD HH:MM:SS" at a few positions first, because the text comparison
    // only means a date comparison for that form. The fixture's clock stands at 2025-01-02, before
    // the bound, so dates a restore takes from that clock stay visible in the dump.
    return value.size() >= 19 && value[4] == '-' && value[10] == ' ' && value[13] == ':' && value >= "2025-06";
}

/// Every row of every table, all columns, in insertion order (rowid) or by value for tables without one;
/// `folder`, the system clock's stamps and the keys made at random (`random_keys`: "table.column") are
/// masked.
std::string dump_database(Shop& shop, const fs::path& folder, const std::set<std::string>& random_keys)
{
    auto s = shop.session();
    std::string out;
    // Walks the schema itself, so a table added later enters the dump, and with it the pinned
    // digests, without a change here. SQLite's internal tables are left out.
    const auto tables = s.execute(
        "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' ORDER BY name");
    for (const auto& table : tables) {
        const std::string name = std::get<std::string>(table[0]);
        // A table declared WITHOUT ROWID has no such column to sort by, so the query below falls
        // back to its first column.
        const bool rowid = std::get<std::string>(table[1]).find("WITHOUT ROWID") == std::string::npos;
        std::vector<std::string> columns;
        // Ordering by cid gives the names in the order in which SELECT * returns the values, so
        // columns[i] belongs to row[i].
        for (const auto& info : s.execute("SELECT name FROM pragma_table_info(?) ORDER BY cid", { db::Value(name) })) {
            columns.push_back(std::get<std::string>(info[0]));
        }
        out += "== " + name + "\n";
        for (const auto& row : s.execute("SELECT * FROM " + name + (rowid ? " ORDER BY rowid" : " ORDER BY 1"))) {
            for (std::size_t i = 0; i < row.size(); ++i) {
                std::string cell;
                // Tested before the value's type, so a random key is masked whatever it holds.
                // Masking keeps the column in the dump, so a missing column would still be
                // noticed.
                if (random_keys.count(name + "." + columns[i]) != 0) {
                    cell = "<random>";
                } else if (std::holds_alternative<std::monostate>(row[i])) {
                    cell = "NULL";
                } else if (const auto* number = std::get_if<std::int64_t>(&row[i])) {
                    cell = std::to_string(*number);
                } else if (const auto* real = std::get_if<double>(&row[i])) {
                    std::ostringstream text;
                    // Seventeen significant digits tell any two different doubles apart. The "r"
                    // in front separates a real from an integer: 5.0 is printed as r5 and the
                    // integer 5 as 5.
                    text.precision(17);
                    text << *real;
                    cell = "r" + text.str();
                } else if (const std::string& value = std::get<std::string>(row[i]); stamped_now(value)) {
                    cell = "<now>";
                } else {
                    // The temporary folder has another name in each run. Replacing it keeps
                    // restored picture paths, and so the digest of the dump, the same from run to
                    // run.
                    cell = "'" + text::replace_all(value, folder.string(), "<dir>") + "'";
                }
                out += columns[i] + "=" + cell + (i + 1 < row.size() ? " " : "\n");
            }
        }
    }
    return out;
}

// Pins every column of every row a restore writes, into an empty shop and over an older one with stale
// rows and payloads, so that a faster restore can only write the same database.
TEST_F(SnapshotAdapterTest, RestoreWritesExactlyThePinnedRows)
{
    Shop source(dir.path(), "source.db");
    fill(source);
    PortableSnapshot snapshot = create_snapshot(source.sessions(), options).snapshot;
    // The fixture's own stamps and nested keys are made at random; fixed ones keep the pin stable.
    int next_key = 0;
    // Walks a record and replaces what differs between runs. "nested" is false only for the record
    // itself, so its fixed id stays, and true for what lies inside it, whose ids get replaced. It
    // is a std::function because the lambda has to call itself.
    const std::function<void(Value&, bool)> settle = [&](Value& value, bool nested) {
        if (value.is_array()) {
            for (Value& item : value.as_array()) {
                settle(item, nested);
            }
        } else if (value.is_object()) {
            for (auto& [key, child] : value.as_object()) {
                if (key == "createdAt" || key == "updatedAt") {
                    child = Value("2024-04-30T08:00:00Z");
                } else if (key == "id" && nested) {
                    // Ten digits and a two-digit counter make the twelve of the last group,
                    // starting with ...100000000010. That form holds for up to 90 ids; the
                    // fixture's snapshot has five nested records.
                    child = Value("00000000-0000-4000-8000-1000000000" + std::to_string(10 + next_key++));
                } else {
                    settle(child, true);
                }
            }
        }
    };
    // Runs before the legacy records are added below, so their odd dates and ids such as "line-1"
    // reach the restore as written.
    for (auto& [name, records] : snapshot.collections) {
        for (Value& item : records) {
            settle(item, false);
        }
    }
    // A phone's record with a legacy identifier, an empty date and a phone-only key, and a sale naming it.
    snapshot.collections.find("clientes.json")
        ->push_back(Value(json::Object { { "id", Value("legacy-7") },
            { "nombre", Value("Luis") },
            { "createdAt", Value("") },
            { "updatedAt", Value(1714557600000) },
            { "phoneOnly", Value(json::Array { Value(1), Value("x") }) } }));
    snapshot.collections.find("ventas.json")
        ->push_back(Value(json::Object { { "id", Value("sale-9") },
            { "clientId", Value("legacy-7") },
            { "fecha", Value("2024-05-03 08:30:00-04:00") },
            { "items",
                Value(json::Array { Value(json::Object { { "id", Value("line-1") },
                    { "productoId", Value(PRODUCT) },
                    { "cantidad", Value(2) },
                    { "precioUnitario", Value(3.5) } }) }) } }));

    // The restore makes these two keys at random each time. They are masked in the dump, while the
    // ids that come from the snapshot are pinned.
    const std::set<std::string> random_keys = { "portable_record_metadata.id", "equipo_fotos.id" };
    Shop empty(dir.path(), "empty.db");
    Shop older(dir.path(), "older.db");
    fill(older);
    {
        auto s = older.session();
        db::ClienteDB stale;
        // This customer is not in the snapshot, so the restore has to remove it from the older
        // shop.
        stale.id = OTHER_CLIENT;
        stale.set_nombre("Antiguo");
        s.add(stale);
        // Leftover payloads for a customer about to go, for a product and a sale line that do not
        // exist, and for an unknown type. What becomes of each is fixed by the older shop's digest
        // alone.
        for (const auto& [type, id] : { std::pair<std::string, std::string> { "client", OTHER_CLIENT },
                 { "product", "00000000-0000-4000-8000-000000000001" },
                 { "saleItem", "00000000-0000-4000-8000-000000000002" },
                 { "somethingElse", "00000000-0000-4000-8000-000000000003" } }) {
            db::PortableRecordMetadataDB stored;
            stored.id = uuid::uuid4();
            stored.recordType = type;
            stored.recordId = id;
            stored.payloadJson = R"({"old":true})";
            stored.updatedAt = at(1);
            s.add(stored);
        }
        s.commit();
    }
    for (auto* shop : { &empty, &older }) {
        (void)restore_snapshot(snapshot, shop->sessions(), options);
        const std::string dump = dump_database(*shop, dir.path(), random_keys);
        // A digest tells nothing about what changed, so the whole dump is attached to a failure
        // and can be compared with one from a good run.
        SCOPED_TRACE(dump);
        // The shops need a digest each: a row that was there before ends with a higher revision
        // than one newly added. A deliberate change of the schema or of what a restore writes
        // means new values for both.
        EXPECT_EQ(adapter_detail::sha256_hex(dump),
            shop == &empty ? "027316eab2b74d0e2b76b13902b9ce2d6604b2f1377e61582ad358cdd6d1ce62"
                           : "3eb6979c755498b8fb003bebfeb0885dea3ebd4786f9bfff5de11b157583491f");
    }
}

// A backup restored straight from its file writes what its snapshot, read and restored, writes: the reader's
// canonical form is the restore's, though the restore does not canonicalise it again. A backup cut short
// changes nothing.
TEST_F(SnapshotAdapterTest, ABackupFileRestoresTheRowsOfItsSnapshotAndACutOneChangesNothing)
{
    Shop source(dir.path(), "source.db");
    fill(source);
    PortableSnapshot snapshot = create_snapshot(source.sessions(), options).snapshot;
    // Legacy identifiers, dates in other forms and a reference to a legacy id: all rewritten by the reader.
    snapshot.collections.find("clientes.json")
        ->push_back(Value(json::Object { { "id", Value("legacy-7") },
            { "nombre", Value("Luis") },
            { "createdAt", Value(1714557600) },
            { "updatedAt", Value("2024-05-01 08:00:00+02:00") } }));
    snapshot.collections.find("ventas.json")
        ->push_back(Value(json::Object { { "id", Value("sale-9") },
            { "clientId", Value("legacy-7") },
            { "fecha", Value("2024-05-03 08:30:00-04:00") },
            { "items",
                Value(json::Array { Value(json::Object {
                    { "id", Value("line-1") }, { "productoId", Value(PRODUCT) }, { "cantidad", Value(2) } }) }) } }));
    // One set of bytes serves both ways of restoring, so a difference between the two shops can
    // only come from the reading side.
    const std::string backup = dump_backup(snapshot);
    const std::set<std::string> random_keys = { "portable_record_metadata.id", "equipo_fotos.id" };

    Shop read_first(dir.path(), "read-first.db");
    fill(read_first);
    (void)restore_snapshot(load_backup(ArchiveSource(backup)), read_first.sessions(), options);
    // The second shop takes the direct way from the file. Both start from the same fixture, so
    // rows that existed before are replaced in both.
    Shop straight(dir.path(), "straight.db");
    fill(straight);
    (void)restore_backup(ArchiveSource(backup), straight.sessions(), options);
    const std::string expected = dump_database(read_first, dir.path(), random_keys);
    // Makes sure that the customer added above really arrived; otherwise two dumps that both lack
    // it would count as equal. Both shops use one Images folder, so their picture paths can be
    // compared as well.
    EXPECT_NE(expected.find("Luis"), std::string::npos);
    EXPECT_EQ(dump_database(straight, dir.path(), random_keys), expected);

    Shop older(dir.path(), "older.db");
    fill(older);
    const std::string before = dump_database(older, dir.path(), random_keys);
    // A ZIP file keeps its directory at the end, so the first half alone cannot be opened as an
    // archive and the restore is refused.
    const std::string cut = backup.substr(0, backup.size() / 2);
    EXPECT_TRUE(throws_with<InvalidPortableBackupError>(
        [&] { (void)restore_backup(ArchiveSource(cut), older.sessions(), options); },
        "El archivo no es una copia ZIP valida"));
    EXPECT_EQ(dump_database(older, dir.path(), random_keys), before);
}

// Over the same shop, a record's lines, movements, captures and markers that equal the stored ones stay where
// they lie; a record whose children differ in any way gets exactly the backup's, in its order. A restore that
// fails after that changes nothing.
TEST_F(SnapshotAdapterTest, ChildrenAreRewrittenOnlyUnderTheRecordsWhoseChildrenChanged)
{
    Shop shop(dir.path(), "shop.db");
    fill(shop);
    // A second sale whose lines will stay unchanged, to show that rewriting the first sale's lines
    // leaves its neighbour alone.
    const std::string other_sale = "12121212-3434-4565-8787-909090909090";
    {
        auto s = shop.session();
        db::VentaDB sale;
        sale.id = other_sale;
        sale.fecha = at(8);
        sale.totalVenta = 7.0;
        s.add(sale);
        for (int i = 0; i < 2; ++i) {
            db::VentaItemDB line;
            line.id = uuid::uuid4();
            line.ventaId = other_sale;
            line.nombreProducto = "Funda " + std::to_string(i);
            line.cantidad = 1;
            line.precioUnitarioVenta = 3.5;
            s.add(line);
        }
        s.commit();
    }
    PortableSnapshot snapshot = create_snapshot(shop.sessions(), options).snapshot;
    // The edited sale comes first, so that its lines growing by one would move every later line.
    json::Array& sales = *snapshot.collections.find("ventas.json");
    ASSERT_EQ(sales.size(), 2U);
    // The edits below use index 0, so the fixture's sale is put there whichever order the export
    // chose.
    if (sales[0].at("id") != Value(SALE)) {
        std::swap(sales[0], sales[1]);
    }
    (void)restore_snapshot(snapshot, shop.sessions(), options);
    {
        // A record's rows need not lie together: each sale's last line moves past the other sale's lines.
        auto s = shop.session();
        s.ensure_write_transaction();
        // The subquery picks the last line of each sale and the update moves it up by 100. With
        // rowids 1 and 2 for one sale and 3 and 4 for the other, the rows end as 1, 102 and 3,
        // 104, so the two sales lie interleaved.
        s.execute("UPDATE venta_items SET rowid = rowid + 100 WHERE rowid IN (SELECT max(rowid) FROM venta_items "
                  "GROUP BY ventaId)");
        s.commit();
    }

    // The rowid is read along with the values, so a row that was deleted and written again in
    // another place shows as changed even when its contents are equal.
    const auto rows = [&shop](const std::string& table) {
        auto s = shop.session();
        return s.execute("SELECT rowid, * FROM " + table + " ORDER BY rowid");
    };
    const std::array<std::string, 4> children = {
        "venta_items", "cuadre_movements", "visual_captures", "visual_damage_markers"
    };
    std::map<std::string, std::vector<std::vector<db::Value>>> before;
    for (const std::string& table : children) {
        before[table] = rows(table);
    }
    const auto lines_of = [&shop](const std::string& sale) {
        auto s = shop.session();
        return s.execute("SELECT rowid, * FROM venta_items WHERE ventaId = ? ORDER BY rowid", { db::Value(sale) });
    };
    const auto other_lines = lines_of(other_sale);
    // Confirms that the move above took effect, since the test would prove little if each sale's
    // lines still lay side by side.
    ASSERT_EQ(other_lines.size(), 2U);
    ASSERT_GT(std::get<std::int64_t>(other_lines[1][0]), 100);

    // One line changed, one removed, two added; the summary's movement changed; the inspection as it was.
    PortableSnapshot edited = snapshot;
    json::Array& items = (*edited.collections.find("ventas.json"))[0]["items"].as_array();
    ASSERT_EQ(items.size(), 2U);
    items[0]["cantidad"] = Value(3);
    // Three pieces at the price of 5.0, so the line stays consistent with its quantity.
    items[0]["subtotal"] = Value(15.0);
    // Taken as a copy before pop_back removes the original, so it can serve as the pattern for
    // both new lines.
    Value added = items[1];
    items.pop_back();
    for (const char* id : { "00000000-0000-4000-8000-00000000a001", "00000000-0000-4000-8000-00000000a002" }) {
        added["id"] = Value(id);
        added["nombreProducto"] = Value(std::string("Nuevo ") + id);
        items.push_back(added);
    }
    json::Array& movements = (*edited.collections.find(CUADRES_FILE))[0]["movements"].as_array();
    ASSERT_EQ(movements.size(), 1U);
    movements[0]["description"] = Value("Venta corregida");
    (void)restore_snapshot(edited, shop.sessions(), options);

    const PortableSnapshot exported = create_snapshot(shop.sessions(), options).snapshot;
    // The lists are compared in order, so the rewritten lines must also come back in the sequence
    // the backup gave them.
    EXPECT_EQ(json::pretty(record(exported, "ventas.json", SALE)->at("items")), json::pretty(Value(items)));
    EXPECT_EQ(json::pretty(record(exported, CUADRES_FILE, CLOSURE)->at("movements")), json::pretty(Value(movements)));
    // Three lines of the edited sale, from two less one plus two, and the two of the other sale.
    EXPECT_EQ(shop.count("venta_items"), 5);
    // The other sale's lines keep their rowids as well as their values, so they were not moved to
    // make room.
    EXPECT_EQ(lines_of(other_sale), other_lines);
    EXPECT_EQ(rows("visual_captures"), before["visual_captures"]);
    EXPECT_EQ(rows("visual_damage_markers"), before["visual_damage_markers"]);
    // The opposite check: the one changed movement must show up, which proves that rows() can see
    // a rewrite at all.
    EXPECT_NE(rows("cuadre_movements"), before["cuadre_movements"]);

    // Changed children ahead of a family that fails: nothing of it stays.
    const std::string dump = dump_database(shop, dir.path(), {});
    PortableSnapshot failing = edited;
    (*failing.collections.find("ventas.json"))[0]["items"].as_array().pop_back();
    (*failing.collections.find(CUADRES_FILE))[0]["movements"].as_array().clear();
    json::Array& invoices = *failing.collections.find("facturas.json");
    // The same invoice twice makes the restore fail on the repeated id, after the snapshot has
    // also been given fewer sale lines and no summary movements.
    invoices.push_back(invoices.front());
    EXPECT_TRUE(throws_with<ValueError>([&] { (void)restore_snapshot(failing, shop.sessions(), options); },
        std::string("La copia contiene un identificador repetido: ") + INVOICE));
    EXPECT_EQ(dump_database(shop, dir.path(), {}), dump);
}

// A trigger on a child table sees every child of every record written again, as a restore always did.
TEST_F(SnapshotAdapterTest, ChildrenATriggerWatchesAreAllWrittenAgain)
{
    Shop shop(dir.path(), "shop.db");
    fill(shop);
    // Restoring once before the trigger exists brings the stored lines into line with the
    // snapshot, so in the second restore they are equal and would otherwise be left where they
    // lie.
    const PortableSnapshot snapshot = create_snapshot(shop.sessions(), options).snapshot;
    (void)restore_snapshot(snapshot, shop.sessions(), options);
    {
        auto s = shop.session();
        s.ensure_write_transaction();
        s.execute("CREATE TABLE line_writes (id TEXT)");
        // The trigger notes each inserted line. It stands for any trigger that depends on seeing
        // the rows written.
        s.execute("CREATE TRIGGER line_written AFTER INSERT ON venta_items BEGIN INSERT INTO line_writes VALUES "
                  "(NEW.id); END");
        s.commit();
    }
    const std::int64_t lines = shop.count("venta_items");
    ASSERT_EQ(lines, 2);
    (void)restore_snapshot(snapshot, shop.sessions(), options);
    EXPECT_EQ(shop.count("venta_items"), lines);
    // Both lines are logged once although neither changed. Leaving them in place would give 0
    // here.
    EXPECT_EQ(shop.count("line_writes"), lines);
}

TEST_F(SnapshotAdapterTest, ABackupOfTwentyThousandCustomersIsRestoredOverTheSameShop)
{
    // Replacing a family this size runs statements whose journals reach many MiB inside one transaction.
    big_shop::ShopOptions generated;
    // Customers alone are generated, as many as it takes to make the replacement of a single
    // family large.
    generated.size = big_shop::ShopSize { .customers = 20'000,
        .products = 0,
        .phones = 0,
        .repairs = 0,
        .sales = 0,
        .sale_lines = 0,
        .ledger_movements = 0,
        .resellers = 0,
        .inspections = 0,
        .invoices = 0,
        .cash_summaries = 0 };
    generated.last_day = "2025-01-01";
    generated.protector = std::make_shared<platform::MemorySecretProtector>();
    const fs::path folder = dir.path() / "shop";
    (void)big_shop::generate_shop(folder, generated);
    Shop shop(folder, "qor_local.db");
    const SnapshotExport backup = create_snapshot(shop.sessions(), options);
    // The shop is restored over itself, so the 20,000 rows already there are replaced and not
    // merely added to.
    const BackupRestoreResult result = restore_snapshot(backup.snapshot, shop.sessions(), options);
    EXPECT_EQ(result.imported_records, 20'000);
    EXPECT_EQ(shop.count("clientes"), 20'000);
    // Every payload is kept once, and the rows went in in record order, many to a statement or not.
    EXPECT_EQ(shop.count("portable_record_metadata WHERE recordType = 'client'"), 20'000);
    // Numbers the payloads once by storage order and once by record id and counts where the two
    // disagree. Zero means that the rows were inserted in the order of their ids.
    EXPECT_EQ(shop.count("(SELECT recordId, ROW_NUMBER() OVER (ORDER BY rowid) AS stored, ROW_NUMBER() OVER (ORDER "
                         "BY recordId) AS sorted FROM portable_record_metadata) WHERE stored != sorted"),
        0);
}

TEST_F(SnapshotAdapterTest, EmptyDatabaseExportsTenEmptyFiles)
{
    Shop shop(dir.path(), "shop.db");
    const SnapshotExport result = create_snapshot(shop.sessions(), options);
    // An empty family still gets its file. That matters on restore, where an empty list clears a
    // family and a missing file leaves it untouched.
    ASSERT_EQ(result.snapshot.collections.size(), DATA_FILE_NAMES.size());
    for (const auto& [name, records] : result.snapshot.collections) {
        EXPECT_TRUE(records.empty()) << name;
    }
    EXPECT_TRUE(result.snapshot.images.empty());
}

TEST_F(SnapshotAdapterTest, SoftDeletedRowsTravelMarkedAndLeaveOnRestore)
{
    Shop shop(dir.path(), "shop.db");
    fill(shop);
    {
        auto s = shop.session();
        db::ClienteDB gone;
        gone.id = OTHER_CLIENT;
        gone.set_nombre("Borrado");
        gone.isDeleted = true;
        gone.deletedAt = at(9);
        s.add(gone);
        // A removed photo row whose file is still there is no picture of the device any more.
        db::EquipoFotoDB removed;
        removed.id = uuid::uuid4();
        removed.equipoId = DELIVERED;
        removed.position = 0;
        removed.isDeleted = true;
        // The file exists and is readable, so only the isDeleted mark can keep it out of the
        // export.
        removed.localPath = picture("removed.jpg", "removed-bytes");
        s.add(removed);
        s.commit();
    }
    const PortableSnapshot snapshot = create_snapshot(shop.sessions(), options).snapshot;
    const Value* gone = record(snapshot, "clientes.json", OTHER_CLIENT);
    // Stops before the pointer is used; a deleted row must still be listed, with its mark and its
    // date.
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->at("isDeleted"), Value(true));
    EXPECT_EQ(gone->at("deletedAt"), Value("2024-05-09T10:00:00Z"));
    EXPECT_EQ(record(snapshot, "equipos.json", DELIVERED)->at("imageFilenames"), Value::array());

    const BackupRestoreResult result = restore_snapshot(snapshot, shop.sessions(), options);
    // The snapshot holds twelve records now. The one marked as deleted is not imported and not
    // counted.
    EXPECT_EQ(result.imported_records, 11);
    auto s = shop.session();
    EXPECT_EQ(s.get<db::ClienteDB>(OTHER_CLIENT), nullptr);
    // An existing row ends with the imported revision plus one.
    EXPECT_EQ(s.get<db::ClienteDB>(CLIENT)->revision, 2);
    // The row still held "1234" before the restore, so restoring over the same shop clears the
    // code as well.
    EXPECT_EQ(s.get<db::EquipoDB>(REPAIR)->password, std::nullopt);

    // Restoring again replaces the photo rows instead of adding to them, and stages no second copy.
    EXPECT_EQ(shop.count("equipo_fotos"), 3);
    // A default-made directory_iterator is the end marker, so the distance is the number of
    // entries. The same number after another restore shows that pictures already in the folder are
    // used again.
    const auto files = std::distance(fs::directory_iterator(options.images_dir), fs::directory_iterator());
    (void)restore_snapshot(snapshot, shop.sessions(), options);
    EXPECT_EQ(shop.count("equipo_fotos"), 3);
    EXPECT_EQ(std::distance(fs::directory_iterator(options.images_dir), fs::directory_iterator()), files);
}

TEST_F(SnapshotAdapterTest, PartialSnapshotReplacesOnlyItsFamilies)
{
    Shop shop(dir.path(), "shop.db");
    fill(shop);
    Collections collections;
    // An empty list means that the shop should have no customers, so all of them are deleted.
    // Families that are not in the map at all are left alone.
    collections.insert_or_assign("clientes.json", json::Array {});
    collections.insert_or_assign(
        "equipos.json", json::Array { Value(json::Object { { "id", Value(REPAIR) }, { "clientId", Value(CLIENT) } }) });
    const BackupRestoreResult result =
        restore_snapshot(PortableSnapshot::make(std::move(collections)), shop.sessions(), options);
    // The result lists the repairs first although the customers were inserted first, so the order
    // does not follow the caller's.
    EXPECT_EQ(result.collections, (std::vector<std::string> { "equipos.json", "clientes.json" }));
    EXPECT_EQ(result.imported_records, 1);

    auto s = shop.session();
    EXPECT_EQ(shop.count("clientes"), 0);
    // An account movement cannot exist without its customer and is deleted with it, even though
    // its own file is not part of the snapshot. Sales and invoices stay and lose only the link.
    EXPECT_EQ(shop.count("client_account_movements"), 0);
    EXPECT_EQ(s.get<db::VentaDB>(SALE)->clientId, std::nullopt);
    EXPECT_EQ(s.get<db::FacturaDB>(INVOICE)->clientId, std::nullopt);
    // The record itself names the customer, but no such customer is left, so the link is dropped
    // without an error.
    EXPECT_EQ(s.get<db::EquipoDB>(REPAIR)->clientId, std::nullopt);
    // The other repair went with its photos and inspections; the untouched families stayed.
    EXPECT_EQ(s.get<db::EquipoDB>(DELIVERED), nullptr);
    // The imported repair lists no pictures, so its old photo rows go too. Its inspection belongs
    // to a family outside the snapshot and stays, because the repair itself still exists.
    EXPECT_EQ(shop.count("equipo_fotos"), 0);
    EXPECT_EQ(shop.count("visual_inspections"), 1);
    EXPECT_EQ(shop.count("ventas"), 1);
    EXPECT_EQ(shop.count("productos"), 1);
    EXPECT_EQ(shop.count("portable_record_metadata WHERE recordType = 'client'"), 0);
    // The payload of the imported repair is stored, while the one that belonged to the deleted
    // customer is gone.
    EXPECT_EQ(shop.count("portable_record_metadata WHERE recordType = 'repair'"), 1);
}

TEST_F(SnapshotAdapterTest, RestoreReadsThePortableKeysOfEachFamily)
{
    Shop shop(dir.path(), "shop.db");
    Collections collections;
    const auto object = [](std::initializer_list<json::Object::value_type> members) {
        return Value(json::Object(members));
    };
    // The id is a number here. The invoice names the same customer as the text "42" and the
    // movement as the number 42, and both must find this record.
    collections.insert_or_assign("clientes.json",
        json::Array { object({ { "id", 42 }, { "nombre", "  Café   Ñandú " }, { "telefono", "tel. 12-34 (5)" } }) });
    // The first product has only the older price key. The second also holds the newer key as null,
    // which must win over the older value.
    collections.insert_or_assign("productos.json",
        json::Array { object({ { "id", "p-1" }, { "precioRevendedor", 9 }, { "precioVenta", "" } }),
            object({ { "id", "p-2" }, { "qorAndroidWholesalePrice", nullptr }, { "precioRevendedor", 9 } }) });
    collections.insert_or_assign("facturas.json",
        json::Array { object({ { "id", INVOICE }, { "total", 12.5 }, { "fecha", "" }, { "clientId", "42" } }) });
    // A whole number written as 12.0 is accepted for an integer field. The type and the time are
    // left out to see their defaults.
    collections.insert_or_assign(std::string(CLIENT_ACCOUNT_MOVEMENTS_FILE),
        json::Array { object({ { "id", 0 }, { "clientId", 42 }, { "amountMinor", 12.0 } }) });
    // The unlock code comes under both names it may have, and a delivery date comes together with
    // the flag saying that the delivery is still pending.
    collections.insert_or_assign("equipos.json",
        json::Array { object({ { "id", REPAIR },
            { "claveDispositivo", "9999" },
            { "password", "9999" },
            { "qorAndroidFechaEntregaPendiente", true },
            { "fechaEntrega", "2024-05-06T10:00:00Z" },
            { "recibimiento", nullptr } }) });
    restore_snapshot(PortableSnapshot::make(std::move(collections)), shop.sessions(), options);

    auto s = shop.session();
    // Name-based identifier of "client:42", the same for the movement's reference.
    const std::string client_id = "ad596b45-c179-3d5e-a9da-27b551c65174";
    auto client = s.get<db::ClienteDB>(client_id);
    ASSERT_NE(client, nullptr);
    // Accents are folded, the ñ becomes n, capitals become small, outer blanks go and the inner
    // run of blanks shrinks to one. The phone number keeps only its digits.
    EXPECT_EQ(client->normalizedName, "cafe nandu");
    EXPECT_EQ(client->normalizedPhone, "12345");
    auto movements = s.query<db::ClientAccountMovementDB>().all();
    ASSERT_EQ(movements.size(), 1U);
    EXPECT_EQ(movements[0]->clientId, client_id);
    EXPECT_EQ(movements[0]->amountMinor, 12);
    EXPECT_EQ(movements[0]->type, "CHARGE");
    // The missing time is the computer's local clock, not UTC.
    EXPECT_EQ(movements[0]->occurredAt, clock.local_now());

    // A record id 0 is the text "0", not a missing id.
    EXPECT_EQ(movements[0]->id, backup_detail::java_name_uuid("clientAccountMovement:0"));

    auto by_price = s.get<db::ProductoDB>(backup_detail::java_name_uuid("product:p-1"));
    auto null_price = s.get<db::ProductoDB>(backup_detail::java_name_uuid("product:p-2"));
    ASSERT_NE(by_price, nullptr);
    ASSERT_NE(null_price, nullptr);
    // The older key supplies the price when the newer one is missing. For the other product the
    // null counts as given and is stored as 0.0, not 9.
    EXPECT_EQ(by_price->descuento, 9.0);
    EXPECT_EQ(null_price->descuento, 0.0);
    // An empty text is read as zero and not refused as a number, and a missing minimum stock
    // becomes 5.
    EXPECT_EQ(by_price->precioVenta, 0.0);
    EXPECT_EQ(by_price->min_stock, 5);
    EXPECT_EQ(by_price->user_id, 1);

    auto invoice = s.get<db::FacturaDB>(INVOICE);
    EXPECT_EQ(invoice->precioTotal, "12.5");
    // An invoice without a number takes the first eight characters of its id, here "88888888". Its
    // empty date is filled from the local clock.
    EXPECT_EQ(invoice->numeroFactura, INVOICE.substr(0, 8));
    EXPECT_EQ(invoice->fechaEmision, clock.local_now());
    EXPECT_EQ(invoice->clientId, client_id);

    auto repair = s.get<db::EquipoDB>(REPAIR);
    EXPECT_EQ(repair->password, std::nullopt);
    // The pending flag overrides the date sent with it, so a placeholder date does not become a
    // real delivery.
    EXPECT_EQ(repair->fechaEntrega, std::nullopt);
    EXPECT_EQ(repair->recibimiento, clock.local_now());
    EXPECT_EQ(repair->nombreCliente, "Cliente");
    EXPECT_EQ(repair->estado, "Recibido");
    EXPECT_EQ(repair->diasGarantia, 30);
    const auto stored = s.scalar("SELECT payloadJson FROM portable_record_metadata WHERE recordId = ?", { REPAIR });
    ASSERT_TRUE(stored.has_value());
    // The stored payload keeps what the phone sent, so it has to be searched as well: the code
    // must not remain there under either key.
    EXPECT_EQ(std::get<std::string>(*stored).find("9999"), std::string::npos);
}

// One way a restore can fail. The named file's records are replaced whole by the given array, the
// other families stay as exported, and the message is the text expected in the ValueError.
struct FailingCase
{
    const char* name;
    const char* file;
    const char* records; // JSON array
    const char* message;
};

// Joins the fixture with the table of cases, so each case starts with its own folder and shop.
class RestoreFailure : public SnapshotAdapterTest, public ::testing::WithParamInterface<FailingCase>
{
};

TEST_P(RestoreFailure, RollsBackEverythingAndRemovesItsPictures)
{
    Shop shop(dir.path(), "shop.db");
    fill(shop);
    const PortableSnapshot before = create_snapshot(shop.sessions(), options).snapshot;

    PortableSnapshot snapshot = before;
    *snapshot.collections.find(GetParam().file) = json::parse(GetParam().records).as_array();
    // A new picture added to the archive, so that a copy left behind in the Images folder would be
    // found after the failure.
    snapshot.images.insert_or_assign("nueva.jpg", "new-picture");
    EXPECT_TRUE(throws_with<ValueError>(
        [&] { (void)restore_snapshot(snapshot, shop.sessions(), options); }, GetParam().message));

    const PortableSnapshot after = create_snapshot(shop.sessions(), options).snapshot;
    // Comparing two exports covers each family, including those that could have been written
    // before the faulty one was reached.
    EXPECT_EQ(after.collections, before.collections);
    EXPECT_FALSE(fs::exists(options.images_dir / "nueva.jpg"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, RestoreFailure, ::testing::Values(
    FailingCase{"ObjectWhereTextIsExpected", "clientes.json",
        R"([{"id":"0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9","nombre":{"a":1}}])", "Texto portable inválido: {'a': 1}"},
    FailingCase{"DuplicateId", "revendedores.json",
        R"([{"id":"66666666-7777-4888-8999-aaaaaaaaaaaa"},{"id":"66666666-7777-4888-8999-aaaaaaaaaaaa"}])",
        "La copia contiene un identificador repetido: 66666666-7777-4888-8999-aaaaaaaaaaaa"},
    FailingCase{"DuplicatePeriod", "cuadres.json",
        R"([{"id":"c1","periodType":"DAY","periodStart":"2024-05-07","periodEndExclusive":"2024-05-08"},
            {"id":"c2","periodType":"DAY","periodStart":"2024-05-07","periodEndExclusive":"2024-05-08"}])",
        "La copia contiene dos cuadres del mismo período: DAY 2024-05-07T00:00:00Z - 2024-05-08T00:00:00Z"},
    FailingCase{"AmountNotANumber", "equipos.json", R"([{"id":"e1","precio":"abc"}])", "Importe portable inválido: abc"},
    FailingCase{"NonFiniteAmount", "revendedores.json", R"([{"id":"r1","saldoActual":"Infinity"}])",
        "La copia contiene un importe no finito"},
    FailingCase{"NonFiniteUnderAKeyNotRead", "clientes.json", R"([{"id":"c1","phoneOnly":NaN}])",
        "La copia contiene un importe no finito"},
    FailingCase{"MarkerOutsideThePhoto", "vistrel.json",
        R"([{"id":"i1","equipmentId":"44444444-5555-4666-8777-888888888888",
             "markers":[{"id":"m1","x":1.0001,"y":0}]}])", "Marcador Vistrel fuera del área normalizada"},
    FailingCase{"MovementWithoutClient", "client_account_movements.json", R"([{"id":"m1"}])",
        "Identificador portable inválido: None"},
    FailingCase{"RevisionTextBeyond64Bits", "clientes.json",
        R"([{"id":"0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9","revision":"9223372036854775808"}])",
        "Entero portable inválido: 9223372036854775808"},
    FailingCase{"ChildRevisionTextWithDigitSeparators", "ventas.json",
        R"([{"id":"v1","items":[{"id":"l1","revision":"9_007_199_254_740_992"}]}])",
        "Entero portable inválido: 9_007_199_254_740_992"},
    // A fraction where a whole number belongs is never cut to one.
    FailingCase{"ProductQuantityWithAFraction", "productos.json", R"([{"id":"p1","cantidad":2.5}])",
        "cantidad debe ser un número entero, no 2.5"},
    FailingCase{"RevisionWithAFraction", "clientes.json",
        R"([{"id":"0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9","revision":2.5}])",
        "revision debe ser un número entero, no 2.5"},
    FailingCase{"SaleLineQuantityWithAFraction", "ventas.json", R"([{"id":"v1","items":[{"id":"l1","cantidad":1.5}]}])",
        "cantidad debe ser un número entero, no 1.5"}),
    [](const auto& row) { return std::string(row.param.name); });
// clang-format on

TEST_F(SnapshotAdapterTest, RecordAtTheRevisionCeilingIsRestoredAndStaysEditable)
{
    // An empty shop gives a snapshot with an empty list for each family, of which only the
    // customers are filled in.
    Shop shop(dir.path(), "shop.db");
    PortableSnapshot snapshot = create_snapshot(shop.sessions(), options).snapshot;
    *snapshot.collections.find("clientes.json") =
        json::parse(R"([{"id":")" + CLIENT + R"(","nombre":"Ana","revision":9007199254740991}])").as_array();
    (void)restore_snapshot(snapshot, shop.sessions(), options);
    {
        auto s = shop.session();
        auto client = s.get<db::ClienteDB>(CLIENT);
        ASSERT_NE(client, nullptr);
        // The ceiling is 9007199254740991, which is 2 to the power of 53 minus 1. The value itself
        // is still allowed and arrives unchanged.
        EXPECT_EQ(client->revision, db::MAX_REVISION);
        // An edit at the ceiling has to be saved while the revision stays where it is, since one
        // more would pass the limit.
        client->nombre = "Ana María";
        s.commit();
    }
    // A new session reads the stored row again and not the object the first session had in hand.
    auto s = shop.session();
    EXPECT_EQ(s.get<db::ClienteDB>(CLIENT)->nombre, "Ana María");
    EXPECT_EQ(s.get<db::ClienteDB>(CLIENT)->revision, db::MAX_REVISION);
}

// A backup file of the older version, which took any revision from a phone and wrote it as stored: its
// records above the ceiling are restored at it and stay editable there.
TEST_F(SnapshotAdapterTest, AnOlderVersionsBackupWithRevisionsAboveTheCeilingRestoresAtTheCeiling)
{
    Shop shop(dir.path(), "shop.db");
    fill(shop);
    PortableSnapshot snapshot = create_snapshot(shop.sessions(), options).snapshot;
    for (auto& [file, records] : snapshot.collections) {
        for (Value& record : records) {
            if (file == "clientes.json" && record.at("id") == Value(CLIENT)) {
                // The largest 64-bit integer fits the type and is lowered to the ceiling. One more
                // than that, given as text, is refused in the failure cases above.
                record["revision"] = Value(std::numeric_limits<std::int64_t>::max());
            }
            if (file == "ventas.json") {
                for (Value& line : record["items"].as_array()) {
                    // Lines carry revisions of their own, so nested records need the same lowering
                    // as the records around them.
                    line["revision"] = Value(db::MAX_REVISION + 2);
                }
            }
        }
    }
    // Written as an archive file and read back with load_backup, so the values pass through the
    // reader as they would from an old backup.
    const fs::path file = dir.path() / "older.qorbackup";
    (void)write_portable_archive(snapshot, file);

    Shop target(dir.path(), "target.db");
    (void)restore_snapshot(load_backup(file), target.sessions(), options);
    {
        auto s = target.session();
        auto client = s.get<db::ClienteDB>(CLIENT);
        ASSERT_NE(client, nullptr);
        EXPECT_EQ(client->revision, db::MAX_REVISION);
        client->set_nombre("Ana María");
        s.commit();
    }
    auto s = target.session();
    EXPECT_EQ(s.get<db::ClienteDB>(CLIENT)->nombre, "Ana María");
    EXPECT_EQ(s.get<db::ClienteDB>(CLIENT)->revision, db::MAX_REVISION);
    const auto lines = s.query<db::VentaItemDB>().where(db::col("ventaId") == SALE).all();
    // Without this check the loop below would pass for a sale that had lost its lines.
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) {
        EXPECT_EQ(line->revision, db::MAX_REVISION);
    }
}

// A revision that wrapped before the ceiling existed is exported at the ceiling: the backup stays readable.
TEST_F(SnapshotAdapterTest, ARevisionStoredAboveTheCeilingIsExportedAtTheCeiling)
{
    Shop shop(dir.path(), "shop.db");
    {
        auto s = shop.session();
        db::ClienteDB client;
        client.id = CLIENT;
        client.nombre = std::string("Ana");
        s.add(std::move(client));
        s.commit();
    }
    {
        auto s = shop.session();
        // Plain SQL sets the value past the model, which is how a revision above the ceiling gets
        // into the file for this test.
        s.execute("UPDATE clientes SET revision = 9223372036854775807 WHERE id = ?", { std::string(CLIENT) });
        s.commit();
    }
    PortableSnapshot snapshot = create_snapshot(shop.sessions(), options).snapshot;
    const auto* clients = snapshot.collections.find("clientes.json");
    ASSERT_NE(clients, nullptr);
    ASSERT_EQ(clients->size(), 1U);
    EXPECT_EQ((*clients)[0].at("revision"), json::Value(db::MAX_REVISION));
    // The export must be readable by the restore of the same program, so the lowered value is put
    // through it as well.
    EXPECT_NO_THROW((void)restore_snapshot(snapshot, shop.sessions(), options));
}

TEST_F(SnapshotAdapterTest, RestoreSessionIsMarkedForTheSyncCapture)
{
    Shop shop(dir.path(), "shop.db");
    // The rows a restore adds never pass through a flush; the ones it replaces do.
    add_client(shop, "Antigua");
    int marked = 0;
    // The listener looks in the session's own info map, where a capture of changes can tell a
    // restore from an ordinary edit. It checks that the key exists before casting, as other
    // sessions do not carry it.
    shop.sessions().listen_before_flush([&marked](db::Session& session, db::FlushContext&) {
        const auto found = session.info().find(std::string(SNAPSHOT_RESTORE_SESSION_KEY));
        if (found != session.info().end() && std::any_cast<bool>(found->second)) {
            ++marked;
        }
    });
    Collections collections;
    collections.insert_or_assign(
        "clientes.json", json::Array { Value(json::Object { { "id", Value(CLIENT) }, { "nombre", Value("Ana") } }) });
    (void)restore_snapshot(PortableSnapshot::make(std::move(collections)), shop.sessions(), options);
    // At least one flush must have happened under the mark. The customer added before the restore
    // provides it, since replacing that row goes through a flush.
    EXPECT_GT(marked, 0);
}

// A restore keeps its transaction's pages in a larger cache and its temporary storage in memory, and the
// pooled connection gets its own settings back after it, whether the restore was applied or refused.
TEST_F(SnapshotAdapterTest, RestoreRaisesThePageCacheOnlyForItsOwnTransaction)
{
    Shop shop(dir.path(), "shop.db");
    // Both settings belong to the connection behind the session and not to the database file, so a
    // value left over would reach the next user of that connection.
    const auto settings = [](db::Session& session) {
        return std::pair(std::get<std::int64_t>(*session.scalar("PRAGMA cache_size")),
            std::get<std::int64_t>(*session.scalar("PRAGMA temp_store")));
    };
    add_client(shop, "Antigua");
    std::pair<std::int64_t, std::int64_t> before;
    {
        // The scope ends this session before the restore begins, so the settings are read from a
        // connection at rest.
        auto s = shop.session();
        before = settings(s);
    }
    std::pair<std::int64_t, std::int64_t> during;
    // Reads the settings from inside the restore's own session, since they cannot be seen from
    // outside while it runs.
    shop.sessions().listen_before_flush([&](db::Session& session, db::FlushContext&) { during = settings(session); });
    const auto client = [](const std::string& id) {
        return Value(json::Object { { "id", Value(id) }, { "nombre", Value("Ana") } });
    };
    // The refused round sends the same customer twice, which ends the restore by an exception. The
    // settings have to come back on that path too.
    for (const bool refused : { false, true }) {
        Collections collections;
        collections.insert_or_assign(
            "clientes.json", refused ? json::Array { client(CLIENT), client(CLIENT) } : json::Array { client(CLIENT) });
        // The collections are moved into the snapshot, so this may be called once in each round.
        const auto restore = [&] {
            (void)restore_snapshot(PortableSnapshot::make(std::move(collections)), shop.sessions(), options);
        };
        if (refused) {
            EXPECT_THROW(restore(), ValueError);
        } else {
            restore();
            // SQLite takes a negative cache_size as an amount in KiB, so a larger cache is a
            // smaller number: -64000 is more than -2000.
            EXPECT_LT(during.first, before.first);
            EXPECT_EQ(during.second, 2); // MEMORY
        }
        auto s = shop.session();
        EXPECT_EQ(settings(s), before) << (refused ? "refused" : "applied");
    }
}

TEST_F(SnapshotAdapterTest, InvoiceTotalThatIsNoNumberExportsZero)
{
    Shop shop(dir.path(), "shop.db");
    {
        auto s = shop.session();
        db::FacturaDB invoice;
        invoice.id = INVOICE;
        // The column is free text, so it can hold something that is no number. The export must not
        // fail on it: the number becomes 0.0 and the text travels as it is.
        invoice.precioTotal = "$25";
        s.add(invoice);
        s.commit();
    }
    const PortableSnapshot snapshot = create_snapshot(shop.sessions(), options).snapshot;
    const Value& exported = snapshot.records("facturas.json").at(0);
    EXPECT_EQ(exported.at("total"), Value(0.0));
    EXPECT_EQ(exported.at("precioTotal"), Value("$25"));
}

/// Every JSON value of a tree, the outermost included; the picture names listed under "imageFilenames" are
/// added to `names`.
std::int64_t values_in(const Value& value, std::int64_t& names, bool pictures = false)
{
    std::int64_t count = 1;
    if (value.is_array()) {
        for (const Value& item : value.as_array()) {
            names += pictures && item.is_string() ? 1 : 0;
            // The flag is not passed on, so only texts directly in the list are taken for picture
            // names.
            count += values_in(item, names);
        }
    } else if (value.is_object()) {
        for (const auto& [key, child] : value.as_object()) {
            count += values_in(child, names, key == "imageFilenames");
        }
    }
    return count;
}

TEST_F(SnapshotAdapterTest, TheCountBeforeTheExportIsWhatItWritesLessPictureNamesAndPhoneKeys)
{
    big_shop::ShopOptions generated;
    // One percent of the full size gives each test run varied rows at little cost, beside the
    // fixture's hand-made ones.
    generated.size = big_shop::ShopSize {}.scaled(0.01);
    generated.last_day = "2025-01-01";
    generated.protector = std::make_shared<platform::MemorySecretProtector>();
    const fs::path folder = dir.path() / "shop";
    (void)big_shop::generate_shop(folder, generated);
    Shop big(folder, "qor_local.db");
    Shop small(dir.path(), "fixture.db");
    fill(small);
    {
        // Dates the data layer cannot read are no values of the export, and neither are they counted.
        auto s = small.session();
        s.execute("UPDATE clientes SET updated_at = 'ayer'");
        // This has the form of a date but names a day that does not exist, unlike the plain word
        // above. Both must be left out of the count just as they are left out of the export.
        s.execute("UPDATE ventas SET created_at = '2024-02-30 10:00:00'");
        s.commit();
    }
    for (Shop* shop : { &big, &small }) {
        // The numbers come from the database before the export, and the snapshot made next is the
        // measure they are held against.
        const std::vector<ExportCount> counts = adapter_detail::count_export(shop->sessions());
        const PortableSnapshot snapshot = create_snapshot(shop->sessions(), options).snapshot;
        ASSERT_EQ(counts.size(), DATA_FILE_NAMES.size());
        for (std::size_t i = 0; i < counts.size(); ++i) {
            const std::string_view file = DATA_FILE_NAMES[i];
            const json::Array& records = snapshot.records(file);
            std::int64_t names = 0;
            // The list of records is counted as a value too, so even an empty file has one.
            const std::int64_t written = values_in(Value(records), names);
            EXPECT_EQ(counts[i].file, file);
            EXPECT_EQ(counts[i].records, static_cast<std::int64_t>(records.size())) << file;
            if (shop == &small && file == "clientes.json") {
                // Two values are missing from the count: the "phoneOnly" object and the text
                // "azul" in it. They come from the stored payload and not from a column.
                EXPECT_EQ(counts[i].values, written - names - 2) << file; // the stored payload's "phoneOnly"
            } else {
                EXPECT_EQ(counts[i].values, written - names) << file;
            }
        }
    }
}

TEST_F(SnapshotAdapterTest, AShopOverTheFormatsLimitsIsRefusedBeforeItsRowsAreRead)
{
    Shop shop(dir.path(), "shop.db");
    fill(shop);
    // Taken while the invoices are still an ordinary table, to set limits below that fit this shop
    // exactly.
    const std::vector<ExportCount> counts = adapter_detail::count_export(shop.sessions());
    {
        // Reading the invoices' rows now fails ("malformed JSON"), counting them does not: a refusal that
        // read them would say so.
        auto s = shop.session();
        // Builds a column list in which "detalles" is replaced by json('x'), an expression that
        // fails when it is evaluated. Counting the rows does not need that column.
        std::string columns;
        for (const auto& row : s.execute("PRAGMA table_info(facturas)")) {
            const std::string name = std::get<std::string>(row.at(1));
            columns +=
                (columns.empty() ? "" : ", ") + (name == "detalles" ? "json('x') AS detalles" : "\"" + name + "\"");
        }
        // The view takes over the table's name, so the export's queries meet the failing column
        // without any change to them.
        s.execute("ALTER TABLE facturas RENAME TO facturas_rows");
        s.execute("CREATE VIEW facturas AS SELECT " + columns + " FROM facturas_rows");
        s.commit();
    }
    SnapshotAdapterOptions too_few = options;
    too_few.limits.max_record_count = 10;
    EXPECT_TRUE(throws_with<SnapshotLimitError>([&] { (void)create_snapshot(shop.sessions(), too_few); },
        "La tienda tiene más registros de los que admite una copia portable (11 de 10)"));
    // The file with the most values is the one that passes the limit first, and the expected
    // message has to name it.
    const ExportCount& largest = *std::max_element(
        counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.values < b.values; });
    SnapshotAdapterOptions few_values = options;
    // One value too few for the largest file, which shows that the limit is met exactly and not
    // roughly. The same number without the minus one is accepted further down.
    few_values.limits.max_json_nodes = static_cast<std::size_t>(largest.values) - 1;
    EXPECT_TRUE(throws_with<SnapshotLimitError>([&] { (void)create_snapshot(shop.sessions(), few_values); },
        "El archivo de datos " + largest.file
            + " supera la profundidad o el número de valores que admite una copia portable ("
            + std::to_string(few_values.limits.max_json_nodes) + " valores)"));
    SnapshotAdapterOptions few_in_all = options;
    // This limit covers all files together, so its message names no single file.
    few_in_all.limits.max_archive_json_nodes = 100;
    EXPECT_TRUE(throws_with<SnapshotLimitError>([&] { (void)create_snapshot(shop.sessions(), few_in_all); },
        "Los datos superan el número de valores que admite una copia portable (100 valores)"));
    // At the limits the export goes on, and reaches the invoices.
    SnapshotAdapterOptions at_limits = options;
    at_limits.limits.max_record_count = 11;
    at_limits.limits.max_json_nodes = static_cast<std::size_t>(largest.values);
    // The export gets past the counts and fails on the invoices' broken column, so some exception
    // is expected. The next check shows that it is not the limit's.
    EXPECT_THROW((void)create_snapshot(shop.sessions(), at_limits), std::exception);
    EXPECT_FALSE(throws_with<SnapshotLimitError>([&] { (void)create_snapshot(shop.sessions(), at_limits); }, ""));
}

/// Keeps the messages of one logger while it lives.
class LoggedLines final : public logging::Handler
{
public:
    explicit LoggedLines(std::string logger)
        : m_logger(std::move(logger))
    {
    }
    // Called for each record the logger hands over. It keeps the text alone, whatever the level.
    void handle(const logging::LogRecord& record) override
    {
        lines.push_back(record.message);
    }
    std::vector<std::string> lines;
    // The name the test uses to attach and later clear this handler. handle() does not filter by
    // it.
    std::string m_logger;
};

TEST_F(SnapshotAdapterTest, ATenthOfTheBigShopCarriesEveryPictureItsRecordsNameAndRestoresThem)
{
    // 4,000 inspection captures and 30 phone photos, far more than an archive's 2,048 entries, over a few
    // dozen picture files.
    big_shop::ShopOptions generated;
    generated.size = big_shop::ShopSize {}.scaled(0.1);
    generated.last_day = "2025-01-01";
    generated.protector = std::make_shared<platform::MemorySecretProtector>();
    const fs::path folder = dir.path() / "shop";
    const big_shop::ShopFacts facts = big_shop::generate_shop(folder, generated);
    // A check of the generated data: the pictures named must outnumber the entries an archive may
    // have. Otherwise storing one entry per name would fit as well and the test would prove
    // nothing.
    ASSERT_GT(facts.inspection_captures + facts.phone_photos, static_cast<std::int64_t>(MAX_ENTRY_COUNT));
    Shop shop(folder, "qor_local.db");

    const SnapshotExport exported = create_snapshot(shop.sessions(), options);
    EXPECT_EQ(exported.omitted_images, 0U);
    EXPECT_FALSE(exported.snapshot.manifest.contains(std::string(OMITTED_IMAGES_KEY)));
    std::set<std::string> digests;
    for (const auto& [name, bytes] : exported.snapshot.images) {
        // insert() reports false for a digest that is already there, so equal bytes stored under
        // two names are caught.
        EXPECT_TRUE(digests.insert(adapter_detail::sha256_hex(bytes)).second) << "stored twice: " << name;
    }
    // One entry for each picture file on disk, however many records share it.
    EXPECT_EQ(static_cast<std::int64_t>(exported.snapshot.images.size()), facts.image_files);
    std::int64_t named = 0;
    // Walks the whole JSON and checks that each name listed under "imageFilenames" leads to stored
    // bytes. "listed" is true just for the value of that key, and the names are counted on the
    // way.
    const std::function<void(const Value&, bool)> check = [&](const Value& value, bool listed) {
        if (value.is_array()) {
            for (const Value& item : value.as_array()) {
                if (listed && item.is_string()) {
                    ++named;
                    EXPECT_TRUE(exported.snapshot.images.contains(item.as_string())) << item.as_string();
                }
                check(item, false);
            }
        } else if (value.is_object()) {
            for (const auto& [key, child] : value.as_object()) {
                check(child, key == "imageFilenames");
            }
        }
    };
    for (const auto& [name, records] : exported.snapshot.collections) {
        check(Value(records), false);
    }
    // Each capture and phone photo keeps a name of its own in its record, so sharing the bytes has
    // not dropped any.
    EXPECT_EQ(named, facts.inspection_captures + facts.phone_photos);

    // Written to a file, read and restored into an empty shop: every picture row finds its file.
    const auto live = [](const Value& record) { return !record.at("isDeleted").as_bool(); };
    // The live repairs are collected first, because the captures counted below depend on them.
    std::set<std::string> live_repairs;
    for (const Value& repair : exported.snapshot.records("equipos.json")) {
        if (live(repair)) {
            live_repairs.insert(json::str(repair.at("id")));
        }
    }
    std::int64_t live_captures = 0; // of live inspections of live repairs
    for (const Value& inspection : exported.snapshot.records(VISTREL_FILE)) {
        for (const Value& capture : inspection.at("captures").as_array()) {
            // A capture comes back only if it, its inspection and its repair are all live, since
            // deleted records are not restored and an inspection needs its repair.
            live_captures +=
                live(inspection) && live(capture) && live_repairs.contains(json::str(inspection.at("equipmentId"))) ? 1
                                                                                                                    : 0;
        }
    }
    std::int64_t live_photos = 0;
    for (const Value& phone : exported.snapshot.records("telefonos.json")) {
        // A phone counts once if it has any picture, as the row has a single path to hold one.
        live_photos += live(phone) && !phone.at("imageFilenames").as_array().empty() ? 1 : 0;
    }
    const fs::path file = dir.path() / "copia.qorbackup";
    (void)dump_backup(exported.snapshot, file);
    Shop empty(dir.path(), "empty.db");
    (void)restore_backup(ArchiveSource(file), empty.sessions(), options);
    auto s = empty.session();
    std::int64_t captures = 0;
    for (const auto& capture : s.query<db::VisualCaptureDB>().all()) {
        ++captures;
        // Stops the test before the empty optional is used in the next line.
        ASSERT_TRUE(capture->localPath.has_value()) << capture->id;
        EXPECT_TRUE(fs::is_regular_file(*capture->localPath)) << *capture->localPath;
    }
    // The expected number was worked out from the export, so captures lost on the way and captures
    // of deleted records brought back would both show here.
    EXPECT_EQ(captures, live_captures);
    std::int64_t photos = 0;
    for (const auto& phone : s.query<db::TelefonoDB>().all()) {
        if (phone->localImagePath) {
            ++photos;
            EXPECT_TRUE(fs::is_regular_file(*phone->localImagePath)) << *phone->localImagePath;
        }
    }
    EXPECT_EQ(photos, live_photos);
}

TEST_F(SnapshotAdapterTest, PicturesThatDoNotFitAreLeftOutWholeRecordsAtATimeAndListedForThePhone)
{
    Shop shop(dir.path(), "shop.db");
    fill(shop);
    // The repair's three pictures are the newest, then the capture's, the product's and the phone's.
    const auto now = fs::file_time_type::clock::now();
    // The dates fix the order in which records compete for room. After the repair come the
    // capture, two hours ahead, and the product, one hour ahead; the phone is an hour in the past
    // and comes last.
    fs::last_write_time(pictures / "photo0.jpg", now + std::chrono::hours(3));
    fs::last_write_time(pictures / "front.jpg", now + std::chrono::hours(2));
    fs::last_write_time(pictures / "cable.jpg", now + std::chrono::hours(1));
    fs::last_write_time(pictures / "moto g8.png", now - std::chrono::hours(1));

    auto lines = std::make_shared<LoggedLines>("qor_rarorive.interop.sql_adapter");
    // The handler is attached just for this export and cleared right after it, so lines from later
    // calls in this test do not get into the count.
    logging::get_logger(lines->m_logger).add_handler(lines);
    SnapshotAdapterOptions tight = options;
    tight.limits.max_entry_count = 11 + 2; // manifest and data files, then room for two pictures
    const SnapshotExport result = create_snapshot(shop.sessions(), tight);
    logging::get_logger(lines->m_logger).clear_handlers();

    // The repair's set does not fit in two places: none of it goes, and the next records take the room.
    std::map<std::string, std::string> omitted;
    // Kept by name, to be compared later with the list in the archive's manifest. The digest given
    // for each picture has to match its bytes.
    for (const OmittedImage& image : result.omitted) {
        omitted[image.name] = image.bytes;
        EXPECT_EQ(image.sha256, adapter_detail::sha256_hex(image.bytes)) << image.name;
    }
    std::set<std::string> kept;
    for (const auto& [name, bytes] : result.snapshot.images) {
        // A picture name starts with the type of its record, so "product_2222..." gives "product".
        kept.insert(name.substr(0, name.find('_')));
    }
    EXPECT_EQ(kept, (std::set<std::string> { "visualCapture", "product" }));
    // Three pictures of the repair and one of the phone. The repair's are left out together,
    // although two of them would have fitted.
    ASSERT_EQ(result.omitted_images, 4U);
    EXPECT_EQ(
        std::count_if(omitted.begin(), omitted.end(), [](const auto& o) { return o.first.starts_with("repair_"); }), 3);
    EXPECT_EQ(
        std::count_if(omitted.begin(), omitted.end(), [](const auto& o) { return o.first.starts_with("phone_"); }), 1);
    EXPECT_EQ(result.snapshot.records("productos.json").size(), 1U);
    // One log line sums up the omission, however many pictures are concerned.
    EXPECT_EQ(std::count_if(lines->lines.begin(),
                  lines->lines.end(),
                  [](const std::string& line) { return line.starts_with("Imágenes omitidas"); }),
        1);

    // The archive lists what it lacks, by the names its records use, and still reads within the limits.
    const PortableSnapshot read = backup_detail::read_archive_bytes(
        backup_detail::write_archive(result.snapshot, clock, tight.limits), tight.limits);
    const Value& listed = read.manifest.at(std::string(OMITTED_IMAGES_KEY));
    ASSERT_EQ(listed.size(), 4U);
    for (const Value& item : listed.as_array()) {
        const auto found = omitted.find(json::str(item.at("name")));
        ASSERT_NE(found, omitted.end()) << json::pretty(item);
        EXPECT_EQ(item.at("sha256"), Value(adapter_detail::sha256_hex(found->second)));
        EXPECT_EQ(item.at("size"), Value(static_cast<std::int64_t>(found->second.size())));
    }
    const Value* repair = record(read, "equipos.json", REPAIR);
    ASSERT_NE(repair, nullptr);
    // The record still names its three pictures although their bytes are missing. Those names are
    // what links it to the list in the manifest.
    EXPECT_EQ(repair->at("imageFilenames").size(), 3U);

    SnapshotAdapterOptions too_few = options;
    // Pictures can be left out to make things fit, records cannot: one record too many refuses the
    // whole export.
    too_few.limits.max_record_count = 10;
    EXPECT_TRUE(throws_with<SnapshotLimitError>([&] { (void)create_snapshot(shop.sessions(), too_few); },
        "La tienda tiene más registros de los que admite una copia portable (11 de 10)"));
    SnapshotAdapterOptions small_files = options;
    // The limit holds for data files as well as for pictures. The repairs' file is over 600 bytes
    // and cannot be shortened, so the export is refused and the message names the file.
    small_files.limits.max_entry_bytes = 600;
    EXPECT_TRUE(throws_with<SnapshotLimitError>([&] { (void)create_snapshot(shop.sessions(), small_files); },
        "El archivo de datos equipos.json supera el tamaño máximo de una copia portable (600 bytes)"));
}

TEST_F(SnapshotAdapterTest, UpgradedFileExportsAndRestores)
{
    const fs::path path = dir.path() / "old.db";
    {
        // The inner scope closes this plain connection before the program's own database class
        // opens the same file.
        db::Connection c(path.string());
        c.exec(db::testing::OLD_SCHEMA);
    }
    db::Database database(path.string(), std::make_shared<platform::MemorySecretProtector>());
    std::ostringstream log;
    // Brings the old file up to the current schema, so what follows works on upgraded rows and not
    // on freshly made ones.
    database.init_db(log);

    const SnapshotExport exported = create_snapshot(database.SessionLocal, options);
    const PortableSnapshot& snapshot = exported.snapshot;
    EXPECT_EQ(snapshot.records("clientes.json").size(), 3U);
    EXPECT_EQ(snapshot.records("telefonos.json").size(), 4U);
    EXPECT_EQ(snapshot.records("ventas.json").at(0).at("items").size(), 1U);
    EXPECT_EQ(snapshot.records("facturas.json").at(0).at("fechaEmision"), Value("2024-01-02T03:04:05Z"));

    // Old ids become portable ones: the sale under its old id goes, and its line with it although the
    // old table has no cascading key.
    Collections sales;
    // Only the sales go back, so the other families of the upgraded file stay out of the restore.
    sales.insert_or_assign("ventas.json", snapshot.records("ventas.json"));
    (void)restore_snapshot(PortableSnapshot::make(std::move(sales)), database.SessionLocal, options);
    auto s = database.SessionLocal();
    // The line restored under the new sale is the only one left. If the old sale's line had been
    // forgotten there would be two.
    EXPECT_EQ(std::get<std::int64_t>(*s.scalar("SELECT COUNT(*) FROM venta_items")), 1);
    EXPECT_EQ(std::get<std::int64_t>(*s.scalar("SELECT COUNT(*) FROM venta_items WHERE ventaId = 'v1'")), 0);
    // The old id "v1" is no canonical id, so the sale comes back under the name-based id made from
    // its type and that text, "sale:v1".
    EXPECT_EQ(std::get<std::int64_t>(*s.scalar(
                  "SELECT COUNT(*) FROM ventas WHERE id = ?", { db::Value(backup_detail::java_name_uuid("sale:v1")) })),
        1);
}

} // namespace
} // namespace qor::interop::testing
