#include "core/persistence/migrations.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::persistence {

namespace {

constexpr std::array<std::string_view, 8> LEGACY_TABLES = {
    "productos", "telefonos", "equipos", "ventas", "venta_items", "clientes", "revendedores", "facturas"
};

std::optional<std::string> optional_text(const Value& value)
{
    if (is_null(value)) {
        return std::nullopt;
    }
    return value_text(value);
}

void run_index_statement(Connection& connection, const std::string& statement)
{
    // The table of the statement: the name after its last " ON ", up to "(", without quotes.
    const auto on = statement.rfind(" ON ");
    std::string table = statement.substr(on + 4);
    table = table.substr(0, table.find('('));
    table = text::strip(table);
    if (table.size() >= 2 && table.front() == '"' && table.back() == '"') {
        table = table.substr(1, table.size() - 2);
    }
    if (_table_exists(connection, table)) {
        connection.exec(statement);
    }
}

} // namespace

std::string _normalize_name(const std::optional<std::string>& value)
{
    return normalize_client_name(value);
}

std::string _normalize_phone(const std::optional<std::string>& value)
{
    return normalize_client_phone(value);
}

std::string _quote(std::string_view identifier)
{
    bool valid = !identifier.empty();
    for (std::size_t i = 0; valid && i < identifier.size(); ++i) {
        const char c = identifier[i];
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        valid = letter || (i > 0 && digit);
    }
    if (!valid) {
        throw ValueError("Invalid SQLite identifier: '" + std::string(identifier) + "'");
    }
    return "\"" + std::string(identifier) + "\"";
}

bool _table_exists(Connection& connection, std::string_view table)
{
    return !connection.rows("SELECT 1 FROM sqlite_master WHERE type='table' AND name=? LIMIT 1", { std::string(table) })
                .empty();
}

std::set<std::string> _columns(Connection& connection, std::string_view table)
{
    std::set<std::string> out;
    if (!_table_exists(connection, table)) {
        return out;
    }
    for (const auto& row : connection.rows("PRAGMA table_info(" + _quote(table) + ")")) {
        out.insert(value_text(row[1]));
    }
    return out;
}

void _add_column(Connection& connection, std::string_view table, std::string_view name, std::string_view definition)
{
    if (!_table_exists(connection, table)) {
        return;
    }
    const std::string wanted = text::ascii_lower(name);
    for (const auto& existing : _columns(connection, table)) {
        if (text::ascii_lower(existing) == wanted) {
            return;
        }
    }
    connection.exec("ALTER TABLE " + _quote(table) + " ADD COLUMN " + _quote(name) + " " + std::string(definition));
}

namespace {

/// The rows the metadata migration completes. The same text in the partial index and the query: SQLite uses
/// a partial index only for a query whose condition repeats the index's.
constexpr std::string_view METADATA_PENDING =
    "created_at IS NULL OR updated_at IS NULL OR is_deleted IS NULL OR revision IS NULL OR revision < 1 OR "
    "(is_deleted = 1 AND deleted_at IS NULL)";

} // namespace

void _ensure_metadata_pending_index(Connection& connection, std::string_view table)
{
    connection.exec("CREATE INDEX IF NOT EXISTS " + _quote("qor_" + std::string(table) + "_metadata_pending") + " ON "
        + _quote(table) + "(revision) WHERE " + std::string(METADATA_PENDING));
}

void _ensure_identity_recheck(Connection& connection)
{
    // Every customer when the list is first made, then only those a writer (this program, an older one, a
    // tool) inserted or changed since the last start. A missing trigger (a table rebuilt without it) may have
    // let a change pass unnoted, so every customer is checked again then too.
    std::set<std::string> present;
    for (const auto& row : connection.rows("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name IN "
                                           "('qor_clientes_identity_insert', 'qor_clientes_identity_update')")) {
        present.insert(value_text(row[0]));
    }
    const bool listed = _table_exists(connection, "qor_clientes_identity_recheck") && present.size() == 2;
    connection.exec("CREATE TABLE IF NOT EXISTS qor_clientes_identity_recheck (id TEXT PRIMARY KEY)");
    connection.exec("CREATE TRIGGER IF NOT EXISTS qor_clientes_identity_insert AFTER INSERT ON clientes "
                    "WHEN NEW.id IS NOT NULL BEGIN "
                    "INSERT OR IGNORE INTO qor_clientes_identity_recheck(id) VALUES (NEW.id); END");
    connection.exec("CREATE TRIGGER IF NOT EXISTS qor_clientes_identity_update AFTER UPDATE OF id, nombre, "
                    "telefono, normalizedName, normalizedPhone ON clientes WHEN NEW.id IS NOT NULL BEGIN "
                    "INSERT OR IGNORE INTO qor_clientes_identity_recheck(id) VALUES (NEW.id); END");
    if (!listed) {
        connection.exec(
            "INSERT OR IGNORE INTO qor_clientes_identity_recheck(id) SELECT id FROM clientes WHERE id IS NOT NULL");
    }
}

