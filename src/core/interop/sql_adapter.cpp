/*
 * Replaces the contents of the local database with those of a portable snapshot or backup archive,
 * inside one write transaction. restore_canonical stages the pictures, opens the session and runs
 * one import function per collection; these share a Restore object holding the claimed keys, the
 * pending new rows and the payloads for the metadata. An import deletes the stored rows its
 * collection does not keep, then changes the matching rows in place and queues the others. The
 * order matters: customers come before the records that link to them, and repairs before
 * inspections. Queued rows and metadata are written last, just before the commit; on an error the
 * transaction is rolled back and the pictures created are deleted.
 */
#include "core/interop/sql_adapter.hpp"

#include <algorithm>
#include <optional>
#include <set>

#include "core/app/config.hpp"
#include "core/interop/sql_adapter_builders.hpp"
#include "core/interop/sql_adapter_internal.hpp"
#include "core/interop/sql_adapter_keys.hpp"
#include "core/interop/sql_adapter_reader.hpp"
#include "core/interop/sql_adapter_writer.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/support/uuid.hpp"

namespace qor::interop {

logging::Logger& adapter_detail::logger()
{
    return logging::get_logger("qor_rarorive.interop.sql_adapter");
}

namespace {

namespace fs = std::filesystem;
namespace db = qor::persistence;
using JValue = json::Value;
using Names = std::map<std::string, std::string, std::less<>>;
using namespace adapter_detail;

constexpr std::string_view MSG_NOT_FINITE = "La copia contiene un importe no finito";

// ---- restore --------------------------------------------------------------------------------------

struct Restore
{
    // Session and clock are references, so both must outlive this object.
    db::Session& session;
    const Clock& clock;
    fs::path images_dir;
    Names image_names;
    // The snapshot's collections by file name. A collection missing here leaves its import
    // function nothing to do.
    Collections local;
    // Owner given to restored products, phones, repairs and invoices; stays empty when the users
    // table has no rows.
    std::optional<std::int64_t> user_id;
    // Counts top-level records, not their children: a sale with three lines adds 1.
    std::int64_t imported = 0;
    // Record types whose collection was in the snapshot, even if it held no records;
    // write_metadata receives them together with `saved`.
    std::set<std::string, std::less<>> types;
    /// The canonical payload of every record written, in the order they came.
    std::vector<Saved> saved;
    /// Type and id of every record claimed.
    ClaimedKeys claimed;
    /// Ids of the customers and repairs written.
    ClaimedKeys clients_added;
    // Needed because new repairs wait in new_rows until the end of the restore: a query on the
    // repairs table alone would not find them when import_inspections checks its links.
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

    /// Claims the key of a record or child among all those this restore writes.
    RecordKey claim(std::string_view type, const std::string& id)
    {
        return adapter_detail::claim(claimed, type, id);
    }

