/*
 * Turns a stored row into the JSON payload that is sent out, together with the digests of the
 * files that payload names. The kind selects the row class, `base` starts from the payload last
 * received for that record, and a `serialize_flat` overload then writes the row's own values over
 * it. Parents with children read them from the session and nest one entry per child, each built on
 * its own kept payload. One `Attacher` is passed through the whole record, so its digest list has
 * to be read after the fields and children are written.
 */
#include "core/local_link/record_mapper.hpp"

#include <algorithm>
#include <filesystem>

#include "core/app/logging_config.hpp"
#include "core/local_link/attachment_store.hpp"
#include "core/local_link/record_mapper_internal.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

// ---- serialisation --------------------------------------------------------------------------------

namespace {

using namespace persistence;
using namespace mapper_detail;
using json::Value;
using namespace record_mapper_internal;

logging::Logger& logger()
{
    return logging::get_logger("qor_rarorive.local_link.record_mapper");
}

// An empty optional becomes an explicit JSON null. Assigned to a key, that null replaces whatever
// the kept payload held there, so a field cleared in the row is also cleared in the outgoing
// payload.
Value opt(const std::optional<std::string>& v)
{
    return v ? Value(*v) : Value();
}
Value opt(const std::optional<double>& v)
{
    return v ? Value(*v) : Value();
}
Value opt(const std::optional<std::int64_t>& v)
{
    return v ? Value(*v) : Value();
}
Value opt(const std::optional<bool>& v)
{
    return v ? Value(*v) : Value();
}

/// The outgoing payload of a row: its last received payload overlaid with the common fields.
template <class T> Value base(Session& session, std::string_view kind, const T& row, bool kept_payloads = true)
{
    // Keys that the code below never assigns survive from the kept payload, so fields this program
    // has no column for are sent back as they came. `metadata` returns an object in every case,
    // which `as_object` relies on.
    Value payload = kept_payloads ? metadata(session, kind, row.id) : Value::object();
    auto& o = payload.as_object();
    o["id"] = row.id;
    // A time missing from the row removes the key instead of writing null. Without the erase, an
    // old `deletedAt` from the kept payload would still go out after the row's own had been
    // cleared.
    const auto put_time = [&o](const char* key, const std::optional<DateTime>& v) {
        if (v) {
            o[key] = iso(v);
        } else {
            o.erase(key);
        }
    };
    put_time("createdAt", row.createdAt);
    put_time("updatedAt", row.updatedAt);
    put_time("deletedAt", row.deletedAt);
    // Unlike the times, these three leave the kept payload's value in place when the column is
    // null. A row with no revision whose kept payload says 4 still goes out with 4.
    if (row.isDeleted) {
        o["isDeleted"] = *row.isDeleted;
    }
    if (row.revision) {
        o["revision"] = *row.revision;
    }
    if (row.originDeviceId) {
        o["originDeviceId"] = *row.originDeviceId;
    }
    return payload;
}

/// Collects the digests of the files one payload names.
class Attacher
{
public:
    // Holds a reference to the store, so the store must outlive this object. One instance serves
    // one record, its children included.
    explicit Attacher(AttachmentStore& store)
        : m_store(store)
    {
    }
    // Stores the file and returns its digest, or JSON null when there is no path, no regular file
    // at it, or the store throws. A missing picture therefore never stops the record from being
    // serialised. The error code overload keeps the file check itself from throwing.
    Value operator()(const std::optional<std::string>& path)
    {
        if (!path || path->empty()) {
            return nullptr;
        }
        std::error_code ec;
        if (!std::filesystem::is_regular_file(*path, ec)) {
            return nullptr;
        }
        try {
            std::string digest = m_store.put_file(*path);
            // Two children may point to files with the same content and so the same digest. Each
            // payload entry still gets the digest, but the list names it once.
            if (std::find(m_digests.begin(), m_digests.end(), digest) == m_digests.end()) {
                m_digests.push_back(digest);
            }
            return digest;
        } catch (const std::exception& error) {
            // A file the store refuses (empty, too large, unreadable) travels as a missing one.
            logger().warning("Archivo no adjuntado %s: %s", *path, error.what());
            return nullptr;
        }
    }
    // Sorts a copy, so the result does not depend on the order in which the files were met. It
    // covers only the calls made so far and must come after `serialize_flat`.
    [[nodiscard]] std::vector<std::string> sorted() const
    {
        auto out = m_digests;
        std::sort(out.begin(), out.end());
        return out;
    }

private:
    AttachmentStore& m_store;
    std::vector<std::string> m_digests;
};

/// The stored children of a parent, read by their key column (children written without the parent's
/// collection count as well), in the payload's order.
template <class C, class Less>
std::vector<std::shared_ptr<C>> children_of(
    Session& session, std::string_view parent_key, const std::string& id, Less less)
{
    // The query asks for no order, so the sort decides it. `less` must be a strict ordering that
    // tells any two rows apart, or equal ones could change places between two runs.
    auto rows = session.query<C>().where(col(std::string(parent_key)) == id).all();
    std::sort(rows.begin(), rows.end(), less);
    return rows;
}

// Compares ids as text, which gives children without a position of their own the same array order
// each time.
const auto BY_ID = [](const auto& a, const auto& b) { return a->id < b->id; };

void serialize_flat(Session&, Value& p, ClienteDB& row, Attacher&)
{
    auto& o = p.as_object();
    o["nombre"] = opt(row.nombre);
    o["telefono"] = opt(row.telefono);
    o["direccion"] = opt(row.direccion);
    o["nota"] = opt(row.nota);
}

// Several payload keys differ from their columns: `esEstrella` comes from `es_vip`,
// `ultimoPagoFecha` from `fecha_ultimo_pago` and `notasInternas` from `notas`. Renaming either
// side changes what the other devices read.
void serialize_flat(Session&, Value& p, RevendedorDB& row, Attacher&)
{
    auto& o = p.as_object();
    o["nombre"] = opt(row.nombre);
    o["telefono"] = opt(row.telefono);
    o["direccion"] = opt(row.direccion);
    o["saldoActual"] = opt(row.saldo_actual);
    o["limiteCredito"] = opt(row.limite_credito);
    o["diaCorte"] = opt(row.dia_corte);
    o["esEstrella"] = opt(row.es_vip);
    o["estado"] = opt(row.estado);
    o["ultimoPagoFecha"] = iso(row.fecha_ultimo_pago);
    o["notasInternas"] = opt(row.notas);
}

// Shared by products and phones, whose classes have different columns. Each `requires` test is
// settled at compile time, so a block is compiled only for a class that has the tested member. The
// test names one member for the whole block: a class with `marca` must also have `modelo`, `imei1`
// and the others used there.
template <class T> void serialize_stock(Value& p, T& row, Attacher& attach)
{
    auto& o = p.as_object();
    if constexpr (requires { row.nombre; }) {
        o["nombre"] = opt(row.nombre);
        o["codigoBarras"] = opt(row.codigoBarras);
        o["category"] = opt(row.category);
    }
    o["precioCompra"] = opt(row.precioCompra);
    o["precioVenta"] = opt(row.precioVenta);
    o["cantidad"] = opt(row.cantidad);
    o["description"] = opt(row.description);
    if constexpr (requires { row.marca; }) {
        o["marca"] = opt(row.marca);
        o["modelo"] = opt(row.modelo);
        o["color"] = opt(row.color);
        o["capacidad"] = opt(row.capacidad);
        o["condicion"] = opt(row.condicion);
        o["clase"] = opt(row.clase);
        o["imei1"] = opt(row.imei1);
        o["imei2"] = opt(row.imei2);
    }
    if constexpr (requires { row.min_stock; }) {
        o["minStock"] = opt(row.min_stock);
    }
    o["qorAndroidWholesalePrice"] = opt(row.descuento);
    // The picture is named by its digest, and the URL is set to null so that one left in the kept
    // payload does not go out beside it.
    o["imageAttachmentSha256"] = attach(row.localImagePath);
    o["imagenPrincipalURL"] = nullptr;
}

void serialize_flat(Session&, Value& p, ProductoDB& row, Attacher& attach)
{
    serialize_stock(p, row, attach);
}

void serialize_flat(Session&, Value& p, TelefonoDB& row, Attacher& attach)
{
    serialize_stock(p, row, attach);
}

// Amounts are passed on unchanged as `amountMinor`, with no conversion to the decimal form that
// the other kinds use for prices.
void serialize_flat(Session&, Value& p, ClientAccountMovementDB& row, Attacher&)
{
    auto& o = p.as_object();
    o["clientId"] = opt(row.clientId);
    o["type"] = opt(row.type);
    o["amountMinor"] = opt(row.amountMinor);
    o["occurredAt"] = iso(row.occurredAt);
    o["description"] = opt(row.description);
    o["sourceType"] = opt(row.sourceType);
    o["sourceId"] = opt(row.sourceId);
}

void serialize_flat(Session&, Value& p, FacturaDB& row, Attacher&)
{
    auto& o = p.as_object();
    o["equipoID"] = opt(row.equipoID);
    o["numeroFactura"] = opt(row.numeroFactura);
    // Date, total, customer name and details each go out under two keys filled from the same
    // column, so a change to one has to be made to its twin as well.
    o["fecha"] = iso(row.fechaEmision);
    o["fechaEmision"] = iso(row.fechaEmision);
    // The twins differ when the price is null: `total` becomes 0.0 through the fallback, while
    // `precioTotal` stays null. A price that is not finite makes `number` throw, which ends the
    // serialisation.
    o["total"] = number(opt(row.precioTotal), 0.0);
    o["precioTotal"] = opt(row.precioTotal);
    o["clienteNombre"] = opt(row.nombreCliente);
    o["nombreCliente"] = opt(row.nombreCliente);
    o["itemsDescripcion"] = opt(row.detalles);
    o["detalles"] = opt(row.detalles);
    o["marcaModelo"] = opt(row.marcaModelo);
    o["clientId"] = opt(row.clientId);
}

void serialize_flat(Session& session, Value& p, EquipoDB& row, Attacher& attach)
{
    auto& o = p.as_object();
    o["clientId"] = opt(row.clientId);
    o["nombreCliente"] = opt(row.nombreCliente);
    o["telefonoCliente"] = opt(row.telefonoCliente);
    o["marca"] = opt(row.marca);
    o["modelo"] = opt(row.modelo);
    o["serial"] = opt(row.serial);
    // The customer's unlock code never leaves this computer.
    o["claveDispositivo"] = "";
    // The kept payload may bring this key along, so it is removed here rather than merely left
    // unassigned.
    o.erase("password");
    o["condicion"] = opt(row.condicion);
    o["falla"] = opt(row.falla);
    o["notasTecnicas"] = opt(row.notasTecnicas);
    o["piezasInstaladas"] = opt(row.piezasInstaladas);
    o["estado"] = opt(row.estado);
    o["precio"] = opt(row.precio);
    o["abono"] = opt(row.abono);
    o["recibimiento"] = iso(row.recibimiento);
    o["fechaEntrega"] = iso(row.fechaEntrega);
    o["diasGarantia"] = opt(row.diasGarantia);
    o["imagenPrincipalURL"] = nullptr;
    // The array is built anew from the rows and replaces the one in the kept payload, so a photo
    // whose row is gone does not come back from there.
    Value photos = Value::array();
    // Sorted by position and then by id, with a null position counted as 0. Rows with positions 1,
    // null and 0 come out with the null and the 0 first, in id order, and the 1 last. Only the
    // sorting uses the 0; the entry itself still carries null.
    for (const auto& photo : children_of<EquipoFotoDB>(session, "equipoId", row.id, [](const auto&a, const auto&b) {
             return std::make_pair(a->position.value_or(0), a->id) < std::make_pair(b->position.value_or(0), b->id);
         })) {
        Value entry = base(session, "repairPhoto", *photo);
        auto& e = entry.as_object();
        e["equipoId"] = row.id;
        e["position"] = opt(photo->position);
        e["attachmentSha256"] = attach(photo->localPath);
        photos.push_back(std::move(entry));
    }
    // Covers a repair that has only the single picture path on its own row and no photo rows. One
    // photo row is enough to skip this, even when its file is missing and its digest is null. The
    // entry is added only if the file could be stored.
    if (photos.size() == 0 && row.localImagePath && !row.localImagePath->empty()) {
        Value digest = attach(row.localImagePath);
        if (!digest.is_null()) {
            json::Object legacy;
            // A name-based id is the same for the same repair on every run, so this generated
            // photo keeps one identity across repeated sends. A random id would make it look like
            // a new photo each time.
            legacy["id"] = uuid::uuid5(uuid::NAMESPACE_URL, "qor:repair:" + row.id + ":legacy-primary-photo");
            legacy["equipoId"] = row.id;
            legacy["position"] = 0;
            legacy["attachmentSha256"] = digest;
            // The photo follows the repair's revision but never goes below 1: a repair at revision
            // 7 gives 7, while a null or 0 gives 1.
            legacy["revision"] = row.revision.value_or(0) > 0 ? *row.revision : 1;
            photos.push_back(Value(std::move(legacy)));
        }
    }
    o["photos"] = std::move(photos);
}

void serialize_flat(Session& session, Value& p, VentaDB& row, Attacher&)
{
    auto& o = p.as_object();
    o["fecha"] = iso(row.fecha);
    o["totalVenta"] = opt(row.totalVenta);
    o["totalCosto"] = opt(row.totalCosto);
    o["discount"] = opt(row.discount);
    o["metodoPago"] = opt(row.metodoPago);
    o["nombreCliente"] = opt(row.nombreCliente);
    o["clientId"] = opt(row.clientId);
    Value items = Value::array();
    // Each item starts from its own kept payload under the kind "saleItem", so unknown keys
    // survive per item as they do for the sale. The parent id is then taken from the sale being
    // serialised.
    for (const auto& item : children_of<VentaItemDB>(session, "ventaId", row.id, BY_ID)) {
        Value entry = base(session, "saleItem", *item);
        auto& e = entry.as_object();
        e["ventaId"] = row.id;
        e["productoId"] = opt(item->productoId);
        e["tipoProducto"] = opt(item->tipo_producto);
        e["nombreProducto"] = opt(item->nombreProducto);
        e["cantidad"] = opt(item->cantidad);
        e["precioUnitarioVenta"] = opt(item->precioUnitarioVenta);
        e["precioUnitarioCompra"] = opt(item->precioUnitarioCompra);
        // Carries the sale price a second time under a shorter key, not the purchase price.
        e["precioUnitario"] = opt(item->precioUnitarioVenta);
        e["subtotal"] = opt(item->subtotal);
        items.push_back(std::move(entry));
    }
    o["items"] = std::move(items);
}

void serialize_flat(Session& session, Value& p, CuadreDB& row, Attacher&)
{
    auto& o = p.as_object();
    o["periodType"] = opt(row.periodType);
    o["label"] = opt(row.label);
    o["salesIncome"] = opt(row.salesIncome);
    o["salesCost"] = opt(row.salesCost);
    o["repairIncome"] = opt(row.repairIncome);
    o["totalIncome"] = opt(row.totalIncome);
    o["totalCost"] = opt(row.totalCost);
    o["netProfit"] = opt(row.netProfit);
    o["profitMargin"] = opt(row.profitMargin);
    o["pendingIncome"] = opt(row.pendingIncome);
    o["salesCount"] = opt(row.salesCount);
    o["repairCount"] = opt(row.repairCount);
    o["transactionCount"] = opt(row.transactionCount);
    o["currencyCode"] = opt(row.currencyCode);
    o["currencySymbol"] = opt(row.currencySymbol);
    o["notes"] = opt(row.notes);
    o["periodStart"] = iso(row.periodStart);
    o["periodEndExclusive"] = iso(row.periodEndExclusive);
    // Movements get the same treatment as sale items: read by parent id, ordered by id, and put in
    // place of any array the kept payload held. With no movements, the key holds an empty array.
    Value movements = Value::array();
    for (const auto& m : children_of<CuadreMovementDB>(session, "cuadreId", row.id, BY_ID)) {
        Value entry = base(session, "cashClosureMovement", *m);
        auto& e = entry.as_object();
        e["cuadreId"] = row.id;
        e["sourceType"] = opt(m->sourceType);
        e["sourceId"] = opt(m->sourceId);
        e["occurredAt"] = iso(m->occurredAt);
        e["description"] = opt(m->description);
        e["income"] = opt(m->income);
        e["cost"] = opt(m->cost);
        e["profit"] = opt(m->profit);
        movements.push_back(std::move(entry));
    }
    o["movements"] = std::move(movements);
}

void serialize_flat(Session& session, Value& p, VisualInspectionDB& row, Attacher& attach)
{
    auto& o = p.as_object();
    o["equipmentId"] = opt(row.equipmentId);
    o["type"] = opt(row.type);
    o["status"] = opt(row.status);
    o["completedAt"] = iso(row.completedAt);
    o["score"] = opt(row.score);
    o["notes"] = opt(row.notes);
    Value captures = Value::array();
    for (const auto& c : children_of<VisualCaptureDB>(session, "inspectionId", row.id, BY_ID)) {
        Value entry = base(session, "visualCapture", *c);
        auto& e = entry.as_object();
        e["inspectionId"] = row.id;
        e["angle"] = opt(c->angle);
        e["width"] = opt(c->width);
        e["height"] = opt(c->height);
        e["capturedAt"] = iso(c->capturedAt);
        e["brightness"] = opt(c->brightness);
        e["sharpness"] = opt(c->sharpness);
        e["stability"] = opt(c->stability);
        e["framing"] = opt(c->framing);
        e["qualityScore"] = opt(c->qualityScore);
        // `sha256` is the value recorded in the row, while `attachmentSha256` comes from storing
        // the file now and is null if that fails. The two can therefore differ.
        e["sha256"] = opt(c->sha256);
        e["attachmentSha256"] = attach(c->localPath);
        captures.push_back(std::move(entry));
    }
    o["captures"] = std::move(captures);
    Value markers = Value::array();
    for (const auto& m : children_of<VisualDamageMarkerDB>(session, "inspectionId", row.id, BY_ID)) {
        Value entry = base(session, "visualDamageMarker", *m);
        auto& e = entry.as_object();
        e["inspectionId"] = row.id;
        e["angle"] = opt(m->angle);
        e["type"] = opt(m->type);
        e["severity"] = opt(m->severity);
        e["x"] = opt(m->x);
        e["y"] = opt(m->y);
        e["note"] = opt(m->note);
        e["resolved"] = opt(m->resolved);
        markers.push_back(std::move(entry));
    }
    o["markers"] = std::move(markers);
}

} // namespace