void _ensure_repair_link_recheck(Connection& connection)
{
    // Linking a walk-in repair to a customer depends only on the repairs without a customer and on the
    // customers' phones: triggers note that a writer changed either, and a start with nothing noted reads no
    // repair. A missing trigger (a file this program never opened, a table rebuilt without it) may have let a
    // change pass unnoted, so the next start links as if everything had changed.
    struct Watch
    {
        const char* name;
        const char* table;
        const char* event;
    };
    static constexpr std::array<Watch, 5> WATCHES = {
        Watch { "qor_equipos_link_insert",
            "equipos",
            "AFTER INSERT ON equipos WHEN (NEW.clientId IS NULL OR NEW.clientId = '') AND NEW.telefonoCliente IS NOT "
            "NULL" },
        Watch { "qor_equipos_link_update", "equipos", "AFTER UPDATE OF clientId, telefonoCliente ON equipos" },
        Watch { "qor_clientes_link_insert", "clientes", "AFTER INSERT ON clientes" },
        Watch { "qor_clientes_link_update", "clientes", "AFTER UPDATE OF id, telefono, normalizedPhone ON clientes" },
        Watch { "qor_clientes_link_delete", "clientes", "AFTER DELETE ON clientes" },
    };
    std::set<std::string> present;
    for (const auto& row : connection.rows("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name LIKE "
                                           "'qor\\_%\\_link\\_%' ESCAPE '\\'")) {
        present.insert(value_text(row[0]));
    }
    const bool watched = _table_exists(connection, "qor_equipos_link_recheck")
        && std::all_of(
            WATCHES.begin(), WATCHES.end(), [&present](const Watch& watch) { return present.count(watch.name) != 0; });
    if (watched) {
        return;
    }
    connection.exec("CREATE TABLE IF NOT EXISTS qor_equipos_link_recheck (reason TEXT PRIMARY KEY) WITHOUT ROWID");
    for (const Watch& watch : WATCHES) {
        if (_table_exists(connection, watch.table)) {
            connection.exec(std::string("CREATE TRIGGER IF NOT EXISTS ") + watch.name + " " + watch.event
                + " BEGIN INSERT OR IGNORE INTO qor_equipos_link_recheck(reason) VALUES ('" + watch.table + "'); END");
        }
    }
    connection.exec("INSERT OR IGNORE INTO qor_equipos_link_recheck(reason) VALUES ('all')");
}

void _ensure_list_indexes(Connection& connection)
{
    // The columns the lists sort by and the periods select on: with them SQLite walks the index in order
    // instead of sorting every row, and reads only a period's rows. An older program ignores them.
    struct ListIndex
    {
        const char* name;
        const char* table;
        const char* column;
    };
    for (const ListIndex& index : { ListIndex { "index_equipos_recibimiento", "equipos", "recibimiento" },
             ListIndex { "index_equipos_fechaEntrega", "equipos", "fechaEntrega" },
             ListIndex { "index_ventas_fecha", "ventas", "fecha" } }) {
        if (_columns(connection, index.table).count(index.column) != 0) {
            connection.exec(std::string("CREATE INDEX IF NOT EXISTS ") + _quote(index.name) + " ON "
                + _quote(index.table) + "(" + _quote(index.column) + ")");
        }
    }
}

std::string _clear_device_lock_condition()
{
    const std::string_view prefix = platform::PROTECTED_TEXT_PREFIX;
    return "password IS NOT NULL AND password <> '' AND substr(password, 1, " + std::to_string(prefix.size()) + ") <> '"
        + std::string(prefix) + "'";
}

