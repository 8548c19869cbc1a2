/*
 * Builds the portable snapshot of a shop: each table family becomes a list of JSON records,
 * picture files become archive entries, and the whole is held to the format's limits.
 * create_snapshot drives the work over one session and keeps its state in an Export, which the
 * per-family functions fill in turn. A record starts from its stored payload and current column
 * values are laid over it, so keys without a column can survive. Once the rows are read the
 * session is closed; fit_to_limits then works in memory, throwing when the data is too large and
 * moving surplus pictures into the result.
 */
#include "core/interop/sql_adapter_export.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "core/interop/sql_adapter.hpp"
#include "core/interop/sql_adapter_count.hpp"
#include "core/interop/sql_adapter_internal.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/atomic_file.hpp"
#include "core/support/text.hpp"

namespace qor::interop {

namespace {

namespace fs = std::filesystem;
namespace db = qor::persistence;
using JValue = json::Value;
using Pair = std::pair<std::string, std::string>;
using namespace adapter_detail;

// Callers assign the result unconditionally, so an empty column still writes its key and replaces
// what the stored payload held there. copy_base does the opposite for the shared fields: it skips
// empty columns and lets the payload's value stand.
template <class T> JValue out(const std::optional<T>& value)
{
    return value ? JValue(*value) : JValue();
}

/// The stored payloads, keyed by (record type, record id), read once.
using StoredPayloads = std::map<Pair, std::string, std::less<>>;

// Reads the whole table in one query, so that copy_base can look payloads up in memory instead of
// querying once per exported row.
StoredPayloads load_payloads(db::Session& session)
{
    // Table and column names come from the model's own mapping; the order of the three columns in
    // the SELECT must match the row[0], row[1] and row[2] read below.
    const auto& t = db::table_of<db::PortableRecordMetadataDB>();
    StoredPayloads payloads;
    const auto rows = session.execute("SELECT " + t.require("recordType").column + ", " + t.require("recordId").column
        + ", " + t.require("payloadJson").column + " FROM " + t.name);
    for (const auto& row : rows) {
        // get_if gives a null pointer when the cell holds something other than text, such as a
        // NULL. A row without a text type or id cannot be looked up and is skipped.
        const auto* type = std::get_if<std::string>(&row[0]);
        const auto* id = std::get_if<std::string>(&row[1]);
        const auto* payload = std::get_if<std::string>(&row[2]);
        if (type != nullptr && id != nullptr) {
            // If two rows share a type and id, the one read last wins. A payload that is not text
            // is kept as an empty string, which metadata treats like a missing one.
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
        // Valid JSON of another shape, such as the array [1], counts as unreadable too, because
        // copy_base goes on to set keys on the result.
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
    // A reference to the session owned by create_snapshot. It is closed once the last export
    // function returns, so nothing that runs later, fit_to_limits included, may query through it.
    db::Session& session;
    StoredPayloads payloads;
    Collections collections;
    // Archive name to the full bytes of the picture. Everything stays in memory until
    // fit_to_limits decides what the archive carries.
    Images images;
    // Archive name to modification time, the latest one among the files that share those bytes.
    // archive_image adds an entry here for each name it stores, and fit_to_limits relies on that
    // when it dereferences its lookups.
    std::map<std::string, fs::file_time_type, std::less<>> image_times;
    /// SHA-256 of each picture's bytes → the one archive name that carries them.
    std::map<std::string, std::string, std::less<>> name_of_digest;
    /// Archive name → SHA-256 of its bytes.
    std::map<std::string, std::string, std::less<>> digest_of_name;

    // The lookup is dereferenced without a check, so `file` must be one of the names
    // create_snapshot inserted before the exports began. The array is returned by reference and
    // the callers append straight to it.
    json::Array& list(std::string_view file)
    {
        return *collections.find(file);
    }

    // Starts a record with the fields the tables share. `type` must be the record type under which
    // the payload was stored, or the lookup finds nothing and the extra keys are lost. Callers set
    // their own keys afterwards, so a column's value wins over a payload key of the same name.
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
        // The error_code overload makes an unreachable path answer false instead of throwing, so a
        // broken path costs one picture and not the whole export.
        std::error_code error;
        if (!fs::is_regular_file(*path, error)) {
            return std::nullopt;
        }
        std::string bytes = read_file(*path);
        std::string digest = sha256_hex(bytes);
        // If the time cannot be read, this overload returns the smallest file time, so the picture
        // ranks as the oldest when fit_to_limits chooses what to keep.
        const fs::file_time_type time = fs::last_write_time(*path, error);
        // Records may name one entry together: the same picture (a capture taken once and named by many
        // inspections, a photo copied between records) is stored once, under the name its first record
        // gave it.
        if (const auto same = name_of_digest.find(digest); same != name_of_digest.end()) {
            // The shared entry takes the later of the two times. If an old photo is copied today
            // and both files are named by records, the single stored picture ranks as today's.
            auto& newest = image_times[same->second];
            newest = std::max(newest, time);
            return same->second;
        }
        std::string name = archive_image_name(prefix, digest, *path);
        image_times.insert_or_assign(name, time);
        // This must come before the next line, which moves the digest away. The three maps and the
        // images gain the same name together, and later lookups depend on them agreeing.
        name_of_digest.insert_or_assign(digest, name);
        digest_of_name.insert_or_assign(name, std::move(digest));
        images.insert_or_assign(name, std::move(bytes));
        return name;
    }
};

// Clients carry no pictures, so the base fields and four columns make the whole record.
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

// One body serves both inventory tables. The `requires` checks are settled at compile time for
// each T: a model without the probed member skips that block, and one that has it must also have
// the other members the block reads.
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
        // The key differs from the column here: `descuento` travels as the phone's wholesale
        // price, so renaming either side alone breaks the pairing.
        record["qorAndroidWholesalePrice"] = out(row->descuento);
        JValue names = JValue::array();
        // The prefix joins type and id, for example "product_" followed by the row's id. An item
        // has one local picture, so the array holds one name, or none when the file is missing.
        if (auto name = e.archive_image(row->localImagePath, std::string(type) + "_" + row->id)) {
            names.push_back(JValue(std::move(*name)));
        }
        record["imageFilenames"] = std::move(names);
        record["imagenPrincipalURL"] = JValue();
        list.push_back(std::move(record));
    }
}

// Exports the devices under repair with their photos. The photo list is built in three steps: live
// rows are sorted by position, the device's own picture is put in front if it is not among them,
// and the first four paths are archived.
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
        // Assigned after copy_base so that it replaces whatever the stored payload held under this
        // key; the row's own column is not read here.
        record["claveDispositivo"] = JValue("");
        record["condicion"] = out(row->condicion);
        record["falla"] = out(row->falla);
        record["notasTecnicas"] = out(row->notasTecnicas);
        record["piezasInstaladas"] = out(row->piezasInstaladas);
        record["estado"] = out(row->estado);
        record["precio"] = out(row->precio);
        record["abono"] = out(row->abono);
        record["recibimiento"] = iso(row->recibimiento);
        // A device not yet delivered borrows its reception date, and the next key says so.
        // Received on 3 May with no delivery date, it travels with a delivery date of 3 May and
        // the pending flag true; a reader needs both keys to tell the cases apart.
        record["fechaEntrega"] = iso(row->fechaEntrega ? row->fechaEntrega : row->recibimiento);
        record["qorAndroidFechaEntregaPendiente"] = JValue(!row->fechaEntrega.has_value());
        record["diasGarantia"] = out(row->diasGarantia);

