#include "core/interop/sql_adapter_count.hpp"

#include "core/interop/sql_adapter_export.hpp"
#include "core/interop/sql_adapter_internal.hpp"
#include "core/persistence/models/sql_models.hpp"

namespace qor::interop {

namespace {

namespace db = qor::persistence;
using namespace adapter_detail;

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

} // namespace

SnapshotLimitError adapter_detail::too_many_values(
    std::string_view file, const backup_detail::Limits& limits, const std::string& cause)
{
    return SnapshotLimitError("El archivo de datos " + std::string(file)
            + " supera la profundidad o el número de valores que admite una copia portable ("
            + std::to_string(limits.max_json_nodes) + " valores)",
        cause);
}

SnapshotLimitError adapter_detail::too_many_records(std::size_t records, const backup_detail::Limits& limits)
{
    return SnapshotLimitError("La tienda tiene más registros de los que admite una copia portable ("
        + std::to_string(records) + " de " + std::to_string(limits.max_record_count) + ")");
}

/// Top-level records and surely written values of each data file, in the order of DATA_FILE_NAMES.
std::vector<ExportCount> adapter_detail::counted_export(db::Session& session)
{
    std::vector<ExportCount> counts;
    for (const std::string_view file : DATA_FILE_NAMES) {
        const FileCount count = count_file(session, file, true);
        counts.push_back(ExportCount { std::string(file), count.records, count.values + count.dates });
    }
    return counts;
}

/// Refuses, from a few counting queries and before any row is read, a shop whose records alone are more
/// than the portable format holds: its reader would refuse the archive, and building it would hold the
/// whole shop in memory first. Dates are checked row by row only for a data file near a limit.
void adapter_detail::refuse_what_cannot_fit(db::Session& session, const backup_detail::Limits& limits)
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

std::vector<ExportCount> adapter_detail::count_export(const db::SessionFactory& session_factory)
{
    db::Session session = session_factory();
    std::vector<ExportCount> counts = counted_export(session);
    session.close();
    return counts;
}

} // namespace qor::interop