void _ensure_clear_device_lock_index(Connection& connection)
{
    if (_columns(connection, "equipos").count("password") != 0) {
        connection.exec(
            "CREATE INDEX IF NOT EXISTS qor_equipos_clear_lock ON equipos(id) WHERE " + _clear_device_lock_condition());
    }
}

void ensure_start_tracking(Engine& engine)
{
    auto connection = engine.acquire();
    try {
        connection->exec("BEGIN IMMEDIATE");
        const auto has_all = [&connection](std::string_view table, std::initializer_list<const char*> names) {
            const auto columns = _columns(*connection, table);
            return std::all_of(
                names.begin(), names.end(), [&columns](const char* name) { return columns.count(name) != 0; });
        };
        for (const auto table : LEGACY_TABLES) {
            if (has_all(table, { "created_at", "updated_at", "deleted_at", "is_deleted", "revision" })) {
                _ensure_metadata_pending_index(*connection, table);
            }
        }
        if (has_all("clientes", { "id", "nombre", "telefono", "normalizedName", "normalizedPhone" })) {
            _ensure_identity_recheck(*connection);
            if (has_all("equipos", { "id", "clientId", "telefonoCliente" })) {
                _ensure_repair_link_recheck(*connection);
            }
        }
        _ensure_list_indexes(*connection);
        _ensure_clear_device_lock_index(*connection);
        connection->exec("COMMIT");
    } catch (...) {
        engine.release(std::move(connection)); // rolls the open transaction back
        throw;
    }
    engine.release(std::move(connection));
}

void _migration_1_metadata(Connection& connection)
{
    static const std::unordered_map<std::string_view, std::string_view> creation_source = {
        { "equipos", "recibimiento" }, { "ventas", "fecha" }, { "facturas", "fechaEmision" }
    };
    for (const auto table : LEGACY_TABLES) {
        if (!_table_exists(connection, table)) {
            continue;
        }
        _add_column(connection, table, "created_at", "DATETIME");
        _add_column(connection, table, "updated_at", "DATETIME");
        _add_column(connection, table, "deleted_at", "DATETIME");
        _add_column(connection, table, "is_deleted", "BOOLEAN NOT NULL DEFAULT 0");
        _add_column(connection, table, "revision", "INTEGER NOT NULL DEFAULT 1");
        _add_column(connection, table, "originDeviceId", "TEXT");
        const auto columns = _columns(connection, table);
        const std::string quoted = _quote(table);
        const auto source = creation_source.find(table);
        // Each statement only touches the rows it would change, so a later start rewrites nothing that is
        // already complete (SQLite writes every row an UPDATE matches, even with equal values). A partial
        // index holds exactly the incomplete rows, kept by every writer of the file (older versions of the
        // program too), so asking whether any row needs them is a lookup instead of a scan of the table.
        _ensure_metadata_pending_index(connection, table);
        const bool incomplete =
            !connection.rows("SELECT 1 FROM " + quoted + " WHERE " + std::string(METADATA_PENDING) + " LIMIT 1")
                 .empty();
        if (!incomplete) {
            continue;
        }
        if (source != creation_source.end() && columns.count(std::string(source->second)) != 0) {
            connection.exec("UPDATE " + quoted + " SET created_at = COALESCE(created_at, " + _quote(source->second)
                + ", CURRENT_TIMESTAMP) WHERE created_at IS NULL");
        } else {
            connection.exec("UPDATE " + quoted
                + " SET created_at = COALESCE(created_at, CURRENT_TIMESTAMP) WHERE created_at IS NULL");
        }
        // A revision below 1 or empty becomes 1; text or a blob sorts above every number and stays.
        connection.exec("UPDATE " + quoted
            + " SET updated_at = COALESCE(updated_at, created_at, CURRENT_TIMESTAMP), is_deleted = "
              "COALESCE(is_deleted, 0), revision = MAX(COALESCE(revision, 1), 1) WHERE updated_at IS NULL OR "
              "is_deleted IS NULL OR revision IS NULL OR revision < 1");
        connection.exec("UPDATE " + quoted
            + " SET deleted_at = COALESCE(deleted_at, updated_at) WHERE is_deleted = 1 AND deleted_at IS NULL");
    }
}