    /// Keeps the payload of a record claimed under `key` for write_metadata. The payloads of the children
    /// kept since the last record (a sale's lines) lie inside its own, and are copied there as they are.
    /// `as_read` is false for a record changed since it was read, whose kept text no longer holds.
    void save_metadata(const RecordKey& key, const std::string& id, const JValue& record, bool as_read = true)
    {
        std::string text;
        try {
            // The condition covers both tests: if `as_read` is false or no texts were kept, the
            // pointer is null and the payload is written from the record itself.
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
            // Adds up the keys removed, so one is enough to rule out the kept text, which still
            // contains the code. A record with only "password" gives 0 + 1 = 1, and `as_read`
            // becomes false; with neither key the sum is 0 and the kept text may be used.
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

    /// The stored row with that id (one of `stored`), or a new pending one.
    template <class T>
    std::shared_ptr<T> upsert(const std::string& id, const std::unordered_map<std::string, std::shared_ptr<T>>& stored)
    {
        // A stored row is handed back as it is, not reset, so any field the caller does not assign
        // keeps its old value. That is why some callers clear fields explicitly.
        if (const auto found = stored.find(id); found != stored.end()) {
            return found->second;
        }
        T row;
        row.id = id;
        return new_rows.add(std::move(row));
    }

    // `index` picks one of the record's pictures. The result is empty when no path can be given,
    // and callers must check for that before using it.
    std::optional<std::string> image(const JValue& record, std::size_t index = 0) const
    {
        return image_path(record, image_names, images_dir, index);
    }
};

/// Clears the customer link of rows that name a removed customer; the update stamps `updatedAt` as a
/// set-based update of the layer would.
template <class T> void detach_from_stale_clients(Restore& r, const std::string& stale)
{
    // `stale` is spliced into the statement as a subquery, so it must be SQL built by this code
    // and not a value from the snapshot; the timestamp is the one bound parameter.
    r.session.execute("UPDATE " + table_name<T>() + " SET " + column<T>("clientId") + " = NULL, "
            + column<T>("updatedAt") + " = ? WHERE " + column<T>("clientId") + " IN (" + stale + ")",
        { db::to_value(r.now()) });
}

// Removes the customers that the backup does not keep, after dealing with the rows that point at
// them, then updates or queues the rest. It must run before the other imports, which check their
// customer links against the table and clients_added.
void import_clients(Restore& r)
{
    const json::Array* records = r.local.find("clientes.json");
    // A missing collection is not the same as an empty one. Without the file the stored customers
    // stay untouched and the type is not recorded; with an empty list the deletes below still run.
    if (records == nullptr) {
        return;
    }
    // The not_kept() conditions take no ids of their own, so this call must come before the
    // statements that use them. Each import calls it again with the ids of its own collection.
    fill_ids(r.session, active_ids(*records));
    const std::string clients = table_name<db::ClienteDB>();
    // Selects the removed customers from the live table, so each statement using it must run
    // before the customers themselves are deleted; afterwards it would find nothing. With A, B and
    // C stored and A and C kept, it yields B: B's repairs, sales and invoices lose their link, B's
    // account movements are deleted, and then B is.
    const std::string stale = "SELECT id FROM " + clients + " WHERE id" + not_kept();
    // Done here rather than in the imports of repairs, sales and invoices, because those return
    // early when their file is not in the snapshot, and the rows they leave behind would still
    // name a deleted customer.
    detach_from_stale_clients<db::EquipoDB>(r, stale);
    detach_from_stale_clients<db::VentaDB>(r, stale);
    detach_from_stale_clients<db::FacturaDB>(r, stale);
    r.session.execute("DELETE FROM " + table_name<db::ClientAccountMovementDB>() + " WHERE "
        + column<db::ClientAccountMovementDB>("clientId") + " IN (" + stale + ")");
    r.session.execute("DELETE FROM " + clients + " WHERE id" + not_kept());

    // Read after the deletes, so that upsert cannot hand back a row that has just been removed.
    const auto stored = stored_rows<db::ClienteDB>(r.session);
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim("client", id);
        auto row = r.upsert<db::ClienteDB>(id, stored);
        build_client(*row, record);
        set_common(*row, record, r.clock);
        r.save_metadata(own_key, id, record);
        // New customers are not in the table until new_rows.write(), so their ids are collected
        // here for the known_ids calls of the later imports.
        r.clients_added.insert(*id_key(id));
        ++r.imported;
    }
    r.types.insert("client");
}

// Shared by products and phones: `T` chooses the table and the matching build_inventory, `file`
// the collection, and `type` the name under which keys are claimed and metadata is kept.
template <class T> void import_inventory(Restore& r, std::string_view file, std::string_view type)
{
    const json::Array* records = r.local.find(file);
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, active_ids(*records));
    r.session.execute("DELETE FROM " + table_name<T>() + " WHERE id" + not_kept());
    // One set for the whole file, handed to build_inventory with each record. Products and phones
    // are imported by separate calls, so their barcodes are not compared with each other.
    std::set<std::string> barcodes;
    const auto stored = stored_rows<T>(r.session);
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim(type, id);
        auto row = r.upsert<T>(id, stored);
        row->user_id = r.user_id;
        build_inventory(*row, record, barcodes);
        row->localImagePath = r.image(record);
        // The row may be a stored one, which would otherwise keep its former URL beside the
        // picture path just restored.
        row->imagenPrincipalURL = std::nullopt;
        set_common(*row, record, r.clock);
        r.save_metadata(own_key, id, record);
        ++r.imported;
    }
    r.types.insert(std::string(type));
}

// Replaces the repairs and their photos, and clears out the inspections of repairs that are gone.
// Customers must have been imported already, and import_inspections relies on the repairs_added
// filled here.
void import_repairs(Restore& r)
{
    using db::EquipoDB;
    // Not const, unlike in the other imports, because save_repair_metadata takes keys out of the
    // record. Anything that reads the record must therefore come before that call.
    json::Array* records = r.local.find("equipos.json");
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, active_ids(*records));
    // Upgraded files have no cascading keys here: the children of removed repairs go first, explicitly.
    const std::string inspections = table_name<db::VisualInspectionDB>();
    // Captures and markers are found through their inspection, so they are deleted while the
    // inspections still exist. Deleting the inspections first would leave this subquery empty and
    // the children orphaned.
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
    // Joins the customers in the table with those still queued, so a repair can link to a customer
    // added by this same restore.
    const auto known_clients = known_ids(r.session, table_name<db::ClienteDB>(), r.clients_added);
    // The photos of every repair written go in one statement, before any is written.
    r.session.execute(
        "DELETE FROM " + table_name<db::EquipoFotoDB>() + " WHERE " + column<db::EquipoFotoDB>("equipoId") + kept());

