/*
 * Turns the JSON records of a snapshot into database rows, one function per record family. The
 * `build_*` functions fill a row the caller supplies, which may be new or already stored, and set
 * neither its id nor its change metadata, so the caller has to. The functions for nested records
 * return a finished child instead, with its id, its parent's id and, through `set_common`, its
 * metadata. Values pass through the shared converters, which throw on a bad one. Duplicates are
 * caught by sets the caller owns and passes from call to call. No query runs here.
 */
#include "core/interop/sql_adapter_builders.hpp"

#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::interop::adapter_detail {

namespace {

using JValue = json::Value;

// Each message is a prefix: the throwing function appends the barcode, period or angle that
// clashed, so the trailing space is part of the text.
constexpr std::string_view MSG_DUPLICATE_PERIOD = "La copia contiene dos cuadres del mismo período: ";
constexpr std::string_view MSG_DUPLICATE_BARCODE = "La copia contiene dos productos con el mismo código de barras: ";
constexpr std::string_view MSG_DUPLICATE_ANGLE = "La copia contiene dos capturas del mismo ángulo en una inspección: ";

} // namespace

// Only null takes the "Cliente" fallback, since `to_text` returns text as it is: a record whose
// name is "" keeps the empty name.
void build_client(db::ClienteDB& row, const JValue& record)
{
    // The search keys come from the record class's own rule (accents stripped), as for any edit.
    row.set_nombre(to_text(field(record, "nombre"), "Cliente"));
    row.set_telefono(to_text(field(record, "telefono")));
    row.direccion = to_text(field(record, "direccion"));
    // `plain_text` keeps a null note null, while the null address above becomes "" through
    // `to_text`.
    row.nota = plain_text(field(record, "nota"));
}

// One body serves both inventory tables. Each `requires` test asks whether T has the column, and a
// branch for a missing column is discarded at compile time, so a renamed model field drops out of
// the restore without a compile error.
template <class T> void build_inventory(T& row, const JValue& record, std::set<std::string>& barcodes)
{
    // Separates an absent key from a null one. An absent key leaves the row's value alone, so an
    // updated row keeps what it had; a key present with null clears the column.
    const auto take = [&record](std::string_view key, std::optional<std::string>& target) {
        if (has(record, key)) {
            target = plain_text(field(record, key));
        }
    };
    if constexpr (requires { row.nombre; }) {
        take("nombre", row.nombre);
    }
    if constexpr (requires { row.marca; }) {
        take("marca", row.marca);
        take("modelo", row.modelo);
        take("color", row.color);
        take("capacidad", row.capacidad);
        take("condicion", row.condicion);
        take("clase", row.clase);
        take("imei1", row.imei1);
        take("imei2", row.imei2);
    }
    if constexpr (requires { row.category; }) {
        take("category", row.category);
    }
    take("description", row.description);
    if constexpr (requires { row.codigoBarras; }) {
        take("codigoBarras", row.codigoBarras);
        // Tests the row's final barcode, which may be one it kept because the record has no such
        // key. Rows without a barcode are skipped, so many of them can coexist. `insert` both
        // records the code and reports whether it was taken, which works only if the caller passes
        // the same set for all the rows to be compared.
        if (row.codigoBarras && !barcodes.insert(*row.codigoBarras).second) {
            throw ValueError(std::string(MSG_DUPLICATE_BARCODE) + *row.codigoBarras);
        }
    }
    // Unlike the text fields above, the numbers are assigned even when the record lacks them: a
    // missing price or quantity becomes 0 on an updated row too, and a missing `minStock` becomes
    // 5.
    row.precioCompra = to_float(field(record, "precioCompra"));
    row.precioVenta = to_float(field(record, "precioVenta"));
    row.descuento = to_float(wholesale_price(record));
    row.cantidad = to_int(field(record, "cantidad"), "cantidad", 0);
    if constexpr (requires { row.min_stock; }) {
        row.min_stock = to_int(field(record, "minStock"), "minStock", 5);
    }
}

// The template's body is visible only in this source file, so the two row types are instantiated
// here for other callers to link against. A further inventory type needs its own line.
template void build_inventory(db::ProductoDB&, const JValue&, std::set<std::string>&);
template void build_inventory(db::TelefonoDB&, const JValue&, std::set<std::string>&);