namespace {

// A column of an older version still written by older writers is copied into its successor where that is
// empty. A partial index holds the rows still to copy, so a later start finds none without reading the table.
void copy_legacy_column(
    Connection& connection, std::string_view table, std::string_view column, std::string_view legacy)
{
    if (_columns(connection, table).count(std::string(legacy)) == 0) {
        return;
    }
    // Named in the statement: the successor's own index would rather walk every row where it is empty.
    const std::string index = _quote("qor_" + std::string(table) + "_" + std::string(legacy) + "_pending");
    const std::string pending = _quote(column) + " IS NULL AND " + _quote(legacy) + " IS NOT NULL";
    connection.exec("CREATE INDEX IF NOT EXISTS " + index + " ON " + _quote(table) + "(id) WHERE " + pending);
    connection.exec("UPDATE " + _quote(table) + " INDEXED BY " + index + " SET " + _quote(column) + " = "
        + _quote(legacy) + " WHERE " + pending);
}

// The customers' stored name and phone keys recomputed where the recheck list notes a change.
void refresh_identity_keys(Connection& connection)
{
    // Only a row whose stored keys differ from the recomputed ones is written.
    Statement& read = connection.cached("SELECT c.id, c.nombre, c.telefono, c.normalizedName, c.normalizedPhone "
                                        "FROM qor_clientes_identity_recheck r JOIN clientes c ON c.id = r.id");
    std::vector<std::vector<Value>> stale;
    try {
        std::optional<std::string> nombre;
        std::optional<std::string> telefono;
        while (read.step()) {
            nombre.reset();
            telefono.reset();
            if (!read.column_is_null(1)) {
                nombre.emplace(read.column_view(1));
            }
            if (!read.column_is_null(2)) {
                telefono.emplace(read.column_view(2));
            }
            std::string name = _normalize_name(nombre);
            std::string phone = _normalize_phone(telefono);
            const bool same = !read.column_is_null(3) && !read.column_is_null(4) && read.column_view(3) == name
                && read.column_view(4) == phone;
            if (!same) {
                stale.push_back({ std::move(name), std::move(phone), read.column(0) });
            }
        }
    } catch (...) {
        read.reset();
        throw;
    }
    read.reset();
    for (const auto& params : stale) {
        connection.execute("UPDATE clientes SET normalizedName = ?, normalizedPhone = ? WHERE id = ?", params);
    }
    // Every listed key is now current (the updates above listed their rows again).
    connection.exec("DELETE FROM qor_clientes_identity_recheck");
}

// A repair that names no customer linked to the one customer who has its phone.
void link_repairs_by_phone(Connection& connection)
{
    std::vector<std::pair<Value, std::string>> unlinked;
    for (const auto& row : connection.rows("SELECT id, telefonoCliente FROM equipos WHERE (clientId IS NULL OR "
                                           "clientId = '') AND telefonoCliente IS NOT NULL")) {
        std::string phone = _normalize_phone(optional_text(row[1]));
        if (!phone.empty()) {
            unlinked.emplace_back(row[0], std::move(phone));
        }
    }
    std::unordered_map<std::string, std::optional<std::string>> owner_of;
    for (const auto& [repair, phone] : unlinked) {
        auto found = owner_of.find(phone);
        if (found == owner_of.end()) {
            const auto owners = connection.rows("SELECT id FROM clientes WHERE normalizedPhone = ? LIMIT 2", { phone });
            std::optional<std::string> owner;
            if (owners.size() == 1) {
                owner = optional_text(owners.front().front());
            }
            // A customer without an id links nothing, and blocks the phone.
            if (owner && owner->empty()) {
                owner.reset();
            }
            found = owner_of.emplace(phone, std::move(owner)).first;
        }
        if (found->second) {
            connection.execute("UPDATE equipos SET clientId = ? WHERE id = ?", { *found->second, repair });
        }
    }
    // Every noted change is linked now (the links above noted their repairs again).
    connection.exec("DELETE FROM qor_equipos_link_recheck");
}

} // namespace