std::optional<SerializedRecord> RecordMapper::serialize(
    Session& session, std::string_view record_type, std::string_view record_id)
{
    // The unnamed pointer only lets the compiler deduce `T`. The explicit return type is needed
    // because one path returns `nullopt` and the other a record. An unknown kind throws, whereas a
    // known kind without a matching row gives `nullopt`.
    return with_kind(record_type, [&]<class T>(T*) -> std::optional<SerializedRecord> {
        auto row = session.get<T>(std::string(record_id));
        if (!row) {
            return std::nullopt;
        }
        Attacher attach(*m_attachments);
        Value payload = base(session, record_type, *row);
        serialize_flat(session, payload, *row, attach);
        return SerializedRecord { std::move(payload), attach.sorted() };
    });
}

// Serialises the object the reference already holds, which spares a second read. If it holds none
// of the expected class, the row is read by id through `serialize`, and a row that cannot be found
// is an error here, not an empty result.
SerializedRecord RecordMapper::serialize_row(
    Session& session, std::string_view record_type, const RecordRef& row, bool kept_payloads)
{
    return with_kind(record_type, [&]<class T>(T*) -> SerializedRecord {
        const auto object = row.as<T>();
        if (!object) {
            const auto id = row.get("id");
            auto read = serialize(
                session, record_type, std::holds_alternative<std::string>(id) ? std::get<std::string>(id) : "");
            if (!read) {
                throw RecordMappingError("Falta " + std::string(record_type));
            }
            return std::move(*read);
        }
        Attacher attach(*m_attachments);
        // `kept_payloads` set to false starts the parent from an empty object and skips its
        // lookup. The flag is not handed on to `serialize_flat`, so child entries still look up
        // their own kept payloads.
        Value payload = base(session, record_type, *object, kept_payloads);
        serialize_flat(session, payload, *object, attach);
        return SerializedRecord { std::move(payload), attach.sorted() };
    });
}

} // namespace qor::local_link