        // Live photos by position; a removed photo row is no picture of the device any more.
        std::vector<std::shared_ptr<db::EquipoFotoDB>> photos;
        for (const auto& photo : row->photos) {
            // A photo whose isDeleted is null counts as live.
            if (!photo->isDeleted.value_or(false)) {
                photos.push_back(photo);
            }
        }
        // A missing position sorts as 0. The sort is stable, so photos with equal positions keep
        // the order in which they were loaded.
        std::stable_sort(photos.begin(), photos.end(), [](const auto& a, const auto& b) {
            return a->position.value_or(0) < b->position.value_or(0);
        });
        std::vector<std::optional<std::string>> paths;
        for (const auto& photo : photos) {
            paths.push_back(photo->localPath);
        }
        // The device's own picture goes first only when no live photo has the same path. If one
        // does, that photo keeps its sorted place and the path is not listed twice.
        if (row->localImagePath && !row->localImagePath->empty()
            && std::find(paths.begin(), paths.end(), row->localImagePath) == paths.end()) {
            paths.insert(paths.begin(), row->localImagePath);
        }
        JValue names = JValue::array();
        // The cap of four applies to paths, not to archived names, so a missing file uses up a
        // slot. With five paths and the second file gone, the names come from indexes 0, 2 and 3.
        // The index is also part of the prefix given to archive_image.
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

// Several keys differ from their columns, such as `es_vip` travelling as `esEstrella` and `notas`
// as `notasInternas`. The pairs below are the only place in this export where that mapping is
// written.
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

// Exports each sale with its lines nested inside it. Totals and subtotals are copied as stored and
// not recomputed from the lines, so a sale travels with the amounts it was recorded with.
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
            // Lines have stored payloads of their own, looked up under "saleItem" and the line's
            // id, so their extra keys are kept apart from the sale's.
            JValue line = e.copy_base("saleItem", *item);
            line["productoId"] = out(item->productoId);
            line["nombreProducto"] = out(item->nombreProducto);
            line["cantidad"] = out(item->cantidad);
            line["precioUnitarioVenta"] = out(item->precioUnitarioVenta);
            line["precioUnitarioCompra"] = out(item->precioUnitarioCompra);
            line["subtotal"] = out(item->subtotal);
            // The selling price travels under two keys; both come from the same column and must
            // change together.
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
    // An absent or blank total gives 0.0 silently, so the warning below is logged only for totals
    // that held text which could not be read as a number.
    if (!row.precioTotal || text::strip(*row.precioTotal).empty()) {
        return 0.0;
    }
    if (const auto number = text::parse_double(*row.precioTotal)) {
        return *number;
    }
    logger().warning("Total de factura no numérico exportado como 0.0 (%s): %s", row.id, *row.precioTotal);
    return 0.0;
}