    const auto stored = stored_rows<EquipoDB>(r.session);
    for (JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim("repair", id);
        auto row = r.upsert<EquipoDB>(id, stored);
        row->user_id = r.user_id;
        build_repair(*row, record, known_clients, r.clock);
        row->localImagePath = r.image(record);
        row->imagenPrincipalURL = std::nullopt;
        set_common(*row, record, r.clock);

        const JValue& pictures = field(record, "imageFilenames");
        // At most four photos are taken: six names give 4, two give 2, and a value that is not a
        // list gives 0.
        const std::size_t count = pictures.is_array() ? std::min<std::size_t>(4, pictures.size()) : 0;
        for (std::size_t position = 0; position < count; ++position) {
            const auto path = r.image(record, position);
            // A picture without a path is skipped but still uses up its position: if the second of
            // three is missing, the photos stored have positions 0 and 2.
            if (!path) {
                continue;
            }
            db::EquipoFotoDB photo;
            // Photos get a fresh id on each restore, so they can never match a stored row. Without
            // the earlier delete for kept repairs, restoring the same backup twice would turn
            // three photos into six.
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
    fill_ids(r.session, active_ids(*records));
    r.session.execute("DELETE FROM " + table_name<db::RevendedorDB>() + " WHERE id" + not_kept());
    const auto stored = stored_rows<db::RevendedorDB>(r.session);
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim("reseller", id);
        auto row = r.upsert<db::RevendedorDB>(id, stored);
        build_reseller(*row, record);
        set_common(*row, record, r.clock);
        r.save_metadata(own_key, id, record);
        ++r.imported;
    }
    r.types.insert("reseller");
}

// Replaces sales together with their lines. Each line is claimed and saved as a record of its own
// type, while the sale's payload still contains it.
void import_sales(Restore& r)
{
    const json::Array* records = r.local.find("ventas.json");
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, active_ids(*records));
    const std::string lines = table_name<db::VentaItemDB>();
    const std::string sale_column = column<db::VentaItemDB>("ventaId");
    r.session.execute("DELETE FROM " + lines + " WHERE " + sale_column + not_kept());
    r.session.execute("DELETE FROM " + table_name<db::VentaDB>() + " WHERE id" + not_kept());
    const auto known_clients = known_ids(r.session, table_name<db::ClienteDB>(), r.clients_added);
    StoredChildren stored_lines(r.session, r.new_rows, db::table_of<db::VentaItemDB>(), sale_column);
    // Reused from sale to sale to avoid allocating again, so it must be cleared before each sale;
    // otherwise the lines of one sale would be passed on with the next.
    std::vector<db::VentaItemDB> sale_lines;