void _migration_2_identity(Connection& connection)
{
    _add_column(connection, "clientes", "normalizedName", "TEXT NOT NULL DEFAULT ''");
    _add_column(connection, "clientes", "normalizedPhone", "TEXT NOT NULL DEFAULT ''");
    _add_column(connection, "equipos", "clientId", "TEXT");
    _add_column(connection, "ventas", "clientId", "TEXT");
    _add_column(connection, "facturas", "clientId", "TEXT");
    _add_column(connection, "venta_items", "ventaId", "TEXT");
    _add_column(connection, "venta_items", "productoId", "TEXT");

    copy_legacy_column(connection, "ventas", "clientId", "clienteId");
    copy_legacy_column(connection, "venta_items", "ventaId", "venta_id");
    copy_legacy_column(connection, "venta_items", "productoId", "producto_id");

    // Before the keys are read: linking a repair looks its phone up in the index.
    for (const char* statement : {
             "CREATE INDEX IF NOT EXISTS index_clientes_normalizedName ON clientes(normalizedName)",
             "CREATE INDEX IF NOT EXISTS index_clientes_normalizedPhone ON clientes(normalizedPhone)",
             "CREATE INDEX IF NOT EXISTS index_equipos_clientId ON equipos(clientId)",
             "CREATE INDEX IF NOT EXISTS index_ventas_clientId ON ventas(clientId)",
             "CREATE INDEX IF NOT EXISTS index_facturas_clientId ON facturas(clientId)",
             "CREATE INDEX IF NOT EXISTS index_venta_items_ventaId ON venta_items(ventaId)",
         }) {
        run_index_statement(connection, statement);
    }

    if (_table_exists(connection, "clientes")) {
        _ensure_identity_recheck(connection);
        // Before the keys are rewritten: a rewritten phone key is a change the repairs' link step must see.
        const bool links_tracked =
            _table_exists(connection, "equipos") && _columns(connection, "equipos").count("telefonoCliente") != 0;
        if (links_tracked) {
            _ensure_repair_link_recheck(connection);
        }

        refresh_identity_keys(connection);

        // A repair that names a customer is never changed; one whose phone one single customer has is linked
        // to that customer. The stored keys are current, so the phone index finds that customer.
        const bool links_noted =
            links_tracked && !connection.rows("SELECT 1 FROM qor_equipos_link_recheck LIMIT 1").empty();
        if (links_noted) {
            link_repairs_by_phone(connection);
        }
    }
}

void _migration_3_gallery_and_accounts(Connection& connection)
{
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS equipo_fotos (
    id TEXT NOT NULL PRIMARY KEY,
    equipoId TEXT NOT NULL,
    localPath TEXT NOT NULL,
    position INTEGER NOT NULL CHECK(position >= 0 AND position <= 3),
    createdAt DATETIME NOT NULL,
    updatedAt DATETIME NOT NULL,
    deletedAt DATETIME,
    isDeleted BOOLEAN NOT NULL DEFAULT 0,
    revision INTEGER NOT NULL DEFAULT 1,
    originDeviceId TEXT,
    FOREIGN KEY(equipoId) REFERENCES equipos(id) ON DELETE CASCADE,
    UNIQUE(equipoId, position)
))sql");
    connection.exec("CREATE INDEX IF NOT EXISTS index_equipo_fotos_equipoId ON equipo_fotos(equipoId)");
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS client_account_movements (
    id TEXT NOT NULL PRIMARY KEY,
    clientId TEXT NOT NULL,
    type TEXT NOT NULL,
    amountMinor BIGINT NOT NULL,
    occurredAt DATETIME NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    sourceType TEXT,
    sourceId TEXT,
    createdAt DATETIME NOT NULL,
    updatedAt DATETIME NOT NULL,
    deletedAt DATETIME,
    isDeleted BOOLEAN NOT NULL DEFAULT 0,
    revision INTEGER NOT NULL DEFAULT 1,
    originDeviceId TEXT,
    FOREIGN KEY(clientId) REFERENCES clientes(id) ON DELETE CASCADE
))sql");
    connection.exec("CREATE INDEX IF NOT EXISTS index_client_account_movements_clientId "
                    "ON client_account_movements(clientId)");
    connection.exec("CREATE INDEX IF NOT EXISTS index_client_account_movements_client_occurred "
                    "ON client_account_movements(clientId, occurredAt)");
    connection.exec("CREATE INDEX IF NOT EXISTS index_client_account_movements_source "
                    "ON client_account_movements(sourceType, sourceId)");
}

