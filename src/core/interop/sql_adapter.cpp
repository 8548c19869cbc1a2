#include "core/interop/sql_adapter.hpp"

#include <algorithm>
#include <array>
#include <compare>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
#include <tuple>

#include "core/app/config.hpp"
#include "core/app/logging_config.hpp"
#include "core/persistence/connection_settings.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/platform/secret_protector.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::interop {
namespace {

namespace fs = std::filesystem;
namespace db = qor::persistence;
using JValue = json::Value;
using Names = std::map<std::string, std::string, std::less<>>;
using Pair = std::pair<std::string, std::string>;
using namespace adapter_detail;

constexpr std::string_view MSG_DUPLICATE_ID = "La copia contiene un identificador repetido: ";
constexpr std::string_view MSG_DUPLICATE_PERIOD = "La copia contiene dos cuadres del mismo período: ";
constexpr std::string_view MSG_DUPLICATE_BARCODE = "La copia contiene dos productos con el mismo código de barras: ";
constexpr std::string_view MSG_DUPLICATE_ANGLE = "La copia contiene dos capturas del mismo ángulo en una inspección: ";
constexpr std::string_view MSG_NOT_FINITE = "La copia contiene un importe no finito";
constexpr std::string_view MSG_MARKER_OUTSIDE = "Marcador Vistrel fuera del área normalizada";
constexpr std::string_view IDS_TABLE = "temp.qor_snapshot_ids";
/// The page cache of a restore's connection, in KiB: a whole shop's transaction stays in memory instead of
/// spilling pages to the log half-way and writing them again.
constexpr std::int64_t RESTORE_CACHE_KIB = 256 * 1024;
/// Rows of a restored table (or payloads) written by one statement: whole runs of each size, largest first,
/// so that a table needs at most four prepared inserts, each well under SQLite's limit of bound values.
constexpr std::array<std::size_t, 4> ROWS_PER_STATEMENT = { 64, 16, 4, 1 };

logging::Logger& logger()
{
    return logging::get_logger("qor_rarorive.interop.sql_adapter");
}

const JValue& null_value()
{
    static const JValue none;
    return none;
}

/// The member `key` of a record, or nullptr. A record has a few dozen members at most, and the restore asks
/// for most of them: a scan comparing lengths first passes nearly every other member without reading its
/// text, where a binary search compares text at every step.
const JValue* member(const JValue& record, std::string_view key)
{
    constexpr std::size_t SCANNED = 32;
    if (!record.is_object()) {
        return nullptr;
    }
    const json::Object& members = record.as_object();
    if (members.size() > SCANNED) {
        return record.find(key);
    }
    for (const auto& [name, value] : members) {
        if (name.size() == key.size() && std::memcmp(name.data(), key.data(), key.size()) == 0) {
            return &value;
        }
    }
    return nullptr;
}

const JValue& field(const JValue& record, std::string_view key)
{
    const JValue* found = member(record, key);
    return found != nullptr ? *found : null_value();
}

bool has(const JValue& record, std::string_view key)
{
    return member(record, key) != nullptr;
}

template <class T> JValue out(const std::optional<T>& value)
{
    return value ? JValue(*value) : JValue();
}

template <class T> const std::string& table_name()
{
    return db::table_of<T>().name;
}

template <class T> const std::string& column(std::string_view attribute)
{
    return db::table_of<T>().require(attribute).column;
}

/// The stored payloads, keyed by (record type, record id), read once.
using StoredPayloads = std::map<Pair, std::string, std::less<>>;

StoredPayloads load_payloads(db::Session& session)
{
    const auto& t = db::table_of<db::PortableRecordMetadataDB>();
    StoredPayloads payloads;
    const auto rows = session.execute("SELECT " + t.require("recordType").column + ", " + t.require("recordId").column
        + ", " + t.require("payloadJson").column + " FROM " + t.name);
    for (const auto& row : rows) {
        const auto* type = std::get_if<std::string>(&row[0]);
        const auto* id = std::get_if<std::string>(&row[1]);
        const auto* payload = std::get_if<std::string>(&row[2]);
        if (type != nullptr && id != nullptr) {
            payloads.insert_or_assign(Pair(*type, *id), payload != nullptr ? *payload : std::string());
        }
    }
    return payloads;
}

/// The stored payload of a record as an object; empty when missing or unreadable.
JValue metadata(const StoredPayloads& payloads, std::string_view type, const std::string& id)
{
    const auto found = payloads.find(Pair(std::string(type), id));
    if (found == payloads.end() || found->second.empty()) {
        return JValue::object();
    }
    try {
        JValue parsed = json::parse(found->second);
        if (parsed.is_object()) {
            return parsed;
        }
    } catch (const std::exception&) {
        // A damaged payload only loses the phone's extra keys.
    }
    return JValue::object();
}

// ---- export ---------------------------------------------------------------------------------------

struct Export
{
    db::Session& session;
    StoredPayloads payloads;
    Collections collections;
    Images images;
    std::map<std::string, fs::file_time_type, std::less<>> image_times;
    /// SHA-256 of each picture's bytes → the one archive name that carries them.
    std::map<std::string, std::string, std::less<>> name_of_digest;
    /// Archive name → SHA-256 of its bytes.
    std::map<std::string, std::string, std::less<>> digest_of_name;

    json::Array& list(std::string_view file)
    {
        return *collections.find(file);
    }

    template <class T> JValue copy_base(std::string_view type, const T& row) const
    {
        JValue record = metadata(payloads, type, row.id);
        record["id"] = JValue(row.id);
        if (row.createdAt) {
            record["createdAt"] = iso(row.createdAt);
        }
        if (row.updatedAt) {
            record["updatedAt"] = iso(row.updatedAt);
        }
        if (row.deletedAt) {
            record["deletedAt"] = iso(row.deletedAt);
        }
        if (row.isDeleted) {
            record["isDeleted"] = JValue(*row.isDeleted);
        }
        if (row.revision) {
            // Stored above the ceiling (an older version let it wrap): exported at the ceiling, so the backup
            // stays readable.
            record["revision"] = JValue(std::min(*row.revision, db::MAX_REVISION));
        }
        if (row.originDeviceId) {
            record["originDeviceId"] = JValue(*row.originDeviceId);
        }
        return record;
    }

