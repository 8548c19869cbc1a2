/*
 * Generates rows from the table descriptors and supplies the single-column edits that go with
 * them. fill_every_column first works out the ids of all rows and writes the photos, then builds
 * each record column by column: derived columns are skipped, ruled_value answers for the
 * constrained ones and plain_value covers the rest. edit_of reads the ids kept in the returned
 * EveryColumnShop and picks values against what the fill wrote, so the two must change together.
 * Ids and plain values depend only on table, column and row, with no clock or random source, so
 * repeated fills agree on them.
 */
#include "testing/every_column.hpp"

#include <array>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/session.hpp"
#include "core/support/uuid.hpp"

namespace qor::testing {

namespace {

namespace db = qor::persistence;
namespace fs = std::filesystem;
using db::ColumnInfo;
using db::ColumnType;
using db::TableInfo;
using db::Value;

// ruled_value picks the angle by row number, and the size sets the capture count in child_plans,
// so an entry added here also adds a row.
constexpr std::array<std::string_view, 8> ANGLES = {
    "FRONT", "BACK", "LEFT", "RIGHT", "TOP", "BOTTOM", "CAMERAS", "CHARGING_PORT"
};

/// The second local user, so that an owner can be edited to another existing one.
constexpr std::int64_t OTHER_USER = 2;

/// Children of each child table: under the first parent, then one under the second.
struct ChildPlan
{
    const TableInfo* table;
    const TableInfo* parent;
    // Attribute of the child's column that holds the parent's id.
    std::string_view parent_key;
    // Rows 0 to under_first - 1 belong to the first parent and row under_first to the second, so a
    // plan of 4 makes 5 rows.
    std::size_t under_first;
};

const std::vector<ChildPlan>& child_plans()
{
    // The photo count of 4 is tied to the position rule in ruled_value, which restarts at 0 from
    // row 4; change both together.
    static const std::vector<ChildPlan> PLANS = {
        { &db::EquipoFotoDB::table(), &db::EquipoDB::table(), "equipoId", 4 },
        { &db::VentaItemDB::table(), &db::VentaDB::table(), "ventaId", 2 },
        { &db::CuadreMovementDB::table(), &db::CuadreDB::table(), "cuadreId", 2 },
        { &db::VisualCaptureDB::table(), &db::VisualInspectionDB::table(), "inspectionId", ANGLES.size() },
        { &db::VisualDamageMarkerDB::table(), &db::VisualInspectionDB::table(), "inspectionId", 2 },
    };
    return PLANS;
}

const ChildPlan* plan_of(const TableInfo& table)
{
    for (const ChildPlan& plan : child_plans()) {
        // Tables are matched by address, which relies on table() returning the same object on each
        // call. A top-level table has no plan and yields nullptr.
        if (plan.table == &table) {
            return &plan;
        }
    }
    return nullptr;
}

/// Rows of the top-level tables: two each, so that a link can be edited to another existing row.
constexpr std::size_t TOP_LEVEL_ROWS = 2;

/// A value of the column's type that is neither null nor a default, told apart by column, row and edit.
Value plain_value(const TableInfo& table, const ColumnInfo& column, std::size_t row, bool edited)
{
    const auto index = static_cast<std::int64_t>(table.index_of(column));
    const auto k = static_cast<std::int64_t>(row);
    switch (column.type) {
    case ColumnType::Text:
    case ColumnType::LongText:
        return Value(
            column.attribute + " " + table.name + " " + std::to_string(row) + (edited ? " editado" : "") + " \u00f1");
    case ColumnType::Integer:
    case ColumnType::BigInteger:
        // The edit offset of 500 keeps the new number apart from the filled one: index 4 in row 1
        // gives 11 + 12 + 1 = 24, and 524 once edited.
        return Value(std::int64_t { 11 } + index * 3 + k + (edited ? 500 : 0));
    case ColumnType::Real:
        return Value(10.25 + static_cast<double>(index) + 0.5 * static_cast<double>(k) + (edited ? 100.0 : 0.0));
    case ColumnType::Boolean:
        return Value(std::int64_t { edited ? 0 : 1 });
    case ColumnType::DateTime:
        // The remainder keeps the day within 1 to 28, valid in any month, and the quotient goes
        // into the minutes so that later columns still differ. Index 30 in row 1 gives 3 March,
        // 09:16:07; the edit only changes the month to September.
        return db::to_value(make_datetime(2024,
            edited ? 9 : 3,
            1 + static_cast<int>(index % 28),
            8 + static_cast<int>(k % 12),
            15 + static_cast<int>(index / 28),
            7));
    }
    throw std::logic_error("column type");
}

std::string row_id(const TableInfo& table, std::size_t row)
{
    // A name-based UUID gives the same id for the same table and row every time, so other rows can
    // refer to it by recomputing it.
    return uuid::uuid5(uuid::NAMESPACE_URL, "qor:every-column:" + table.name + ":" + std::to_string(row));
}

std::string write_picture(const fs::path& folder, const TableInfo& table, std::size_t row)
{
    fs::create_directories(folder);
    // The name deliberately carries spaces, parentheses and a non-ASCII letter, so code that
    // handles the path meets all three.
    const fs::path path = folder / (table.name + " " + std::to_string(row) + " (\u00f1).jpg");
    std::ofstream out(path, std::ios::binary);
    out << "picture of " << table.name << " row " << row;
    return path.string();
}

/// The parent row a child row of the plan hangs under.
std::size_t parent_row(const ChildPlan& plan, std::size_t row)
{
    return row < plan.under_first ? 0 : 1;
}

/// The value the fill writes, for the columns whose values keep a rule; nullopt for a plain value.
std::optional<Value> ruled_value(const EveryColumnShop& shop,
    const TableInfo& table,
    const ColumnInfo& column,
    std::size_t row,
    const fs::path& pictures,
    const std::map<std::string, std::string>& paths)
{
    const std::string& a = column.attribute;
    // The key is settled before any other rule, and must equal the id that fill_every_column has
    // already listed in shop.ids.
    if (table.key().attribute == a) {
        return Value(row_id(table, row));
    }
    if (column.foreign_key) {
        if (column.foreign_key->table == db::User::table().name) {
            return Value(std::int64_t { 1 });
        }
        const ChildPlan* plan = plan_of(table);
        if (plan != nullptr && plan->parent_key == a) {
            // The lookup needs shop.ids to be complete before the first record is built; at()
            // throws if the parent table or row is not there.
            return Value(shop.ids.at(plan->parent->name).at(parent_row(*plan, row)));
        }
        // Other links alternate between the two rows of the referenced table: even rows point to
        // row 0, odd rows to row 1.
        return Value(shop.ids.at(column.foreign_key->table).at(row % TOP_LEVEL_ROWS));
    }
    if (a == "isDeleted") {
        return Value(std::int64_t { 0 });
    }
    if (a == "originDeviceId") {
        return Value(uuid::uuid5(uuid::NAMESPACE_URL, "qor:every-column:origin:" + table.name + std::to_string(row)));
    }
    if (a == "localImagePath" || a == "localPath") {
        // A repair's main picture is its first photo, so a backup carries the four photos and no more.
        if (&table == &db::EquipoDB::table()) {
            return Value(paths.at(row_id(table, row)));
        }
        return Value(write_picture(pictures, table, row));
    }
    if (&table == &db::EquipoFotoDB::table() && a == "position") {
        // The first repair's photos take positions 0 to 3; row 4 is the second repair's only photo
        // and starts again at 0.
        return Value(static_cast<std::int64_t>(row < 4 ? row : 0));
    }
    if (&table == &db::VisualCaptureDB::table() && a == "angle") {
        // Row 8 is the only capture of the second inspection, so it goes back to the first angle.
        return Value(std::string(ANGLES.at(row < ANGLES.size() ? row : 0)));
    }
    if (&table == &db::VisualCaptureDB::table() && a == "sha256") {
        // Has the length and alphabet of a SHA-256 in hex, one repeated digit per row, but is not
        // computed from the picture's bytes.
        return Value(std::string(64, "0123456789abcdef"[row % 16]));
    }
    if (&table == &db::VisualDamageMarkerDB::table() && (a == "x" || a == "y")) {
        // Positions on the picture are normalised to 0..1.
        return Value(a == "x" ? 0.125 * static_cast<double>(row + 1) : 0.875 - 0.125 * static_cast<double>(row));
    }
    if (&table == &db::ClienteDB::table() && a == "telefono") {
        return Value("+34 600 100 2" + std::to_string(row));
    }
    if (&table == &db::FacturaDB::table() && a == "precioTotal") {
        return Value(std::string(row == 0 ? "125.50" : "80.25"));
    }
    if (&table == &db::FacturaDB::table() && a == "equipoID") {
        // Reached only when the column declares no foreign key; the id is recomputed so that it
        // still names an existing row.
        return Value(row_id(db::EquipoDB::table(), row % TOP_LEVEL_ROWS));
    }
    if (&table == &db::VentaItemDB::table() && a == "productoId") {
        return Value(row_id(db::ProductoDB::table(), row % TOP_LEVEL_ROWS));
    }
    if (&table == &db::ClientAccountMovementDB::table() && a == "type") {
        return Value(std::string(row == 0 ? "CHARGE" : "PAYMENT"));
    }
    if ((&table == &db::ClientAccountMovementDB::table() || &table == &db::CuadreMovementDB::table())
        && a == "sourceType") {
        // The type has to agree with the table whose id is written as sourceId below: VentaDB for
        // a sale, EquipoDB for a repair.
        return Value(std::string(&table == &db::CuadreMovementDB::table() ? "SALE" : "REPAIR"));
    }
    if (&table == &db::ClientAccountMovementDB::table() && a == "sourceId") {
        return Value(row_id(db::EquipoDB::table(), row % TOP_LEVEL_ROWS));
    }
    if (&table == &db::CuadreMovementDB::table() && a == "sourceId") {
        return Value(row_id(db::VentaDB::table(), row % TOP_LEVEL_ROWS));
    }
    return std::nullopt;
}

std::size_t rows_of(const TableInfo& table)
{
    const ChildPlan* plan = plan_of(table);
    return plan == nullptr ? TOP_LEVEL_ROWS : plan->under_first + 1;
}

} // namespace

const std::vector<const TableInfo*>& synchronised_tables()
{
    static const std::vector<const TableInfo*> TABLES = {
        &db::ClienteDB::table(),
        &db::ProductoDB::table(),
        &db::TelefonoDB::table(),
        &db::EquipoDB::table(),
        &db::EquipoFotoDB::table(),
        &db::RevendedorDB::table(),
        &db::FacturaDB::table(),
        &db::VentaDB::table(),
        &db::VentaItemDB::table(),
        &db::ClientAccountMovementDB::table(),
        &db::CuadreDB::table(),
        &db::CuadreMovementDB::table(),
        &db::VisualInspectionDB::table(),
        &db::VisualCaptureDB::table(),
        &db::VisualDamageMarkerDB::table(),
    };
    return TABLES;
}

bool derived_column(const TableInfo& table, const ColumnInfo& column)
{
    // Taken from the table's validators rather than a list of names, so a new validator target is
    // left out of the fill without a change here.
    for (const auto& validator : table.validators) {
        if (validator.target == column.attribute) {
            return true;
        }
    }
    return false;
}

EveryColumnShop fill_every_column(db::Database& database, const fs::path& pictures)
{
    (void)database.get_or_create_local_user();
    EveryColumnShop shop;
    // A separate pass, because ruled_value looks up the ids of other tables while the records are
    // being built.
    for (const TableInfo* table : synchronised_tables()) {
        for (std::size_t row = 0; row < rows_of(*table); ++row) {
            shop.ids[table->name].push_back(row_id(*table, row));
        }
    }
    // A repair's main picture is the file of its first photo.
    std::map<std::string, std::string> paths;
    std::vector<std::string> photo_paths;
    // Written before any record, since EquipoDB comes ahead of EquipoFotoDB in the table order and
    // already needs these paths.
    for (std::size_t row = 0; row < rows_of(db::EquipoFotoDB::table()); ++row) {
        photo_paths.push_back(write_picture(pictures, db::EquipoFotoDB::table(), row));
    }
    paths[row_id(db::EquipoDB::table(), 0)] = photo_paths.front();
    // The last photo, row 4, is the one that hangs under the second repair.
    paths[row_id(db::EquipoDB::table(), 1)] = photo_paths.back();

    auto session = database.SessionLocal();
    db::User other;
    // The fill links owners to user 1; this row must exist for edit_of to move a link to user 2.
    other.id = OTHER_USER;
    other.username = "Segundo usuario";
    other.role = "user";
    other.is_active = true;
    session.add(std::move(other));
    for (const TableInfo* table : synchronised_tables()) {
        for (std::size_t row = 0; row < rows_of(*table); ++row) {
            db::RecordRef record = db::Session::make_record(*table);
            for (const ColumnInfo& column : table->columns) {
                if (derived_column(*table, column)) {
                    continue;
                }
                std::optional<Value> value;
                // Reuses the files written above, so a repair's main picture and its photo row
                // share one path.
                if (table == &db::EquipoFotoDB::table() && column.attribute == "localPath") {
                    value = Value(photo_paths.at(row));
                } else {
                    value = ruled_value(shop, *table, column, row, pictures, paths);
                }
                record.set(column.attribute, value ? *value : plain_value(*table, column, row, false));
            }
            session.add_record(record);
        }
    }
    session.commit();
    return shop;
}

ColumnEdit edit_of(const EveryColumnShop& shop, const TableInfo& table, const ColumnInfo& column)
{
    const std::vector<std::string>& ids = shop.ids.at(table.name);
    // Most edits fall on the last row, which is row 1 in a top-level table and the second parent's
    // only child in a child table.
    const std::size_t last = ids.size() - 1;
    if (column.foreign_key) {
        if (column.foreign_key->table == db::User::table().name) {
            return { ids.at(last), Value(OTHER_USER) };
        }
        const ChildPlan* plan = plan_of(table);
        if (plan != nullptr && plan->parent_key == column.attribute) {
            // The last child of the first parent moves to the second, which has room for it.
            return { ids.at(plan->under_first - 1), Value(shop.ids.at(plan->parent->name).at(1)) };
        }
        // One step past the filled link: with last = 1 the fill chose row 1 and the edit chooses
        // row 0.
        return { ids.at(last), Value(shop.ids.at(column.foreign_key->table).at((last + 1) % TOP_LEVEL_ROWS)) };
    }
    if (&table == &db::EquipoFotoDB::table() && column.attribute == "position") {
        // The second repair's own photo moves from the first position to one left free by the child moved in.
        return { ids.at(last), Value(std::int64_t { 2 }) };
    }
    if (&table == &db::FacturaDB::table() && column.attribute == "precioTotal") {
        // Replaces the 80.25 of row 1 with another amount, where plain_value would write words for
        // a text column.
        return { ids.at(last), Value(std::string("99.75")) };
    }
    if (column.attribute == "isDeleted") {
        // The fill writes 0 here, and plain_value's edited boolean is also 0, so the edit must set
        // 1 explicitly.
        return { ids.at(last), Value(std::int64_t { 1 }) };
    }
    return { ids.at(last), plain_value(table, column, last, true) };
}

std::string file_bytes(const fs::path& path)
{
    // Binary mode keeps line endings untouched; if the file cannot be opened the iterator is at
    // its end at once and the result is empty.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace qor::testing