void _migration_4_vistrel(Connection& connection)
{
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS visual_inspections (
    id TEXT NOT NULL PRIMARY KEY,
    equipmentId TEXT NOT NULL,
    type TEXT NOT NULL,
    status TEXT NOT NULL DEFAULT 'DRAFT',
    createdAt DATETIME NOT NULL,
    updatedAt DATETIME NOT NULL,
    completedAt DATETIME,
    score INTEGER,
    notes TEXT NOT NULL DEFAULT '',
    deletedAt DATETIME,
    isDeleted BOOLEAN NOT NULL DEFAULT 0,
    revision INTEGER NOT NULL DEFAULT 1,
    originDeviceId TEXT,
    FOREIGN KEY(equipmentId) REFERENCES equipos(id) ON DELETE CASCADE
))sql");
    connection.exec(
        "CREATE INDEX IF NOT EXISTS index_visual_inspections_equipmentId ON visual_inspections(equipmentId)");
    connection.exec("CREATE INDEX IF NOT EXISTS index_visual_inspections_equipment_type_created "
                    "ON visual_inspections(equipmentId, type, createdAt)");
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS visual_captures (
    id TEXT NOT NULL PRIMARY KEY,
    inspectionId TEXT NOT NULL,
    angle TEXT NOT NULL,
    localPath TEXT NOT NULL,
    width INTEGER NOT NULL DEFAULT 0,
    height INTEGER NOT NULL DEFAULT 0,
    capturedAt DATETIME NOT NULL,
    brightness REAL NOT NULL DEFAULT 0,
    sharpness REAL NOT NULL DEFAULT 0,
    stability REAL NOT NULL DEFAULT 0,
    framing REAL NOT NULL DEFAULT 0,
    qualityScore REAL NOT NULL DEFAULT 0,
    sha256 TEXT NOT NULL DEFAULT '',
    createdAt DATETIME NOT NULL,
    updatedAt DATETIME NOT NULL,
    deletedAt DATETIME,
    isDeleted BOOLEAN NOT NULL DEFAULT 0,
    revision INTEGER NOT NULL DEFAULT 1,
    originDeviceId TEXT,
    FOREIGN KEY(inspectionId) REFERENCES visual_inspections(id) ON DELETE CASCADE,
    UNIQUE(inspectionId, angle)
))sql");
    connection.exec("CREATE INDEX IF NOT EXISTS index_visual_captures_inspectionId ON visual_captures(inspectionId)");
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS visual_damage_markers (
    id TEXT NOT NULL PRIMARY KEY,
    inspectionId TEXT NOT NULL,
    angle TEXT NOT NULL,
    type TEXT NOT NULL,
    severity TEXT NOT NULL,
    x REAL NOT NULL,
    y REAL NOT NULL,
    note TEXT NOT NULL DEFAULT '',
    createdAt DATETIME NOT NULL,
    updatedAt DATETIME NOT NULL,
    resolved BOOLEAN NOT NULL DEFAULT 0,
    deletedAt DATETIME,
    isDeleted BOOLEAN NOT NULL DEFAULT 0,
    revision INTEGER NOT NULL DEFAULT 1,
    originDeviceId TEXT,
    FOREIGN KEY(inspectionId) REFERENCES visual_inspections(id) ON DELETE CASCADE
))sql");
    connection.exec("CREATE INDEX IF NOT EXISTS index_visual_damage_markers_inspectionId "
                    "ON visual_damage_markers(inspectionId)");
    connection.exec("CREATE INDEX IF NOT EXISTS index_visual_damage_markers_inspection_angle "
                    "ON visual_damage_markers(inspectionId, angle)");
}