    /// Adds the picture at `path` under its archive name; nullopt when there is no such file.
    std::optional<std::string> archive_image(const std::optional<std::string>& path, const std::string& prefix)
    {
        if (!path || path->empty()) {
            return std::nullopt;
        }
        std::error_code error;
        if (!fs::is_regular_file(*path, error)) {
            return std::nullopt;
        }
        std::string bytes = read_file(*path);
        std::string digest = sha256_hex(bytes);
        const fs::file_time_type time = fs::last_write_time(*path, error);
        // Records may name one entry together: the same picture (a capture taken once and named by many
        // inspections, a photo copied between records) is stored once, under the name its first record
        // gave it.
        if (const auto same = name_of_digest.find(digest); same != name_of_digest.end()) {
            auto& newest = image_times[same->second];
            newest = std::max(newest, time);
            return same->second;
        }
        std::string name = archive_image_name(prefix, digest, *path);
        image_times.insert_or_assign(name, time);
        name_of_digest.insert_or_assign(digest, name);
        digest_of_name.insert_or_assign(name, std::move(digest));
        images.insert_or_assign(name, std::move(bytes));
        return name;
    }
};

/// Keys each export section writes into every record besides "id" and the change metadata: the count made
/// before the export (`counted_export`) relies on them.
constexpr std::int64_t CLIENT_KEYS = 4;

void export_clients(Export& e)
{
    auto& list = e.list("clientes.json");
    for (const auto& row : e.session.query<db::ClienteDB>().all()) {
        JValue record = e.copy_base("client", *row);
        record["nombre"] = out(row->nombre);
        record["telefono"] = out(row->telefono);
        record["direccion"] = out(row->direccion);
        record["nota"] = out(row->nota);
        list.push_back(std::move(record));
    }
}

constexpr std::int64_t PRODUCT_KEYS = 11;
constexpr std::int64_t PHONE_KEYS = 15;

template <class T> void export_inventory(Export& e, std::string_view file, std::string_view type)
{
    auto& list = e.list(file);
    for (const auto& row : e.session.query<T>().all()) {
        JValue record = e.copy_base(type, *row);
        if constexpr (requires { row->nombre; }) {
            record["nombre"] = out(row->nombre);
            record["codigoBarras"] = out(row->codigoBarras);
            record["category"] = out(row->category);
        }
        record["precioCompra"] = out(row->precioCompra);
        record["precioVenta"] = out(row->precioVenta);
        record["cantidad"] = out(row->cantidad);
        record["description"] = out(row->description);
        if constexpr (requires { row->marca; }) {
            record["marca"] = out(row->marca);
            record["modelo"] = out(row->modelo);
            record["color"] = out(row->color);
            record["capacidad"] = out(row->capacidad);
            record["condicion"] = out(row->condicion);
            record["clase"] = out(row->clase);
            record["imei1"] = out(row->imei1);
            record["imei2"] = out(row->imei2);
        }
        if constexpr (requires { row->min_stock; }) {
            record["minStock"] = out(row->min_stock);
        }
        record["qorAndroidWholesalePrice"] = out(row->descuento);
        JValue names = JValue::array();
        if (auto name = e.archive_image(row->localImagePath, std::string(type) + "_" + row->id)) {
            names.push_back(JValue(std::move(*name)));
        }
        record["imageFilenames"] = std::move(names);
        record["imagenPrincipalURL"] = JValue();
        list.push_back(std::move(record));
    }
}

constexpr std::int64_t REPAIR_KEYS = 20;

void export_repairs(Export& e)
{
    auto& list = e.list("equipos.json");
    for (const auto& row : e.session.query<db::EquipoDB>().with(&db::EquipoDB::photos).all()) {
        JValue record = e.copy_base("repair", *row);
        // The customer's unlock code never leaves this computer, whatever a stored payload holds.
        record.as_object().erase("password");
        record["clientId"] = out(row->clientId);
        record["nombreCliente"] = out(row->nombreCliente);
        record["telefonoCliente"] = out(row->telefonoCliente);
        record["marca"] = out(row->marca);
        record["modelo"] = out(row->modelo);
        record["serial"] = out(row->serial);
        record["claveDispositivo"] = JValue("");
        record["condicion"] = out(row->condicion);
        record["falla"] = out(row->falla);
        record["notasTecnicas"] = out(row->notasTecnicas);
        record["piezasInstaladas"] = out(row->piezasInstaladas);
        record["estado"] = out(row->estado);
        record["precio"] = out(row->precio);
        record["abono"] = out(row->abono);
        record["recibimiento"] = iso(row->recibimiento);
        record["fechaEntrega"] = iso(row->fechaEntrega ? row->fechaEntrega : row->recibimiento);
        record["qorAndroidFechaEntregaPendiente"] = JValue(!row->fechaEntrega.has_value());
        record["diasGarantia"] = out(row->diasGarantia);

        // Live photos by position; a removed photo row is no picture of the device any more.
        std::vector<std::shared_ptr<db::EquipoFotoDB>> photos;
        for (const auto& photo : row->photos) {
            if (!photo->isDeleted.value_or(false)) {
                photos.push_back(photo);
            }
        }
        std::stable_sort(photos.begin(), photos.end(), [](const auto& a, const auto& b) {
            return a->position.value_or(0) < b->position.value_or(0);
        });
        std::vector<std::optional<std::string>> paths;
        for (const auto& photo : photos) {
            paths.push_back(photo->localPath);
        }
        if (row->localImagePath && !row->localImagePath->empty()
            && std::find(paths.begin(), paths.end(), row->localImagePath) == paths.end()) {
            paths.insert(paths.begin(), row->localImagePath);
        }
        JValue names = JValue::array();
        for (std::size_t i = 0; i < paths.size() && i < 4; ++i) {
            if (auto name = e.archive_image(paths[i], "repair_" + row->id + "_" + std::to_string(i))) {
                names.push_back(JValue(std::move(*name)));
            }
        }
        record["imageFilenames"] = std::move(names);
        record["imagenPrincipalURL"] = JValue();
        list.push_back(std::move(record));
    }
}

constexpr std::int64_t RESELLER_KEYS = 10;

void export_resellers(Export& e)
{
    auto& list = e.list("revendedores.json");
    for (const auto& row : e.session.query<db::RevendedorDB>().all()) {
        JValue record = e.copy_base("reseller", *row);
        record["nombre"] = out(row->nombre);
        record["telefono"] = out(row->telefono);
        record["direccion"] = out(row->direccion);
        record["saldoActual"] = out(row->saldo_actual);
        record["limiteCredito"] = out(row->limite_credito);
        record["esEstrella"] = out(row->es_vip);
        record["ultimoPagoFecha"] = iso(row->fecha_ultimo_pago);
        record["notasInternas"] = out(row->notas);
        // The billing day and the account status travel too, under the phone's own keys: a backup without
        // them would restore every reseller with the defaults.
        record["diaCorte"] = out(row->dia_corte);
        record["estado"] = out(row->estado);
        list.push_back(std::move(record));
    }
}

constexpr std::int64_t SALE_KEYS = 8;
constexpr std::int64_t SALE_ITEM_KEYS = 8;

void export_sales(Export& e)
{
    auto& list = e.list("ventas.json");
    for (const auto& row : e.session.query<db::VentaDB>().with(&db::VentaDB::items).all()) {
        JValue record = e.copy_base("sale", *row);
        record["fecha"] = iso(row->fecha);
        record["totalVenta"] = out(row->totalVenta);
        record["totalCosto"] = out(row->totalCosto);
        record["discount"] = out(row->discount);
        record["metodoPago"] = out(row->metodoPago);
        record["nombreCliente"] = out(row->nombreCliente);
        record["clientId"] = out(row->clientId);
        JValue items = JValue::array();
        for (const auto& item : row->items) {
            JValue line = e.copy_base("saleItem", *item);
            line["productoId"] = out(item->productoId);
            line["nombreProducto"] = out(item->nombreProducto);
            line["cantidad"] = out(item->cantidad);
            line["precioUnitarioVenta"] = out(item->precioUnitarioVenta);
            line["precioUnitarioCompra"] = out(item->precioUnitarioCompra);
            line["subtotal"] = out(item->subtotal);
            line["precioUnitario"] = out(item->precioUnitarioVenta);
            line["imageFilenames"] = JValue::array();
            items.push_back(std::move(line));
        }
        record["items"] = std::move(items);
        list.push_back(std::move(record));
    }
}

/// The invoice total as a number. A total the shop typed in another form ("$25") must not stop the
/// phone's whole copy: it travels as 0.0 and the text itself still travels in `precioTotal`.
double invoice_total(const db::FacturaDB& row)
{
    if (!row.precioTotal || text::strip(*row.precioTotal).empty()) {
        return 0.0;
    }
    if (const auto number = text::parse_double(*row.precioTotal)) {
        return *number;
    }
    logger().warning("Total de factura no numérico exportado como 0.0 (%s): %s", row.id, *row.precioTotal);
    return 0.0;
}

constexpr std::int64_t INVOICE_KEYS = 12;

void export_invoices(Export& e)
{
    auto& list = e.list("facturas.json");
    for (const auto& row : e.session.query<db::FacturaDB>().all()) {
        JValue record = e.copy_base("invoice", *row);
        record["equipoID"] = out(row->equipoID);
        record["numeroFactura"] = out(row->numeroFactura);
        record["fecha"] = iso(row->fechaEmision);
        record["fechaEmision"] = iso(row->fechaEmision);
        record["total"] = JValue(invoice_total(*row));
        record["precioTotal"] = out(row->precioTotal);
        record["clienteNombre"] = out(row->nombreCliente);
        record["nombreCliente"] = out(row->nombreCliente);
        record["itemsDescripcion"] = out(row->detalles);
        record["detalles"] = out(row->detalles);
        record["marcaModelo"] = out(row->marcaModelo);
        record["clientId"] = out(row->clientId);
        list.push_back(std::move(record));
    }
}

constexpr std::int64_t ACCOUNT_MOVEMENT_KEYS = 7;

void export_account_movements(Export& e)
{
    auto& list = e.list(CLIENT_ACCOUNT_MOVEMENTS_FILE);
    for (const auto& row : e.session.query<db::ClientAccountMovementDB>().all()) {
        JValue record = e.copy_base("clientAccountMovement", *row);
        record["clientId"] = out(row->clientId);
        record["type"] = out(row->type);
        record["amountMinor"] = out(row->amountMinor);
        record["description"] = out(row->description);
        record["sourceType"] = out(row->sourceType);
        record["sourceId"] = out(row->sourceId);
        record["occurredAt"] = iso(row->occurredAt);
        list.push_back(std::move(record));
    }
}

constexpr std::int64_t CASH_CLOSURE_KEYS = 19;
constexpr std::int64_t CASH_CLOSURE_MOVEMENT_KEYS = 8;

void export_cash_closures(Export& e)
{
    auto& list = e.list(CUADRES_FILE);
    for (const auto& row : e.session.query<db::CuadreDB>().with(&db::CuadreDB::movements).all()) {
        JValue record = e.copy_base("cashClosure", *row);
        record["periodType"] = out(row->periodType);
        record["label"] = out(row->label);
        record["salesIncome"] = out(row->salesIncome);
        record["salesCost"] = out(row->salesCost);
        record["repairIncome"] = out(row->repairIncome);
        record["totalIncome"] = out(row->totalIncome);
        record["totalCost"] = out(row->totalCost);
        record["netProfit"] = out(row->netProfit);
        record["profitMargin"] = out(row->profitMargin);
        record["pendingIncome"] = out(row->pendingIncome);
        record["salesCount"] = out(row->salesCount);
        record["repairCount"] = out(row->repairCount);
        record["transactionCount"] = out(row->transactionCount);
        record["currencyCode"] = out(row->currencyCode);
        record["currencySymbol"] = out(row->currencySymbol);
        record["notes"] = out(row->notes);
        record["periodStart"] = iso(row->periodStart);
        record["periodEndExclusive"] = iso(row->periodEndExclusive);
        JValue movements = JValue::array();
        for (const auto& movement : row->movements) {
            JValue item = e.copy_base("cashClosureMovement", *movement);
            item["cuadreId"] = JValue(row->id);
            item["sourceType"] = out(movement->sourceType);
            item["sourceId"] = out(movement->sourceId);
            item["description"] = out(movement->description);
            item["income"] = out(movement->income);
            item["cost"] = out(movement->cost);
            item["profit"] = out(movement->profit);
            item["occurredAt"] = iso(movement->occurredAt);
            movements.push_back(std::move(item));
        }
        record["movements"] = std::move(movements);
        list.push_back(std::move(record));
    }
}

constexpr std::int64_t INSPECTION_KEYS = 8;
constexpr std::int64_t CAPTURE_KEYS = 13;
constexpr std::int64_t MARKER_KEYS = 8;

void export_inspections(Export& e)
{
    auto& list = e.list(VISTREL_FILE);
    const auto rows = e.session.query<db::VisualInspectionDB>()
                          .with(&db::VisualInspectionDB::captures)
                          .with(&db::VisualInspectionDB::damageMarkers)
                          .all();
    for (const auto& row : rows) {
        JValue record = e.copy_base("visualInspection", *row);
        record["equipmentId"] = out(row->equipmentId);
        record["type"] = out(row->type);
        record["status"] = out(row->status);
        record["completedAt"] = iso(row->completedAt);
        record["score"] = out(row->score);
        record["notes"] = out(row->notes);
        JValue captures = JValue::array();
        for (const auto& capture : row->captures) {
            JValue item = e.copy_base("visualCapture", *capture);
            const auto name = e.archive_image(capture->localPath, "visualCapture_" + capture->id);
            item["inspectionId"] = JValue(row->id);
            item["angle"] = out(capture->angle);
            item["width"] = out(capture->width);
            item["height"] = out(capture->height);
            item["capturedAt"] = iso(capture->capturedAt);
            item["brightness"] = out(capture->brightness);
            item["sharpness"] = out(capture->sharpness);
            item["stability"] = out(capture->stability);
            item["framing"] = out(capture->framing);
            item["qualityScore"] = out(capture->qualityScore);
            item["sha256"] = out(capture->sha256);
            item["imageFilename"] = out(name);
            item["imageFilenames"] = name ? JValue(json::Array { JValue(*name) }) : JValue::array();
            captures.push_back(std::move(item));
        }
        record["captures"] = std::move(captures);
        JValue markers = JValue::array();
        for (const auto& marker : row->damageMarkers) {
            JValue item = e.copy_base("visualDamageMarker", *marker);
            item["inspectionId"] = JValue(row->id);
            item["angle"] = out(marker->angle);
            item["type"] = out(marker->type);
            item["severity"] = out(marker->severity);
            item["x"] = out(marker->x);
            item["y"] = out(marker->y);
            item["note"] = out(marker->note);
            item["resolved"] = out(marker->resolved);
            markers.push_back(std::move(item));
        }
        record["markers"] = std::move(markers);
        list.push_back(std::move(record));
    }
}

// ---- counting before the export -------------------------------------------------------------------

/// SQL that is true for a stored date-time the data layer surely reads as one (a number of microseconds,
/// or the program's own text forms with a day and an hour that exist in every month); other forms count
/// as no value, so that the count stays at or below what the export writes.
std::string surely_a_time(const std::string& column)
{
    const std::string c = "\"" + column + "\"";
    const std::string day = "substr(" + c + ", 1, 10)";
    // A day that does not exist comes back from its Julian day as another day.
    return "(typeof(" + c + ") = 'integer' OR (typeof(" + c + ") = 'text' AND " + day
        + " GLOB '[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]' AND " + day + " >= '0001' AND date(julianday(" + day
        + ")) IS " + day + " AND (length(" + c + ") = 10 OR ((length(" + c + ") = 19 OR (length(" + c
        + ") = 26 AND substr(" + c + ", 20, 1) = '.' AND substr(" + c
        + ", 21) GLOB '[0-9][0-9][0-9][0-9][0-9][0-9]')) AND substr(" + c
        + ", 11, 9) GLOB ' [0-2][0-9]:[0-5][0-9]:[0-5][0-9]' AND substr(" + c + ", 12, 2) <= '23'))))";
}

/// Rows of one table the export reads, and the values it writes for them for sure: each record's object,
/// its "id", the `keys` of its family and the change metadata its columns hold. Picture names and the
/// keys of stored payloads come on top. `foreign_key` limits children to those whose parent row exists.
/// Dates cost most to check row by row: `dates` holds the date columns that are set, each one checked
/// only when `exact`, else merely not null (an upper bound for them).
struct TableCount
{
    std::int64_t rows = 0;
    std::int64_t values = 0;
    std::int64_t dates = 0;
};

template <class T, class Parent = void>
TableCount count_table(db::Session& session, std::int64_t keys, bool exact, std::string_view foreign_key = {})
{
    const auto& t = db::table_of<T>();
    const auto quoted = [](const std::string& name) { return "\"" + name + "\""; };
    std::string sql = "SELECT COUNT(*), COALESCE(SUM((" + quoted(t.require("originDeviceId").column)
        + " IS NOT NULL) + (typeof(" + quoted(t.require("isDeleted").column)
        + ") IN ('integer', 'real', 'text')) + (typeof(" + quoted(t.require("revision").column)
        + ") IN ('integer', 'real'))), 0), ";
    std::string dates;
    for (const std::string_view date : { "createdAt", "updatedAt", "deletedAt" }) {
        const std::string& column = t.require(date).column;
        dates += (dates.empty() ? "" : " + ") + (exact ? surely_a_time(column) : "COUNT(" + quoted(column) + ")");
    }
    sql += exact ? "COALESCE(SUM(" + dates + "), 0)" : dates;
    sql += " FROM " + quoted(t.name);
    if constexpr (!std::is_void_v<Parent>) {
        const auto& parent = db::table_of<Parent>();
        sql += " WHERE " + quoted(t.require(foreign_key).column) + " IN (SELECT " + quoted(parent.key().column)
            + " FROM " + quoted(parent.name) + ")";
    }
    const auto rows = session.execute(sql);
    TableCount count;
    const auto number = [&rows](std::size_t i) {
        const auto* value = rows.empty() || rows[0].size() <= i ? nullptr : std::get_if<std::int64_t>(&rows[0][i]);
        return value != nullptr ? *value : 0;
    };
    count.rows = number(0);
    count.values = count.rows * (2 + keys) + number(1);
    count.dates = number(2);
    return count;
}

/// One data file's count: its top-level records, the values surely written apart from dates, and its dates
/// (checked or merely set, as asked).
struct FileCount
{
    std::string_view file;
    std::int64_t records = 0;
    std::int64_t values = 0;
    std::int64_t dates = 0;
};

FileCount count_file(db::Session& session, std::string_view file, bool exact)
{
    FileCount count { file, 0, 1, 0 };
    const auto add = [&count](const TableCount& table, bool top) {
        count.records += top ? table.rows : 0;
        count.values += table.values;
        count.dates += table.dates;
    };
    if (file == "equipos.json") {
        add(count_table<db::EquipoDB>(session, REPAIR_KEYS, exact), true);
    } else if (file == "productos.json") {
        add(count_table<db::ProductoDB>(session, PRODUCT_KEYS, exact), true);
    } else if (file == "telefonos.json") {
        add(count_table<db::TelefonoDB>(session, PHONE_KEYS, exact), true);
    } else if (file == "clientes.json") {
        add(count_table<db::ClienteDB>(session, CLIENT_KEYS, exact), true);
    } else if (file == "revendedores.json") {
        add(count_table<db::RevendedorDB>(session, RESELLER_KEYS, exact), true);
    } else if (file == "ventas.json") {
        add(count_table<db::VentaDB>(session, SALE_KEYS, exact), true);
        add(count_table<db::VentaItemDB, db::VentaDB>(session, SALE_ITEM_KEYS, exact, "ventaId"), false);
    } else if (file == "facturas.json") {
        add(count_table<db::FacturaDB>(session, INVOICE_KEYS, exact), true);
    } else if (file == CLIENT_ACCOUNT_MOVEMENTS_FILE) {
        add(count_table<db::ClientAccountMovementDB>(session, ACCOUNT_MOVEMENT_KEYS, exact), true);
    } else if (file == CUADRES_FILE) {
        add(count_table<db::CuadreDB>(session, CASH_CLOSURE_KEYS, exact), true);
        add(count_table<db::CuadreMovementDB, db::CuadreDB>(session, CASH_CLOSURE_MOVEMENT_KEYS, exact, "cuadreId"),
            false);
    } else if (file == VISTREL_FILE) {
        add(count_table<db::VisualInspectionDB>(session, INSPECTION_KEYS, exact), true);
        add(count_table<db::VisualCaptureDB, db::VisualInspectionDB>(session, CAPTURE_KEYS, exact, "inspectionId"),
            false);
        add(count_table<db::VisualDamageMarkerDB, db::VisualInspectionDB>(session, MARKER_KEYS, exact, "inspectionId"),
            false);
    }
    return count;
}

/// Top-level records and surely written values of each data file, in the order of DATA_FILE_NAMES.
std::vector<ExportCount> counted_export(db::Session& session)
{
    std::vector<ExportCount> counts;
    for (const std::string_view file : DATA_FILE_NAMES) {
        const FileCount count = count_file(session, file, true);
        counts.push_back(ExportCount { std::string(file), count.records, count.values + count.dates });
    }
    return counts;
}

SnapshotLimitError too_many_values(std::string_view file, const backup_detail::Limits& limits, const std::string& cause)
{
    return SnapshotLimitError("El archivo de datos " + std::string(file)
            + " supera la profundidad o el número de valores que admite una copia portable ("
            + std::to_string(limits.max_json_nodes) + " valores)",
        cause);
}

SnapshotLimitError too_many_records(std::size_t records, const backup_detail::Limits& limits)
{
    return SnapshotLimitError("La tienda tiene más registros de los que admite una copia portable ("
        + std::to_string(records) + " de " + std::to_string(limits.max_record_count) + ")");
}

/// Refuses, from a few counting queries and before any row is read, a shop whose records alone are more
/// than the portable format holds: its reader would refuse the archive, and building it would hold the
/// whole shop in memory first. Dates are checked row by row only for a data file near a limit.
void refuse_what_cannot_fit(db::Session& session, const backup_detail::Limits& limits)
{
    // The rows alone first: one count of each table's key, a few milliseconds over the largest shop.
    std::int64_t records = 0;
    for (const std::string& table : { table_name<db::EquipoDB>(),
             table_name<db::ProductoDB>(),
             table_name<db::TelefonoDB>(),
             table_name<db::ClienteDB>(),
             table_name<db::RevendedorDB>(),
             table_name<db::VentaDB>(),
             table_name<db::FacturaDB>(),
             table_name<db::ClientAccountMovementDB>(),
             table_name<db::CuadreDB>(),
             table_name<db::VisualInspectionDB>() }) {
        const auto count = session.scalar("SELECT COUNT(*) FROM \"" + table + "\"");
        const auto* value = count ? std::get_if<std::int64_t>(&*count) : nullptr;
        records += value != nullptr ? *value : 0;
    }
    if (records > static_cast<std::int64_t>(limits.max_record_count)) {
        throw too_many_records(static_cast<std::size_t>(records), limits);
    }
    std::vector<FileCount> counts;
    for (const std::string_view file : DATA_FILE_NAMES) {
        counts.push_back(count_file(session, file, false));
    }
    const auto over = [](std::int64_t values, std::size_t limit) { return values > static_cast<std::int64_t>(limit); };
    std::int64_t certain = 0;
    std::int64_t possible = 0;
    for (FileCount& count : counts) {
        if (over(count.values + count.dates, limits.max_json_nodes)) {
            count = count_file(session, count.file, true);
        }
        if (over(count.values + count.dates, limits.max_json_nodes)) {
            throw too_many_values(count.file,
                limits,
                "al menos " + std::to_string(count.values + count.dates) + " valores de "
                    + std::to_string(limits.max_json_nodes));
        }
        certain += count.values;
        possible += count.values + count.dates;
    }
    if (over(possible, limits.max_archive_json_nodes) && !over(certain, limits.max_archive_json_nodes)) {
        possible = 0;
        for (const FileCount& count : counts) {
            const FileCount checked = count_file(session, count.file, true);
            possible += checked.values + checked.dates;
        }
    }
    if (over(certain, limits.max_archive_json_nodes) || over(possible, limits.max_archive_json_nodes)) {
        throw SnapshotLimitError("Los datos superan el número de valores que admite una copia portable ("
            + std::to_string(limits.max_archive_json_nodes) + " valores)");
    }
}

/// Adds to `names`, once each and in the order met, the names of stored pictures that `value` holds under
/// the keys records name pictures by ("imageFilename", "imageFilenames", "images"), at any depth.
template <class Stored>
void collect_picture_names(const JValue& value, const Stored& images, std::vector<std::string>& names)
{
    const auto add = [&](const JValue& name) {
        if (name.is_string() && images.contains(name.as_string())
            && std::find(names.begin(), names.end(), name.as_string()) == names.end()) {
            names.push_back(name.as_string());
        }
    };
    if (value.is_object()) {
        for (const auto& [key, child] : value.as_object()) {
            if (key == "imageFilename") {
                add(child);
            } else if ((key == "imageFilenames" || key == "images") && child.is_array()) {
                for (const JValue& item : child.as_array()) {
                    add(item);
                }
            } else {
                collect_picture_names(child, images, names);
            }
        }
    } else if (value.is_array()) {
        for (const JValue& item : value.as_array()) {
            collect_picture_names(item, images, names);
        }
    }
}

/// Keeps the export inside what the portable backup reader accepts. Records are never dropped: a family
/// too large for the format fails here, before anything is written. Pictures are kept newest first while
/// they fit; the rest are left out and named in the result.
void fit_to_limits(Export& e, const backup_detail::Limits& limits, SnapshotExport& result)
{
    std::size_t records = 0;
    std::size_t data_bytes = 512; // room for the manifest
    for (auto& [name, list] : e.collections) {
        records += list.size();
        // Measured in place: the list moves into a value and back, never copied (a refusal drops it
        // with the whole export).
        JValue value(std::move(list));
        try {
            backup_detail::validate_json_shape(value, limits);
        } catch (const InvalidPortableBackupError& error) {
            throw too_many_values(name, limits, error.what());
        }
        const std::size_t bytes = backup_detail::json_bytes(value).size();
        list = std::move(value.as_array());
        if (bytes > limits.max_entry_bytes) {
            throw SnapshotLimitError("El archivo de datos " + name + " supera el tamaño máximo de una copia portable ("
                + std::to_string(limits.max_entry_bytes) + " bytes)");
        }
        data_bytes += bytes;
    }
    if (records > limits.max_record_count) {
        throw too_many_records(records, limits);
    }
    if (data_bytes > limits.max_archive_bytes) {
        throw SnapshotLimitError("Los datos superan el tamaño máximo de una copia portable ("
            + std::to_string(limits.max_archive_bytes) + " bytes)");
    }
    const std::size_t data_entries = 1 + e.collections.size();
    if (data_entries > limits.max_entry_count) {
        throw SnapshotLimitError("La copia portable no admite tantos archivos");
    }

    // The pictures of each top-level record, the names it holds that the export stored.
    struct Pictured
    {
        std::vector<std::string> names;
        fs::file_time_type newest;
    };
    std::map<std::string_view, std::size_t, std::less<>> sizes;
    for (const auto& [name, bytes] : e.images) {
        sizes.emplace(name, bytes.size());
    }
    std::vector<Pictured> pictured;
    for (const auto& [name, list] : e.collections) {
        for (const JValue& record : list) {
            Pictured entry;
            collect_picture_names(record, sizes, entry.names);
            if (entry.names.empty()) {
                continue;
            }
            entry.newest = e.image_times.find(entry.names.front())->second;
            for (const std::string& picture : entry.names) {
                entry.newest = std::max(entry.newest, e.image_times.find(picture)->second);
            }
            pictured.push_back(std::move(entry));
        }
    }
    // Records with the newest pictures first; a record keeps all its pictures or, when they do not all fit,
    // none of those not already kept, so that no record is left with part of its set.
    std::stable_sort(
        pictured.begin(), pictured.end(), [](const Pictured& a, const Pictured& b) { return a.newest > b.newest; });
    std::size_t room_bytes = limits.max_archive_bytes - data_bytes;
    std::size_t room_entries = limits.max_entry_count - data_entries;
    std::set<std::string, std::less<>> kept;
    std::set<std::string, std::less<>> left_out;
    std::size_t records_left_out = 0;
    for (const Pictured& record : pictured) {
        std::vector<const std::string*> missing;
        std::size_t bytes = 0;
        bool fits = true;
        for (const std::string& picture : record.names) {
            if (kept.count(picture) != 0) {
                continue;
            }
            const std::size_t size = sizes.find(picture)->second;
            fits = fits && left_out.count(picture) == 0 && size <= limits.max_entry_bytes;
            missing.push_back(&picture);
            bytes += size;
        }
        fits = fits && missing.size() <= room_entries && bytes <= room_bytes;
        for (const std::string* picture : missing) {
            (fits ? kept : left_out).insert(*picture);
        }
        if (fits) {
            room_entries -= missing.size();
            room_bytes -= bytes;
        } else {
            ++records_left_out;
        }
    }
    if (left_out.empty()) {
        return;
    }
    Images fitting;
    std::size_t omitted_bytes = 0;
    for (auto& [name, bytes] : e.images) {
        if (left_out.count(name) == 0) {
            fitting.append_new(name, std::move(bytes));
        } else {
            omitted_bytes += bytes.size();
            result.omitted.push_back(OmittedImage { name, e.digest_of_name.find(name)->second, std::move(bytes) });
        }
    }
    e.images = std::move(fitting);
    result.omitted_images = result.omitted.size();
    logger().warning("Imágenes omitidas de la copia portable por los límites del formato | count=%s | bytes=%s | "
                     "records=%s",
        std::to_string(result.omitted_images),
        std::to_string(omitted_bytes),
        std::to_string(records_left_out));
}

/// The manifest's account of the pictures the archive does not carry: each one's name, as the records
/// name it, and the SHA-256 and size of its bytes.
json::Object omitted_manifest(const std::vector<OmittedImage>& omitted)
{
    json::Array list;
    for (const OmittedImage& image : omitted) {
        json::Object item;
        item["name"] = image.name;
        item["sha256"] = image.sha256;
        item["size"] = static_cast<std::int64_t>(image.bytes.size());
        list.emplace_back(std::move(item));
    }
    json::Object extras;
    extras[std::string(OMITTED_IMAGES_KEY)] = std::move(list);
    return extras;
}

// ---- restore --------------------------------------------------------------------------------------

const db::Value& bound(const db::Value& value)
{
    return value;
}

const db::Value& bound(const db::Value* value)
{
    return *value;
}

/// Writes `rows` rows of `columns` values with `start`, one parenthesised group per row, and `end`, many
/// rows to a statement; `fill` appends the values of one row to a vector of `Item`, values or pointers to
/// values that outlive the statement. The values are bound where they lie, so that no payload is copied
/// once more per statement.
template <class Item, class Fill>
void insert_runs(db::Connection& connection,
    const std::string& start,
    std::size_t columns,
    const std::string& end,
    std::size_t rows,
    Fill&& fill)
{
    std::string group = "(?";
    for (std::size_t i = 1; i < columns; ++i) {
        group += ", ?";
    }
    group += ")";
    std::vector<Item> values;
    std::size_t done = 0;
    for (const std::size_t run : ROWS_PER_STATEMENT) {
        if (rows - done < run) {
            continue;
        }
        std::string sql = start + group;
        for (std::size_t i = 1; i < run; ++i) {
            sql += ", " + group;
        }
        db::Statement& statement = connection.cached(sql + end);
        for (; rows - done >= run; done += run) {
            values.clear();
            for (std::size_t row = done; row < done + run; ++row) {
                fill(row, values);
            }
            try {
                for (std::size_t i = 0; i < values.size(); ++i) {
                    statement.bind_static(static_cast<int>(i + 1), bound(values[i]));
                }
            } catch (...) {
                statement.reset();
                throw;
            }
            statement.run();
        }
    }
}

/// A set of ids held in a temporary table of the restore's connection, so that a statement can test
/// membership of any number of ids with one parameter-free subquery.
void fill_ids(db::Session& session, const std::vector<std::string>& ids)
{
    session.execute("CREATE TEMP TABLE IF NOT EXISTS qor_snapshot_ids (id TEXT PRIMARY KEY) WITHOUT ROWID");
    session.execute("DELETE FROM " + std::string(IDS_TABLE));
    insert_runs<db::Value>(session.connection(),
        "INSERT OR IGNORE INTO " + std::string(IDS_TABLE) + " (id) VALUES ",
        1,
        "",
        ids.size(),
        [&ids](std::size_t row, std::vector<db::Value>& values) { values.emplace_back(ids[row]); });
}

const std::string& not_kept()
{
    static const std::string sql = " NOT IN (SELECT id FROM " + std::string(IDS_TABLE) + ")";
    return sql;
}

const std::string& kept()
{
    static const std::string sql = " IN (SELECT id FROM " + std::string(IDS_TABLE) + ")";
    return sql;
}

/// Every record type a restore writes, in the order of their names: a type's place orders as its name.
constexpr std::array<std::string_view, 14> RECORD_TYPES = { "cashClosure",
    "cashClosureMovement",
    "client",
    "clientAccountMovement",
    "invoice",
    "phone",
    "product",
    "repair",
    "reseller",
    "sale",
    "saleItem",
    "visualCapture",
    "visualDamageMarker",
    "visualInspection" };
static_assert(std::is_sorted(RECORD_TYPES.begin(), RECORD_TYPES.end()));

/// A record type and canonical id as numbers, hashed and compared without their text: ordered as the type's
/// name and then the id's text (lowercase hex sorts as its value).
struct RecordKey
{
    std::uint64_t high = 0;
    std::uint64_t low = 0;
    std::uint32_t type = 0;