void build_repair(db::EquipoDB& row, const JValue& record, const ClaimedKeys& known_clients, const Clock& clock)
{
    // `known_clients` must already hold the snapshot's customers when this runs, or valid links
    // would be dropped.
    row.clientId = link(field(record, "clientId"), known_clients);
    row.nombreCliente = to_text(field(record, "nombreCliente"), "Cliente");
    row.telefonoCliente = to_text(field(record, "telefonoCliente"));
    row.marca = to_text(field(record, "marca"));
    row.modelo = to_text(field(record, "modelo"));
    row.serial = plain_text(field(record, "serial"));
    row.condicion = plain_text(field(record, "condicion"));
    row.falla = to_text(field(record, "falla"));
    row.notasTecnicas = plain_text(field(record, "notasTecnicas"));
    row.piezasInstaladas = plain_text(field(record, "piezasInstaladas"));
    row.estado = to_text(field(record, "estado"), "Recibido");
    row.precio = to_float(field(record, "precio"));
    row.abono = to_float(field(record, "abono"));
    row.recibimiento = utc_naive(field(record, "recibimiento"), clock.local_now());
    // The pending flag wins over any delivery date in the record: with the flag true, a
    // `fechaEntrega` that is also present is not even read. Without the flag, a missing date stays
    // empty and does not become the current time.
    if (to_bool(field(record, "qorAndroidFechaEntregaPendiente"))) {
        row.fechaEntrega = std::nullopt;
    } else {
        row.fechaEntrega = utc_naive(field(record, "fechaEntrega"));
    }
    row.diasGarantia = to_int(field(record, "diasGarantia"), "diasGarantia", 30);
    // The device's unlock code never comes from a snapshot.
    row.password = std::nullopt;
}

void build_reseller(db::RevendedorDB& row, const JValue& record)
{
    row.nombre = to_text(field(record, "nombre"));
    row.telefono = to_text(field(record, "telefono"));
    row.direccion = plain_text(field(record, "direccion"));
    row.saldo_actual = to_float(field(record, "saldoActual"));
    row.limite_credito = to_float(field(record, "limiteCredito"));
    row.es_vip = to_bool(field(record, "esEstrella"));
    row.fecha_ultimo_pago = utc_naive(field(record, "ultimoPagoFecha"));
    row.notas = plain_text(field(record, "notasInternas"));
    // An archive that does not carry them (an older one) leaves a new row its defaults and an updated
    // row its own values.
    if (const JValue* day = member(record, "diaCorte")) {
        // Three outcomes: 20 stores 20, null clears the day, and blank text gives 15 through the
        // fallback of `to_int`. Passing null straight to `to_int` would turn a cleared day into
        // 15.
        row.dia_corte = day->is_null() ? std::nullopt : std::optional<std::int64_t>(to_int(*day, "diaCorte", 15));
    }
    if (const JValue* state = member(record, "estado")) {
        row.estado = plain_text(*state);
    }
}

void build_sale(db::VentaDB& row, const JValue& record, const ClaimedKeys& known_clients, const Clock& clock)
{
    row.fecha = utc_naive(field(record, "fecha"), clock.local_now());
    // The totals are copied from the record, not summed from the sale's lines.
    row.totalVenta = to_float(either(record, "totalVenta", "total"));
    row.totalCosto = to_float(field(record, "totalCosto"));
    row.discount = to_float(field(record, "discount"));
    row.metodoPago = to_text(field(record, "metodoPago"), "Efectivo");
    row.nombreCliente = plain_text(field(record, "nombreCliente"));
    row.clientId = link(field(record, "clientId"), known_clients);
}

db::VentaItemDB sale_line(
    const JValue& item, const std::string& line_id, const std::string& sale_id, const Clock& clock)
{
    db::VentaItemDB line;
    line.id = line_id;
    line.ventaId = sale_id;
    // The product reference is kept as text and, unlike a sale's `clientId`, is not passed through
    // `link`.
    line.productoId = plain_text(field(item, "productoId"));
    line.nombreProducto = to_text(field(item, "nombreProducto"));
    const std::int64_t quantity = to_int(field(item, "cantidad"), "cantidad", 1);
    const double price = to_float(either(item, "precioUnitarioVenta", "precioUnitario"));
    line.cantidad = quantity;
    line.precioUnitarioVenta = price;
    line.precioUnitarioCompra = to_float(field(item, "precioUnitarioCompra"));
    // The product is only a fallback. With quantity 3 and unit price 12.5, a line without a
    // subtotal gets 37.5, while a line that states 30 keeps 30, so a discounted subtotal survives.
    line.subtotal = to_float(field(item, "subtotal"), static_cast<double>(quantity) * price);
    set_common(line, item, clock);
    return line;
}

