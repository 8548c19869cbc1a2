/*
 * Checks what a program start does to shop files of different ages: new ones, older ones at
 * several versions, one above the target version and ones changed by other tools. A test usually
 * seeds a file with raw SQL, calls init() to stand for one start, and reads the result through
 * value(), which opens its own connection. Schemas are turned into short strings and compared with
 * the tables of expected columns, foreign keys and indexes. Later tests start the same file again
 * and use logging triggers, recheck lists and query plans to prove that a start with nothing to do
 * writes no rows and reads few.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "big_shop.hpp"
#include "core/persistence/database.hpp"
#include "core/persistence/migrations.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/older_file_fixture.hpp"
#include "core/persistence/period_rows.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"
#include "testing/present.hpp"
#include "testing/temp_dir.hpp"

namespace qor::persistence::testing {
namespace {

// Turns a value into text so that results compare with plain literals: the integer 7 gives "7",
// the double 2.5 gives "2.500000". Null and any kind not handled above give "NULL".
std::string str(const Value& v)
{
    if (const auto* s = std::get_if<std::string>(&v)) {
        return *s;
    }
    if (const auto* i = std::get_if<std::int64_t>(&v)) {
        return std::to_string(*i);
    }
    if (const auto* d = std::get_if<double>(&v)) {
        return std::to_string(*d);
    }
    return "NULL";
}

/// "name:TYPE" with "!" for NOT NULL, "*" for the key and "=default" for an SQL default.
std::vector<std::string> columns_of(Connection& c, const std::string& table)
{
    // SQLite returns the columns in table order, and the tests compare the lists in that order
    // too. A column declared revision INTEGER NOT NULL DEFAULT 1 becomes "revision:INTEGER!=1".
    std::vector<std::string> out;
    for (const auto& row : c.rows("PRAGMA table_info(\"" + table + "\")")) {
        std::string d = str(row[1]) + ":" + str(row[2]);
        if (std::get<std::int64_t>(row[3]) != 0) {
            d += "!";
        }
        if (std::get<std::int64_t>(row[5]) != 0) {
            d += "*";
        }
        // The default arrives as SQL source text, so an empty-string default shows as ='' with its
        // quotes, and a column without a default gives null here.
        if (!is_null(row[4])) {
            d += "=" + str(row[4]);
        }
        out.push_back(d);
    }
    return out;
}

std::vector<std::string> foreign_keys_of(Connection& c, const std::string& table)
{
    std::vector<std::string> out;
    for (const auto& row : c.rows("PRAGMA foreign_key_list(\"" + table + "\")")) {
        // Reads as child column, parent table, parent column, for example "ventaId->ventas.id
        // CASCADE". Of the delete rules only CASCADE is shown; any other looks like none.
        out.push_back(
            str(row[3]) + "->" + str(row[2]) + "." + str(row[4]) + (str(row[6]) == "CASCADE" ? " CASCADE" : ""));
    }
    // SQLite lists the keys in an order of its own, so both sides are sorted before they are
    // compared.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> index_names(Connection& c)
{
    std::vector<std::string> out;
    // Leaves out the indexes SQLite makes by itself for UNIQUE and PRIMARY KEY; the CREATE TABLE
    // text covers those rules elsewhere.
    for (const auto& row : c.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND name NOT LIKE "
                                  "'sqlite_autoindex%' ORDER BY name")) {
        out.push_back(str(row[0]));
    }
    return out;
}

std::vector<std::string> table_names(Connection& c)
{
    std::vector<std::string> out;
    // Ordering by name gives the same byte order as the keys of a std::map, so the list compares
    // directly with the keys of NEW_COLUMNS.
    for (const auto& row : c.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")) {
        out.push_back(str(row[0]));
    }
    return out;
}

std::string schema_dump(Connection& c)
{
    std::string out;
    // Holds every schema object with its SQL text plus the version number, but no row data. Equal
    // dumps mean the same structure, not the same contents.
    for (const auto& row : c.rows("SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
        out += str(row[0]) + " " + str(row[1]) + " " + str(row[2]) + "\n";
    }
    return out + "version " + str(c.rows("PRAGMA user_version").front().front());
}

// Cuts at white space, so an expected entry cannot contain a blank itself.
std::vector<std::string> split(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string item; in >> item;) {
        out.push_back(item);
    }
    return out;
}

// The column tails shared by several tables. This one ends the tables made from the record
// classes, where revision has no SQL default; CURRENT ends tables made by the migrations, which
// declare defaults. Both start with a blank because they are appended directly to the last column,
// and both must stand above NEW_COLUMNS, which is built from them.
const std::string LEGACY = " created_at:DATETIME updated_at:DATETIME deleted_at:DATETIME is_deleted:BOOLEAN "
                           "revision:INTEGER! originDeviceId:VARCHAR";
const std::string CURRENT = " deletedAt:DATETIME isDeleted:BOOLEAN!=0 revision:INTEGER!=1 originDeviceId:TEXT";

// clang-format off
const std::map<std::string, std::string> NEW_COLUMNS = {
    { "users", "id:INTEGER!* username:VARCHAR hashed_password:VARCHAR role:VARCHAR store_name:VARCHAR "
               "store_address:VARCHAR store_phone:VARCHAR is_active:BOOLEAN" },
    { "clientes", "id:VARCHAR!* nombre:VARCHAR telefono:VARCHAR direccion:VARCHAR nota:VARCHAR "
                  "normalizedName:VARCHAR! normalizedPhone:VARCHAR!" + LEGACY },
    { "productos", "id:VARCHAR!* user_id:INTEGER nombre:VARCHAR codigoBarras:VARCHAR category:VARCHAR "
                   "precioCompra:FLOAT precioVenta:FLOAT cantidad:INTEGER min_stock:INTEGER descuento:FLOAT "
                   "description:TEXT imagenPrincipalURL:VARCHAR localImagePath:VARCHAR" + LEGACY },
    { "telefonos", "id:VARCHAR!* user_id:INTEGER marca:VARCHAR modelo:VARCHAR color:VARCHAR capacidad:VARCHAR "
                   "condicion:VARCHAR clase:VARCHAR imei1:VARCHAR imei2:VARCHAR precioCompra:FLOAT precioVenta:FLOAT "
                   "descuento:FLOAT cantidad:INTEGER description:TEXT imagenPrincipalURL:VARCHAR "
                   "localImagePath:VARCHAR" + LEGACY },
    { "equipos", "id:VARCHAR!* user_id:INTEGER clientId:VARCHAR nombreCliente:VARCHAR telefonoCliente:VARCHAR "
                 "marca:VARCHAR modelo:VARCHAR serial:VARCHAR password:VARCHAR condicion:VARCHAR falla:VARCHAR "
                 "notasTecnicas:VARCHAR piezasInstaladas:VARCHAR estado:VARCHAR precio:FLOAT abono:FLOAT "
                 "recibimiento:DATETIME fechaEntrega:DATETIME diasGarantia:INTEGER imagenPrincipalURL:VARCHAR "
                 "localImagePath:VARCHAR" + LEGACY },
    { "ventas", "id:VARCHAR!* fecha:DATETIME totalVenta:FLOAT totalCosto:FLOAT discount:FLOAT metodoPago:VARCHAR "
                "nombreCliente:VARCHAR clientId:VARCHAR" + LEGACY },
    { "venta_items", "id:VARCHAR!* ventaId:VARCHAR! productoId:VARCHAR tipo_producto:VARCHAR nombreProducto:VARCHAR "
                     "cantidad:INTEGER precioUnitarioVenta:FLOAT precioUnitarioCompra:FLOAT subtotal:FLOAT" + LEGACY },
    { "revendedores", "id:VARCHAR!* nombre:VARCHAR telefono:VARCHAR direccion:VARCHAR saldo_actual:FLOAT "
                      "limite_credito:FLOAT dia_corte:INTEGER es_vip:BOOLEAN estado:VARCHAR "
                      "fecha_ultimo_pago:DATETIME notas:VARCHAR" + LEGACY },
    { "facturas", "id:VARCHAR!* user_id:INTEGER equipoID:VARCHAR numeroFactura:VARCHAR fechaEmision:DATETIME "
                  "detalles:TEXT precioTotal:VARCHAR nombreCliente:VARCHAR marcaModelo:VARCHAR clientId:VARCHAR" + LEGACY },
    { "equipo_fotos", "id:TEXT!* equipoId:TEXT! localPath:TEXT! position:INTEGER! createdAt:DATETIME! "
                      "updatedAt:DATETIME!" + CURRENT },
    { "client_account_movements", "id:TEXT!* clientId:TEXT! type:TEXT! amountMinor:BIGINT! occurredAt:DATETIME! "
                                  "description:TEXT!='' sourceType:TEXT sourceId:TEXT createdAt:DATETIME! "
                                  "updatedAt:DATETIME!" + CURRENT },
    { "visual_inspections", "id:TEXT!* equipmentId:TEXT! type:TEXT! status:TEXT!='DRAFT' createdAt:DATETIME! "
                            "updatedAt:DATETIME! completedAt:DATETIME score:INTEGER notes:TEXT!=''" + CURRENT },
    { "visual_captures", "id:TEXT!* inspectionId:TEXT! angle:TEXT! localPath:TEXT! width:INTEGER!=0 height:INTEGER!=0 "
                         "capturedAt:DATETIME! brightness:REAL!=0 sharpness:REAL!=0 stability:REAL!=0 framing:REAL!=0 "
                         "qualityScore:REAL!=0 sha256:TEXT!='' createdAt:DATETIME! updatedAt:DATETIME!" + CURRENT },
    { "visual_damage_markers", "id:TEXT!* inspectionId:TEXT! angle:TEXT! type:TEXT! severity:TEXT! x:REAL! y:REAL! "
                               "note:TEXT!='' createdAt:DATETIME! updatedAt:DATETIME! resolved:BOOLEAN!=0" + CURRENT },
    { "cuadres", "id:TEXT!* periodType:TEXT! periodStart:DATETIME! periodEndExclusive:DATETIME! label:TEXT! "
                 "createdAt:DATETIME! updatedAt:DATETIME! salesIncome:REAL!=0 salesCost:REAL!=0 repairIncome:REAL!=0 "
                 "totalIncome:REAL!=0 totalCost:REAL!=0 netProfit:REAL!=0 profitMargin:REAL!=0 pendingIncome:REAL!=0 "
                 "salesCount:INTEGER!=0 repairCount:INTEGER!=0 transactionCount:INTEGER!=0 currencyCode:TEXT!='USD' "
                 "currencySymbol:TEXT!='$' notes:TEXT!=''" + CURRENT },
    { "cuadre_movements", "id:TEXT!* cuadreId:TEXT! sourceType:TEXT! sourceId:TEXT! occurredAt:DATETIME! "
                          "description:TEXT!='' income:REAL!=0 cost:REAL!=0 profit:REAL!=0 createdAt:DATETIME! "
                          "updatedAt:DATETIME!" + CURRENT },
    { "linked_devices", "id:TEXT!* deviceId:TEXT! name:TEXT! platform:TEXT! signingPublicKey:TEXT! linkedAt:DATETIME! "
                        "lastSeenAt:DATETIME revokedAt:DATETIME pairingSecretRef:TEXT createdAt:DATETIME! "
                        "updatedAt:DATETIME! revision:INTEGER!=1" },
    { "sync_operations", "operationId:TEXT!* recordType:TEXT! recordId:TEXT! kind:TEXT! revision:INTEGER! "
                         "originDeviceId:TEXT! occurredAt:DATETIME! payloadJson:TEXT payloadSha256:TEXT "
                         "appliedAt:DATETIME" },
    { "sync_state", "id:TEXT!* peerDeviceId:TEXT! recordType:TEXT! lastOperationId:TEXT lastOccurredAt:DATETIME "
                    "updatedAt:DATETIME!" },
    { "record_revisions", "id:TEXT!* recordType:TEXT! recordId:TEXT! revision:INTEGER! originDeviceId:TEXT! "
                          "updatedAt:DATETIME! contentSha256:TEXT" },
    { "tombstones", "id:TEXT!* recordType:TEXT! recordId:TEXT! revision:INTEGER! originDeviceId:TEXT! "
                    "deletedAt:DATETIME! expiresAt:DATETIME" },
    { "portable_record_metadata", "id:TEXT!* recordType:TEXT! recordId:TEXT! payloadJson:TEXT! updatedAt:DATETIME!" },
    { "qor_clientes_identity_recheck", "id:TEXT*" },
    { "qor_equipos_link_recheck", "reason:TEXT!*" },
};

// A bar stands for the blank before CASCADE, since split() would cut there; the test puts the
// blank back. A table that is not listed must have no foreign keys at all.
const std::map<std::string, std::string> NEW_FOREIGN_KEYS = {
    { "productos", "user_id->users.id" },
    { "telefonos", "user_id->users.id" },
    { "equipos", "clientId->clientes.id user_id->users.id" },
    { "ventas", "clientId->clientes.id" },
    { "facturas", "clientId->clientes.id user_id->users.id" },
    { "venta_items", "ventaId->ventas.id|CASCADE" },
    { "equipo_fotos", "equipoId->equipos.id|CASCADE" },
    { "client_account_movements", "clientId->clientes.id|CASCADE" },
    { "visual_inspections", "equipmentId->equipos.id|CASCADE" },
    { "visual_captures", "inspectionId->visual_inspections.id|CASCADE" },
    { "visual_damage_markers", "inspectionId->visual_inspections.id|CASCADE" },
    { "cuadre_movements", "cuadreId->cuadres.id|CASCADE" },
};

// The indexes of a new file, in no special order; sorted_indexes() brings them into the order that
// index_names() returns. An upgraded older file has three more.
const std::vector<std::string> INDEX_LIST = {
    "qor_clientes_metadata_pending", "qor_equipos_metadata_pending", "qor_facturas_metadata_pending",
    "qor_productos_metadata_pending", "qor_revendedores_metadata_pending", "qor_telefonos_metadata_pending",
    "qor_venta_items_metadata_pending", "qor_ventas_metadata_pending", "qor_equipos_clear_lock",
    "index_client_account_movements_clientId", "index_client_account_movements_client_occurred",
    "index_client_account_movements_source", "index_clientes_normalizedName", "index_clientes_normalizedPhone",
    "index_cuadre_movements_cuadreId", "index_cuadre_movements_source", "index_cuadres_period",
    "index_equipo_fotos_equipoId", "index_equipos_clientId", "index_equipos_fechaEntrega",
    "index_equipos_recibimiento", "index_ventas_fecha", "index_facturas_clientId", "index_linked_devices_deviceId",
    "index_sync_operations_origin_occurred", "index_sync_state_peerDeviceId",
    "index_tombstones_deletedAt", "index_users_id", "index_users_username",
    "index_venta_items_ventaId", "index_ventas_clientId", "index_visual_captures_inspectionId",
    "index_visual_damage_markers_inspection_angle", "index_visual_damage_markers_inspectionId",
    "index_visual_inspections_equipmentId", "index_visual_inspections_equipment_type_created",
};

std::vector<std::string> sorted_indexes()
{
    auto out = INDEX_LIST;
    std::sort(out.begin(), out.end());
    return out;
}
// Must stay below INDEX_LIST: objects at this level are initialised in the order they are written,
// and the sort would otherwise read an empty list.
const std::vector<std::string> INDEXES = sorted_indexes();

// A customers table whose columns differ from the added ones only in letter case.
const char* CASE_SCHEMA = "CREATE TABLE clientes (id VARCHAR PRIMARY KEY, nombre VARCHAR, telefono VARCHAR, "
                          "direccion VARCHAR, nota VARCHAR, NORMALIZEDNAME TEXT NOT NULL DEFAULT '', "
                          "Created_At DATETIME);"
                          "INSERT INTO clientes (id, nombre, telefono) VALUES ('c1', 'Ana', '1');";
// clang-format on

class MigrationTest : public ::testing::Test
{
protected:
    std::string path() const
    {
        return (dir.path() / "qor_local.db").string();
    }
    // Stands for one start of the program: the Database is built, brought up to date and destroyed
    // again, so nothing but the file carries over to the next call. The protector is new each time
    // as well, yet a later one must read what an earlier one protected. Returns the schema version
    // init_db reports.
    int init(std::string* output = nullptr)
    {
        Database db(path(), std::make_shared<platform::MemorySecretProtector>());
        std::ostringstream out;
        const int version = db.init_db(out);
        if (output != nullptr) {
            *output = out.str();
        }
        return version;
    }
    void seed(const char* sql, int version)
    {
        Connection c(path());
        c.exec(sql);
        c.exec("PRAGMA user_version = " + std::to_string(version));
    }
    std::string value(const std::string& sql)
    {
        Connection c(path());
        auto rows = c.rows(sql);
        // A missing row gives a text of its own, so it cannot pass for a stored NULL.
        return rows.empty() ? "<no row>" : str(rows.front().front());
    }
    qor::testing::TempDir dir;
};

TEST_F(MigrationTest, NewFileGetsExactlyTheDeclaredSchema)
{
    std::string output;
    EXPECT_EQ(init(&output), 6);
    // The whole output is compared, so any additional line printed by the start fails here.
    EXPECT_EQ(output, "--- INICIALIZANDO DB EN: " + path() + " ---\n--- BASE LOCAL LISTA (ESQUEMA 6) ---\n");
    Connection c(path());
    std::vector<std::string> expected_tables;
    for (const auto& [table, columns] : NEW_COLUMNS) {
        expected_tables.push_back(table);
        EXPECT_EQ(columns_of(c, table), split(columns)) << table;
        std::vector<std::string> fks;
        if (NEW_FOREIGN_KEYS.count(table) != 0) {
            for (auto fk : split(NEW_FOREIGN_KEYS.at(table))) {
                // Turns "ventaId->ventas.id|CASCADE" back into the form foreign_keys_of()
                // produces.
                std::replace(fk.begin(), fk.end(), '|', ' ');
                fks.push_back(fk);
            }
        }
        std::sort(fks.begin(), fks.end());
        EXPECT_EQ(foreign_keys_of(c, table), fks) << table;
    }
    // Compares complete lists, so an extra table fails as well as a missing one. The same holds
    // for the indexes below.
    EXPECT_EQ(table_names(c), expected_tables);
    EXPECT_EQ(index_names(c), INDEXES);
    // Unique and check rules: named in the declarations of the tables made from them, unnamed in the
    // tables the migrations make.
    struct Rule
    {
        const char* table;
        // Searched for in the stored CREATE statement as plain text, so blanks and letter case
        // must match: "UNIQUE (codigoBarras)" has a blank, "UNIQUE(equipoId, position)" has none.
        const char* text;
    };
    for (const Rule& rule : std::initializer_list<Rule> { { "productos", "UNIQUE (codigoBarras)" },
             { "equipo_fotos", "CHECK(position >= 0 AND position <= 3)" },
             { "equipo_fotos", "UNIQUE(equipoId, position)" },
             { "visual_captures", "UNIQUE(inspectionId, angle)" },
             { "cuadres", "UNIQUE(periodType, periodStart, periodEndExclusive)" },
             { "linked_devices", "deviceId TEXT NOT NULL UNIQUE" },
             { "sync_operations", "CHECK(kind IN ('UPSERT', 'DELETE'))" },
             { "sync_state", "UNIQUE(peerDeviceId, recordType)" },
             { "record_revisions", "UNIQUE(recordType, recordId)" },
             { "tombstones", "UNIQUE(recordType, recordId)" },
             { "portable_record_metadata", "UNIQUE(recordType, recordId)" } }) {
        EXPECT_NE(value(std::string("SELECT sql FROM sqlite_master WHERE name = '") + rule.table + "'").find(rule.text),
            std::string::npos)
            << rule.table << ": " << rule.text;
    }
    // The user name is made unique by an index rather than by the table's declaration, so the
    // search above would not find it.
    EXPECT_EQ(value("SELECT \"unique\" FROM pragma_index_list('users') WHERE name = 'index_users_username'"), "1");
}

TEST_F(MigrationTest, RunningAgainChangesNothing)
{
    init();
    Connection c(path());
    const std::string before = schema_dump(c);
    // An index made and dropped again in one start leaves the same schema, but is built over its whole table.
    const std::string cookie = value("PRAGMA schema_version");
    std::string output;
    EXPECT_EQ(init(&output), 6);
    EXPECT_EQ(schema_dump(c), before);
    // SQLite raises this number at every schema change, so the same value proves that the second
    // start changed no schema object, not even for a moment.
    EXPECT_EQ(value("PRAGMA schema_version"), cookie);
    EXPECT_NE(output.find("(ESQUEMA 6)"), std::string::npos);
}

TEST_F(MigrationTest, TheListOfRepairsToBookAgainThatAnEarlierVersionKeptGoes)
{
    init();
    {
        // As the earlier version left it: a list fed by triggers on the repairs and the customers.
        Connection c(path());
        // The file already stands at version 6 here, so the clean-up below cannot depend on a
        // version step that is still to run.
        c.exec("CREATE TABLE qor_repair_booking_pending (stamp INTEGER PRIMARY KEY AUTOINCREMENT, repairId TEXT NOT "
               "NULL UNIQUE)");
        c.exec("CREATE TRIGGER qor_repair_booking_equipos_insert AFTER INSERT ON equipos BEGIN INSERT OR REPLACE "
               "INTO qor_repair_booking_pending (repairId) VALUES (NEW.id); END");
        c.exec("CREATE TRIGGER qor_repair_booking_equipos_update AFTER UPDATE ON equipos BEGIN INSERT OR REPLACE "
               "INTO qor_repair_booking_pending (repairId) VALUES (NEW.id); END");
        c.exec("CREATE TRIGGER qor_repair_booking_clientes_insert AFTER INSERT ON clientes BEGIN INSERT OR REPLACE "
               "INTO qor_repair_booking_pending (repairId) SELECT id FROM equipos WHERE clientId = NEW.id; END");
        c.exec("CREATE TRIGGER qor_repair_booking_clientes_update AFTER UPDATE OF is_deleted ON clientes BEGIN "
               "INSERT OR REPLACE INTO qor_repair_booking_pending (repairId) SELECT id FROM equipos WHERE clientId "
               "= NEW.id; END");
    }
    EXPECT_EQ(init(), 6);
    // In LIKE an underscore matches any character; the escapes make it literal, so only names with
    // this exact prefix count.
    EXPECT_EQ(
        value("SELECT COUNT(*) FROM sqlite_master WHERE name LIKE 'qor\\_repair\\_booking\\_%' ESCAPE '\\'"), "0");
    // Writes to the tables the triggers watched still go through (a trigger left without its table would refuse them).
    Connection c(path());
    // The new customer, the new repair and the changed price would fire three of the four old
    // triggers; exec throws if one were left pointing at the dropped table.
    c.exec("INSERT INTO clientes (id, nombre, normalizedName, normalizedPhone, is_deleted, revision) VALUES ('c-1', "
           "'Ana', 'ana', '', 0, 1)");
    c.exec(
        "INSERT INTO equipos (id, clientId, precio, abono, is_deleted, revision) VALUES ('e-1', 'c-1', 10, 0, 0, 1)");
    c.exec("UPDATE equipos SET precio = 20 WHERE id = 'e-1'");
}

TEST_F(MigrationTest, OldFileIsUpgradedAndItsDataFixed)
{
    seed(OLD_SCHEMA, 0);
    EXPECT_EQ(init(), 6);
    Connection c(path());
    EXPECT_EQ(value("PRAGMA user_version"), "6");
    std::vector<std::string> expected_tables;
    for (const auto& [table, columns] : NEW_COLUMNS) {
        expected_tables.push_back(table);
    }
    EXPECT_EQ(table_names(c), expected_tables);
    // Columns of the older version keep a partial index of the rows whose value their successor still lacks.
    auto indexes = INDEXES;
    // These exist only where the file has the older link columns, so they are no part of INDEXES.
    for (const char* legacy :
        { "qor_ventas_clienteId_pending", "qor_venta_items_venta_id_pending", "qor_venta_items_producto_id_pending" }) {
        // Inserting at the lower bound keeps the list sorted, as index_names() returns it.
        indexes.insert(std::lower_bound(indexes.begin(), indexes.end(), legacy), legacy);
    }
    EXPECT_EQ(index_names(c), indexes);

    // Columns the migrations add, with their own declarations.
    const std::string added = "created_at:DATETIME updated_at:DATETIME deleted_at:DATETIME "
                              "is_deleted:BOOLEAN!=0 revision:INTEGER!=1 originDeviceId:TEXT";
    auto productos = columns_of(c, "productos");
    // Added columns land at the end of a table, so the last six are compared. Unlike on a new
    // file, is_deleted and revision carry defaults here: SQLite refuses to add a NOT NULL column
    // without one to a table.
    EXPECT_EQ(std::vector<std::string>(productos.end() - 6, productos.end()), split(added));
    auto clientes = columns_of(c, "clientes");
    EXPECT_EQ(std::vector<std::string>(clientes.end() - 2, clientes.end()),
        split("normalizedName:TEXT!='' normalizedPhone:TEXT!=''"));
    EXPECT_EQ(columns_of(c, "venta_items").back(), "productoId:TEXT");
    // Foreign keys differ between old and new files: the upgrade adds the missing columns but
    // leaves the old repairs table without the keys a new file declares.
    EXPECT_TRUE(foreign_keys_of(c, "equipos").empty());

    struct Row
    {
        const char* name;
        const char* sql;
        const char* expected;
    };
    // One query for each rule. Creation dates come from the record's own date (intake, issue or
    // sale) and from the clock where there is none; updated_at follows created_at. Revisions that
    // are empty, zero or negative become 1, while 7 stays. A repair gets a customer when its phone
    // belongs to exactly one; with no phone, or one shared by two customers, it stays unlinked.
    const std::vector<Row> rows = {
        { "CreatedFromIntake", "SELECT created_at FROM equipos WHERE id = 'e-linked'", "2024-05-01 10:00:00" },
        { "UpdatedFollowsCreated", "SELECT updated_at FROM equipos WHERE id = 'e-linked'", "2024-05-01 10:00:00" },
        { "CreatedFromIssue", "SELECT created_at FROM facturas", "2024-01-02 03:04:05" },
        { "CreatedFromSaleDate",
            "SELECT created_at || '/' || updated_at FROM ventas",
            "2024-03-04 05:06:07/2024-03-04 05:06:07" },
        { "CreatedNowWithoutSource",
            "SELECT created_at IS NOT NULL AND revision = 1 AND is_deleted = 0 FROM productos",
            "1" },
        { "RevisionEmpty", "SELECT revision FROM telefonos WHERE id = 't-null'", "1" },
        { "RevisionZero", "SELECT revision FROM telefonos WHERE id = 't-zero'", "1" },
        { "RevisionNegative", "SELECT revision FROM telefonos WHERE id = 't-neg'", "1" },
        { "RevisionKept", "SELECT revision FROM telefonos WHERE id = 't-seven'", "7" },
        { "DeletedGetsUpdatedAt", "SELECT deleted_at FROM revendedores WHERE id = 'r-del'", "2024-02-02 00:00:00" },
        { "LiveKeepsNoDeletedAt", "SELECT deleted_at FROM revendedores WHERE id = 'r-live'", "NULL" },
        { "NameKey", "SELECT normalizedName FROM clientes WHERE id = 'c1'", "jose perez" },
        { "PhoneKey", "SELECT normalizedPhone FROM clientes WHERE id = 'c2'", "7771234" },
        { "RepairLinkedByUniquePhone", "SELECT clientId FROM equipos WHERE id = 'e-linked'", "c1" },
        { "RepairWithoutPhoneUnlinked", "SELECT clientId FROM equipos WHERE id = 'e-nophone'", "NULL" },
        { "RepairWithSharedPhoneUnlinked", "SELECT clientId FROM equipos WHERE id = 'e-shared'", "NULL" },
        { "SaleCustomerCopied", "SELECT clientId || '/' || clienteId FROM ventas", "c1/c1" },
        { "LineSaleCopied", "SELECT ventaId FROM venta_items", "v1" },
        { "LineProductCopied", "SELECT productoId FROM venta_items", "p1" },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(value(row.sql), row.expected) << row.name;
    }

    // The record layer reads the upgraded rows, including times written without a fraction.
    Database db(path(), std::make_shared<platform::MemorySecretProtector>());
    auto s = db.SessionLocal();
    auto repair = s.get<EquipoDB>("e-linked");
    ASSERT_NE(repair, nullptr);
    // The stored text is "2024-05-01 10:00:00", without the fraction of a second.
    EXPECT_EQ(repair->createdAt, make_datetime(2024, 5, 1, 10));
    EXPECT_EQ(*repair->clientId, "c1");
    // Filters by the older column while productoId is read below from its successor, so both
    // columns have to hold the values.
    auto line = s.query<VentaItemDB>().where(col("venta_id") == "v1").one_or_none();
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(*line->productoId, "p1");
}

TEST_F(MigrationTest, LaterStartsLinkRepairsSavedWithoutCustomer)
{
    seed(OLD_SCHEMA, 0);
    init();
    {
        Connection c(path());
        // Both repairs carry the phone of c1. The empty customer id of e-new counts as no customer
        // and is filled in; e-other already has c2 and must keep it although the phone says
        // otherwise.
        c.exec("INSERT INTO equipos (id, telefonoCliente, clientId) VALUES ('e-new', '5550101', ''), "
               "('e-other', '5550101', 'c2')");
    }
    init();
    EXPECT_EQ(value("SELECT clientId FROM equipos WHERE id = 'e-new'"), "c1");
    EXPECT_EQ(value("SELECT clientId FROM equipos WHERE id = 'e-other'"), "c2");
}

TEST_F(MigrationTest, ColumnDifferingOnlyInCaseCountsAsPresent)
{
    seed(CASE_SCHEMA, 0);
    EXPECT_EQ(init(), 6);
    // SQLite compares column names without regard to case, so adding normalizedName beside
    // NORMALIZEDNAME would fail as a duplicate. The existing column is used instead and gets "ana"
    // from "Ana".
    EXPECT_EQ(value("SELECT NORMALIZEDNAME FROM clientes"), "ana");
}

TEST_F(MigrationTest, FileAboveTargetVersionIsLeftAlone)
{
    // Version 9 lies above the target of 6, and the customers table lacks the key columns, so any
    // migration that ran would show.
    seed("CREATE TABLE clientes (id VARCHAR PRIMARY KEY, nombre VARCHAR, telefono VARCHAR);"
         "INSERT INTO clientes VALUES ('c1', 'Ana', '1')",
        9);
    std::string output;
    EXPECT_EQ(init(&output), 9);
    EXPECT_NE(output.find("(ESQUEMA 9)"), std::string::npos);
    Connection c(path());
    EXPECT_EQ(value("PRAGMA user_version"), "9");
    // The customers table keeps its three columns, without keys or metadata.
    EXPECT_EQ(columns_of(c, "clientes"), split("id:VARCHAR* nombre:VARCHAR telefono:VARCHAR"));
    // Only the record classes' missing tables are made; no migration table and no migration index.
    EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'index_clientes_normalizedName'"), "0");
    // Tells who made the table: the record class declares VARCHAR columns, while the migration's
    // own statement uses TEXT, as the expected columns of a new file show.
    EXPECT_EQ(value("SELECT sql LIKE '%VARCHAR%' FROM sqlite_master WHERE name = 'equipo_fotos'"), "1");
}

TEST_F(MigrationTest, FileAtVersionThreeRunsEveryMigration)
{
    // The stamp says 3 but the tables are the old ones, so the customer keys and the metadata
    // table must be made whatever the number claims.
    seed(OLD_SCHEMA, 3);
    EXPECT_EQ(init(), 6);
    EXPECT_EQ(value("SELECT normalizedName FROM clientes WHERE id = 'c1'"), "jose perez");
    EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'portable_record_metadata'"), "1");
}

TEST_F(MigrationTest, FailureLeavesTheFileAsItWas)
{
    // A table standing where migration 4 wants an index makes that migration fail.
    seed(OLD_SCHEMA, 2);
    {
        Connection c(path());
        // Tables and indexes share one set of names in SQLite, so creating the index of this name
        // fails.
        c.exec("CREATE TABLE index_visual_inspections_equipmentId (x INTEGER)");
    }
    Connection c(path());
    // Taken with the blocking table already in place. The same dump afterwards, version number
    // included, means that no part of the failed start was kept.
    const std::string before = schema_dump(c);
    EXPECT_THROW(init(), DatabaseError);
    EXPECT_EQ(schema_dump(c), before);
    EXPECT_EQ(value("PRAGMA user_version"), "2");
    EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE name = 'equipo_fotos'"), "0");
}

TEST_F(MigrationTest, AnOlderFileWithAHundredThousandRowsInOneTableStarts)
{
    // Its metadata migration fills every row in one statement inside a savepoint: a journal of many MiB.
    big_shop::ShopOptions options;
    // Fills products alone: the case needs one large table, and the other kinds would just cost
    // time.
    options.size = big_shop::ShopSize { .customers = 0,
        .products = 100'000,
        .phones = 0,
        .repairs = 0,
        .sales = 0,
        .sale_lines = 0,
        .ledger_movements = 0,
        .resellers = 0,
        .inspections = 0,
        .invoices = 0,
        .cash_summaries = 0 };
    options.format = big_shop::FileFormat::Older;
    options.last_day = "2026-03-04";
    (void)big_shop::generate_shop(dir.path(), options);
    // Stops the test if the generator made fewer rows, since a small table would pass without
    // touching the large journal this case is about.
    ASSERT_EQ(value("SELECT COUNT(*) FROM productos"), "100000");

    EXPECT_EQ(init(), TARGET_SCHEMA_VERSION);
    // One row left without its dates would show that the statement had not reached the whole
    // table.
    EXPECT_EQ(value("SELECT COUNT(*) FROM productos WHERE created_at IS NULL OR updated_at IS NULL"), "0");
}

TEST_F(MigrationTest, LaterStartsRewriteOnlyRowsThatNeedIt)
{
    seed(OLD_SCHEMA, 0);
    init();
    // Every row a later start writes lands in this log.
    {
        Connection c(path());
        c.exec("CREATE TABLE rewritten (tbl TEXT, id TEXT)");
        for (const char* table :
            { "productos", "telefonos", "equipos", "ventas", "venta_items", "clientes", "revendedores", "facturas" }) {
            // An UPDATE fires this even when it writes the value a column already holds, so a
            // needless rewrite is logged as well.
            c.exec(std::string("CREATE TRIGGER log_") + table + " AFTER UPDATE ON " + table
                + " BEGIN INSERT INTO rewritten VALUES ('" + table + "', new.id); END");
        }
    }
    init();
    EXPECT_EQ(value("SELECT COUNT(*) FROM rewritten"), "0");

    // Rows an older writer left incomplete are the only ones written, with the values the rules give.
    {
        Connection c(path());
        // Four kinds of unfinished row: a wrong name key, a product without dates, a deleted
        // reseller without its deletion date, and a repair without a customer. The repair has its
        // dates set, so the link is the one thing it lacks.
        c.exec("UPDATE clientes SET normalizedName = 'stale' WHERE id = 'c2';"
               "INSERT INTO productos (id, nombre) VALUES ('p2', 'Funda');"
               "UPDATE revendedores SET deleted_at = NULL WHERE id = 'r-del';"
               "INSERT INTO equipos (id, telefonoCliente, created_at, updated_at) "
               "VALUES ('e-late', '(555) 0101', '2024-01-01 00:00:00', '2024-01-01 00:00:00');");
        // The updates just made were logged too; the log must hold nothing but what the next start
        // writes.
        c.exec("DELETE FROM rewritten");
    }
    init();
    Connection c(path());
    std::vector<std::string> written;
    // DISTINCT because one start may write the same row in more than one step.
    for (const auto& row : c.rows("SELECT DISTINCT tbl || ':' || id FROM rewritten ORDER BY 1")) {
        written.push_back(str(row[0]));
    }
    EXPECT_EQ(
        written, (std::vector<std::string> { "clientes:c2", "equipos:e-late", "productos:p2", "revendedores:r-del" }));
    EXPECT_EQ(value("SELECT normalizedName FROM clientes WHERE id = 'c2'"), "dos");
    // The key of "(555) 0101" keeps the digits alone, 5550101, which is the phone of c1.
    EXPECT_EQ(value("SELECT clientId FROM equipos WHERE id = 'e-late'"), "c1");
    EXPECT_EQ(value("SELECT deleted_at FROM revendedores WHERE id = 'r-del'"), "2024-02-02 00:00:00");
    EXPECT_EQ(value("SELECT created_at IS NOT NULL AND updated_at = created_at AND revision = 1 FROM productos "
                    "WHERE id = 'p2'"),
        "1");
}

// A start with nothing to do must not read every row: the metadata check is a look-up in a partial index, and
// only customers written since the last start (by any writer of the file) have their keys recomputed.
TEST_F(MigrationTest, LaterStartsLookUpOnlyTheRowsThatMayNeedWork)
{
    seed(OLD_SCHEMA, 0);
    init();
    Connection c(path());
    for (const char* table :
        { "productos", "telefonos", "equipos", "ventas", "venta_items", "clientes", "revendedores", "facturas" }) {
        std::string plan;
        // SQLite uses a partial index only where the query's condition implies the index's own, so
        // the wording of this WHERE matters and not just its meaning. The plan text then names the
        // index.
        for (const auto& row : c.rows(std::string("EXPLAIN QUERY PLAN SELECT 1 FROM ") + table
                 + " WHERE created_at IS NULL OR updated_at IS NULL OR is_deleted IS NULL OR revision IS NULL OR "
                   "revision < 1 OR (is_deleted = 1 AND deleted_at IS NULL) LIMIT 1")) {
            plan += str(row.back()) + ";";
        }
        EXPECT_NE(plan.find(std::string("USING INDEX qor_") + table + "_metadata_pending"), std::string::npos)
            << table << ": " << plan;
    }
    // The start worked off the list, so whatever appears on it below comes from the edits that
    // follow.
    EXPECT_EQ(value("SELECT COUNT(*) FROM qor_clientes_identity_recheck"), "0");
    // A stored key changed alone (by a tool that does not know the rule) is recomputed as well.
    c.exec("UPDATE clientes SET telefono = '(555) 0199' WHERE id = 'c2';"
           "INSERT INTO clientes (id, nombre) VALUES ('c-tool', 'Ñandú  Gómez');"
           "UPDATE clientes SET normalizedPhone = '000' WHERE id = 'c3';"
           "UPDATE productos SET nombre = 'Otra' WHERE 1;");
    // The changed phone, the new customer and the overwritten key are all noted; renaming products
    // notes nothing. "c-tool" comes first because a hyphen sorts before the digits.
    EXPECT_EQ(value("SELECT group_concat(id, ',') FROM (SELECT id FROM qor_clientes_identity_recheck ORDER BY id)"),
        "c-tool,c2,c3");
    init();
    EXPECT_EQ(value("SELECT normalizedPhone FROM clientes WHERE id = 'c2'"), "5550199");
    // The key follows from the stored phone, so the "000" written by hand is replaced although the
    // phone itself did not change.
    EXPECT_EQ(value("SELECT normalizedPhone FROM clientes WHERE id = 'c3'"), "7771234");
    // The key is in lower case, without accents, and the two blanks of "Ñandú  Gómez" become one.
    EXPECT_EQ(value("SELECT normalizedName FROM clientes WHERE id = 'c-tool'"), "nandu gomez");
    // A customer stays on the list until a start has handled it; were the list not emptied, each
    // later start would do the same work again.
    EXPECT_EQ(value("SELECT COUNT(*) FROM qor_clientes_identity_recheck"), "0");
}

// A tool that rebuilds the customers table, or drops a trigger, leaves changes that no trigger noted: the next
// start recomputes every customer's keys, so the one whose phone changed meanwhile is found by its new phone.
TEST_F(MigrationTest, CustomersChangedWhileAnIdentityTriggerWasMissingGetFreshKeys)
{
    struct Case
    {
        const char* name;
        const char* sql; ///< what the tool did, with stale keys left in customer `id`
        // The customer whose keys are checked after the next start; phone_key and name_key are the
        // values expected there.
        const char* id;
        const char* phone_key;
        const char* name_key;
    };
    constexpr const char* EDIT =
        "UPDATE clientes SET telefono = '0424 555 7777', nombre = 'Ána  María' WHERE id = 'c1'";
    // Dropping a table drops its triggers, and CREATE TABLE AS SELECT copies rows but no triggers.
    // The edit that comes last is therefore noted by nobody. The string must outlive the cases,
    // which keep a pointer into it.
    const std::string rebuild =
        std::string("CREATE TABLE clientes_rebuilt AS SELECT * FROM clientes; DROP TABLE clientes; "
                    "ALTER TABLE clientes_rebuilt RENAME TO clientes; ")
        + EDIT;
    // In the first case the new customer arrives with empty keys; in the other two c1 keeps the
    // keys of "Ana" and 0412-555-0101 while its name and phone change.
    const Case cases[] = {
        { "insert trigger dropped",
            "DROP TRIGGER qor_clientes_identity_insert; INSERT INTO clientes (id, nombre, telefono, normalizedName, "
            "normalizedPhone, revision) VALUES ('c2', 'Bea  Ruiz', '(0416) 555-1234', '', '', 1)",
            "c2",
            "04165551234",
            "bea ruiz" },
        { "update trigger dropped",
            "DROP TRIGGER qor_clientes_identity_update; UPDATE clientes SET telefono = '0424 555 7777', nombre = "
            "'Ána  María' WHERE id = 'c1'",
            "c1",
            "04245557777",
            "ana maria" },
        { "table rebuilt", rebuild.c_str(), "c1", "04245557777", "ana maria" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case begins with a new file; no connection is open at this point.
        std::filesystem::remove(path());
        init();
        {
            Connection db(path());
            // The keys written here already fit the name and phone, so a wrong key found later can
            // come only from the tool's edit.
            db.exec("INSERT INTO clientes (id, nombre, telefono, normalizedName, normalizedPhone, revision) VALUES "
                    "('c1', 'Ana', '0412-555-0101', 'ana', '04125550101', 1)");
        }
        // Inserting c1 put it on the recheck list; this start works the list off.
        init();
        // With the list empty, the keys can become right later only if the start notices the
        // missing trigger itself.
        ASSERT_EQ(value("SELECT COUNT(*) FROM qor_clientes_identity_recheck"), "0");
        {
            Connection db(path());
            db.exec(c.sql);
        }
        init();
        const std::string id = c.id;
        EXPECT_EQ(value("SELECT normalizedPhone FROM clientes WHERE id = '" + id + "'"), c.phone_key);
        EXPECT_EQ(value("SELECT normalizedName FROM clientes WHERE id = '" + id + "'"), c.name_key);
        EXPECT_EQ(value("SELECT COUNT(*) FROM qor_clientes_identity_recheck"), "0");
        // The start must also put the triggers back, or changes made after it would go unnoted
        // again.
        EXPECT_EQ(value("SELECT COUNT(*) FROM sqlite_master WHERE type = 'trigger' AND name IN "
                        "('qor_clientes_identity_insert', 'qor_clientes_identity_update')"),
            "2");
    }
}

// A walk-in repair is linked to the one customer with its phone. A start reads the repairs for that only after
// a writer (this program, an older one, a tool) changed a repair without a customer or a customer's phone, or
// after a trigger that notes such changes went missing.
TEST_F(MigrationTest, RepairsAreLinkedAgainOnlyAfterAWriterChangedWhatLinksThem)
{
    struct Case
    {
        const char* name;
        const char* sql;
        const char* walk_in; ///< the customer of repair e-walk after the next start
    };
    // The phone of e-walk, 04245550000, belongs to nobody at first. A case gives the repair a
    // phone that c1 has, gives that phone to c2 or the new c3, or leaves one owner where there
    // were two. In the last but one, c1 and c2 share 04165559999 until c1 is deleted; the recheck
    // list is emptied just before, so the deletion alone has to cause the new look.
    const Case cases[] = {
        { "nothing changed", "", "" },
        { "repair written", "UPDATE equipos SET telefonoCliente = '0412-555-0101' WHERE id = 'e-walk'", "c1" },
        { "customer's phone changed", "UPDATE clientes SET telefono = '0424 555 0000' WHERE id = 'c2'", "c2" },
        { "customer added",
            "INSERT INTO clientes (id, nombre, telefono, normalizedName, normalizedPhone, revision) "
            "VALUES ('c3', 'Eva', '04245550000', 'eva', '04245550000', 1)",
            "c3" },
        { "second owner removed",
            "UPDATE equipos SET telefonoCliente = '04165559999' WHERE id = 'e-walk'; UPDATE clientes SET "
            "telefono = '0416 555 9999', normalizedPhone = '04165559999' WHERE id = 'c1'; DELETE FROM "
            "qor_equipos_link_recheck; DELETE FROM clientes WHERE id = 'c1'",
            "c2" },
        { "trigger dropped",
            "DROP TRIGGER qor_equipos_link_update; UPDATE equipos SET telefonoCliente = '0412 555 0101' WHERE id = "
            "'e-walk'",
            "c1" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path());
        init();
        {
            Connection db(path());
            db.exec("INSERT INTO clientes (id, nombre, telefono, normalizedName, normalizedPhone, revision) VALUES "
                    "('c1', 'Ana', '0412-555-0101', 'ana', '04125550101', 1),"
                    "('c2', 'Bea', '0416 555 9999', 'bea', '04165559999', 1);"
                    "INSERT INTO equipos (id, telefonoCliente, revision) VALUES ('e-walk', '0424 555 0000', 1)");
        }
        // The rows just inserted were noted as changes; this start works them off so that the case
        // begins from a quiet file.
        init();
        EXPECT_EQ(value("SELECT COALESCE(clientId, '') FROM equipos WHERE id = 'e-walk'"), "");
        {
            // A repair with c1's phone that no writer noted: a start that read every repair would link it.
            Connection db(path());
            // The insert is noted by a trigger and the note deleted at once, which leaves a repair
            // that would match c1 if anyone looked.
            db.exec("INSERT INTO equipos (id, telefonoCliente, revision) VALUES ('e-quiet', '0412-555-0101', 1);"
                    "DELETE FROM qor_equipos_link_recheck;");
            // For the case without changes the text is empty and nothing runs.
            db.exec(c.sql);
        }
        init();
        EXPECT_EQ(value("SELECT COALESCE(clientId, '') FROM equipos WHERE id = 'e-walk'"), c.walk_in);
        EXPECT_EQ(value("SELECT COUNT(*) FROM qor_equipos_link_recheck"), "0");
        // Checked in this case alone: in the others the start does read the repairs and may link
        // e-quiet along with e-walk.
        if (std::string(c.name) == "nothing changed") {
            EXPECT_EQ(value("SELECT COALESCE(clientId, '') FROM equipos WHERE id = 'e-quiet'"), "");
        }
    }
}

// The workshop board walks its sort column's index instead of sorting every repair, and a period reads only
// its own sales and deliveries, on a new file and on an upgraded older one alike.
TEST_F(MigrationTest, ListsAndPeriodsReadThroughTheirIndexes)
{
    // Joins the last column of the plan, its readable description, into one line to search in. The
    // parameters are bound as in real use, so the planner sees the same statement.
    const auto plan_of = [this](const std::string& sql, const std::vector<Value>& params) {
        Connection c(path());
        std::string plan;
        for (const auto& row : c.rows("EXPLAIN QUERY PLAN " + sql, params)) {
            plan += str(row.back()) + ";";
        }
        return plan;
    };
    const DateTime june = make_datetime(2025, 6, 1, 0, 0);
    const DateTime july = make_datetime(2025, 7, 1, 0, 0);
    const auto sales = period_condition("fecha", june, july);
    const auto deliveries = period_condition("fechaEntrega", june, july);
    // Both ends of the period must be bound parameters. The condition is appended to the queries
    // below, so it brings its own leading AND.
    ASSERT_EQ(sales.params.size(), 2U);
    struct Case
    {
        std::string sql;
        std::vector<Value> params;
        const char* index;
    };
    // The first query stands for the board, which shows every live repair; the rest read sales and
    // deliveries of June 2025.
    const std::vector<Case> cases = {
        { "SELECT id, nombreCliente, telefonoCliente, marca, modelo, serial, falla, estado, notasTecnicas, precio, "
          "localImagePath FROM equipos WHERE COALESCE(is_deleted, 0) = 0 ORDER BY recibimiento DESC",
            {},
            "index_equipos_recibimiento" },
        { "SELECT id, fecha, totalVenta, totalCosto, nombreCliente FROM ventas WHERE is_deleted = 0" + sales.where
                + " ORDER BY fecha",
            sales.params,
            "index_ventas_fecha" },
        { "SELECT fecha, totalVenta FROM ventas WHERE is_deleted = 0" + sales.where,
            sales.params,
            "index_ventas_fecha" },
        { "SELECT id, fechaEntrega, estado, precio, nombreCliente, marca, modelo FROM equipos WHERE is_deleted = 0 "
          "AND fechaEntrega IS NOT NULL"
                + deliveries.where + " ORDER BY fechaEntrega",
            deliveries.params,
            "index_equipos_fechaEntrega" },
    };
    // An upgraded file has its tables declared differently and its columns in another order, so
    // the plans are checked on both kinds.
    for (const bool older : { false, true }) {
        if (older) {
            std::filesystem::remove(path());
            seed(OLD_SCHEMA, 0);
        }
        init();
        for (const Case& c : cases) {
            const std::string plan = plan_of(c.sql, c.params);
            EXPECT_NE(plan.find(std::string("USING INDEX ") + c.index), std::string::npos) << c.sql << ": " << plan;
            // SQLite names a temporary B-tree in the plan when it has to sort by itself; without
            // one, the order comes straight from the index.
            EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << c.sql << ": " << plan;
            if (!c.params.empty()) {
                // SEARCH means that the index is entered at the bounds of the period, while SCAN
                // would walk all of it. The board has no bounds, so a scan of its index is
                // accepted.
                EXPECT_NE(plan.find("SEARCH"), std::string::npos) << c.sql << ": " << plan;
            }
        }
    }
}

TEST_F(MigrationTest, DeviceLocksStoredInClearAreProtectedOnceWithoutChangingTheRecord)
{
    seed(OLD_SCHEMA, 0);
    {
        Connection c(path());
        // The intake date matters: the upgrade takes both record dates from it, which gives the
        // check below a known value for updated_at.
        c.exec("INSERT INTO equipos (id, password, recibimiento) VALUES ('e-lock', 'PIN: 1234', '2024-03-03 09:00:00'),"
               "('e-empty', '', NULL)");
    }
    init();
    const std::string stored = value("SELECT password FROM equipos WHERE id = 'e-lock'");
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text begins with the prefix.
    EXPECT_EQ(stored.rfind(platform::PROTECTED_TEXT_PREFIX, 0), 0U) << stored;
    // Protecting a lock changes how it is stored, not the record, so the revision stays 1 and
    // updated_at keeps the intake date.
    EXPECT_EQ(value("SELECT revision || ' ' || updated_at FROM equipos WHERE id = 'e-lock'"), "1 2024-03-03 09:00:00");
    {
        // A lock an older program wrote in clear into an upgraded file.
        Connection c(path());
        // Revision 4 differs from the default of 1, so a start that reset or raised it would be
        // seen.
        c.exec("UPDATE equipos SET password = 'Patrón: 1-5-9', revision = 4 WHERE id = 'e-linked'");
    }
    const std::string linked = value("SELECT revision || ' ' || updated_at FROM equipos WHERE id = 'e-linked'");
    init();
    EXPECT_EQ(value("SELECT revision || ' ' || updated_at FROM equipos WHERE id = 'e-linked'"), linked);
    // An empty lock holds nothing to protect and stays empty.
    EXPECT_EQ(value("SELECT password FROM equipos WHERE id = 'e-empty'"), "");
    EXPECT_EQ(value("SELECT COUNT(*) FROM equipos WHERE password LIKE 'Patr%'"), "0");

    // Once protected, later starts leave the stored form as it is, and find that out without reading the
    // repairs: the locks still in clear are held by a partial index.
    init();
    // The same text as after the first start: a lock already protected must not be wrapped a
    // second time.
    EXPECT_EQ(value("SELECT password FROM equipos WHERE id = 'e-lock'"), stored);
    std::string plan;
    // Uses the very condition the program queries with, so a change there that no longer fits the
    // partial index fails here.
    for (const auto& row : Connection(path()).rows(
             "EXPLAIN QUERY PLAN SELECT id, password FROM equipos WHERE " + _clear_device_lock_condition())) {
        plan += str(row.back()) + ";";
    }
    EXPECT_NE(plan.find("USING INDEX qor_equipos_clear_lock"), std::string::npos) << plan;
    Database db(path(), std::make_shared<platform::MemorySecretProtector>());
    auto s = db.SessionLocal();
    // Read through the record layer, both locks come back in clear, accents included, although the
    // protector is a new object.
    EXPECT_EQ(*qor::testing::present(s.get<EquipoDB>("e-lock"), "EquipoDB")->password, "PIN: 1234");
    EXPECT_EQ(*qor::testing::present(s.get<EquipoDB>("e-linked"), "EquipoDB")->password, "Patrón: 1-5-9");
}

struct ShapeCase
{
    const char* name;
    const char* schema; ///< nullptr: a new file
    int version;
};

// Joins the file helpers of MigrationTest with a parameter; MigrationTest is a plain test class,
// so the parameter interface comes in as a second base.
class UpgradedShape : public MigrationTest, public ::testing::WithParamInterface<ShapeCase>
{
};

TEST_P(UpgradedShape, AcceptsEveryWriteOfTheShop)
{
    // Without a schema no file is written, and init() creates one at the current version.
    if (GetParam().schema != nullptr) {
        seed(GetParam().schema, GetParam().version);
    }
    init();
    Database db(path(), std::make_shared<platform::MemorySecretProtector>());
    {
        auto s = db.SessionLocal();
        ClienteDB c;
        c.id = "cx";
        c.set_nombre("Nueva Clienta");
        auto customer = s.add(std::move(c));
        auto movement = std::make_shared<ClientAccountMovementDB>();
        movement->id = "mx";
        movement->type = "CHARGE";
        movement->amountMinor = 2500;
        movement->occurredAt = qor::utc_now();
        // The movement is given no customer id; adding it to the customer's collection has to
        // supply it, as the amount query below shows.
        customer->accountMovements.add(movement);
        // Makes the lines vx-0, vx-1, vy-0 and vy-1. Their sale id is left unset and has to come
        // from the collection they are added to.
        for (const char* id : { "vx", "vy" }) {
            VentaDB v;
            v.id = id;
            v.clientId = "cx";
            auto sale = s.add(std::move(v));
            for (int i = 0; i < 2; ++i) {
                auto line = std::make_shared<VentaItemDB>();
                line->id = std::string(id) + "-" + std::to_string(i);
                line->productoId = "p1";
                line->cantidad = 1;
                line->precioUnitarioVenta = 10.0;
                sale->items.add(line);
            }
        }
        EquipoDB e;
        e.id = "ex";
        e.clientId = "cx";
        e.password = "1234";
        auto repair = s.add(std::move(e));
        for (int position = 0; position < 2; ++position) {
            auto photo = std::make_shared<EquipoFotoDB>();
            photo->id = "fx" + std::to_string(position);
            photo->localPath = "/f.jpg";
            photo->position = position;
            repair->photos.add(photo);
        }
        // Customer, sales, lines, repair and photos go in with one commit. A new file enforces
        // foreign keys between them, so parents must be inserted before their children.
        s.commit();
    }
    {
        // Changes of the link columns reach the older columns too.
        auto s = db.SessionLocal();
        // Moves one line from sale vx to vy and gives another line a different product, so both
        // link columns are changed on rows that already exist.
        qor::testing::present(s.get<VentaItemDB>("vx-1"), "VentaItemDB")->ventaId = "vy";
        qor::testing::present(s.get<VentaItemDB>("vy-0"), "VentaItemDB")->productoId = "p2";
        s.commit();
    }
    // Two lines of its own plus vx-1 make three.
    EXPECT_EQ(value("SELECT COUNT(*) FROM venta_items WHERE ventaId = 'vy'"), "3");
    EXPECT_EQ(value("SELECT COUNT(*) FROM equipo_fotos WHERE equipoId = 'ex'"), "2");
    EXPECT_EQ(value("SELECT amountMinor FROM client_account_movements WHERE clientId = 'cx'"), "2500");
    Connection c(path());
    // The older link columns exist only in some of the shapes. IS NOT also counts a pair where one
    // side is null, which a plain <> would pass over.
    if (_columns(c, "venta_items").count("venta_id") != 0) {
        EXPECT_EQ(
            value("SELECT COUNT(*) FROM venta_items WHERE ventaId IS NOT venta_id OR productoId IS NOT producto_id"),
            "0");
    }
    if (_columns(c, "ventas").count("clienteId") != 0) {
        EXPECT_EQ(value("SELECT COUNT(*) FROM ventas WHERE clientId IS NOT clienteId"), "0");
    }
    auto s = db.SessionLocal();
    EXPECT_EQ(s.load(s.get<VentaDB>("vy"), &VentaDB::items).size(), 3U);
    EXPECT_EQ(*qor::testing::present(s.get<EquipoDB>("ex"), "EquipoDB")->password, "1234");
}

// The same old tables are tried under three version numbers, because the number a file claims need
// not match what it holds. The case names become part of the test names.
INSTANTIATE_TEST_SUITE_P(Files,
    UpgradedShape,
    ::testing::Values(ShapeCase { "New", nullptr, 0 },
        ShapeCase { "OldAtVersion0", OLD_SCHEMA, 0 },
        ShapeCase { "OldAtVersion2", OLD_SCHEMA, 2 },
        ShapeCase { "OldAtVersion3", OLD_SCHEMA, 3 },
        ShapeCase { "CaseDifferingColumns", CASE_SCHEMA, 0 }),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(Quote, AcceptsOnlyPlainIdentifiers)
{
    EXPECT_EQ(_quote("normalizedName"), "\"normalizedName\"");
    EXPECT_EQ(_quote("_x1"), "\"_x1\"");
    // Identifiers are checked, not escaped: empty text, a blank, a hyphen, a quote, a leading
    // digit and a letter outside ASCII are each refused.
    for (const char* bad : { "", "with blank", "with-hyphen", "quo\"te", "1leading", "ñandu" }) {
        try {
            static_cast<void>(_quote(bad));
            // Reached only if no exception came, so a name wrongly accepted is reported and the
            // loop goes on with the next.
            ADD_FAILURE() << bad;
        } catch (const ValueError& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Invalid SQLite identifier: '") + bad + "'");
        }
    }
}

} // namespace
} // namespace qor::persistence::testing
