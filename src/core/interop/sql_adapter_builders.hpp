#pragma once

// The rows a restore builds from the snapshot's records: each family's own fields, with the defaults and
// older keys a record may come with, and the children a record carries.

#include <algorithm>
#include <set>
#include <string>

#include "core/interop/sql_adapter.hpp"
#include "core/interop/sql_adapter_keys.hpp"
#include "core/interop/sql_adapter_reader.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/json.hpp"
#include "core/support/time.hpp"

namespace qor::interop::adapter_detail {

namespace db = qor::persistence;

/// The change metadata every row takes from its record: a missing creation time keeps the stored row's
/// or is now, a missing update time is now, and the revision is held between 1 and the ceiling.
template <class T> void set_common(T& row, const json::Value& record, const Clock& clock)
{
    const DateTime stamp = clock.utc_now();
    row.createdAt = utc_naive(field(record, "createdAt"), row.createdAt ? row.createdAt : stamp);
    row.updatedAt = utc_naive(field(record, "updatedAt"), stamp);
    row.deletedAt = utc_naive(field(record, "deletedAt"));
    row.isDeleted = to_bool(field(record, "isDeleted"));
    // Held at the ceiling as the exporter and the backup reader hold it: an older version stored
    // revisions above it, and its backups restore.
    row.revision = std::clamp<std::int64_t>(to_int(field(record, "revision"), "revision", 1), 1, db::MAX_REVISION);
    row.originDeviceId = plain_text(field(record, "originDeviceId"));
}

/// A customer's own fields; a missing name is "Cliente".
void build_client(db::ClienteDB& row, const json::Value& record);

/// A product's or phone's own fields, a text field only when the record holds it; a barcode `barcodes` holds
/// already is refused ("La copia contiene dos productos con el mismo código de barras: <code>").
template <class T> void build_inventory(T& row, const json::Value& record, std::set<std::string>& barcodes);

/// A repair's own fields, the customer link kept only to a customer in `known_clients`; the device's
/// unlock code never comes from a snapshot.
void build_repair(db::EquipoDB& row, const json::Value& record, const ClaimedKeys& known_clients, const Clock& clock);

/// A reseller's own fields.
void build_reseller(db::RevendedorDB& row, const json::Value& record);

/// A sale's own fields; the total is "totalVenta" or else "total".
void build_sale(db::VentaDB& row, const json::Value& record, const ClaimedKeys& known_clients, const Clock& clock);

/// A sale's line, its subtotal the quantity (1 when missing) times the unit price when the line has none.
[[nodiscard]] db::VentaItemDB sale_line(
    const json::Value& item, const std::string& line_id, const std::string& sale_id, const Clock& clock);

/// An invoice's own fields under their current or older keys; a missing number is the first 8 characters
/// of `id`, a missing total "0".
void build_invoice(db::FacturaDB& row,
    const json::Value& record,
    const std::string& id,
    const ClaimedKeys& known_clients,
    const Clock& clock);

/// A customer account's movement of the known customer `client`.
void build_account_movement(
    db::ClientAccountMovementDB& row, const json::Value& record, const std::string& client, const Clock& clock);

/// A cash summary's own fields; a second summary of a period `periods` holds already is refused ("La copia
/// contiene dos cuadres del mismo período: <type> <start> - <end>").
void build_cash_closure(
    db::CuadreDB& row, const json::Value& record, std::set<std::string>& periods, const Clock& clock);

/// A cash summary's movement.
[[nodiscard]] db::CuadreMovementDB cash_movement(
    const json::Value& item, const std::string& movement_id, const std::string& closure_id, const Clock& clock);

/// An inspection's own fields, of the known repair `repair`.
void build_inspection(db::VisualInspectionDB& row, const json::Value& record, const std::string& repair);

/// An inspection's capture of the picture staged at `path`; a second capture of an angle `angles` holds
/// already is refused ("La copia contiene dos capturas del mismo ángulo en una inspección: <angle>").
[[nodiscard]] db::VisualCaptureDB visual_capture(const json::Value& item,
    const std::string& capture_id,
    const std::string& inspection_id,
    const std::string& path,
    std::set<std::string>& angles,
    const Clock& clock);

/// An inspection's damage marker at the position `marker_position` read.
[[nodiscard]] db::VisualDamageMarkerDB damage_marker(const json::Value& item,
    const std::string& marker_id,
    const std::string& inspection_id,
    double x,
    double y,
    const Clock& clock);

} // namespace qor::interop::adapter_detail