void _migration_5_cuadres(Connection& connection)
{
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS cuadres (
    id TEXT NOT NULL PRIMARY KEY,
    periodType TEXT NOT NULL,
    periodStart DATETIME NOT NULL,
    periodEndExclusive DATETIME NOT NULL,
    label TEXT NOT NULL,
    createdAt DATETIME NOT NULL,
    updatedAt DATETIME NOT NULL,
    salesIncome REAL NOT NULL DEFAULT 0,
    salesCost REAL NOT NULL DEFAULT 0,
    repairIncome REAL NOT NULL DEFAULT 0,
    totalIncome REAL NOT NULL DEFAULT 0,
    totalCost REAL NOT NULL DEFAULT 0,
    netProfit REAL NOT NULL DEFAULT 0,
    profitMargin REAL NOT NULL DEFAULT 0,
    pendingIncome REAL NOT NULL DEFAULT 0,
    salesCount INTEGER NOT NULL DEFAULT 0,
    repairCount INTEGER NOT NULL DEFAULT 0,
    transactionCount INTEGER NOT NULL DEFAULT 0,
    currencyCode TEXT NOT NULL DEFAULT 'USD',
    currencySymbol TEXT NOT NULL DEFAULT '$',
    notes TEXT NOT NULL DEFAULT '',
    deletedAt DATETIME,
    isDeleted BOOLEAN NOT NULL DEFAULT 0,
    revision INTEGER NOT NULL DEFAULT 1,
    originDeviceId TEXT,
    UNIQUE(periodType, periodStart, periodEndExclusive)
))sql");
    connection.exec("CREATE INDEX IF NOT EXISTS index_cuadres_period ON cuadres(periodType, periodStart, "
                    "periodEndExclusive)");
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS cuadre_movements (
    id TEXT NOT NULL PRIMARY KEY,
    cuadreId TEXT NOT NULL,
    sourceType TEXT NOT NULL,
    sourceId TEXT NOT NULL,
    occurredAt DATETIME NOT NULL,
    description TEXT NOT NULL DEFAULT '',
    income REAL NOT NULL DEFAULT 0,
    cost REAL NOT NULL DEFAULT 0,
    profit REAL NOT NULL DEFAULT 0,
    createdAt DATETIME NOT NULL,
    updatedAt DATETIME NOT NULL,
    deletedAt DATETIME,
    isDeleted BOOLEAN NOT NULL DEFAULT 0,
    revision INTEGER NOT NULL DEFAULT 1,
    originDeviceId TEXT,
    FOREIGN KEY(cuadreId) REFERENCES cuadres(id) ON DELETE CASCADE
))sql");
    connection.exec("CREATE INDEX IF NOT EXISTS index_cuadre_movements_cuadreId ON cuadre_movements(cuadreId)");
    connection.exec(
        "CREATE INDEX IF NOT EXISTS index_cuadre_movements_source ON cuadre_movements(sourceType, sourceId)");
    _ensure_local_link_tables(connection);
}

void _ensure_local_link_tables(Connection& connection)
{
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS linked_devices (
    id TEXT NOT NULL PRIMARY KEY,
    deviceId TEXT NOT NULL UNIQUE,
    name TEXT NOT NULL,
    platform TEXT NOT NULL,
    signingPublicKey TEXT NOT NULL,
    linkedAt DATETIME NOT NULL,
    lastSeenAt DATETIME,
    revokedAt DATETIME,
    pairingSecretRef TEXT,
    createdAt DATETIME NOT NULL,
    updatedAt DATETIME NOT NULL,
    revision INTEGER NOT NULL DEFAULT 1
))sql");
    connection.exec("CREATE UNIQUE INDEX IF NOT EXISTS index_linked_devices_deviceId ON linked_devices(deviceId)");
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS sync_operations (
    operationId TEXT NOT NULL PRIMARY KEY,
    recordType TEXT NOT NULL,
    recordId TEXT NOT NULL,
    kind TEXT NOT NULL CHECK(kind IN ('UPSERT', 'DELETE')),
    revision INTEGER NOT NULL,
    originDeviceId TEXT NOT NULL,
    occurredAt DATETIME NOT NULL,
    payloadJson TEXT,
    payloadSha256 TEXT,
    appliedAt DATETIME
))sql");
    connection.exec("CREATE INDEX IF NOT EXISTS index_sync_operations_origin_occurred "
                    "ON sync_operations(originDeviceId, occurredAt)");
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS sync_state (
    id TEXT NOT NULL PRIMARY KEY,
    peerDeviceId TEXT NOT NULL,
    recordType TEXT NOT NULL,
    lastOperationId TEXT,
    lastOccurredAt DATETIME,
    updatedAt DATETIME NOT NULL,
    UNIQUE(peerDeviceId, recordType)
))sql");
    connection.exec("CREATE INDEX IF NOT EXISTS index_sync_state_peerDeviceId ON sync_state(peerDeviceId)");
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS record_revisions (
    id TEXT NOT NULL PRIMARY KEY,
    recordType TEXT NOT NULL,
    recordId TEXT NOT NULL,
    revision INTEGER NOT NULL,
    originDeviceId TEXT NOT NULL,
    updatedAt DATETIME NOT NULL,
    contentSha256 TEXT,
    UNIQUE(recordType, recordId)
))sql");
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS tombstones (
    id TEXT NOT NULL PRIMARY KEY,
    recordType TEXT NOT NULL,
    recordId TEXT NOT NULL,
    revision INTEGER NOT NULL,
    originDeviceId TEXT NOT NULL,
    deletedAt DATETIME NOT NULL,
    expiresAt DATETIME,
    UNIQUE(recordType, recordId)
))sql");
    connection.exec("CREATE INDEX IF NOT EXISTS index_tombstones_deletedAt ON tombstones(deletedAt)");
}

