/*
 * Writes phone payloads into the shop rows and marks rows deleted. An upsert checks the payload,
 * fetches or adds the row with prepare, lets the apply_kind overload for its class copy the
 * fields, then has common stamp times, origin and revision before the payload itself is kept.
 * Child lists pass through replace_children, which runs the same steps for each entry and removes
 * stored children the list leaves out. ApplyContext carries the session, attachment store,
 * revision and origin through these calls. An error can be thrown with earlier changes already in
 * the session, so undoing them is left to the caller.
 */
#include "core/local_link/record_mapper.hpp"

#include <algorithm>
#include <type_traits>

#include "core/local_link/attachment_store.hpp"
#include "core/local_link/record_mapper_internal.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/text.hpp"
#include "core/support/uuid.hpp"

namespace qor::local_link {

// ---- application ----------------------------------------------------------------------------------

namespace {

using namespace persistence;
using namespace mapper_detail;
using json::Value;
using namespace record_mapper_internal;

// Returns a shared null for an absent key, so its callers treat a missing key and an explicit null
// alike. Code that must tell the two apart calls find itself. The reference points into the
// payload, which has to outlive it.
const Value& member(const Value& payload, std::string_view key)
{
    static const Value NONE;
    const Value* found = payload.find(key);
    return found ? *found : NONE;
}

/// A value stored "as received" in a text column: null stays null, numbers and booleans take their
/// text form, lists and objects are refused.
std::optional<std::string> received(const Value& value)
{
    if (value.is_null()) {
        return std::nullopt;
    }
    return mapper_detail::text(value);
}

/// "Present and neither null, the empty text, 0 nor false": the truthiness of a child's `id`.
bool usable_id(const Value& value)
{
    // Lists and objects are ruled out separately because a non-empty one is truthy too, yet has no
    // use as a key.
    return value.truthy() && !value.is_array() && !value.is_object();
}

/// Absent or falsy lists (null, false, 0, "", [] and {}) count as an empty list.
const Value& children_list(const Value& payload, std::string_view key)
{
    static const Value EMPTY = Value::array();
    const Value& v = member(payload, key);
    // A truthy value of another type, such as a text, is returned as it is, so callers check
    // is_array before they read entries.
    return v.truthy() ? v : EMPTY;
}

// Operation 7 gives 7 for a new row and 6 for an existing one, which the hook then lifts to 7.
// Operation 1 on an existing row gives 0 and ends at 1.
std::int64_t stamped_revision(std::int64_t revision, bool existing)
{
    // The update hook raises an existing row's revision by one, so it ends at the operation's; at the
    // ceiling the hook holds the value, so the row is left there.
    if (!existing) {
        return revision;
    }
    if (revision >= persistence::MAX_REVISION) {
        return persistence::MAX_REVISION;
    }
    return revision > 1 ? revision - 1 : 0;
}

/// A child entry's own revision (the operation's when it names none), held to a record's bounds.
std::int64_t child_revision(const Value& entry, std::int64_t fallback)
{
    // The operation's revision goes through the same bounds when it stands in for a missing one,
    // so an entry without a revision is refused if the operation's is 0.
    const std::int64_t revision = integer(member(entry, "revision"), "revision", fallback);
    if (revision > persistence::MAX_REVISION) {
        throw RecordMappingError(std::string(persistence::MSG_REVISION_TOO_LARGE));
    }
    if (revision < 1) {
        throw RecordMappingError(std::string(persistence::MSG_REVISION_NOT_POSITIVE));
    }
    return revision;
}

// Fetches the row or adds a new one that has only its id, and reports whether it was there before.
// That flag decides the revision stamp here and in common, and whether stored children are loaded.
// With known_absent the lookup is skipped, so a wrong claim by the caller would add a second row
// under the same id.
template <class T>
std::pair<std::shared_ptr<T>, bool> prepare(
    Session& session, std::string_view id, std::int64_t revision, bool known_absent = false)
{
    auto row = known_absent ? nullptr : session.get<T>(std::string(id));
    const bool existing = row != nullptr;
    if (!row) {
        T fresh {};
        fresh.id = std::string(id);
        row = session.add(std::move(fresh));
    }
    row->revision = stamped_revision(revision, existing);
    return { row, existing };
}

// Sets the columns shared by the synchronised row classes, once the kind's own fields are in
// place. The origin and revision come from the arguments, not from the payload's text.
template <class T>
void common(Session& session,
    const std::shared_ptr<T>& row,
    const Value& payload,
    std::int64_t revision,
    std::string_view origin,
    bool existing)
{
    const DateTime now = utc_now();
    // The payload's creation time wins, then the one the row already has, then the present. An
    // update that leaves createdAt out therefore keeps the original time, while a missing
    // updatedAt becomes now.
    row->createdAt = date(member(payload, "createdAt"), row->createdAt ? row->createdAt : std::optional<DateTime>(now));
    row->updatedAt = date(member(payload, "updatedAt"), now);
    // An upsert brings a soft-deleted record back: both deletion marks are cleared whatever the
    // payload says about them.
    row->deletedAt = std::nullopt;
    row->isDeleted = false;
    row->originDeviceId = std::string(origin);
    row->revision = stamped_revision(revision, existing);
    if (existing) {
        // Written even when no value differs, so the row ends at the operation's revision.
        session.touch(row);
    }
}

// Turns a payload reference into a stored key. Null and the empty text mean no reference; any
// other value has to name a row the session can find, otherwise the error carries the kind and id
// that are lacking. The record referred to must therefore be applied before the one that names it.
template <class T>
std::optional<std::string> require_reference(Session& session, const Value& value, std::string_view kind)
{
    if (value.is_null() || (value.is_string() && value.as_string().empty())) {
        return std::nullopt;
    }
    std::string key = mapper_detail::text(value);
    if (!session.get<T>(key)) {
        throw MissingDependencyError(std::string(kind), key);
    }
    return key;
}

// What the apply steps of one upsert share. It holds references to the session and the store, so
// it must not outlive the call that builds it.
struct ApplyContext
{
    Session& session;
    AttachmentStore& store;
    std::string record_id;
    std::int64_t revision;
    std::string origin;
    // When null, each payload is saved at once; otherwise it waits here until the holder writes
    // the batch.
    mapper_detail::PayloadRows* payloads = nullptr;
};

// Lower-cases the digest first, so the same hash sent in capitals leads to the same path. A
// missing or non-text digest is an error here; callers for which a picture is optional test for it
// beforehand.
std::optional<std::string> attachment_path(AttachmentStore& store, const Value& digest)
{
    if (!digest.is_string()) {
        throw RecordMappingError("Falta el hash del adjunto");
    }
    return store.path_for(text::ascii_lower(digest.as_string())).string();
}

void apply_kind(ApplyContext&, ClienteDB& row, const Value& p)
{
    row.nombre = mapper_detail::text(member(p, "nombre"));
    row.telefono = mapper_detail::text(member(p, "telefono"));
    row.direccion = mapper_detail::text(member(p, "direccion"));
    row.nota = received(member(p, "nota"));
    // The normalised columns are derived again from the values just stored, never read from the
    // payload, so they cannot drift from the name and phone they stand for.
    row.normalizedName = normalize_client_name(row.nombre);
    row.normalizedPhone = normalize_client_phone(row.telefono);
}

void apply_kind(ApplyContext&, RevendedorDB& row, const Value& p)
{
    row.nombre = mapper_detail::text(member(p, "nombre"));
    row.telefono = mapper_detail::text(member(p, "telefono"));
    row.direccion = received(member(p, "direccion"));
    row.saldo_actual = number(member(p, "saldoActual"));
    row.limite_credito = number(member(p, "limiteCredito"));
    // The default applies to null, a missing key and the empty text only; an explicit 0 is stored
    // as 0.
    row.dia_corte = integer(member(p, "diaCorte"), "diaCorte", 15);
    row.es_vip = boolean(member(p, "esEstrella"));
    row.estado = mapper_detail::text(member(p, "estado"), "Al día");
    row.fecha_ultimo_pago = date(member(p, "ultimoPagoFecha"));
    row.notas = received(member(p, "notasInternas"));
}

// The payload decides the picture completely: without a digest the stored path is cleared, so an
// update that omits the key drops the earlier picture. The URL column is emptied either way,
// leaving the local path as the row's one picture reference.
template <class T> void apply_image(ApplyContext& ctx, T& row, const Value& p)
{
    const Value& digest = member(p, "imageAttachmentSha256");
    row.localImagePath = digest.truthy() ? attachment_path(ctx.store, digest) : std::nullopt;
    row.imagenPrincipalURL = std::nullopt;
}

// The presence of the first key decides, not its value: with qorAndroidWholesalePrice null and
// descuento 5 the result is 0, since number gives its fallback for null. Only a payload without
// that key falls back to descuento.
double wholesale(const Value& p)
{
    const Value* w = p.find("qorAndroidWholesalePrice");
    return number(w ? *w : member(p, "descuento"));
}

void apply_kind(ApplyContext& ctx, ProductoDB& row, const Value& p)
{
    row.nombre = mapper_detail::text(member(p, "nombre"));
    row.codigoBarras = received(member(p, "codigoBarras"));
    row.category = mapper_detail::text(member(p, "category"));
    row.precioCompra = number(member(p, "precioCompra"));
    row.precioVenta = number(member(p, "precioVenta"));
    row.cantidad = integer(member(p, "cantidad"), "cantidad", 0);
    row.min_stock = integer(member(p, "minStock"), "minStock", 5);
    row.descuento = wholesale(p);
    row.description = received(member(p, "description"));
    apply_image(ctx, row, p);
}

void apply_kind(ApplyContext& ctx, TelefonoDB& row, const Value& p)
{
    row.marca = mapper_detail::text(member(p, "marca"));
    row.modelo = mapper_detail::text(member(p, "modelo"));
    row.color = mapper_detail::text(member(p, "color"));
    row.capacidad = mapper_detail::text(member(p, "capacidad"));
    row.condicion = mapper_detail::text(member(p, "condicion"));
    row.clase = received(member(p, "clase"));
    row.imei1 = received(member(p, "imei1"));
    row.imei2 = received(member(p, "imei2"));
    row.description = received(member(p, "description"));
    row.precioCompra = number(member(p, "precioCompra"));
    row.precioVenta = number(member(p, "precioVenta"));
    row.descuento = wholesale(p);
    // A phone without a quantity counts as one piece, whereas a product without one counts as
    // none.
    row.cantidad = integer(member(p, "cantidad"), "cantidad", 1);
    apply_image(ctx, row, p);
}

void apply_kind(ApplyContext& ctx, ClientAccountMovementDB& row, const Value& p)
{
    // Throws when the customer is not stored yet; a movement without a customer is accepted and
    // keeps a null reference.
    row.clientId = require_reference<ClienteDB>(ctx.session, member(p, "clientId"), "client");
    row.type = mapper_detail::text(member(p, "type"));
    row.amountMinor = integer(member(p, "amountMinor"), "amountMinor");
    row.occurredAt = date(member(p, "occurredAt"), utc_now());
    row.description = mapper_detail::text(member(p, "description"));
    row.sourceType = received(member(p, "sourceType"));
    row.sourceId = received(member(p, "sourceId"));
}

/// The first key when the payload has it (even as null), else the fallback key.
const Value& either(const Value& p, std::string_view first, std::string_view second)
{
    const Value* found = p.find(first);
    return found ? *found : member(p, second);
}

void apply_kind(ApplyContext& ctx, FacturaDB& row, const Value& p)
{
    row.equipoID = received(either(p, "equipoID", "equipmentId"));
    row.numeroFactura = mapper_detail::text(member(p, "numeroFactura"));
    row.fechaEmision = date(either(p, "fechaEmision", "fecha"), utc_now());
    row.detalles = received(either(p, "detalles", "itemsDescripcion"));
    // Presence is tested apart from the value because the two cases end differently: with neither
    // key the total is "0", while a key holding null gives the empty text. The total is kept as
    // text, so a floating-point 12 is stored as "12.0".
    if (p.find("precioTotal") || p.find("total")) {
        row.precioTotal = mapper_detail::text(either(p, "precioTotal", "total"));
    } else {
        row.precioTotal = "0";
    }
    row.nombreCliente = received(either(p, "nombreCliente", "clienteNombre"));
    row.marcaModelo = received(member(p, "marcaModelo"));
    row.clientId = require_reference<ClienteDB>(ctx.session, member(p, "clientId"), "client");
}

/// Replaces an owned collection with the listed children. `fill` sets a child's own keys and returns
/// nothing; keys that the list leaves out are deleted outright.
template <class P, class C, class Key, class Fill>
void replace_children(ApplyContext& ctx,
    const std::shared_ptr<P>& parent,
    bool parent_existing,
    Children<C> P::*member_ptr,
    std::string_view child_kind,
    const Value& list,
    Key key_of,
    Fill fill)
{
    // The stored children are noted before any entry is applied, so this list holds only what was
    // there earlier. With a, b stored and b, c received, b is updated, c is added and a is
    // removed. An empty list removes them all. A new parent has nothing to load.
    std::vector<std::shared_ptr<C>> before;
    if (parent_existing) {
        auto& loaded = ctx.session.load(parent, member_ptr);
        before.assign(loaded.items.begin(), loaded.items.end());
    }
    std::set<std::string, std::less<>> keep;
    const auto& entries = list.as_array();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Value& entry = entries[i];
        // The key function comes first because it also validates the entry for most kinds; a bad
        // entry throws before a row is prepared for it.
        const std::string key = key_of(entry, i);
        keep.insert(key);
        const std::int64_t revision = child_revision(entry, ctx.revision);
        // The child is looked up even when the parent was announced as absent, since that promise
        // covers the top-level record alone.
        auto [child, existing] = prepare<C>(ctx.session, key, revision);
        // New children are not pushed into the parent's collection; the parent id that fill writes
        // into the row is what ties them to it.
        fill(*child, entry, i);
        common(ctx.session, child, entry, revision, ctx.origin, existing);
        save_metadata(ctx.session, child_kind, key, entry, ctx.payloads);
    }
    // Only removal goes through the collection, which was loaded above whenever there is something
    // in the earlier list.
    auto& collection = (*parent).*member_ptr;
    for (const auto& child : before) {
        if (keep.count(child->id) == 0) {
            collection.remove(child);
        }
    }
}

void apply_kind(ApplyContext& ctx, EquipoDB& row, const Value& p, const std::shared_ptr<EquipoDB>& self, bool existing)
{
    row.clientId = require_reference<ClienteDB>(ctx.session, member(p, "clientId"), "client");
    row.nombreCliente = mapper_detail::text(member(p, "nombreCliente"));
    row.telefonoCliente = mapper_detail::text(member(p, "telefonoCliente"));
    row.marca = mapper_detail::text(member(p, "marca"));
    row.modelo = mapper_detail::text(member(p, "modelo"));
    row.falla = mapper_detail::text(member(p, "falla"));
    row.estado = mapper_detail::text(member(p, "estado"));
    row.serial = received(member(p, "serial"));
    row.condicion = received(member(p, "condicion"));
    row.notasTecnicas = received(member(p, "notasTecnicas"));
    row.piezasInstaladas = received(member(p, "piezasInstaladas"));
    row.precio = number(member(p, "precio"));
    row.abono = number(member(p, "abono"));
    row.recibimiento = date(member(p, "recibimiento"), utc_now());
    row.fechaEntrega = date(member(p, "fechaEntrega"));
    row.diasGarantia = integer(member(p, "diasGarantia"), "diasGarantia", 30);
    const Value& photos = children_list(p, "photos");
    // A repair holds at most four photos. Entries are checked to be objects before any is applied,
    // because the key function below reads their members without testing.
    if (!photos.is_array() || photos.size() > 4) {
        throw RecordMappingError("La galería de reparación es inválida");
    }
    for (const auto& entry : photos.as_array()) {
        if (!entry.is_object()) {
            throw RecordMappingError("Foto de reparación inválida");
        }
    }
    const std::string repair_id = row.id;
    replace_children(
        ctx,
        self,
        existing,
        &EquipoDB::photos,
        "repairPhoto",
        photos,
        [&repair_id](const Value& entry, std::size_t i) {
            // Without a usable id the key is derived from the repair and the index, so the same
            // list sent again meets the same rows instead of adding new ones. The second entry of
            // repair r1 is named "qor:repair:r1:photo-1".
            const Value& id = member(entry, "id");
            return usable_id(id)
                ? text_form(id)
                : uuid::uuid5(uuid::NAMESPACE_URL, "qor:repair:" + repair_id + ":photo-" + std::to_string(i));
        },
        [&ctx, &repair_id](EquipoFotoDB& photo, const Value& entry, std::size_t i) {
            photo.equipoId = repair_id;
            photo.position = integer(member(entry, "position"), "position", static_cast<std::int64_t>(i));
            photo.localPath = attachment_path(ctx.store, member(entry, "attachmentSha256"));
        });
    // The photo with the lowest position becomes the repair's own picture. The strict comparison
    // keeps the earlier entry on a tie: positions 2, 0, 0 choose the second entry. With no photos
    // the path is cleared.
    const Value* primary = nullptr;
    std::int64_t lowest = 0;
    for (const auto& entry : photos.as_array()) {
        const std::int64_t position = integer(member(entry, "position"), "position", 0);
        if (!primary || position < lowest) {
            primary = &entry;
            lowest = position;
        }
    }
    row.localImagePath = primary ? attachment_path(ctx.store, member(*primary, "attachmentSha256")) : std::nullopt;
    row.imagenPrincipalURL = std::nullopt;
}

void apply_kind(ApplyContext& ctx, VentaDB& row, const Value& p, const std::shared_ptr<VentaDB>& self, bool existing)
{
    row.fecha = date(member(p, "fecha"), utc_now());
    row.totalVenta = number(member(p, "totalVenta"));
    row.totalCosto = number(member(p, "totalCosto"));
    row.discount = number(member(p, "discount"));
    row.metodoPago = mapper_detail::text(member(p, "metodoPago"), "Efectivo");
    row.nombreCliente = received(member(p, "nombreCliente"));
    row.clientId = require_reference<ClienteDB>(ctx.session, member(p, "clientId"), "client");
    // A missing list counts as empty, so updating an existing sale without items removes its
    // stored lines.
    const Value& items = children_list(p, "items");
    if (!items.is_array() || items.size() > 10000) {
        throw RecordMappingError("Artículos de venta inválidos");
    }
    const std::string sale_id = row.id;
    replace_children(
        ctx,
        self,
        existing,
        &VentaDB::items,
        "saleItem",
        items,
        [](const Value& entry, std::size_t) {
            // Unlike repair photos, a line must bring its own id; none is derived from its place
            // in the list.
            if (!entry.is_object() || !usable_id(member(entry, "id"))) {
                throw RecordMappingError("Artículo de venta inválido");
            }
            return text_form(member(entry, "id"));
        },
        [&sale_id](VentaItemDB& item, const Value& entry, std::size_t) {
            item.ventaId = sale_id;
            item.productoId = received(member(entry, "productoId"));
            item.tipo_producto = received(either(entry, "tipoProducto", "tipo_producto"));
            item.nombreProducto = mapper_detail::text(member(entry, "nombreProducto"));
            item.cantidad = integer(member(entry, "cantidad"), "cantidad");
            item.precioUnitarioVenta = number(either(entry, "precioUnitarioVenta", "precioUnitario"));
            item.precioUnitarioCompra = number(member(entry, "precioUnitarioCompra"));
            const Value& subtotal = member(entry, "subtotal");
            // A missing subtotal stays null rather than turning into 0, so an unknown amount can
            // be told from a real zero.
            item.subtotal = subtotal.is_null() ? std::nullopt : std::optional<double>(number(subtotal));
        });
}

void apply_kind(ApplyContext& ctx, CuadreDB& row, const Value& p, const std::shared_ptr<CuadreDB>& self, bool existing)
{
    row.periodType = mapper_detail::text(member(p, "periodType"));
    row.periodStart = date(member(p, "periodStart"), utc_now());
    row.periodEndExclusive = date(member(p, "periodEndExclusive"), utc_now());
    row.label = mapper_detail::text(member(p, "label"));
    // The totals are stored as the payload gives them; they are not added up again from the
    // movements below.
    row.salesIncome = number(member(p, "salesIncome"));
    row.salesCost = number(member(p, "salesCost"));
    row.repairIncome = number(member(p, "repairIncome"));
    row.totalIncome = number(member(p, "totalIncome"));
    row.totalCost = number(member(p, "totalCost"));
    row.netProfit = number(member(p, "netProfit"));
    row.profitMargin = number(member(p, "profitMargin"));
    row.pendingIncome = number(member(p, "pendingIncome"));
    row.salesCount = integer(member(p, "salesCount"), "salesCount");
    row.repairCount = integer(member(p, "repairCount"), "repairCount");
    row.transactionCount = integer(member(p, "transactionCount"), "transactionCount");
    row.currencyCode = mapper_detail::text(member(p, "currencyCode"), "USD");
    row.currencySymbol = mapper_detail::text(member(p, "currencySymbol"), "$");
    row.notes = mapper_detail::text(member(p, "notes"));
    const Value& movements = children_list(p, "movements");
    if (!movements.is_array() || movements.size() > 100000) {
        throw RecordMappingError("Movimientos de cuadre inválidos");
    }
    const std::string closure_id = row.id;
    replace_children(
        ctx,
        self,
        existing,
        &CuadreDB::movements,
        "cashClosureMovement",
        movements,
        [](const Value& entry, std::size_t) {
            // Each movement needs an id of its own, since that id alone decides whether a stored
            // row is updated or a new one added.
            if (!entry.is_object() || !usable_id(member(entry, "id"))) {
                throw RecordMappingError("Movimiento de cuadre inválido");
            }
            return text_form(member(entry, "id"));
        },
        [&closure_id](CuadreMovementDB& m, const Value& entry, std::size_t) {
            m.cuadreId = closure_id;
            m.sourceType = mapper_detail::text(member(entry, "sourceType"));
            m.sourceId = mapper_detail::text(member(entry, "sourceId"));
            m.occurredAt = date(member(entry, "occurredAt"), utc_now());
            m.description = mapper_detail::text(member(entry, "description"));
            m.income = number(member(entry, "income"));
            m.cost = number(member(entry, "cost"));
            m.profit = number(member(entry, "profit"));
        });
}

void apply_kind(ApplyContext& ctx,
    VisualInspectionDB& row,
    const Value& p,
    const std::shared_ptr<VisualInspectionDB>& self,
    bool existing)
{
    // The inspected equipment is a record of kind "repair", so that repair must already be stored
    // when the inspection names one.
    row.equipmentId = require_reference<EquipoDB>(ctx.session, member(p, "equipmentId"), "repair");
    row.type = mapper_detail::text(member(p, "type"), "ENTRY");
    row.status = mapper_detail::text(member(p, "status"), "DRAFT");
    row.completedAt = date(member(p, "completedAt"));
    const Value& score = member(p, "score");
    // A null score is kept as null, which sets an inspection without a score apart from one scored
    // 0.
    row.score = score.is_null() ? std::nullopt : std::optional<std::int64_t>(integer(score, "score"));
    row.notes = mapper_detail::text(member(p, "notes"));
    const Value& captures = children_list(p, "captures");
    const Value& markers = children_list(p, "markers");
    // Both lists are checked before either is written, so a malformed marker list is refused
    // before any capture row is touched.
    if (!captures.is_array() || captures.size() > 64 || !markers.is_array() || markers.size() > 10000) {
        throw RecordMappingError("Contenido Vistrel inválido");
    }
    const std::string inspection_id = row.id;
    replace_children(
        ctx,
        self,
        existing,
        &VisualInspectionDB::captures,
        "visualCapture",
        captures,
        [](const Value& entry, std::size_t) {
            if (!entry.is_object() || !usable_id(member(entry, "id"))) {
                throw RecordMappingError("Captura Vistrel inválida");
            }
            return text_form(member(entry, "id"));
        },
        [&ctx, &inspection_id](VisualCaptureDB& c, const Value& entry, std::size_t) {
            c.inspectionId = inspection_id;
            c.angle = mapper_detail::text(member(entry, "angle"));
            c.localPath = attachment_path(ctx.store, member(entry, "attachmentSha256"));
            c.width = integer(member(entry, "width"), "width");
            c.height = integer(member(entry, "height"), "height");
            c.capturedAt = date(member(entry, "capturedAt"), utc_now());
            c.brightness = number(member(entry, "brightness"));
            c.sharpness = number(member(entry, "sharpness"));
            c.stability = number(member(entry, "stability"));
            c.framing = number(member(entry, "framing"));
            c.qualityScore = number(member(entry, "qualityScore"));
            // The capture's own digest is preferred whenever its key is present; otherwise the
            // attachment's digest is stored, in lower case like the one used for the path.
            const Value* own = entry.find("sha256");
            c.sha256 = text::ascii_lower(mapper_detail::text(own ? *own : member(entry, "attachmentSha256")));
        });
    replace_children(
        ctx,
        self,
        existing,
        &VisualInspectionDB::damageMarkers,
        "visualDamageMarker",
        markers,
        [](const Value& entry, std::size_t) {
            if (!entry.is_object() || !usable_id(member(entry, "id"))) {
                throw RecordMappingError("Marcador Vistrel inválido");
            }
            return text_form(member(entry, "id"));
        },
        [&inspection_id](VisualDamageMarkerDB& m, const Value& entry, std::size_t) {
            m.inspectionId = inspection_id;
            m.angle = mapper_detail::text(member(entry, "angle"));
            m.type = mapper_detail::text(member(entry, "type"));
            m.severity = mapper_detail::text(member(entry, "severity"));
            m.x = number(member(entry, "x"));
            m.y = number(member(entry, "y"));
            // Coordinates are fractions of the picture, with both edges included: 0 and 1 pass,
            // 1.01 is refused. A missing coordinate reads as 0 and passes.
            if (!(*m.x >= 0.0 && *m.x <= 1.0 && *m.y >= 0.0 && *m.y <= 1.0)) {
                throw RecordMappingError("Marcador Vistrel fuera del área normalizada");
            }
            m.note = mapper_detail::text(member(entry, "note"));
            m.resolved = boolean(member(entry, "resolved"));
        });
}

template <class T>
void apply_dispatch(ApplyContext& ctx, const std::shared_ptr<T>& row, const Value& payload, bool existing)
{
    // Picks the five-argument overload where the row class has one, which is the case for the
    // kinds with child lists. They need the shared pointer and the existing flag for
    // replace_children.
    if constexpr (requires { apply_kind(ctx, *row, payload, row, existing); }) {
        apply_kind(ctx, *row, payload, row, existing);
    } else {
        apply_kind(ctx, *row, payload);
    }
}

} // namespace