    auto operator<=>(const RecordKey& other) const
    {
        return std::tie(type, high, low) <=> std::tie(other.type, other.high, other.low);
    }
    bool operator==(const RecordKey&) const = default;
};

/// The key of an id under `type`, or none when the id is not in the canonical form every restored id takes.
std::optional<RecordKey> id_key(std::string_view id, std::uint32_t type = 0) noexcept
{
    if (!uuid::is_formatted(id)) {
        return std::nullopt;
    }
    // Asked of every id a restore claims, links, compares or finds stored: once the form is checked, each
    // digit has its fixed place, and '0'-'9' and 'a'-'f' give their value without a branch.
    const auto nibble = [id](std::size_t digit) {
        // The dashes stand after the 8th, 12th, 16th and 20th digits.
        const std::size_t place =
            digit + (digit >= 8 ? 1 : 0) + (digit >= 12 ? 1 : 0) + (digit >= 16 ? 1 : 0) + (digit >= 20 ? 1 : 0);
        const auto c = static_cast<std::uint64_t>(static_cast<unsigned char>(id[place]));
        return (c & 0xFU) + 9 * (c >> 6);
    };
    RecordKey key;
    key.type = type;
    for (std::size_t digit = 0; digit < 16; ++digit) {
        key.high = (key.high << 4) | nibble(digit);
        key.low = (key.low << 4) | nibble(digit + 16);
    }
    return key;
}

/// The key of a type and id, or none when the type is not one a restore writes or the id is not canonical.
std::optional<RecordKey> record_key(std::string_view type, std::string_view id) noexcept
{
    const auto* found = std::lower_bound(RECORD_TYPES.begin(), RECORD_TYPES.end(), type);
    if (found == RECORD_TYPES.end() || *found != type) {
        return std::nullopt;
    }
    return id_key(id, static_cast<std::uint32_t>(found - RECORD_TYPES.begin()));
}

/// A set of record keys in one open-addressed table: a restore claims one per record and child, tens of
/// thousands, and tests the links of as many against the ids it knows.
class ClaimedKeys
{
public:
    /// Room for `count` keys without growing.
    void reserve(std::size_t count)
    {
        while (count * 2 > m_slots.size()) {
            grow();
        }
    }