// Several columns are written twice under different keys: the issue date as `fecha` and
// `fechaEmision`, the client's name as `clienteNombre` and `nombreCliente`, and the details as
// `itemsDescripcion` and `detalles`. Each pair reads one column, so the two copies agree.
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

// Each movement is a top-level record linked to its client by `clientId`, so every one counts
// towards the format's record limit.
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

// Exports each cash closure with the figures stored at the time. Its movements are nested in it,
// so fit_to_limits counts the closure as one record however many movements it has; they still
// weigh on the file's size and shape limits.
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
            // The parent's id is written from the row that holds the movement, so the link matches
            // the nesting even if the movement's payload carried another value.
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

// Exports each inspection with its captures and damage markers nested in it. These loops do not
// filter on isDeleted as the photo loop of export_repairs does; the flag travels with the child
// through copy_base.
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
            // Returns the name of an entry already stored when another record had the same bytes,
            // so the name may carry a prefix other than this capture's. It is empty when the file
            // is missing, and the capture's data is still exported.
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
            // This is the value stored with the capture, not the digest archive_image has just
            // computed from the file.
            item["sha256"] = out(capture->sha256);
            // The name is given both alone and as a list. For a missing file the first is the
            // empty value and the second an empty array.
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

/// Adds to `names`, once each and in the order met, the names of stored pictures that `value` holds under
/// the keys records name pictures by ("imageFilename", "imageFilenames", "images"), at any depth.
template <class Stored>
void collect_picture_names(const JValue& value, const Stored& images, std::vector<std::string>& names)
{
    // Only text that matches a stored picture is added, so names left in an old payload for
    // pictures this export does not hold are ignored. Each name is listed once, which keeps
    // fit_to_limits from counting its bytes twice for one record.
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
                // Anything else is searched in depth. This is how the names inside an inspection's
                // captures are credited to the inspection, the top-level record that fit_to_limits
                // keeps or leaves out as a unit.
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
            // The shape check reports an invalid backup; here it means that the shop's data is too
            // large, so it is rethrown as a limit error naming the data file.
            backup_detail::validate_json_shape(value, limits);
        } catch (const InvalidPortableBackupError& error) {
            throw too_many_values(name, limits, error.what());
        }
        // The size is that of the file's serialized JSON, and the text is dropped once measured.
        // It must be taken before the next line moves the array out of the value.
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
    // One entry for the manifest and one for each data file, including those with no records.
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
    // The keys are views of the names held in e.images, so that container must keep its entries in
    // place until the last lookup in this map.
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
            // The maximum starts from a real file time. A default time point is the clock's epoch,
            // which on some platforms lies later than ordinary file dates and would win every
            // comparison.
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
    // The checks above have already thrown if the data alone exceeded either limit, so these
    // unsigned subtractions cannot go below zero.
    std::size_t room_bytes = limits.max_archive_bytes - data_bytes;
    std::size_t room_entries = limits.max_entry_count - data_entries;
    std::set<std::string, std::less<>> kept;
    std::set<std::string, std::less<>> left_out;
    std::size_t records_left_out = 0;
    // With 10 bytes of room, a first record needing 8 is kept and leaves 2; a second needing 5 is
    // left out; a third needing 2 still fits. One refusal does not end the search, so smaller and
    // older sets can fill the remaining room.
    for (const Pictured& record : pictured) {
        std::vector<const std::string*> missing;
        std::size_t bytes = 0;
        bool fits = true;
        for (const std::string& picture : record.names) {
            // A picture already kept for an earlier record costs this one nothing.
            if (kept.count(picture) != 0) {
                continue;
            }
            const std::size_t size = sizes.find(picture)->second;
            // A picture already left out rules out the whole record. If p1 was refused earlier, a
            // record naming p1 and p2 does not fit even when p2 has room, and p2 is left out with
            // it. This also keeps `kept` and `left_out` from ever sharing a name.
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
        // A picture in neither set would pass here without having been counted. Any new export
        // function must therefore put the names archive_image returns under a key that
        // collect_picture_names reads.
        if (left_out.count(name) == 0) {
            fitting.append_new(name, std::move(bytes));
        } else {
            // The size has to be read before the next line moves the bytes into the result. The
            // records are not edited: they go on naming the omitted picture, and the result holds
            // its bytes for the caller.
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

} // namespace

// Counting comes first, so that a shop with far too many records is refused before its rows and
// pictures are loaded. The record limit is checked again in fit_to_limits, on the lists as built.
SnapshotExport create_snapshot(const db::SessionFactory& session_factory, const SnapshotAdapterOptions& options)
{
    db::Session session = session_factory();
    refuse_what_cannot_fit(session, options.limits);
    // Aggregate initialization follows the field order of Export, so a field added or moved there
    // must be matched here.
    Export e { session, load_payloads(session), {}, {}, {}, {}, {} };
    for (const std::string_view name : DATA_FILE_NAMES) {
        // The arrays are created up front because Export::list expects to find them, and so that a
        // family with no rows still gets its file.
        e.collections.insert_or_assign(std::string(name), json::Array {});
    }
    // The order of these calls decides the name of a shared picture: the first record to reach it
    // names it. A photo used by both a product and a repair is stored under the product's name.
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
    // The extras are added only when something was left out. They have to be set before the
    // snapshot is made, which also takes over the collections and the remaining images and leaves
    // `e` spent.
    if (!result.omitted.empty()) {
        snapshot_options.manifest_extras = omitted_manifest(result.omitted);
    }
    result.snapshot = PortableSnapshot::make(std::move(e.collections), std::move(e.images), snapshot_options);
    return result;
}

} // namespace qor::interop