// Asks the compiler whether the five-argument apply_kind exists for the class, the same question
// apply_dispatch asks. The answer therefore follows the overloads, with no separate list to
// maintain, and nothing is run or written.
bool RecordMapper::writes_children(std::string_view kind)
{
    return with_kind(kind, []<class T>(T*) {
        return requires(ApplyContext & ctx, T & row, const Value& payload, const std::shared_ptr<T>& self)
        {
            apply_kind(ctx, row, payload, self, true);
        };
    });
}

void RecordMapper::apply_upsert(Session& session,
    std::string_view record_type,
    std::string_view record_id,
    const Value& payload,
    std::int64_t revision,
    std::string_view origin_device_id,
    bool flush,
    const ApplyBatching& batching)
{
    if (supported_record_types().count(record_type) == 0) {
        throw RecordMappingError("Tipo de registro no compatible: " + std::string(record_type));
    }
    if (!payload.is_object()) {
        throw RecordMappingError("El ID del contenido no coincide con la operación");
    }
    // A payload may leave its id out, but one that is given must match the operation. The
    // comparison uses the text form, so a numeric 12 matches the record id "12".
    if (const Value* id = payload.find("id"); id && text_form(*id) != record_id) {
        throw RecordMappingError("El ID del contenido no coincide con la operación");
    }
    ApplyContext ctx {
        session, *m_attachments, std::string(record_id), revision, std::string(origin_device_id), batching.payloads
    };
    with_kind(record_type, [&]<class T>(T*) {
        // The row is prepared first because the child lists need its id and the existing flag;
        // common runs last so that the times, origin and revision are stamped on the finished row.
        auto [row, existing] = prepare<T>(session, record_id, revision, batching.record_absent);
        apply_dispatch(ctx, row, payload, existing);
        common(session, row, payload, revision, origin_device_id, existing);
    });
    // Reached only when the fields and children were applied without an error, so a refused
    // payload is not kept as the last one received.
    save_metadata(session, record_type, record_id, payload, batching.payloads);
    if (flush) {
        session.flush();
    }
}

// Marks the row instead of removing it, so the deletion keeps a revision and an origin of its own.
// Child rows and the kept payload are not touched here.
void RecordMapper::apply_delete(Session& session,
    std::string_view record_type,
    std::string_view record_id,
    std::int64_t revision,
    std::string_view origin_device_id,
    DateTime deleted_at,
    bool flush)
{
    with_kind(record_type, [&]<class T>(T*) {
        auto row = session.get<T>(std::string(record_id));
        if (!row) {
            // Deleting an unknown record changes nothing and skips the flush as well.
            return;
        }
        // The row exists by now, so the stamp is one below the operation's revision and the update
        // hook raises it: a delete at revision 9 stores 8 and ends at 9.
        row->revision = stamped_revision(revision, true);
        row->isDeleted = true;
        row->deletedAt = deleted_at;
        row->originDeviceId = std::string(origin_device_id);
        row->updatedAt = deleted_at;
        // Forces the write even if the row already held these values, for example when the same
        // delete arrives twice.
        session.touch(row);
        if (flush) {
            session.flush();
        }
    });
}

} // namespace qor::local_link