    /// False when the key was already there.
    bool insert(const RecordKey& key)
    {
        if ((m_count + 1) * 2 > m_slots.size()) {
            grow();
        }
        return place(key);
    }

    [[nodiscard]] bool contains(const RecordKey& key) const
    {
        if (m_slots.empty()) {
            return false;
        }
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            const Slot& slot = m_slots[i];
            if (!slot.used) {
                return false;
            }
            if (slot.key == key) {
                return true;
            }
        }
    }

    /// Whether the canonical id is one of the keys.
    [[nodiscard]] bool contains(std::string_view id) const
    {
        const auto key = id_key(id);
        return key && contains(*key);
    }

private:
    struct Slot
    {
        RecordKey key;
        bool used = false;
    };

    static std::size_t hash(const RecordKey& key) noexcept
    {
        // The ids are random or time-ordered bits; the multiply spreads the type and the low half over them.
        return static_cast<std::size_t>(
            (key.high ^ (key.low * 0x9E3779B97F4A7C15ULL) ^ key.type) * 0xBF58476D1CE4E5B9ULL >> 16);
    }

    bool place(const RecordKey& key)
    {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
            Slot& slot = m_slots[i];
            if (!slot.used) {
                slot = Slot { key, true };
                ++m_count;
                return true;
            }
            if (slot.key == key) {
                return false;
            }
        }
    }

    void grow()
    {
        std::vector<Slot> old(std::max<std::size_t>(1024, m_slots.size() * 2));
        old.swap(m_slots);
        m_count = 0;
        for (const Slot& slot : old) {
            if (slot.used) {
                place(slot.key);
            }
        }
    }

    std::vector<Slot> m_slots;
    std::size_t m_count = 0;
};

/// One record's payload for `portable_record_metadata`, held as the values its row binds.
struct Saved
{
    RecordKey key;
    db::Value id;
    db::Value payload;
    db::Value row_id;
};

/// The rows a restore adds, written straight to the session's connection inside its transaction, many to
/// a prepared statement. The session would track, snapshot, undo-log and at its close forget each of them,
/// and nothing reads them through it: a failed restore rolls them back with the rest of its transaction.
/// They go in as a flush writes them: tables in parent-first order, each table's rows in the order they
/// came, with the same defaults, derived fields, legacy columns and protected forms.
class NewRows
{
public:
    explicit NewRows(db::Session& session)
        : m_session(session)
    {
    }

    /// A pending row the caller may still change until `write`.
    template <class T> std::shared_ptr<T> add(T row)
    {
        auto object = std::make_shared<T>(std::move(row));
        rows_of(db::table_of<T>()).push_back(object);
        return object;
    }

    /// The columns a write of `table` names: every column of the record class, then the older names an
    /// upgraded file keeps beside them; `sources` gives the record class's column each one takes its value from.
    struct Columns
    {
        std::string names;
        std::vector<std::size_t> sources;
    };
    const Columns& columns_of(const db::TableInfo& table)
    {
        if (const auto found = m_columns.find(&table); found != m_columns.end()) {
            return found->second;
        }
        Columns columns;
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            columns.names += (i == 0 ? "\"" : ", \"") + table.columns[i].column + "\"";
            columns.sources.push_back(i);
        }
        if (table.has_legacy) {
            const auto& present = m_session.connection().column_names(table.name);
            for (std::size_t i = 0; i < table.columns.size(); ++i) {
                const std::string& legacy = table.columns[i].legacy_column;
                if (!legacy.empty() && present.count(text::ascii_lower(legacy)) != 0) {
                    columns.names += ", \"" + legacy + "\"";
                    columns.sources.push_back(i);
                }
            }
        }
        return m_columns.emplace(&table, std::move(columns)).first->second;
    }

    /// The values `write` gives the row `object` of `table`, in the order of `columns_of`, completing the row
    /// as `write` completes it. Throws ValueError for a row without its key.
    void values_of(const db::TableInfo& table, void* object, std::vector<db::Value>& out)
    {
        append_values(table, object, columns_of(table).sources, out);
    }

    /// Writes every pending row. Throws ValueError for a row without its key and what SQLite reports.
    void write()
    {
        std::stable_sort(m_tables.begin(), m_tables.end(), [](const Pending& a, const Pending& b) {
            return a.table->rank < b.table->rank;
        });
        for (Pending& pending : m_tables) {
            write_table(*pending.table, pending.rows);
            pending.rows.clear();
        }
    }

private:
    struct Pending
    {
        const db::TableInfo* table = nullptr;
        std::vector<std::shared_ptr<void>> rows;
    };

    std::vector<std::shared_ptr<void>>& rows_of(const db::TableInfo& table)
    {
        for (Pending& pending : m_tables) {
            if (pending.table == &table) {
                return pending.rows;
            }
        }
        return m_tables.emplace_back(Pending { &table, {} }).rows;
    }

    /// The values of one row in the statement's order, completed as a flush completes a new record.
    void append_values(const db::TableInfo& table,
        void* object,
        const std::vector<std::size_t>& sources,
        std::vector<db::Value>& out) const
    {
        static const db::Value EMPTY_TEXT = std::string();
        const db::ColumnInfo& key = table.key();
        if (key.equals(object, db::Value()) || key.equals(object, EMPTY_TEXT)) {
            throw ValueError("No se puede guardar un registro de " + table.name + " sin su clave");
        }
        for (const auto& validator : table.validators) {
            const db::ColumnInfo& source = table.require(validator.source);
            if (source.equals(object, db::Value())) {
                continue;
            }
            const db::Value value = source.get(object);
            std::optional<std::string> text;
            if (const auto* given = std::get_if<std::string>(&value)) {
                text = *given;
            }
            table.require(validator.target).set(object, db::Value(validator.derive(text)));
        }
        const std::size_t first = out.size();
        for (std::size_t position = 0; position < sources.size(); ++position) {
            if (position >= table.columns.size()) {
                // An older name holds the same value as the current one.
                out.push_back(out[first + sources[position]]);
                continue;
            }
            const db::ColumnInfo& c = table.columns[position];
            db::Value value = c.get(object);
            if (db::is_null(value) && c.insert_default.kind != db::Default::Kind::None) {
                c.set(object,
                    c.insert_default.kind == db::Default::Kind::UtcNow
                        ? db::Value(static_cast<std::int64_t>(utc_now().time_since_epoch().count()))
                        : c.insert_default.constant);
                value = c.get(object);
            }
            if (c.protected_at_rest) {
                if (const auto* clear = std::get_if<std::string>(&value); clear != nullptr && !clear->empty()) {
                    value = platform::protect_text(m_session.engine().protector(), *clear);
                }
            }
            out.push_back(std::move(value));
        }
    }

    void write_table(const db::TableInfo& table, const std::vector<std::shared_ptr<void>>& rows)
    {
        if (rows.empty()) {
            return;
        }
        const Columns& columns = columns_of(table);
        const std::vector<std::size_t>& sources = columns.sources;
        insert_runs<db::Value>(m_session.connection(),
            "INSERT INTO \"" + table.name + "\" (" + columns.names + ") VALUES ",
            sources.size(),
            "",
            rows.size(),
            [&](std::size_t row, std::vector<db::Value>& values) {
                append_values(table, rows[row].get(), sources, values);
            });
    }

    db::Session& m_session;
    std::vector<Pending> m_tables;
    std::map<const db::TableInfo*, Columns> m_columns;
};