void build_invoice(db::FacturaDB& row,
    const JValue& record,
    const std::string& id,
    const ClaimedKeys& known_clients,
    const Clock& clock)
{
    row.equipoID = plain_text(either(record, "equipoID", "equipmentId"));
    // An id starting "3f2a9c1e-77b0" gives the number "3f2a9c1e"; an id shorter than 8 characters
    // is used whole.
    row.numeroFactura = to_text(field(record, "numeroFactura"), id.substr(0, 8));
    row.fechaEmision = utc_naive(either(record, "fechaEmision", "fecha"), clock.local_now());
    row.detalles = plain_text(either(record, "detalles", "itemsDescripcion"));
    // The invoice total is a text column, so a numeric 150.5 is stored as "150.5". `precioTotal`
    // takes precedence, and `total` is looked at only when the record does not have it.
    if (has(record, "precioTotal")) {
        row.precioTotal = to_text(field(record, "precioTotal"));
    } else if (has(record, "total")) {
        row.precioTotal = to_text(field(record, "total"));
    } else {
        row.precioTotal = "0";
    }
    row.nombreCliente = plain_text(either(record, "nombreCliente", "clienteNombre"));
    row.marcaModelo = plain_text(field(record, "marcaModelo"));
    row.clientId = link(field(record, "clientId"), known_clients);
}

void build_account_movement(
    db::ClientAccountMovementDB& row, const JValue& record, const std::string& client, const Clock& clock)
{
    // The customer comes from the argument, already resolved by the caller; the record's own
    // `clientId` is not read here.
    row.clientId = client;
    row.type = to_text(field(record, "type"), "CHARGE");
    // A missing amount is 0, but a fraction is refused and not rounded: 12.5 throws "amountMinor
    // debe ser un número entero, no 12.5".
    row.amountMinor = to_int(field(record, "amountMinor"), "amountMinor");
    row.occurredAt = utc_naive(field(record, "occurredAt"), clock.local_now());
    row.description = to_text(field(record, "description"));
    row.sourceType = plain_text(field(record, "sourceType"));
    row.sourceId = plain_text(field(record, "sourceId"));
}

void build_cash_closure(db::CuadreDB& row, const JValue& record, std::set<std::string>& periods, const Clock& clock)
{
    row.periodType = to_text(field(record, "periodType"));
    row.label = to_text(field(record, "label"));
    row.currencyCode = to_text(field(record, "currencyCode"));
    row.currencySymbol = to_text(field(record, "currencySymbol"));
    row.notes = to_text(field(record, "notes"));
    // Both ends fall back to the current time, so they hold a value by the time they are
    // dereferenced below. Keep these assignments, and that of `periodType`, ahead of the duplicate
    // check.
    row.periodStart = utc_naive(field(record, "periodStart"), clock.local_now());
    row.periodEndExclusive = utc_naive(field(record, "periodEndExclusive"), clock.local_now());
    const std::string period =
        *row.periodType + " " + format_wire(*row.periodStart) + " - " + format_wire(*row.periodEndExclusive);
    // The key joins type, start and end, so two summaries with the same dates but different types
    // do not clash. It uses the stored date form, while the error text uses the wire form.
    if (!periods
             .insert(
                 *row.periodType + "|" + format_stored(*row.periodStart) + "|" + format_stored(*row.periodEndExclusive))
             .second) {
        throw ValueError(std::string(MSG_DUPLICATE_PERIOD) + period);
    }
    // Totals, profit and margin are taken as the record states them and not recomputed from one
    // another or from the movements.
    row.salesIncome = to_float(field(record, "salesIncome"));
    row.salesCost = to_float(field(record, "salesCost"));
    row.repairIncome = to_float(field(record, "repairIncome"));
    row.totalIncome = to_float(field(record, "totalIncome"));
    row.totalCost = to_float(field(record, "totalCost"));
    row.netProfit = to_float(field(record, "netProfit"));
    row.profitMargin = to_float(field(record, "profitMargin"));
    row.pendingIncome = to_float(field(record, "pendingIncome"));
    row.salesCount = to_int(field(record, "salesCount"), "salesCount");
    row.repairCount = to_int(field(record, "repairCount"), "repairCount");
    row.transactionCount = to_int(field(record, "transactionCount"), "transactionCount");
}

