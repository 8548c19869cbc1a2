#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/persistence/schema.hpp"
#include "core/support/time.hpp"

/// The 22 record classes of the one SQLite database. Each is a plain struct whose fields are named as
/// the columns' attributes; `table()` is its descriptor. Keys are supplied by the writer (a new UUID4
/// text on the desktop), except `User`, whose integer key the writer gives too (user 1 is the local
/// administrator). Times are naive UTC unless a screen writes local time on purpose.
///
/// Change metadata: the 15 shop classes carry createdAt/updatedAt/deletedAt/isDeleted/revision/
/// originDeviceId (the eight oldest tables store the first four as created_at/updated_at/deleted_at/
/// is_deleted, also usable as aliases in queries and by name); `_touch_revision` runs before every
/// update of those classes and of `LinkedDeviceDB`.
namespace qor::persistence {

/// Name search key: trimmed, NFD, nonspacing marks (Mn) dropped, fully case-folded, words joined by
/// one blank. Nothing counts as the empty text.
[[nodiscard]] std::string normalize_client_name(const std::optional<std::string>& value);
/// Phone search key: every Unicode digit character (decimal or digit), in order and unchanged.
[[nodiscard]] std::string normalize_client_phone(const std::optional<std::string>& value);

/// Highest revision a record may carry: 2^53 - 1, the largest integer the phone's JSON numbers (IEEE
/// doubles) hold exactly, so a revision and the one after it never compare equal there. A phone's
/// pushes (records, their child entries, settings) refuse anything above it; a backup read or restored
/// holds a revision above it at the ceiling, as the exporter writes it, since older versions stored such
/// revisions and wrote them in their backups.
inline constexpr std::int64_t MAX_REVISION = 9007199254740991;
/// The refusal of a revision above MAX_REVISION.
inline constexpr std::string_view MSG_REVISION_TOO_LARGE = "La revisión excede el máximo admitido";
/// The refusal of a revision below 1.
inline constexpr std::string_view MSG_REVISION_NOT_POSITIVE = "La revisión debe ser positiva";

/// Before-update rule: revision = max(1, revision (empty as 0) + 1), held at MAX_REVISION (a record at
/// the ceiling stays editable and keeps it); updatedAt = now; deletedAt = now once, when isDeleted is
/// set and deletedAt is empty. Runs on the flushing thread.
template <class T> void _touch_revision(void* target)
{
    T& record = *static_cast<T*>(target);
    const std::int64_t previous = record.revision.value_or(0);
    // Compared before adding: a revision stored by raw SQL may sit anywhere up to INT64_MAX.
    record.revision = previous >= MAX_REVISION ? MAX_REVISION : previous < 1 ? 1 : previous + 1;
    if constexpr (requires { record.updatedAt; }) {
        record.updatedAt = qor::utc_now();
    }
    if constexpr (requires {
                      record.isDeleted;
                      record.deletedAt;
                  }) {
        if (record.isDeleted.value_or(false) && !record.deletedAt) {
            record.deletedAt = qor::utc_now();
        }
    }
}

/// A shop user; user 1 is the local administrator. Table `users`.
struct User
{
    std::optional<std::int64_t> id;
    std::optional<std::string> username;
    std::optional<std::string> hashed_password;
    std::optional<std::string> role;
    std::optional<std::string> store_name;
    std::optional<std::string> store_address;
    std::optional<std::string> store_phone;
    std::optional<bool> is_active;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// One movement of a customer account, in integer minor units. Table `client_account_movements`.
struct ClientAccountMovementDB
{
    std::string id;
    std::optional<std::string> clientId;
    std::optional<std::string> type;
    std::optional<std::int64_t> amountMinor;
    std::optional<DateTime> occurredAt;
    std::optional<std::string> description;
    std::optional<std::string> sourceType;
    std::optional<std::string> sourceId;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// A customer with its two search keys. Table `clientes`.
struct ClienteDB
{
    std::string id;
    std::optional<std::string> nombre;
    std::optional<std::string> telefono;
    std::optional<std::string> direccion;
    std::optional<std::string> nota;
    std::optional<std::string> normalizedName;
    std::optional<std::string> normalizedPhone;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;
    Children<ClientAccountMovementDB> accountMovements;