struct Restore
{
    db::Session& session;
    const Clock& clock;
    fs::path images_dir;
    Names image_names;
    Collections local;
    std::optional<std::int64_t> user_id;
    std::int64_t imported = 0;
    std::set<std::string, std::less<>> types;
    /// The canonical payload of every record written, in the order they came.
    std::vector<Saved> saved;
    /// Type and id of every record claimed.
    ClaimedKeys claimed;
    /// Ids of the customers and repairs written.
    ClaimedKeys clients_added;
    ClaimedKeys repairs_added;
    /// The records this restore adds; the ones it replaces stay with the session.
    NewRows new_rows;
    /// Children kept since the last record (inside it) and where in `saved`; their texts for it.
    std::vector<std::pair<const JValue*, std::size_t>> saved_children;
    std::vector<json::WrittenPart> written_children;
    /// The texts the records were read from, when the backup reader kept them.
    const backup_detail::KeptTexts* kept = nullptr;

    [[nodiscard]] DateTime now() const
    {
        return clock.utc_now();
    }
    [[nodiscard]] DateTime local_now() const
    {
        return clock.local_now();
    }

    /// Ids of the records not marked deleted, once each and in key order.
    static std::vector<std::string> active_ids(const json::Array& records)
    {
        std::vector<std::string> ids;
        ids.reserve(records.size());
        for (const auto& record : records) {
            if (!to_bool(field(record, "isDeleted"))) {
                ids.push_back(to_uuid(field(record, "id")));
            }
        }
        std::sort(ids.begin(), ids.end());
        ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
        return ids;
    }

    /// Refuses a second record of the same type and id: two rows cannot share one key. Returns the key.
    RecordKey claim(std::string_view type, const std::string& id)
    {
        const auto key = record_key(type, id);
        if (!key) {
            throw RuntimeError("Tipo de registro desconocido: " + std::string(type));
        }
        if (!claimed.insert(*key)) {
            throw ValueError(std::string(MSG_DUPLICATE_ID) + id);
        }
        return *key;
    }

    /// Keeps the payload of a record claimed under `key` for write_metadata. The payloads of the children
    /// kept since the last record (a sale's lines) lie inside its own, and are copied there as they are.
    /// `as_read` is false for a record changed since it was read, whose kept text no longer holds.
    void save_metadata(const RecordKey& key, const std::string& id, const JValue& record, bool as_read = true)
    {
        std::string text;
        try {
            if (const std::string_view* read = as_read && kept != nullptr ? kept->find(record) : nullptr) {
                text = *read;
            } else if (saved_children.empty()) {
                text = json::canonical(record);
            } else {
                written_children.clear();
                for (const auto& [child, index] : saved_children) {
                    written_children.push_back(
                        json::WrittenPart { child, std::get<std::string>(saved[index].payload) });
                }
                json::canonical_append_with(text, record, written_children);
            }
        } catch (const ValueError& error) {
            // A NaN or infinity under any key, read or not, never reaches the database.
            throw ValueError(std::string(MSG_NOT_FINITE), error.what());
        }
        saved_children.clear();
        saved.push_back(Saved { key, db::Value(id), db::Value(std::move(text)), {} });
    }

    /// save_metadata of a repair. The device's codes never reach its stored payload: they leave the record
    /// itself, which nothing reads after, rather than a copy of the whole record.
    void save_repair_metadata(const RecordKey& key, const std::string& id, JValue& record)
    {
        std::size_t erased = 0;
        if (record.is_object()) {
            erased = record.as_object().erase("claveDispositivo") + record.as_object().erase("password");
        }
        save_metadata(key, id, record, erased == 0);
    }

    /// save_metadata of a child of the record whose payload is kept next.
    void save_child_metadata(const RecordKey& key, const std::string& id, const JValue& child)
    {
        save_metadata(key, id, child);
        saved_children.emplace_back(&child, saved.size() - 1);
    }

    /// The rows a table holds now, by id, read in one statement: a restore over the same shop replaces
    /// nearly every one of them, and one read of the table costs far less than one read per record.
    template <class T> std::unordered_map<std::string, std::shared_ptr<T>> stored_rows()
    {
        std::unordered_map<std::string, std::shared_ptr<T>> rows;
        for (auto& row : session.query<T>().all()) {
            std::string id = row->id;
            rows.emplace(std::move(id), std::move(row));
        }
        return rows;
    }

    /// The stored row with that id (one of `stored`), or a new pending one.
    template <class T>
    std::shared_ptr<T> upsert(const std::string& id, const std::unordered_map<std::string, std::shared_ptr<T>>& stored)
    {
        if (const auto found = stored.find(id); found != stored.end()) {
            return found->second;
        }
        T row;
        row.id = id;
        return new_rows.add(std::move(row));
    }

    template <class T> void set_common(T& row, const JValue& record) const
    {
        const DateTime stamp = now();
        row.createdAt = utc_naive(field(record, "createdAt"), row.createdAt ? row.createdAt : stamp);
        row.updatedAt = utc_naive(field(record, "updatedAt"), stamp);
        row.deletedAt = utc_naive(field(record, "deletedAt"));
        row.isDeleted = to_bool(field(record, "isDeleted"));
        // Held at the ceiling as the exporter and the backup reader hold it: an older version stored
        // revisions above it, and its backups restore.
        row.revision = std::clamp<std::int64_t>(to_int(field(record, "revision"), "revision", 1), 1, db::MAX_REVISION);
        row.originDeviceId = plain_text(field(record, "originDeviceId"));
    }

    /// The ids `table` holds with the ones this restore added. A stored id not in the canonical form can
    /// never equal a canonical one, so it is left out.
    ClaimedKeys known(const std::string& table, const ClaimedKeys& added)
    {
        ClaimedKeys ids = added;
        db::Statement& rows = session.connection().cached("SELECT id FROM " + table);
        try {
            while (rows.step()) {
                if (rows.column_type_is_text(0)) {
                    if (const auto key = id_key(rows.column_view(0))) {
                        ids.insert(*key);
                    }
                }
            }
        } catch (...) {
            rows.reset();
            throw;
        }
        rows.reset();
        return ids;
    }

    /// A link to a known row, or null.
    static std::optional<std::string> link(const JValue& value, const ClaimedKeys& known_ids)
    {
        if (value.is_null() || (value.is_string() && value.as_string().empty())) {
            return std::nullopt;
        }
        if (value.is_string() && uuid::is_formatted(value.as_string())) {
            if (!known_ids.contains(value.as_string())) {
                return std::nullopt;
            }
            return value.as_string();
        }
        std::string id = to_uuid(value);
        if (!known_ids.contains(id)) {
            return std::nullopt;
        }
        return id;
    }

    void write_metadata()
    {
        const auto& t = db::table_of<db::PortableRecordMetadataDB>();
        const std::string type_col = t.require("recordType").column;
        const std::string id_col = t.require("recordId").column;
        const std::string payload_col = t.require("payloadJson").column;
        const std::string updated_col = t.require("updatedAt").column;
        // By type, then id: the rows go in in the same order whatever order the families came in.
        std::vector<std::pair<RecordKey, std::size_t>> order;
        order.reserve(saved.size());
        for (std::size_t i = 0; i < saved.size(); ++i) {
            order.emplace_back(saved[i].key, i);
        }
        std::sort(order.begin(), order.end());
        const auto written = [&order](const RecordKey& key) {
            const auto found = std::lower_bound(order.begin(), order.end(), std::make_pair(key, std::size_t { 0 }));
            return found != order.end() && found->first == key;
        };
        // The payloads of a replaced family's records that this restore did not write go; the rest stay.
        std::vector<std::int64_t> stale;
        {
            db::Statement& rows =
                session.connection().cached("SELECT rowid, " + type_col + ", " + id_col + " FROM " + t.name);
            try {
                while (rows.step()) {
                    if (!rows.column_type_is_text(1)) {
                        continue;
                    }
                    const std::string_view type = rows.column_view(1);
                    if (types.find(type) == types.end()) {
                        continue;
                    }
                    const auto key = rows.column_type_is_text(2) ? record_key(type, rows.column_view(2)) : std::nullopt;
                    if (!key || !written(*key)) {
                        stale.push_back(rows.column_int(0));
                    }
                }
            } catch (...) {
                rows.reset();
                throw;
            }
            rows.reset();
        }
        const std::string remove = "DELETE FROM " + t.name + " WHERE rowid = ?";
        for (const std::int64_t rowid : stale) {
            session.execute(remove, { db::Value(rowid) });
        }
        const db::Value stamp = db::to_value(now());
        // Every payload goes in in that order: a new record's as a new row, a replaced record's into its own
        // row, which keeps its id and place.
        const std::string start = "INSERT INTO " + t.name + " (" + t.key().column + ", " + type_col + ", " + id_col
            + ", " + payload_col + ", " + updated_col + ") VALUES ";
        const std::string end = " ON CONFLICT(" + type_col + ", " + id_col + ") DO UPDATE SET " + payload_col
            + " = excluded." + payload_col + ", " + updated_col + " = excluded." + updated_col;
        static const std::array<db::Value, RECORD_TYPES.size()> type_values = [] {
            std::array<db::Value, RECORD_TYPES.size()> values;
            for (std::size_t i = 0; i < RECORD_TYPES.size(); ++i) {
                values[i] = std::string(RECORD_TYPES[i]);
            }
            return values;
        }();
        insert_runs<const db::Value*>(session.connection(),
            start,
            5,
            end,
            order.size(),
            [&](std::size_t row, std::vector<const db::Value*>& values) {
                Saved& item = saved[order[row].second];
                item.row_id = uuid::uuid7();
                values.push_back(&item.row_id);
                values.push_back(&type_values[item.key.type]);
                values.push_back(&item.id);
                values.push_back(&item.payload);
                values.push_back(&stamp);
            });
        session.execute("DROP TABLE IF EXISTS " + std::string(IDS_TABLE));
    }

    std::optional<std::string> image(const JValue& record, std::size_t index = 0) const
    {
        return image_path(record, image_names, images_dir, index);
    }
};

/// Raises the page cache of the session's connection for one restore and keeps its temporary storage in
/// memory, and gives the connection its own settings back after, since it goes back to the pool. Made before
/// the restore's transaction and ended after it: SQLite moves temporary storage only outside one.
class RestoreCache
{
public:
    explicit RestoreCache(db::Session& session)
        : m_settings(session.connection(), "tras una restauración")
    {
        m_settings.set("cache_size", std::to_string(-RESTORE_CACHE_KIB));
        // Each statement of many rows keeps the pages it changes to undo it by; past a few pages SQLite
        // writes them to a temporary file, a write of its own for every statement.
        m_settings.set("temp_store", "MEMORY");
    }

private:
    db::ConnectionSettings m_settings;
};

/// A column value as its kind and exact bytes: two encodings are equal only when SQLite would hold the same value.
void encode_value(std::string& out, char kind, std::string_view bytes)
{
    const auto size = static_cast<std::uint64_t>(bytes.size());
    out += kind;
    out.append(reinterpret_cast<const char*>(&size), sizeof size);
    out.append(bytes);
}

void encode_value(std::string& out, const db::Value& value)
{
    if (const auto* number = std::get_if<std::int64_t>(&value)) {
        encode_value(out, 'i', std::string_view(reinterpret_cast<const char*>(number), sizeof *number));
    } else if (const auto* real = std::get_if<double>(&value)) {
        encode_value(out, 'r', std::string_view(reinterpret_cast<const char*>(real), sizeof *real));
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        encode_value(out, 't', *text);
    } else {
        encode_value(out, 'n', {});
    }
}

