/*
 * Answers which synchronised record a database row belongs to, and finds the row for a kind and
 * id. From kind to row, with_kind turns the kind's name into a row class and ref_of loads that
 * class from the caller's session. From row to kind, kind_of_table and aggregate_for_instance
 * compare table descriptors by address, and a child row is answered with its parent's key.
 * touch_parent_for_nested joins both directions: it finds the key, then loads that parent to stamp
 * it.
 */
#include "core/local_link/record_mapper.hpp"

#include <algorithm>

#include "core/local_link/record_mapper_internal.hpp"
#include "core/persistence/models/sql_models.hpp"

namespace qor::local_link {

namespace {

using namespace persistence;
using namespace mapper_detail;
using json::Value;
using namespace record_mapper_internal;

template <class T> std::optional<RecordRef> ref_of(Session& session, std::string_view id)
{
    auto row = session.get<T>(std::string(id));
    if (!row) {
        return std::nullopt;
    }
    return RecordRef(&T::table(), row);
}

} // namespace

// Keeps only a pointer, so the store has to outlive the mapper.
RecordMapper::RecordMapper(AttachmentStore& attachments)
    : m_attachments(&attachments)
{
}

const std::set<std::string, std::less<>>& RecordMapper::supported_record_types()
{
    // The transparent comparator lets a string_view be looked up without building a string first.
    static const std::set<std::string, std::less<>> TYPES(TOP_LEVEL_KINDS.begin(), TOP_LEVEL_KINDS.end());
    return TYPES;
}

const std::set<std::string, std::less<>>& RecordMapper::immutable_record_types()
{
    // apply_upsert does not consult this set, so keeping such a record unchanged is up to whoever
    // calls it.
    static const std::set<std::string, std::less<>> TYPES { "clientAccountMovement", "cashClosure", "sale" };
    return TYPES;
}

std::string_view RecordMapper::table_of_kind(std::string_view kind)
{
    return with_kind(
        kind, [](auto* type) -> std::string_view { return std::remove_pointer_t<decltype(type)>::table().name; });
}

std::optional<std::string_view> RecordMapper::kind_of_table(const TableInfo& table)
{
    // Rows are matched by descriptor address, which relies on table() returning the same object
    // each time. A new top-level kind needs an entry here as well as in TOP_LEVEL_KINDS, or its
    // rows are taken for rows of no record.
    static const std::array<std::pair<const TableInfo*, std::string_view>, 10> TOP = { {
        { &ClienteDB::table(), "client" },
        { &ProductoDB::table(), "product" },
        { &TelefonoDB::table(), "phone" },
        { &EquipoDB::table(), "repair" },
        { &RevendedorDB::table(), "reseller" },
        { &FacturaDB::table(), "invoice" },
        { &VentaDB::table(), "sale" },
        { &ClientAccountMovementDB::table(), "clientAccountMovement" },
        { &CuadreDB::table(), "cashClosure" },
        { &VisualInspectionDB::table(), "visualInspection" },
    } };
    for (const auto& [top, kind] : TOP) {
        if (&table == top) {
            return kind;
        }
    }
    return std::nullopt;
}

std::optional<RecordKey> RecordMapper::aggregate_for_instance(const RecordRef& row)
{
    struct Nested
    {
        const TableInfo* table;
        std::string_view kind;
        std::string_view parent_key;
    };
    static const std::vector<Nested> NESTED = {
        { &EquipoFotoDB::table(), "repair", "equipoId" },
        { &VentaItemDB::table(), "sale", "ventaId" },
        { &CuadreMovementDB::table(), "cashClosure", "cuadreId" },
        { &VisualCaptureDB::table(), "visualInspection", "inspectionId" },
        { &VisualDamageMarkerDB::table(), "visualInspection", "inspectionId" },
    };
    // A top-level row whose id is not text still yields its kind, with an empty id.
    if (const auto kind = kind_of_table(row.table())) {
        auto id = row.get("id");
        return RecordKey { std::string(*kind),
            std::holds_alternative<std::string>(id) ? std::move(std::get<std::string>(id)) : std::string() };
    }
    for (const auto& nested : NESTED) {
        if (&row.table() == nested.table) {
            const auto parent = row.get(nested.parent_key);
            // A child row that names no parent yet belongs to no record.
            if (!std::holds_alternative<std::string>(parent) || std::get<std::string>(parent).empty()) {
                return std::nullopt;
            }
            return RecordKey { std::string(nested.kind), std::get<std::string>(parent) };
        }
    }
    return std::nullopt;
}

std::optional<RecordKey> RecordMapper::touch_parent_for_nested(Session& session, const RecordRef& row)
{
    auto key = aggregate_for_instance(row);
    if (!key) {
        return key;
    }
    bool is_child = false;
    for (const TableInfo* t : { &EquipoFotoDB::table(),
             &VentaItemDB::table(),
             &CuadreMovementDB::table(),
             &VisualCaptureDB::table(),
             &VisualDamageMarkerDB::table() }) {
        is_child = is_child || &row.table() == t;
    }
    // The key is also found for top-level rows, which must not be stamped here: only a child's
    // change is passed on to another row.
    if (!is_child) {
        return key;
    }
    if (auto parent = entity(session, key->first, key->second)) {
        parent->set("updatedAt", to_value(utc_now()));
    }
    return key;
}

std::optional<RecordRef> RecordMapper::entity(
    Session& session, std::string_view record_type, std::string_view record_id) const
{
    return with_kind(record_type, [&]<class T>(T*) { return ref_of<T>(session, record_id); });
}

std::int64_t RecordMapper::revision(Session& session, std::string_view record_type, std::string_view record_id) const
{
    const auto row = entity(session, record_type, record_id);
    if (!row) {
        return 0;
    }
    const auto value = row->get("revision");
    // Negative and non-integer values count as 0: a stored 7 gives 7, a stored -3 gives 0.
    return std::holds_alternative<std::int64_t>(value) ? std::max<std::int64_t>(0, std::get<std::int64_t>(value)) : 0;
}

} // namespace qor::local_link