    /// Assigns `nombre` and its search key at once, as the validator does at the next flush.
    void set_nombre(std::optional<std::string> value);
    /// Assigns `telefono` and its search key at once.
    void set_telefono(std::optional<std::string> value);

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// An article sold by unit at the point of sale. Table `productos`.
struct ProductoDB
{
    std::string id;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> nombre;
    std::optional<std::string> codigoBarras;
    std::optional<std::string> category;
    std::optional<double> precioCompra;
    std::optional<double> precioVenta;
    std::optional<std::int64_t> cantidad;
    std::optional<std::int64_t> min_stock;
    std::optional<double> descuento;
    std::optional<std::string> description;
    std::optional<std::string> imagenPrincipalURL;
    std::optional<std::string> localImagePath;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// A telephone held for sale. Table `telefonos`.
struct TelefonoDB
{
    std::string id;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> marca;
    std::optional<std::string> modelo;
    std::optional<std::string> color;
    std::optional<std::string> capacidad;
    std::optional<std::string> condicion;
    std::optional<std::string> clase;
    std::optional<std::string> imei1;
    std::optional<std::string> imei2;
    std::optional<double> precioCompra;
    std::optional<double> precioVenta;
    std::optional<double> descuento;
    std::optional<std::int64_t> cantidad;
    std::optional<std::string> description;
    std::optional<std::string> imagenPrincipalURL;
    std::optional<std::string> localImagePath;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// One photo of a repair, in position 0 to 3. Table `equipo_fotos`.
struct EquipoFotoDB
{
    std::string id;
    std::optional<std::string> equipoId;
    std::optional<std::string> localPath;
    std::optional<std::int64_t> position;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// One image of an inspection from one angle. Table `visual_captures`.
struct VisualCaptureDB
{
    std::string id;
    std::optional<std::string> inspectionId;
    std::optional<std::string> angle;
    std::optional<std::string> localPath;
    std::optional<std::int64_t> width;
    std::optional<std::int64_t> height;
    std::optional<DateTime> capturedAt;
    std::optional<double> brightness;
    std::optional<double> sharpness;
    std::optional<double> stability;
    std::optional<double> framing;
    std::optional<double> qualityScore;
    std::optional<std::string> sha256;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// One damage marked on one angle of an inspection. Table `visual_damage_markers`.
struct VisualDamageMarkerDB
{
    std::string id;
    std::optional<std::string> inspectionId;
    std::optional<std::string> angle;
    std::optional<std::string> type;
    std::optional<std::string> severity;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<std::string> note;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<bool> resolved;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// A device-condition inspection of a repair. Table `visual_inspections`.
struct VisualInspectionDB
{
    std::string id;
    std::optional<std::string> equipmentId;
    std::optional<std::string> type;
    std::optional<std::string> status;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> completedAt;
    std::optional<std::int64_t> score;
    std::optional<std::string> notes;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;
    Children<VisualCaptureDB> captures;
    Children<VisualDamageMarkerDB> damageMarkers;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// A repair job. `password` (the device lock) is stored protected at rest and read in clear. Table `equipos`.
struct EquipoDB
{
    std::string id;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> clientId;
    std::optional<std::string> nombreCliente;
    std::optional<std::string> telefonoCliente;
    std::optional<std::string> marca;
    std::optional<std::string> modelo;
    std::optional<std::string> serial;
    std::optional<std::string> password;
    std::optional<std::string> condicion;
    std::optional<std::string> falla;
    std::optional<std::string> notasTecnicas;
    std::optional<std::string> piezasInstaladas;
    std::optional<std::string> estado;
    std::optional<double> precio;
    std::optional<double> abono;
    std::optional<DateTime> recibimiento;
    std::optional<DateTime> fechaEntrega;
    std::optional<std::int64_t> diasGarantia;
    std::optional<std::string> imagenPrincipalURL;
    std::optional<std::string> localImagePath;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;
    Children<EquipoFotoDB> photos;
    Children<VisualInspectionDB> inspections;
    /// Set when the stored lock could not be opened (key replaced or value damaged): `password` then
    /// holds nothing and the stored value stays as it is unless `password` is assigned.
    bool passwordUnavailable = false;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// One line of a sale. Table `venta_items`.
struct VentaItemDB
{
    std::string id;
    std::optional<std::string> ventaId;
    std::optional<std::string> productoId;
    std::optional<std::string> tipo_producto;
    std::optional<std::string> nombreProducto;
    std::optional<std::int64_t> cantidad;
    std::optional<double> precioUnitarioVenta;
    std::optional<double> precioUnitarioCompra;
    std::optional<double> subtotal;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// One sale. Table `ventas`.
struct VentaDB
{
    std::string id;
    std::optional<DateTime> fecha;
    std::optional<double> totalVenta;
    std::optional<double> totalCosto;
    std::optional<double> discount;
    std::optional<std::string> metodoPago;
    std::optional<std::string> nombreCliente;
    std::optional<std::string> clientId;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;
    Children<VentaItemDB> items;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// A reseller buying on credit. Table `revendedores`.
struct RevendedorDB
{
    std::string id;
    std::optional<std::string> nombre;
    std::optional<std::string> telefono;
    std::optional<std::string> direccion;
    std::optional<double> saldo_actual;
    std::optional<double> limite_credito;
    std::optional<std::int64_t> dia_corte;
    std::optional<bool> es_vip;
    std::optional<std::string> estado;
    std::optional<DateTime> fecha_ultimo_pago;
    std::optional<std::string> notas;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// An invoice issued on the phone; the total is text. Table `facturas`.
struct FacturaDB
{
    std::string id;
    std::optional<std::int64_t> user_id;
    std::optional<std::string> equipoID;
    std::optional<std::string> numeroFactura;
    std::optional<DateTime> fechaEmision;
    std::optional<std::string> detalles;
    std::optional<std::string> precioTotal;
    std::optional<std::string> nombreCliente;
    std::optional<std::string> marcaModelo;
    std::optional<std::string> clientId;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// One sale or repair counted in a cash closure. Table `cuadre_movements`.
struct CuadreMovementDB
{
    std::string id;
    std::optional<std::string> cuadreId;
    std::optional<std::string> sourceType;
    std::optional<std::string> sourceId;
    std::optional<DateTime> occurredAt;
    std::optional<std::string> description;
    std::optional<double> income;
    std::optional<double> cost;
    std::optional<double> profit;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// The official cash closure of one period. Table `cuadres`.
struct CuadreDB
{
    std::string id;
    std::optional<std::string> periodType;
    std::optional<DateTime> periodStart;
    std::optional<DateTime> periodEndExclusive;
    std::optional<std::string> label;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<double> salesIncome;
    std::optional<double> salesCost;
    std::optional<double> repairIncome;
    std::optional<double> totalIncome;
    std::optional<double> totalCost;
    std::optional<double> netProfit;
    std::optional<double> profitMargin;
    std::optional<double> pendingIncome;
    std::optional<std::int64_t> salesCount;
    std::optional<std::int64_t> repairCount;
    std::optional<std::int64_t> transactionCount;
    std::optional<std::string> currencyCode;
    std::optional<std::string> currencySymbol;
    std::optional<std::string> notes;
    std::optional<DateTime> deletedAt;
    std::optional<bool> isDeleted;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;
    Children<CuadreMovementDB> movements;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// One phone paired with this computer. Table `linked_devices`.
struct LinkedDeviceDB
{
    std::string id;
    std::optional<std::string> deviceId;
    std::optional<std::string> name;
    std::optional<std::string> platform;
    std::optional<std::string> signingPublicKey;
    std::optional<DateTime> linkedAt;
    std::optional<DateTime> lastSeenAt;
    std::optional<DateTime> revokedAt;
    std::optional<std::string> pairingSecretRef;
    std::optional<DateTime> createdAt;
    std::optional<DateTime> updatedAt;
    std::optional<std::int64_t> revision;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// One entry of the sync operation log. Table `sync_operations`.
struct SyncOperationDB
{
    std::string operationId;
    std::optional<std::string> recordType;
    std::optional<std::string> recordId;
    std::optional<std::string> kind;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;
    std::optional<DateTime> occurredAt;
    std::optional<std::string> payloadJson;
    std::optional<std::string> payloadSha256;
    std::optional<DateTime> appliedAt;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// The sync cursor of one phone for one record kind. Table `sync_state`.
struct SyncStateDB
{
    std::string id;
    std::optional<std::string> peerDeviceId;
    std::optional<std::string> recordType;
    std::optional<std::string> lastOperationId;
    std::optional<DateTime> lastOccurredAt;
    std::optional<DateTime> updatedAt;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// The last applied revision of one synchronised record. Table `record_revisions`.
struct RecordRevisionDB
{
    std::string id;
    std::optional<std::string> recordType;
    std::optional<std::string> recordId;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;
    std::optional<DateTime> updatedAt;
    std::optional<std::string> contentSha256;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// The deletion mark of one synchronised record. Table `tombstones`.
struct TombstoneDB
{
    std::string id;
    std::optional<std::string> recordType;
    std::optional<std::string> recordId;
    std::optional<std::int64_t> revision;
    std::optional<std::string> originDeviceId;
    std::optional<DateTime> deletedAt;
    std::optional<DateTime> expiresAt;

    [[nodiscard]] static const persistence::TableInfo& table();
};

/// The phone's last portable payload of one record. Table `portable_record_metadata`.
struct PortableRecordMetadataDB
{
    std::string id;
    std::optional<std::string> recordType;
    std::optional<std::string> recordId;
    std::optional<std::string> payloadJson;
    std::optional<DateTime> updatedAt;

    [[nodiscard]] static const persistence::TableInfo& table();
};
/// Every table of the record classes, referenced tables before the tables that refer to them.
[[nodiscard]] const std::vector<const TableInfo*>& all_tables();

/// The local user as made on first start.
inline constexpr std::string_view LOCAL_USERNAME = "Administrador local";
inline constexpr std::string_view LOCAL_STORE_NAME = "Mi negocio";

} // namespace qor::persistence