/// The children a family's records carry (a sale's lines, a summary's movements, an inspection's captures
/// or markers) as the family's kept parents hold them now. A parent whose new children are its stored ones,
/// value for value and in the same order, keeps those rows where they lie: deleting them and writing them
/// again would give the same rows. Every other parent's stored children go, and its new ones are written.
class StoredChildren
{
public:
    /// Reads the stored children of the family's parents. A table a trigger watches, or one with columns a
    /// restore does not write, is not compared: every parent written loses its stored children.
    StoredChildren(Restore& r, const db::TableInfo& table, const std::string& parent_column)
        : m_restore(r)
        , m_table(table)
        , m_delete("DELETE FROM \"" + table.name + "\" WHERE \"" + parent_column + "\"" + kept())
    {
        const NewRows::Columns& columns = r.new_rows.columns_of(table);
        db::Connection& connection = r.session.connection();
        const bool watched = !r.session
                                  .execute("SELECT 1 FROM sqlite_master WHERE type = 'trigger' AND lower(tbl_name) = "
                                           "lower(?) UNION ALL SELECT 1 FROM sqlite_temp_master WHERE type = "
                                           "'trigger' AND lower(tbl_name) = lower(?)",
                                      { db::Value(table.name), db::Value(table.name) })
                                  .empty();
        if (watched || connection.column_names(table.name).size() != columns.sources.size()) {
            return;
        }
        m_compare = true;
        // One pass over the table in its own order costs less than a look-up per parent: after the family's
        // first deletes, the rows left belong to kept parents or to none.
        db::Statement& rows = connection.cached(
            "SELECT \"" + parent_column + "\", " + columns.names + " FROM \"" + table.name + "\" ORDER BY rowid");
        const int count = static_cast<int>(columns.sources.size());
        std::string parent;
        // Whether the row read last began or continued the last run.
        bool in_run = false;
        try {
            while (rows.step()) {
                if (!rows.column_type_is_text(0)) {
                    in_run = false;
                    continue;
                }
                if (const std::string_view id = rows.column_view(0); !in_run || id != parent) {
                    const auto key = id_key(id);
                    // A parent that is not canonical is never kept.
                    in_run = key.has_value();
                    if (!in_run) {
                        continue;
                    }
                    parent = id;
                    m_runs.push_back(Run { *key, m_stored.size(), m_stored.size() });
                }
                for (int i = 1; i <= count; ++i) {
                    if (rows.column_type_is_text(i)) {
                        encode_value(m_stored, 't', rows.column_view(i));
                    } else if (const db::Value value = rows.column(i); std::holds_alternative<std::string>(value)) {
                        // A blob never equals a value a restore binds.
                        encode_value(m_stored, 'b', std::get<std::string>(value));
                    } else {
                        encode_value(m_stored, value);
                    }
                }
                m_runs.back().end = m_stored.size();
            }
        } catch (...) {
            rows.reset();
            throw;
        }
        rows.reset();
        // By parent, each parent's runs kept in the order of their rows.
        std::stable_sort(m_runs.begin(), m_runs.end(), [](const Run& a, const Run& b) { return a.key < b.key; });
    }

    /// Writes `children` of the kept parent `parent` unless they are the ones it holds.
    template <class T> void replace(const std::string& parent, std::vector<T>& children)
    {
        if (m_compare) {
            m_new.clear();
            for (T& child : children) {
                m_values.clear();
                m_restore.new_rows.values_of(m_table, &child, m_values);
                for (const db::Value& value : m_values) {
                    encode_value(m_new, value);
                }
            }
            const auto [first, last] = runs_of(parent);
            if (holds(first, last, m_new)) {
                return;
            }
            if (first != last) {
                m_changed.push_back(parent);
            }
        } else {
            m_changed.push_back(parent);
        }
        for (T& child : children) {
            (void)m_restore.new_rows.add(std::move(child));
        }
    }

    /// Deletes the stored children of the parents whose children changed. After the family's last record and
    /// before the new rows are written; fills the id table.
    void remove_changed()
    {
        if (m_changed.empty()) {
            return;
        }
        fill_ids(m_restore.session, m_changed);
        m_restore.session.execute(m_delete);
    }

private:
    /// Stored rows of one parent that lie next to each other, and where their values lie in `m_stored`.
    struct Run
    {
        RecordKey key;
        std::size_t begin = 0;
        std::size_t end = 0;
    };
    using Runs = std::vector<Run>::const_iterator;

    std::pair<Runs, Runs> runs_of(const std::string& parent) const
    {
        const auto key = id_key(parent);
        if (!key) {
            return { m_runs.end(), m_runs.end() };
        }
        const auto first = std::lower_bound(
            m_runs.begin(), m_runs.end(), *key, [](const Run& run, const RecordKey& k) { return run.key < k; });
        auto last = first;
        while (last != m_runs.end() && last->key == *key) {
            ++last;
        }
        return { first, last };
    }

    /// Whether the runs hold exactly `values`.
    bool holds(Runs first, Runs last, std::string_view values) const
    {
        const std::string_view stored(m_stored);
        for (; first != last; ++first) {
            const std::string_view run = stored.substr(first->begin, first->end - first->begin);
            if (!values.starts_with(run)) {
                return false;
            }
            values.remove_prefix(run.size());
        }
        return values.empty();
    }

    Restore& m_restore;
    const db::TableInfo& m_table;
    std::string m_delete;
    bool m_compare = false;
    /// Every stored child's values, in the order of the rows, and where each parent's runs lie.
    std::string m_stored;
    std::vector<Run> m_runs;
    std::vector<std::string> m_changed;
    std::string m_new;
    std::vector<db::Value> m_values;
};

/// Clears the customer link of rows that name a removed customer; the update stamps `updatedAt` as a
/// set-based update of the layer would.
template <class T> void detach_from_stale_clients(Restore& r, const std::string& stale)
{
    r.session.execute("UPDATE " + table_name<T>() + " SET " + column<T>("clientId") + " = NULL, "
            + column<T>("updatedAt") + " = ? WHERE " + column<T>("clientId") + " IN (" + stale + ")",
        { db::to_value(r.now()) });
}

void import_clients(Restore& r)
{
    const json::Array* records = r.local.find("clientes.json");
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, Restore::active_ids(*records));
    const std::string clients = table_name<db::ClienteDB>();
    const std::string stale = "SELECT id FROM " + clients + " WHERE id" + not_kept();
    detach_from_stale_clients<db::EquipoDB>(r, stale);
    detach_from_stale_clients<db::VentaDB>(r, stale);
    detach_from_stale_clients<db::FacturaDB>(r, stale);
    r.session.execute("DELETE FROM " + table_name<db::ClientAccountMovementDB>() + " WHERE "
        + column<db::ClientAccountMovementDB>("clientId") + " IN (" + stale + ")");
    r.session.execute("DELETE FROM " + clients + " WHERE id" + not_kept());

    const auto stored = r.stored_rows<db::ClienteDB>();
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim("client", id);
        auto row = r.upsert<db::ClienteDB>(id, stored);
        // The search keys come from the record class's own rule (accents stripped), as for any edit.
        row->set_nombre(to_text(field(record, "nombre"), "Cliente"));
        row->set_telefono(to_text(field(record, "telefono")));
        row->direccion = to_text(field(record, "direccion"));
        row->nota = plain_text(field(record, "nota"));
        r.set_common(*row, record);
        r.save_metadata(own_key, id, record);
        r.clients_added.insert(*id_key(id));
        ++r.imported;
    }
    r.types.insert("client");
}

/// The wholesale price: the first of its three keys the record holds, null counting as held.
const JValue& wholesale_price(const JValue& record)
{
    for (const std::string_view key : { "qorAndroidWholesalePrice", "precioRevendedor", "descuento" }) {
        if (const JValue* found = member(record, key)) {
            return *found;
        }
    }
    return null_value();
}

template <class T> void import_inventory(Restore& r, std::string_view file, std::string_view type)
{
    const json::Array* records = r.local.find(file);
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, Restore::active_ids(*records));
    r.session.execute("DELETE FROM " + table_name<T>() + " WHERE id" + not_kept());
    std::set<std::string> barcodes;
    const auto stored = r.stored_rows<T>();
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim(type, id);
        auto row = r.upsert<T>(id, stored);
        row->user_id = r.user_id;
        const auto take = [&record](std::string_view key, std::optional<std::string>& target) {
            if (has(record, key)) {
                target = plain_text(field(record, key));
            }
        };
        if constexpr (requires { row->nombre; }) {
            take("nombre", row->nombre);
        }
        if constexpr (requires { row->marca; }) {
            take("marca", row->marca);
            take("modelo", row->modelo);
            take("color", row->color);
            take("capacidad", row->capacidad);
            take("condicion", row->condicion);
            take("clase", row->clase);
            take("imei1", row->imei1);
            take("imei2", row->imei2);
        }
        if constexpr (requires { row->category; }) {
            take("category", row->category);
        }
        take("description", row->description);
        if constexpr (requires { row->codigoBarras; }) {
            take("codigoBarras", row->codigoBarras);
            if (row->codigoBarras && !barcodes.insert(*row->codigoBarras).second) {
                throw ValueError(std::string(MSG_DUPLICATE_BARCODE) + *row->codigoBarras);
            }
        }
        row->precioCompra = to_float(field(record, "precioCompra"));
        row->precioVenta = to_float(field(record, "precioVenta"));
        row->descuento = to_float(wholesale_price(record));
        row->cantidad = to_int(field(record, "cantidad"), "cantidad", 0);
        if constexpr (requires { row->min_stock; }) {
            row->min_stock = to_int(field(record, "minStock"), "minStock", 5);
        }
        row->localImagePath = r.image(record);
        row->imagenPrincipalURL = std::nullopt;
        r.set_common(*row, record);
        r.save_metadata(own_key, id, record);
        ++r.imported;
    }
    r.types.insert(std::string(type));
}

void import_repairs(Restore& r)
{
    using db::EquipoDB;
    json::Array* records = r.local.find("equipos.json");
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, Restore::active_ids(*records));
    // Upgraded files have no cascading keys here: the children of removed repairs go first, explicitly.
    const std::string inspections = table_name<db::VisualInspectionDB>();
    const std::string stale_inspections =
        "SELECT id FROM " + inspections + " WHERE " + column<db::VisualInspectionDB>("equipmentId") + not_kept();
    r.session.execute("DELETE FROM " + table_name<db::VisualCaptureDB>() + " WHERE "
        + column<db::VisualCaptureDB>("inspectionId") + " IN (" + stale_inspections + ")");
    r.session.execute("DELETE FROM " + table_name<db::VisualDamageMarkerDB>() + " WHERE "
        + column<db::VisualDamageMarkerDB>("inspectionId") + " IN (" + stale_inspections + ")");
    r.session.execute(
        "DELETE FROM " + inspections + " WHERE " + column<db::VisualInspectionDB>("equipmentId") + not_kept());
    r.session.execute("DELETE FROM " + table_name<db::EquipoFotoDB>() + " WHERE " + column<db::EquipoFotoDB>("equipoId")
        + not_kept());
    r.session.execute("DELETE FROM " + table_name<EquipoDB>() + " WHERE id" + not_kept());
    const auto known_clients = r.known(table_name<db::ClienteDB>(), r.clients_added);
    // The photos of every repair written go in one statement, before any is written.
    r.session.execute(
        "DELETE FROM " + table_name<db::EquipoFotoDB>() + " WHERE " + column<db::EquipoFotoDB>("equipoId") + kept());

    const auto stored = r.stored_rows<EquipoDB>();
    for (JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim("repair", id);
        auto row = r.upsert<EquipoDB>(id, stored);
        row->user_id = r.user_id;
        row->clientId = Restore::link(field(record, "clientId"), known_clients);
        row->nombreCliente = to_text(field(record, "nombreCliente"), "Cliente");
        row->telefonoCliente = to_text(field(record, "telefonoCliente"));
        row->marca = to_text(field(record, "marca"));
        row->modelo = to_text(field(record, "modelo"));
        row->serial = plain_text(field(record, "serial"));
        row->condicion = plain_text(field(record, "condicion"));
        row->falla = to_text(field(record, "falla"));
        row->notasTecnicas = plain_text(field(record, "notasTecnicas"));
        row->piezasInstaladas = plain_text(field(record, "piezasInstaladas"));
        row->estado = to_text(field(record, "estado"), "Recibido");
        row->precio = to_float(field(record, "precio"));
        row->abono = to_float(field(record, "abono"));
        row->recibimiento = utc_naive(field(record, "recibimiento"), r.local_now());
        if (to_bool(field(record, "qorAndroidFechaEntregaPendiente"))) {
            row->fechaEntrega = std::nullopt;
        } else {
            row->fechaEntrega = utc_naive(field(record, "fechaEntrega"));
        }
        row->diasGarantia = to_int(field(record, "diasGarantia"), "diasGarantia", 30);
        // The device's unlock code never comes from a snapshot.
        row->password = std::nullopt;
        row->localImagePath = r.image(record);
        row->imagenPrincipalURL = std::nullopt;
        r.set_common(*row, record);

        const JValue& pictures = field(record, "imageFilenames");
        const std::size_t count = pictures.is_array() ? std::min<std::size_t>(4, pictures.size()) : 0;
        for (std::size_t position = 0; position < count; ++position) {
            const auto path = r.image(record, position);
            if (!path) {
                continue;
            }
            db::EquipoFotoDB photo;
            photo.id = uuid::uuid4();
            photo.equipoId = id;
            photo.localPath = *path;
            photo.position = static_cast<std::int64_t>(position);
            r.new_rows.add(std::move(photo));
        }
        r.save_repair_metadata(own_key, id, record);
        r.repairs_added.insert(*id_key(id));
        ++r.imported;
    }
    r.types.insert("repair");
}