db::CuadreMovementDB cash_movement(
    const JValue& item, const std::string& movement_id, const std::string& closure_id, const Clock& clock)
{
    db::CuadreMovementDB movement;
    movement.id = movement_id;
    movement.cuadreId = closure_id;
    movement.sourceType = to_text(field(item, "sourceType"));
    movement.sourceId = to_text(field(item, "sourceId"));
    movement.occurredAt = utc_naive(field(item, "occurredAt"), clock.local_now());
    movement.description = to_text(field(item, "description"));
    movement.income = to_float(field(item, "income"));
    movement.cost = to_float(field(item, "cost"));
    movement.profit = to_float(field(item, "profit"));
    set_common(movement, item, clock);
    return movement;
}

void build_inspection(db::VisualInspectionDB& row, const JValue& record, const std::string& repair)
{
    row.equipmentId = repair;
    row.type = to_text(field(record, "type"), "ENTRY");
    row.status = to_text(field(record, "status"), "DRAFT");
    // No fallback here: an inspection without a completion time stays without one, where a default
    // of now would mark it completed.
    row.completedAt = utc_naive(field(record, "completedAt"));
    const JValue& score = field(record, "score");
    // Null is tested first because `to_int` would read it as 0, making an inspection without a
    // score look like one that scored 0.
    row.score = score.is_null() ? std::nullopt : std::optional<std::int64_t>(to_int(score, "score"));
    row.notes = to_text(field(record, "notes"));
}

db::VisualCaptureDB visual_capture(const JValue& item,
    const std::string& capture_id,
    const std::string& inspection_id,
    const std::string& path,
    std::set<std::string>& angles,
    const Clock& clock)
{
    db::VisualCaptureDB capture;
    capture.id = capture_id;
    capture.inspectionId = inspection_id;
    capture.angle = to_text(field(item, "angle"));
    // `angles` has to be a fresh set for each inspection, since different inspections may share an
    // angle. A missing angle becomes "", so a second capture without one is refused as well.
    if (!angles.insert(*capture.angle).second) {
        throw ValueError(std::string(MSG_DUPLICATE_ANGLE) + *capture.angle);
    }
    // The path is the staged file's, passed in by the caller; no path is read from the record.
    capture.localPath = path;
    capture.width = to_int(field(item, "width"), "width");
    capture.height = to_int(field(item, "height"), "height");
    capture.capturedAt = utc_naive(field(item, "capturedAt"), clock.local_now());
    capture.brightness = to_float(field(item, "brightness"));
    capture.sharpness = to_float(field(item, "sharpness"));
    capture.stability = to_float(field(item, "stability"));
    capture.framing = to_float(field(item, "framing"));
    capture.qualityScore = to_float(field(item, "qualityScore"));
    // Lower-cased to match the form `sha256_hex` produces, so a digest written in capitals still
    // compares equal.
    capture.sha256 = text::lower(to_text(field(item, "sha256")));
    set_common(capture, item, clock);
    return capture;
}

db::VisualDamageMarkerDB damage_marker(const JValue& item,
    const std::string& marker_id,
    const std::string& inspection_id,
    double x,
    double y,
    const Clock& clock)
{
    db::VisualDamageMarkerDB marker;
    marker.id = marker_id;
    marker.inspectionId = inspection_id;
    marker.angle = to_text(field(item, "angle"));
    marker.type = to_text(field(item, "type"));
    marker.severity = to_text(field(item, "severity"));
    // The position arrives already read, so the item's own coordinates are not looked at again
    // here.
    marker.x = x;
    marker.y = y;
    marker.note = to_text(field(item, "note"));
    marker.resolved = to_bool(field(item, "resolved"));
    set_common(marker, item, clock);
    return marker;
}

} // namespace qor::interop::adapter_detail