void _migration_6_portable_metadata(Connection& connection)
{
    connection.exec(R"sql(CREATE TABLE IF NOT EXISTS portable_record_metadata (
    id TEXT NOT NULL PRIMARY KEY,
    recordType TEXT NOT NULL,
    recordId TEXT NOT NULL,
    payloadJson TEXT NOT NULL,
    updatedAt DATETIME NOT NULL,
    UNIQUE(recordType, recordId)
))sql");
}

void _drop_unused_indexes(Connection& connection)
{
    // An older program makes these again at its start, and they go again at the next one; neither needs them.
    // The same columns as the revisions' UNIQUE constraint, whose own index serves every lookup: a second copy
    // only doubled the pages each revision writes.
    connection.exec("DROP INDEX IF EXISTS index_record_revisions_record");
    // No read of the log goes by record or by the time it was applied (it goes by id, and by origin and time),
    // while every logged change wrote an entry in each.
    connection.exec("DROP INDEX IF EXISTS index_sync_operations_record");
    connection.exec("DROP INDEX IF EXISTS index_sync_operations_appliedAt");
    // The tombstones' UNIQUE constraint over the same columns serves every lookup by record.
    connection.exec("DROP INDEX IF EXISTS index_tombstones_record");
    // The payloads' UNIQUE constraint over the same columns serves every lookup by record.
    connection.exec("DROP INDEX IF EXISTS index_portable_metadata_record");
}

void _drop_repair_booking_list(Connection& connection)
{
    for (const char* trigger : { "qor_repair_booking_equipos_insert",
             "qor_repair_booking_equipos_update",
             "qor_repair_booking_clientes_insert",
             "qor_repair_booking_clientes_update" }) {
        connection.exec(std::string("DROP TRIGGER IF EXISTS ") + trigger);
    }
    connection.exec("DROP TABLE IF EXISTS qor_repair_booking_pending");
}

const std::map<int, Migration>& MIGRATIONS()
{
    static const std::map<int, Migration> migrations = {
        { 1, &_migration_1_metadata },
        { 2, &_migration_2_identity },
        { 3, &_migration_3_gallery_and_accounts },
        { 4, &_migration_4_vistrel },
        { 5, &_migration_5_cuadres },
        { 6, &_migration_6_portable_metadata },
    };
    return migrations;
}

int migrate_database(Engine& engine)
{
    auto connection = engine.acquire();
    int current = 0;
    try {
        connection->exec("BEGIN IMMEDIATE");
        const auto rows = connection->rows("PRAGMA user_version");
        current = static_cast<int>(std::get<std::int64_t>(rows.front().front()));
        if (current <= TARGET_SCHEMA_VERSION) {
            for (const auto& [version, migration] : MIGRATIONS()) {
                migration(*connection);
                if (current < version) {
                    connection->exec("PRAGMA user_version = " + std::to_string(version));
                    current = version;
                }
            }
            _drop_unused_indexes(*connection);
            _drop_repair_booking_list(*connection);
        }
        connection->exec("COMMIT");
    } catch (...) {
        engine.release(std::move(connection)); // rolls the open transaction back
        throw;
    }
    engine.release(std::move(connection));
    return current;
}

} // namespace qor::persistence