void import_resellers(Restore& r)
{
    const json::Array* records = r.local.find("revendedores.json");
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, Restore::active_ids(*records));
    r.session.execute("DELETE FROM " + table_name<db::RevendedorDB>() + " WHERE id" + not_kept());
    const auto stored = r.stored_rows<db::RevendedorDB>();
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim("reseller", id);
        auto row = r.upsert<db::RevendedorDB>(id, stored);
        row->nombre = to_text(field(record, "nombre"));
        row->telefono = to_text(field(record, "telefono"));
        row->direccion = plain_text(field(record, "direccion"));
        row->saldo_actual = to_float(field(record, "saldoActual"));
        row->limite_credito = to_float(field(record, "limiteCredito"));
        row->es_vip = to_bool(field(record, "esEstrella"));
        row->fecha_ultimo_pago = utc_naive(field(record, "ultimoPagoFecha"));
        row->notas = plain_text(field(record, "notasInternas"));
        // An archive that does not carry them (an older one) leaves a new row its defaults and an updated
        // row its own values.
        if (const JValue* day = member(record, "diaCorte")) {
            row->dia_corte = day->is_null() ? std::nullopt : std::optional<std::int64_t>(to_int(*day, "diaCorte", 15));
        }
        if (const JValue* state = member(record, "estado")) {
            row->estado = plain_text(*state);
        }
        r.set_common(*row, record);
        r.save_metadata(own_key, id, record);
        ++r.imported;
    }
    r.types.insert("reseller");
}

/// The value of `key`, or of `second` when the record lacks `key` (a null value counts as present).
const JValue& either(const JValue& record, std::string_view key, std::string_view second)
{
    if (const JValue* found = member(record, key)) {
        return *found;
    }
    return field(record, second);
}

void import_sales(Restore& r)
{
    const json::Array* records = r.local.find("ventas.json");
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, Restore::active_ids(*records));
    const std::string lines = table_name<db::VentaItemDB>();
    const std::string sale_column = column<db::VentaItemDB>("ventaId");
    r.session.execute("DELETE FROM " + lines + " WHERE " + sale_column + not_kept());
    r.session.execute("DELETE FROM " + table_name<db::VentaDB>() + " WHERE id" + not_kept());
    const auto known_clients = r.known(table_name<db::ClienteDB>(), r.clients_added);
    StoredChildren stored_lines(r, db::table_of<db::VentaItemDB>(), sale_column);
    std::vector<db::VentaItemDB> sale_lines;

    const auto stored = r.stored_rows<db::VentaDB>();
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim("sale", id);
        auto row = r.upsert<db::VentaDB>(id, stored);
        row->fecha = utc_naive(field(record, "fecha"), r.local_now());
        row->totalVenta = to_float(either(record, "totalVenta", "total"));
        row->totalCosto = to_float(field(record, "totalCosto"));
        row->discount = to_float(field(record, "discount"));
        row->metodoPago = to_text(field(record, "metodoPago"), "Efectivo");
        row->nombreCliente = plain_text(field(record, "nombreCliente"));
        row->clientId = Restore::link(field(record, "clientId"), known_clients);
        r.set_common(*row, record);

        sale_lines.clear();
        const JValue& items = field(record, "items");
        if (items.is_array()) {
            for (const JValue& item : items.as_array()) {
                if (!item.is_object()) {
                    continue;
                }
                const std::string line_id = to_uuid(field(item, "id"));
                const RecordKey line_key = r.claim("saleItem", line_id);
                db::VentaItemDB line;
                line.id = line_id;
                line.ventaId = id;
                line.productoId = plain_text(field(item, "productoId"));
                line.nombreProducto = to_text(field(item, "nombreProducto"));
                const std::int64_t quantity = to_int(field(item, "cantidad"), "cantidad", 1);
                const double price = to_float(either(item, "precioUnitarioVenta", "precioUnitario"));
                line.cantidad = quantity;
                line.precioUnitarioVenta = price;
                line.precioUnitarioCompra = to_float(field(item, "precioUnitarioCompra"));
                line.subtotal = to_float(field(item, "subtotal"), static_cast<double>(quantity) * price);
                r.set_common(line, item);
                sale_lines.push_back(std::move(line));
                r.save_child_metadata(line_key, line_id, item);
            }
        }
        stored_lines.replace(id, sale_lines);
        r.save_metadata(own_key, id, record);
        ++r.imported;
    }
    stored_lines.remove_changed();
    r.types.insert("sale");
    r.types.insert("saleItem");
}

void import_invoices(Restore& r)
{
    const json::Array* records = r.local.find("facturas.json");
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, Restore::active_ids(*records));
    r.session.execute("DELETE FROM " + table_name<db::FacturaDB>() + " WHERE id" + not_kept());
    const auto known_clients = r.known(table_name<db::ClienteDB>(), r.clients_added);
    const auto stored = r.stored_rows<db::FacturaDB>();
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim("invoice", id);
        auto row = r.upsert<db::FacturaDB>(id, stored);
        row->user_id = r.user_id;
        row->equipoID = plain_text(either(record, "equipoID", "equipmentId"));
        row->numeroFactura = to_text(field(record, "numeroFactura"), id.substr(0, 8));
        row->fechaEmision = utc_naive(either(record, "fechaEmision", "fecha"), r.local_now());
        row->detalles = plain_text(either(record, "detalles", "itemsDescripcion"));
        if (has(record, "precioTotal")) {
            row->precioTotal = to_text(field(record, "precioTotal"));
        } else if (has(record, "total")) {
            row->precioTotal = to_text(field(record, "total"));
        } else {
            row->precioTotal = "0";
        }
        row->nombreCliente = plain_text(either(record, "nombreCliente", "clienteNombre"));
        row->marcaModelo = plain_text(field(record, "marcaModelo"));
        row->clientId = Restore::link(field(record, "clientId"), known_clients);
        r.set_common(*row, record);
        r.save_metadata(own_key, id, record);
        ++r.imported;
    }
    r.types.insert("invoice");
}

void import_account_movements(Restore& r)
{
    const json::Array* records = r.local.find(CLIENT_ACCOUNT_MOVEMENTS_FILE);
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, Restore::active_ids(*records));
    r.session.execute("DELETE FROM " + table_name<db::ClientAccountMovementDB>() + " WHERE id" + not_kept());
    const auto known_clients = r.known(table_name<db::ClienteDB>(), r.clients_added);
    const auto stored = r.stored_rows<db::ClientAccountMovementDB>();
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        const std::string client = to_uuid(field(record, "clientId"));
        if (to_bool(field(record, "isDeleted")) || !known_clients.contains(client)) {
            continue;
        }
        const RecordKey own_key = r.claim("clientAccountMovement", id);
        auto row = r.upsert<db::ClientAccountMovementDB>(id, stored);
        row->clientId = client;
        row->type = to_text(field(record, "type"), "CHARGE");
        row->amountMinor = to_int(field(record, "amountMinor"), "amountMinor");
        row->occurredAt = utc_naive(field(record, "occurredAt"), r.local_now());
        row->description = to_text(field(record, "description"));
        row->sourceType = plain_text(field(record, "sourceType"));
        row->sourceId = plain_text(field(record, "sourceId"));
        r.set_common(*row, record);
        r.save_metadata(own_key, id, record);
        ++r.imported;
    }
    r.types.insert("clientAccountMovement");
}

void import_cash_closures(Restore& r)
{
    const json::Array* records = r.local.find(CUADRES_FILE);
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, Restore::active_ids(*records));
    const std::string movements = table_name<db::CuadreMovementDB>();
    const std::string closure_column = column<db::CuadreMovementDB>("cuadreId");
    r.session.execute("DELETE FROM " + movements + " WHERE " + closure_column + not_kept());
    r.session.execute("DELETE FROM " + table_name<db::CuadreDB>() + " WHERE id" + not_kept());
    StoredChildren stored_movements(r, db::table_of<db::CuadreMovementDB>(), closure_column);
    std::vector<db::CuadreMovementDB> closure_movements;
    std::set<std::string> periods;

    const auto stored = r.stored_rows<db::CuadreDB>();
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim("cashClosure", id);
        auto row = r.upsert<db::CuadreDB>(id, stored);
        row->periodType = to_text(field(record, "periodType"));
        row->label = to_text(field(record, "label"));
        row->currencyCode = to_text(field(record, "currencyCode"));
        row->currencySymbol = to_text(field(record, "currencySymbol"));
        row->notes = to_text(field(record, "notes"));
        row->periodStart = utc_naive(field(record, "periodStart"), r.local_now());
        row->periodEndExclusive = utc_naive(field(record, "periodEndExclusive"), r.local_now());
        const std::string period =
            *row->periodType + " " + format_wire(*row->periodStart) + " - " + format_wire(*row->periodEndExclusive);
        if (!periods
                 .insert(*row->periodType + "|" + format_stored(*row->periodStart) + "|"
                     + format_stored(*row->periodEndExclusive))
                 .second) {
            throw ValueError(std::string(MSG_DUPLICATE_PERIOD) + period);
        }
        row->salesIncome = to_float(field(record, "salesIncome"));
        row->salesCost = to_float(field(record, "salesCost"));
        row->repairIncome = to_float(field(record, "repairIncome"));
        row->totalIncome = to_float(field(record, "totalIncome"));
        row->totalCost = to_float(field(record, "totalCost"));
        row->netProfit = to_float(field(record, "netProfit"));
        row->profitMargin = to_float(field(record, "profitMargin"));
        row->pendingIncome = to_float(field(record, "pendingIncome"));
        row->salesCount = to_int(field(record, "salesCount"), "salesCount");
        row->repairCount = to_int(field(record, "repairCount"), "repairCount");
        row->transactionCount = to_int(field(record, "transactionCount"), "transactionCount");
        r.set_common(*row, record);

        closure_movements.clear();
        const JValue& items = field(record, "movements");
        if (items.is_array()) {
            for (const JValue& item : items.as_array()) {
                if (!item.is_object()) {
                    continue;
                }
                const std::string movement_id = to_uuid(field(item, "id"));
                const RecordKey movement_key = r.claim("cashClosureMovement", movement_id);
                db::CuadreMovementDB movement;
                movement.id = movement_id;
                movement.cuadreId = id;
                movement.sourceType = to_text(field(item, "sourceType"));
                movement.sourceId = to_text(field(item, "sourceId"));
                movement.occurredAt = utc_naive(field(item, "occurredAt"), r.local_now());
                movement.description = to_text(field(item, "description"));
                movement.income = to_float(field(item, "income"));
                movement.cost = to_float(field(item, "cost"));
                movement.profit = to_float(field(item, "profit"));
                r.set_common(movement, item);
                closure_movements.push_back(std::move(movement));
                r.save_child_metadata(movement_key, movement_id, item);
            }
        }
        stored_movements.replace(id, closure_movements);
        r.save_metadata(own_key, id, record);
        ++r.imported;
    }
    stored_movements.remove_changed();
    r.types.insert("cashClosure");
    r.types.insert("cashClosureMovement");
}