    const auto stored = stored_rows<db::VentaDB>(r.session);
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim("sale", id);
        auto row = r.upsert<db::VentaDB>(id, stored);
        build_sale(*row, record, known_clients, r.clock);
        set_common(*row, record, r.clock);

        sale_lines.clear();
        const JValue& items = field(record, "items");
        if (items.is_array()) {
            for (const JValue& item : items.as_array()) {
                // Entries that are not objects are ignored without failing the sale: they are
                // neither claimed nor stored as lines.
                if (!item.is_object()) {
                    continue;
                }
                const std::string line_id = to_uuid(field(item, "id"));
                const RecordKey line_key = r.claim("saleItem", line_id);
                sale_lines.push_back(sale_line(item, line_id, id, r.clock));
                r.save_child_metadata(line_key, line_id, item);
            }
        }
        // Called even when the sale has no lines, so the stored lines of that sale are compared
        // with an empty list instead of being passed over.
        stored_lines.replace(id, sale_lines);
        r.save_metadata(own_key, id, record);
        ++r.imported;
    }
    // Runs once, after the last replace and before restore_canonical writes the queued rows.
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
    fill_ids(r.session, active_ids(*records));
    r.session.execute("DELETE FROM " + table_name<db::FacturaDB>() + " WHERE id" + not_kept());
    const auto known_clients = known_ids(r.session, table_name<db::ClienteDB>(), r.clients_added);
    const auto stored = stored_rows<db::FacturaDB>(r.session);
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim("invoice", id);
        auto row = r.upsert<db::FacturaDB>(id, stored);
        row->user_id = r.user_id;
        build_invoice(*row, record, id, known_clients, r.clock);
        set_common(*row, record, r.clock);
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
    fill_ids(r.session, active_ids(*records));
    r.session.execute("DELETE FROM " + table_name<db::ClientAccountMovementDB>() + " WHERE id" + not_kept());
    const auto known_clients = known_ids(r.session, table_name<db::ClienteDB>(), r.clients_added);
    const auto stored = stored_rows<db::ClientAccountMovementDB>(r.session);
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        const std::string client = to_uuid(field(record, "clientId"));
        // A movement has to belong to a customer that exists after the restore. Others are passed
        // over before their key is claimed, so they are neither counted nor given metadata: of
        // five movements, one with an unknown customer, four are imported.
        if (to_bool(field(record, "isDeleted")) || !known_clients.contains(client)) {
            continue;
        }
        const RecordKey own_key = r.claim("clientAccountMovement", id);
        auto row = r.upsert<db::ClientAccountMovementDB>(id, stored);
        build_account_movement(*row, record, client, r.clock);
        set_common(*row, record, r.clock);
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
    fill_ids(r.session, active_ids(*records));
    const std::string movements = table_name<db::CuadreMovementDB>();
    const std::string closure_column = column<db::CuadreMovementDB>("cuadreId");
    r.session.execute("DELETE FROM " + movements + " WHERE " + closure_column + not_kept());
    r.session.execute("DELETE FROM " + table_name<db::CuadreDB>() + " WHERE id" + not_kept());
    StoredChildren stored_movements(r.session, r.new_rows, db::table_of<db::CuadreMovementDB>(), closure_column);
    std::vector<db::CuadreMovementDB> closure_movements;
    // Lives as long as the whole collection, so build_cash_closure works with the periods of the
    // closures handled before, not just its own.
    std::set<std::string> periods;

    const auto stored = stored_rows<db::CuadreDB>(r.session);
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        if (to_bool(field(record, "isDeleted"))) {
            continue;
        }
        const RecordKey own_key = r.claim("cashClosure", id);
        auto row = r.upsert<db::CuadreDB>(id, stored);
        build_cash_closure(*row, record, periods, r.clock);
        set_common(*row, record, r.clock);

        closure_movements.clear();
        const JValue& items = field(record, "movements");
        if (items.is_array()) {
            for (const JValue& item : items.as_array()) {
                if (!item.is_object()) {
                    continue;
                }
                const std::string movement_id = to_uuid(field(item, "id"));
                const RecordKey movement_key = r.claim("cashClosureMovement", movement_id);
                closure_movements.push_back(cash_movement(item, movement_id, id, r.clock));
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

// Replaces inspections with their captures and markers. It runs after import_repairs because an
// inspection whose repair is neither stored nor newly added is skipped along with its children.
void import_inspections(Restore& r)
{
    const json::Array* records = r.local.find(VISTREL_FILE);
    if (records == nullptr) {
        return;
    }
    fill_ids(r.session, active_ids(*records));
    const std::string captures = table_name<db::VisualCaptureDB>();
    const std::string markers = table_name<db::VisualDamageMarkerDB>();
    const std::string capture_column = column<db::VisualCaptureDB>("inspectionId");
    const std::string marker_column = column<db::VisualDamageMarkerDB>("inspectionId");
    r.session.execute("DELETE FROM " + captures + " WHERE " + capture_column + not_kept());
    r.session.execute("DELETE FROM " + markers + " WHERE " + marker_column + not_kept());
    r.session.execute("DELETE FROM " + table_name<db::VisualInspectionDB>() + " WHERE id" + not_kept());
    const auto known_repairs = known_ids(r.session, table_name<db::EquipoDB>(), r.repairs_added);
    StoredChildren stored_captures(r.session, r.new_rows, db::table_of<db::VisualCaptureDB>(), capture_column);
    StoredChildren stored_markers(r.session, r.new_rows, db::table_of<db::VisualDamageMarkerDB>(), marker_column);
    std::vector<db::VisualCaptureDB> inspection_captures;
    std::vector<db::VisualDamageMarkerDB> inspection_markers;

    const auto stored = stored_rows<db::VisualInspectionDB>(r.session);
    for (const JValue& record : *records) {
        const std::string id = to_uuid(field(record, "id"));
        const std::string repair = to_uuid(field(record, "equipmentId"));
        if (to_bool(field(record, "isDeleted")) || !known_repairs.contains(repair)) {
            continue;
        }
        const RecordKey own_key = r.claim("visualInspection", id);
        auto row = r.upsert<db::VisualInspectionDB>(id, stored);
        build_inspection(*row, record, repair);
        set_common(*row, record, r.clock);

        inspection_captures.clear();
        inspection_markers.clear();
        // Declared inside the loop, so the angles start empty for each inspection: two inspections
        // may use the same angle independently.
        std::set<std::string> angles;
        const JValue& capture_list = field(record, "captures");
        if (capture_list.is_array()) {
            for (const JValue& item : capture_list.as_array()) {
                if (!item.is_object()) {
                    continue;
                }
                const std::string capture_id = to_uuid(field(item, "id"));
                const auto path = r.image(item);
                // A capture without a picture path is dropped before its key is claimed, so it
                // leaves no row and no metadata entry; the inspection itself is still imported.
                if (!path) {
                    continue;
                }
                const RecordKey capture_key = r.claim("visualCapture", capture_id);
                inspection_captures.push_back(visual_capture(item, capture_id, id, *path, angles, r.clock));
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
                const auto [x, y] = marker_position(item);
                const RecordKey marker_key = r.claim("visualDamageMarker", marker_id);
                inspection_markers.push_back(damage_marker(item, marker_id, id, x, y, r.clock));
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

fs::path images_folder(const SnapshotAdapterOptions& options)
{
    // A folder set in the options wins; an empty path falls back to "Images" in the user's data
    // folder.
    if (!options.images_dir.empty()) {
        return options.images_dir;
    }
    return fs::path(config::get_user_data_path({ "Images" }));
}

} // namespace

// The temporary copy binds to the rvalue overload, so this call does not recurse, and the caller's
// snapshot stays unchanged.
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
    // Pictures are staged before the session opens. `names` is used to rewrite the records and
    // then moved into Restore, while `created` stays here as the list of files to delete if the
    // restore fails.
    StagedImages staged = stage_images(canonical.images, folder);
    // Takes the collections alone; `canonical.images` stays usable and is counted for the result
    // at the end.
    Collections local = std::move(canonical.collections);
    for (auto& [name, records] : local) {
        for (JValue& record : records) {
            rewrite_image_names(record, staged.names);
        }
    }

    // Session and cache are declared outside the try so that the catch can reach them. The session
    // is created inside it, so that a failing factory also leads to the staged pictures being
    // deleted.
    std::optional<db::Session> session;
    std::optional<RestoreCache> cache;
    BackupRestoreResult result;
    try {
        session.emplace(session_factory());
        session->info()[std::string(SNAPSHOT_RESTORE_SESSION_KEY)] = true;
        cache.emplace(*session);
        session->ensure_write_transaction();
        // Filled by position: the values must follow the order of the fields in Restore, and a
        // field added in the middle there needs its value at the same place here.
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
        // Reserves room up front so that `claimed` and `saved` need not grow step by step during a
        // large restore.
        const std::size_t expected = claimable(r.local);
        r.claimed.reserve(expected);
        r.saved.reserve(expected);
        // The lowest user id becomes the owner: with users 3 and 7 it is 3. No user, or an id that
        // is not an integer, leaves user_id empty.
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
        // Comes after all the imports, since these delete, read and compare stored rows first.
        // Metadata follows, and a single commit makes everything visible together.
        r.new_rows.write();
        write_metadata(r.session, r.saved, r.types, r.clock);
        session->commit();
        cache.reset();

        result.imported_records = r.imported;
        // Counts the pictures in the snapshot, not the files created on disk.
        result.imported_images = static_cast<std::int64_t>(canonical.images.size());
        // Walks the fixed list of names, so the result follows that list's order, and a collection
        // under a name outside it is not reported.
        for (const std::string_view name : DATA_FILE_NAMES) {
            if (r.local.contains(name)) {
                result.collections.emplace_back(name);
            }
        }
    } catch (...) {
        // Empty if the factory itself failed, in which case there is nothing to roll back. A
        // failing rollback is logged rather than thrown, so that it does not hide the original
        // error.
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
            // With an error code, remove reports failures without throwing, so one locked file
            // does not stop the rest from being deleted. A file already gone is not an error.
            std::error_code error;
            fs::remove(path, error);
            if (error) {
                logger().warning("No se pudo borrar la imagen %s: %s", path.string(), error.message());
            }
        }
        // The inner handler has finished by now, so this rethrows the error that stopped the
        // restore, not one from the rollback.
        throw;
    }
    // Kept outside the try: the committed rows now refer to the pictures, so an error while
    // closing must not reach the handler that deletes them.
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
            // Done for snapshots passed in by a caller; restore_backup goes straight to
            // restore_canonical without this step.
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
    // Moves only the snapshot out of `loaded`. The texts stay behind and are passed by pointer,
    // which remains valid because `loaded` lives until the call returns.
    return restore_canonical(std::move(loaded.snapshot), session_factory, options, &loaded.texts);
}

} // namespace qor::interop