void import_inspections(Restore& r)
{
    const json::Array* records = r.local.find(VISTREL_FILE);
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, Restore::active_ids(*records));
    const std::string captures = table_name<db::VisualCaptureDB>();
    const std::string markers = table_name<db::VisualDamageMarkerDB>();
    const std::string capture_column = column<db::VisualCaptureDB>("inspectionId");
    const std::string marker_column = column<db::VisualDamageMarkerDB>("inspectionId");
    r.session.execute("DELETE FROM " + captures + " WHERE " + capture_column + not_kept());
    r.session.execute("DELETE FROM " + markers + " WHERE " + marker_column + not_kept());
    r.session.execute("DELETE FROM " + table_name<db::VisualInspectionDB>() + " WHERE id" + not_kept());
    const auto known_repairs = r.known(table_name<db::EquipoDB>(), r.repairs_added);
    StoredChildren stored_captures(r, db::table_of<db::VisualCaptureDB>(), capture_column);
    StoredChildren stored_markers(r, db::table_of<db::VisualDamageMarkerDB>(), marker_column);
    std::vector<db::VisualCaptureDB> inspection_captures;
    std::vector<db::VisualDamageMarkerDB> inspection_markers;

    const auto stored = r.stored_rows<db::VisualInspectionDB>();
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        const std::string repair = to_uuid(field(record, "equipmentId"));
        if (to_bool(field(record, "isDeleted")) || !known_repairs.contains(repair)) {
            continue;
        }
        const RecordKey own_key = r.claim("visualInspection", id);
        auto row = r.upsert<db::VisualInspectionDB>(id, stored);
        row->equipmentId = repair;
        row->type = to_text(field(record, "type"), "ENTRY");
        row->status = to_text(field(record, "status"), "DRAFT");
        row->completedAt = utc_naive(field(record, "completedAt"));
        const JValue& score = field(record, "score");
        row->score = score.is_null() ? std::nullopt : std::optional<std::int64_t>(to_int(score, "score"));
        row->notes = to_text(field(record, "notes"));
        r.set_common(*row, record);

        inspection_captures.clear();
        inspection_markers.clear();
        std::set<std::string> angles;
        const JValue& capture_list = field(record, "captures");
        if (capture_list.is_array()) {
            for (const JValue& item : capture_list.as_array()) {
                if (!item.is_object()) {
                    continue;
                }
                const std::string capture_id = to_uuid(field(item, "id"));
                const auto path = r.image(item);
                if (!path) {
                    continue;
                }
                const RecordKey capture_key = r.claim("visualCapture", capture_id);
                db::VisualCaptureDB capture;
                capture.id = capture_id;
                capture.inspectionId = id;
                capture.angle = to_text(field(item, "angle"));
                if (!angles.insert(*capture.angle).second) {
                    throw ValueError(std::string(MSG_DUPLICATE_ANGLE) + *capture.angle);
                }
                capture.localPath = *path;
                capture.width = to_int(field(item, "width"), "width");
                capture.height = to_int(field(item, "height"), "height");
                capture.capturedAt = utc_naive(field(item, "capturedAt"), r.local_now());
                capture.brightness = to_float(field(item, "brightness"));
                capture.sharpness = to_float(field(item, "sharpness"));
                capture.stability = to_float(field(item, "stability"));
                capture.framing = to_float(field(item, "framing"));
                capture.qualityScore = to_float(field(item, "qualityScore"));
                capture.sha256 = text::lower(to_text(field(item, "sha256")));
                r.set_common(capture, item);
                inspection_captures.push_back(std::move(capture));
                r.save_child_metadata(capture_key, capture_id, item);
            }
        }
        const JValue& marker_list = field(record, "markers");
        if (marker_list.is_array()) {
            for (const JValue& item : marker_list.as_array()) {
                if (!item.is_object()) {
                    continue;
                }
                const std::string marker_id = to_uuid(field(item, "id"));
                const double x = to_float(field(item, "x"));
                const double y = to_float(field(item, "y"));
                if (!(x >= 0.0 && x <= 1.0 && y >= 0.0 && y <= 1.0)) {
                    throw ValueError(std::string(MSG_MARKER_OUTSIDE));
                }
                const RecordKey marker_key = r.claim("visualDamageMarker", marker_id);
                db::VisualDamageMarkerDB marker;
                marker.id = marker_id;
                marker.inspectionId = id;
                marker.angle = to_text(field(item, "angle"));
                marker.type = to_text(field(item, "type"));
                marker.severity = to_text(field(item, "severity"));
                marker.x = x;
                marker.y = y;
                marker.note = to_text(field(item, "note"));
                marker.resolved = to_bool(field(item, "resolved"));
                r.set_common(marker, item);
                inspection_markers.push_back(std::move(marker));
                r.save_child_metadata(marker_key, marker_id, item);
            }
        }
        stored_captures.replace(id, inspection_captures);
        stored_markers.replace(id, inspection_markers);
        r.save_metadata(own_key, id, record);
        ++r.imported;
    }
    stored_captures.remove_changed();
    stored_markers.remove_changed();
    r.types.insert("visualInspection");
    r.types.insert("visualCapture");
    r.types.insert("visualDamageMarker");
}

/// Each record kind gives a missing, null or empty date the current time; the canonical form would
/// refuse the empty text before the record sees it, so it travels on as null.
void clear_empty_dates(JValue& value)
{
    if (value.is_object()) {
        for (auto& [key, child] : value.as_object()) {
            if (child.is_string() && child.as_string().empty() && backup_detail::is_date_key(key)) {
                child = JValue();
            } else {
                clear_empty_dates(child);
            }
        }
    } else if (value.is_array()) {
        for (JValue& item : value.as_array()) {
            clear_empty_dates(item);
        }
    }
}

/// The records and children a restore may claim, so that its tables of keys and payloads never grow.
std::size_t claimable(const Collections& collections)
{
    constexpr std::array<std::pair<std::string_view, std::array<std::string_view, 2>>, 3> CHILDREN = { {
        { "ventas.json", { "items", "" } },
        { CUADRES_FILE, { "movements", "" } },
        { VISTREL_FILE, { "captures", "markers" } },
    } };
    std::size_t count = 0;
    for (const auto& [name, records] : collections) {
        count += records.size();
        for (const auto& [file, keys] : CHILDREN) {
            if (name != file) {
                continue;
            }
            for (const JValue& record : records) {
                for (const std::string_view key : keys) {
                    const JValue* children = key.empty() ? nullptr : record.find(key);
                    count += children != nullptr && children->is_array() ? children->size() : 0;
                }
            }
        }
    }
    return count;
}

fs::path images_folder(const SnapshotAdapterOptions& options)
{
    if (!options.images_dir.empty()) {
        return options.images_dir;
    }
    return fs::path(config::get_user_data_path({ "Images" }));
}

} // namespace

SnapshotExport create_snapshot(const db::SessionFactory& session_factory, const SnapshotAdapterOptions& options)
{
    db::Session session = session_factory();
    refuse_what_cannot_fit(session, options.limits);
    Export e { session, load_payloads(session), {}, {}, {}, {}, {} };
    for (const std::string_view name : DATA_FILE_NAMES) {
        e.collections.insert_or_assign(std::string(name), json::Array {});
    }
    export_clients(e);
    export_inventory<db::ProductoDB>(e, "productos.json", "product");
    export_inventory<db::TelefonoDB>(e, "telefonos.json", "phone");
    export_repairs(e);
    export_resellers(e);
    export_sales(e);
    export_invoices(e);
    export_account_movements(e);
    export_cash_closures(e);
    export_inspections(e);
    session.close();

    SnapshotExport result;
    fit_to_limits(e, options.limits, result);
    SnapshotOptions snapshot_options;
    snapshot_options.clock = options.clock;
    if (!result.omitted.empty()) {
        snapshot_options.manifest_extras = omitted_manifest(result.omitted);
    }
    result.snapshot = PortableSnapshot::make(std::move(e.collections), std::move(e.images), snapshot_options);
    return result;
}

std::vector<ExportCount> adapter_detail::count_export(const db::SessionFactory& session_factory)
{
    db::Session session = session_factory();
    std::vector<ExportCount> counts = counted_export(session);
    session.close();
    return counts;
}

BackupRestoreResult restore_snapshot(
    const PortableSnapshot& snapshot, const db::SessionFactory& session_factory, const SnapshotAdapterOptions& options)
{
    // One copy of the caller's snapshot is canonicalised in place and its records then rewritten in place.
    return restore_snapshot(PortableSnapshot(snapshot), session_factory, options);
}

namespace {

/// Applies a snapshot already in the canonical form, as the backup reader returns it, with the texts its
/// records were read from when the reader kept them.
BackupRestoreResult restore_canonical(PortableSnapshot canonical,
    const db::SessionFactory& session_factory,
    const SnapshotAdapterOptions& options,
    const backup_detail::KeptTexts* kept = nullptr)
{
    const Clock& clock = options.clock != nullptr ? *options.clock : SystemClock::instance();
    const fs::path folder = images_folder(options);
    StagedImages staged = stage_images(canonical.images, folder);
    Collections local = std::move(canonical.collections);
    for (auto& [name, records] : local) {
        for (JValue& record : records) {
            rewrite_image_names(record, staged.names);
        }
    }

    std::optional<db::Session> session;
    std::optional<RestoreCache> cache;
    BackupRestoreResult result;
    try {
        session.emplace(session_factory());
        session->info()[std::string(SNAPSHOT_RESTORE_SESSION_KEY)] = true;
        cache.emplace(*session);
        session->ensure_write_transaction();
        Restore r { *session,
            clock,
            folder,
            std::move(staged.names),
            std::move(local),
            {},
            0,
            {},
            {},
            {},
            {},
            {},
            NewRows(*session),
            {},
            {},
            kept };
        const std::size_t expected = claimable(r.local);
        r.claimed.reserve(expected);
        r.saved.reserve(expected);
        if (const auto first = session->scalar("SELECT id FROM users ORDER BY id LIMIT 1")) {
            if (const auto* id = std::get_if<std::int64_t>(&*first)) {
                r.user_id = *id;
            }
        }
        import_clients(r);
        import_inventory<db::ProductoDB>(r, "productos.json", "product");
        import_inventory<db::TelefonoDB>(r, "telefonos.json", "phone");
        import_repairs(r);
        import_resellers(r);
        import_sales(r);
        import_invoices(r);
        import_account_movements(r);
        import_cash_closures(r);
        import_inspections(r);
        r.new_rows.write();
        r.write_metadata();
        session->commit();
        cache.reset();

        result.imported_records = r.imported;
        result.imported_images = static_cast<std::int64_t>(canonical.images.size());
        for (const std::string_view name : DATA_FILE_NAMES) {
            if (r.local.contains(name)) {
                result.collections.emplace_back(name);
            }
        }
    } catch (...) {
        if (session) {
            try {
                session->rollback();
            } catch (const std::exception& error) {
                logger().warning("No se pudo deshacer la restauración: %s", error.what());
            }
        }
        cache.reset();
        // Every picture this restore wrote goes, as far as it can; the error that stopped it is the one
        // the caller sees.
        for (const auto& path : staged.created) {
            std::error_code error;
            fs::remove(path, error);
            if (error) {
                logger().warning("No se pudo borrar la imagen %s: %s", path.string(), error.message());
            }
        }
        throw;
    }
    session->close();
    return result;
}

} // namespace

BackupRestoreResult restore_snapshot(
    PortableSnapshot&& snapshot, const db::SessionFactory& session_factory, const SnapshotAdapterOptions& options)
{
    PortableSnapshot canonical = std::move(snapshot);
    for (auto& [name, records] : canonical.collections) {
        for (JValue& record : records) {
            clear_empty_dates(record);
        }
    }
    return restore_canonical(backup_detail::canonicalize_snapshot(std::move(canonical)), session_factory, options);
}

BackupRestoreResult restore_backup(const ArchiveSource& source,
    const db::SessionFactory& session_factory,
    const SnapshotAdapterOptions& options,
    const std::optional<std::string>& passphrase)
{
    // The reader's snapshot is canonical already: canonicalising it once more would give the same records.
    backup_detail::LoadedBackup loaded = backup_detail::load_backup_with_texts(source, passphrase);
    return restore_canonical(std::move(loaded.snapshot), session_factory, options, &loaded.texts);
}

} // namespace qor::interop
