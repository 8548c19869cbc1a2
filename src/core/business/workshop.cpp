/*
 * Loads the repairs that are not deleted, for a board, and holds the rules for searching,
 * describing, editing and deleting them. Rows come from SQL through `read_repair`, which also
 * builds the search key; gallery photos and inspection summaries are then attached either in bulk
 * (`load_workshop`) or repair by repair (`attach_details`). One matching rule, `matches_term`,
 * serves both the in-memory filter and an SQL function, so both searches agree. Edits and
 * deletions carry the row that was shown, and `live_repair` compares it with the stored one before
 * anything is written.
 */
#include "core/business/workshop.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include <sqlite3.h>

#include "core/business/ledger.hpp"
#include "core/business/vistrel.hpp"
#include "core/persistence/models/sql_models.hpp"
#include "core/persistence/sqlite.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::business {

namespace {

// Copies the text because SQLite's column memory lasts only until the statement steps or resets.
// NULL becomes an empty string, which is why later comparisons treat a missing text and an empty
// one alike.
std::string text_of(const persistence::Statement& stmt, int index)
{
    return stmt.column_is_null(index) ? std::string() : std::string(stmt.column_view(index));
}

// Goes by the type stored in this cell rather than a declared column type, since SQLite lets them
// differ: 12.5 is taken as it is, integer 1500 becomes 1500.0 and text goes through the parser.
// NULL and other types give nullopt, which stays distinct from a price of 0.
std::optional<double> number_of(const persistence::Statement& stmt, int index)
{
    const persistence::Value value = stmt.column(index);
    if (const auto* real = std::get_if<double>(&value)) {
        return *real;
    }
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        return static_cast<double>(*integer);
    }
    if (const auto* stored = std::get_if<std::string>(&value)) {
        return text::parse_double(*stored); // an older file may keep the price as text
    }
    return std::nullopt;
}

// `read_repair` reads these columns by position, so their order must stay the same here, in
// REPAIRS_SQL and in its indexes 0 to 10.
constexpr const char* REPAIR_COLUMNS =
    "id, nombreCliente, telefonoCliente, marca, modelo, serial, falla, estado, notasTecnicas, precio, localImagePath";
// SQLite sorts NULL below every other value, so the descending order puts repairs without a
// reception time last.
constexpr const char* REPAIRS_SQL =
    "SELECT id, nombreCliente, telefonoCliente, marca, modelo, serial, falla, estado, notasTecnicas, precio, "
    "localImagePath FROM equipos WHERE COALESCE(is_deleted, 0) = 0 ORDER BY recibimiento DESC";

// A row of REPAIR_COLUMNS.
void read_repair(const persistence::Statement& stmt, RepairRow& row)
{
    row.id = text_of(stmt, 0);
    row.nombreCliente = text_of(stmt, 1);
    row.telefonoCliente = text_of(stmt, 2);
    row.marca = text_of(stmt, 3);
    row.modelo = text_of(stmt, 4);
    row.serial = text_of(stmt, 5);
    row.falla = text_of(stmt, 6);
    row.estado = text_of(stmt, 7);
    row.notasTecnicas = text_of(stmt, 8);
    row.precio = number_of(stmt, 9);
    // The legacy image counts as one photo for now; `attach_photos` overwrites both fields when
    // the gallery has photos.
    if (!stmt.column_is_null(10) && !stmt.column_view(10).empty()) {
        row.photo_count = 1;
        row.first_photo_path = text_of(stmt, 10);
    }
    // Must come after the name, brand, model and serial are filled, since the key is built from
    // their current values.
    prepare_search_key(row);
}

// The order by position within each repair makes its first row the photo the board shows; the
// loader relies on that and does not compare positions itself.
constexpr const char* PHOTOS_SQL =
    "SELECT f.equipoId, f.localPath FROM equipo_fotos f JOIN equipos e ON e.id = f.equipoId "
    "WHERE f.isDeleted = 0 AND f.localPath IS NOT NULL AND f.localPath != '' AND COALESCE(e.is_deleted, 0) = 0 "
    "ORDER BY f.equipoId, f.position";

// `summarise_inspections` needs this order: rows of one inspection must be adjacent, and a
// repair's newer inspections must come before its older ones. The id breaks ties between equal
// creation times, which would otherwise let the rows of two inspections mix.
constexpr const char* INSPECTIONS_SQL = "SELECT i.equipmentId, i.id, i.status, c.angle FROM visual_inspections i "
                                        "JOIN equipos e ON e.id = i.equipmentId AND COALESCE(e.is_deleted, 0) = 0 "
                                        "LEFT JOIN visual_captures c ON c.inspectionId = i.id AND c.isDeleted = 0 "
                                        "AND c.localPath IS NOT NULL AND c.localPath != '' "
                                        "WHERE i.isDeleted = 0 ORDER BY i.equipmentId ASC, i.createdAt DESC, i.id";

// Does not check whether the repair itself is deleted, because `attach_details` passes ids of rows
// already read as live.
constexpr const char* REPAIR_PHOTOS_SQL =
    "SELECT localPath FROM equipo_fotos WHERE equipoId = ? AND isDeleted = 0 AND localPath IS NOT NULL AND "
    "localPath != '' ORDER BY position";

// Gives the same four columns in the same positions as INSPECTIONS_SQL, so one function can digest
// either result.
constexpr const char* REPAIR_INSPECTIONS_SQL =
    "SELECT i.equipmentId, i.id, i.status, c.angle FROM visual_inspections i "
    "LEFT JOIN visual_captures c ON c.inspectionId = i.id AND c.isDeleted = 0 "
    "AND c.localPath IS NOT NULL AND c.localPath != '' "
    "WHERE i.isDeleted = 0 AND i.equipmentId = ? ORDER BY i.createdAt DESC, i.id";

struct PhotoInfo
{
    int count = 0;
    std::string first;
};

/// Gallery photos win over the legacy primary image, which stands in while there is none.
void attach_photos(RepairRow& row, PhotoInfo* gallery)
{
    if (gallery != nullptr && gallery->count > 0) {
        row.photo_count = gallery->count;
        row.first_photo_path = std::move(gallery->first);
    }
}

// Folds the joined rows, one per capture, into one summary per repair. Angles gather in a set
// until the inspection id changes, so two captures of the same angle count once. For example, if
// the newest inspection has no usable capture and the one before it has front, front and back, the
// older one is stored with a count of 2.
void summarise_inspections(persistence::Statement& stmt, InspectionSummaries& summaries)
{
    std::string current_inspection;
    std::string current_equipment;
    std::string current_status;
    std::unordered_set<std::string> angles;
    auto finish = [&] {
        // The first summary stored for a repair wins, and as newer inspections arrive first, that
        // is the newest with a capture. An empty current id means that no row has been read yet.
        if (current_inspection.empty() || angles.empty() || summaries.contains(current_equipment)) {
            return; // an inspection without a usable capture leaves the older ones their chance
        }
        std::string status = text::upper(current_status);
        summaries.emplace(current_equipment,
            InspectionSummary { status.empty() ? std::string(INSPECTION_DRAFT) : std::move(status),
                static_cast<std::int64_t>(angles.size()) });
    };
    while (stmt.step()) {
        const std::string_view inspection = stmt.column_view(1);
        if (inspection != current_inspection) {
            finish();
            // The id is copied because `inspection` points into SQLite's row memory, which the
            // next step invalidates, while the comparison above needs it across rows.
            current_inspection.assign(inspection);
            current_equipment = text_of(stmt, 0);
            current_status = text_of(stmt, 2);
            angles.clear();
        }
        if (!stmt.column_is_null(3)) {
            angles.emplace(stmt.column_view(3));
        }
    }
    // The loop closes an inspection only when the next one begins, so the last one has to be
    // closed here.
    finish();
}

/// Photos and inspection summaries of the repairs from `from` on, looked up by repair.
void attach_details(persistence::Connection& connection, WorkshopData& data, std::size_t from)
{
    // Both statements are prepared once and rebound for each repair. SQLite refuses new bindings
    // on a statement that has been stepped and not reset, hence the resets inside the loop.
    persistence::Statement photo(connection.handle(), REPAIR_PHOTOS_SQL);
    persistence::Statement inspection(connection.handle(), REPAIR_INSPECTIONS_SQL);
    for (std::size_t i = from; i < data.repairs.size(); ++i) {
        RepairRow& row = data.repairs[i];
        PhotoInfo gallery;
        photo.bind_all({ row.id });
        while (photo.step()) {
            if (gallery.count++ == 0) {
                gallery.first = text_of(photo, 0);
            }
        }
        photo.reset();
        attach_photos(row, &gallery);
        inspection.bind_all({ row.id });
        summarise_inspections(inspection, data.inspections);
        inspection.reset();
    }
}

// Keeps the fields of a search key apart: with name "Ana" and brand "Luz" joined directly, the
// term "alu" would match although neither field holds it.
constexpr char KEY_SEPARATOR = '\x1f';

// The search rule of `filter_repairs` for one row; `term` lower-cased and stripped.
bool matches_term(const RepairRow& row, const std::string& term)
{
    if (term.empty()) {
        return true;
    }
    // A term holding the separator could match across two fields of the joined key.
    if (term.find(KEY_SEPARATOR) == std::string::npos && !row.search_key.empty()) {
        return row.search_key.find(term) != std::string::npos;
    }
    // Slower path for a row without a key or a term with the separator: each field is lower-cased
    // and tested by itself, so a match cannot span two fields.
    return std::ranges::any_of(
        std::array<const std::string*, 4> { &row.nombreCliente, &row.marca, &row.modelo, &row.serial },
        [&](const std::string* field) { return text::lower(*field).find(term) != std::string::npos; });
}

std::string value_text(sqlite3_value* value)
{
    // The text must be requested before the byte count, because that call may convert the value
    // and change its length. SQL NULL gives a null pointer, read here as empty text.
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(sqlite3_value_bytes(value)));
}

// qor_repair_match(term, nombreCliente, marca, modelo, serial): the board's search inside SQL.
void repair_match(sqlite3_context* context, int /*argc*/, sqlite3_value** argv) noexcept
{
    // SQLite calls this from C code, which an exception must not cross, so a failure such as
    // running out of memory is reported as an error of the query instead.
    try {
        RepairRow row;
        row.nombreCliente = value_text(argv[1]);
        row.marca = value_text(argv[2]);
        row.modelo = value_text(argv[3]);
        row.serial = value_text(argv[4]);
        prepare_search_key(row);
        sqlite3_result_int(context, matches_term(row, value_text(argv[0])) ? 1 : 0);
    } catch (const std::exception& failure) {
        sqlite3_result_error(context, failure.what(), -1);
    }
}

} // namespace

bool keeps_every_repair(const RepairQuery& query)
{
    // Normalises the search as `filter_repairs` does, so a search of blanks counts as none in both
    // places.
    return text::strip(text::lower(query.search)).empty() && (query.status.empty() || query.status == STATUS_ALL);
}

WorkshopData load_workshop_page(persistence::Session& session,
    const RepairQuery& query,
    const std::optional<PageCursor>& after,
    std::size_t limit,
    std::size_t first_rows,
    const std::function<void(WorkshopData)>& on_first_rows)
{
    persistence::Connection& connection = session.connection();
    // The function belongs to this connection and has to exist before a query naming it is
    // prepared. Registering it again on the same connection replaces the earlier one, so repeated
    // loads do no harm. The 5 is the term plus the four searched fields.
    if (sqlite3_create_function_v2(connection.handle(),
            "qor_repair_match",
            5,
            SQLITE_UTF8 | SQLITE_DETERMINISTIC,
            nullptr,
            repair_match,
            nullptr,
            nullptr,
            nullptr)
        != SQLITE_OK) {
        throw DatabaseError(connection.error_message());
    }
    ListQuery list { "equipos", REPAIR_COLUMNS, "recibimiento", {}, {} };
    const std::string term = text::strip(text::lower(query.search));
    if (!term.empty()) {
        // Each condition is added together with its bind, term first and status second, so that
        // the values line up with the question marks.
        list.where.emplace_back("qor_repair_match(?, nombreCliente, marca, modelo, serial)");
        list.binds.emplace_back(term);
    }
    if (!query.status.empty() && query.status != STATUS_ALL) {
        list.where.emplace_back("estado = ?");
        list.binds.emplace_back(query.status);
    }
    // Keeps the first rows and the remainder on one snapshot, so a write in between cannot repeat
    // or drop a repair where the two reads meet.
    persistence::ReadTransaction read(connection);
    WorkshopData data;
    const auto read_into = [&](const std::optional<PageCursor>& from, std::size_t count) {
        // Remembers where this batch begins, so that details are looked up for the new rows only
        // and those already handed over stay as they were.
        const std::size_t start = data.repairs.size();
        // `from` may refer to `data.more` itself; that is sound because the assignment happens
        // after `read_page` has returned.
        data.more = read_page(connection, list, from, count, [&](const persistence::Statement& stmt) {
            read_repair(stmt, data.repairs.emplace_back());
        });
        attach_details(connection, data, start);
    };
    // With a limit of 50 and 10 first rows, this reads 10, hands over a copy, then reads 40 from
    // the cursor. When `first_rows` is zero or reaches the limit, one read does it all and the
    // callback is not called.
    if (first_rows > 0 && first_rows < limit && on_first_rows) {
        read_into(after, first_rows);
        on_first_rows(data);
        if (!data.more) {
            return data;
        }
        read_into(data.more, limit - first_rows);
        return data;
    }
    read_into(after, limit);
    return data;
}

WorkshopData load_workshop(
    persistence::Session& session, std::size_t first_rows, const std::function<void(WorkshopData)>& on_first_rows)
{
    persistence::Connection& connection = session.connection();
    WorkshopData data;
    // All the queries below see the same state of the database, so photos and inspections match
    // the repairs read first.
    persistence::ReadTransaction read(connection);

    // The first rows are handed over with their own photos and inspections, looked up by repair, so the
    // screen shows them while the rest is read; the sort column's index yields them without a sort.
    const auto hand_over_first_rows = [&] {
        WorkshopData first;
        // A copy, because the load goes on filling `data.repairs` and attaches its photos in bulk
        // later.
        first.repairs = data.repairs;
        attach_details(connection, first, 0);
        on_first_rows(std::move(first));
    };
    {
        persistence::Statement stmt(connection.handle(), REPAIRS_SQL);
        while (stmt.step()) {
            // Tested once a further row has arrived and before it is stored, so the callback runs
            // only if there are more than `first_rows` repairs, and at most once.
            if (first_rows > 0 && data.repairs.size() == first_rows && on_first_rows) {
                hand_over_first_rows();
            }
            read_repair(stmt, data.repairs.emplace_back());
        }
    }
    if (data.repairs.empty()) {
        return data;
    }
    {
        // Collected by repair id first, since the photo query is ordered by id and the board by
        // reception time.
        std::unordered_map<std::string, PhotoInfo> photos;
        persistence::Statement stmt(connection.handle(), PHOTOS_SQL);
        while (stmt.step()) {
            PhotoInfo& info = photos[text_of(stmt, 0)];
            if (info.count++ == 0) {
                info.first = text_of(stmt, 1);
            }
        }
        if (!photos.empty()) {
            for (RepairRow& row : data.repairs) {
                const auto found = photos.find(row.id);
                attach_photos(row, found == photos.end() ? nullptr : &found->second);
            }
        }
    }
    {
        persistence::Statement stmt(connection.handle(), INSPECTIONS_SQL);
        summarise_inspections(stmt, data.inspections);
    }
    return data;
}

namespace {

// Most names and models are plain ASCII, whose lower case needs no Unicode tables.
void append_lower(std::string& out, const std::string& field)
{
    if (text::is_ascii(field)) {
        for (const char c : field) {
            out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        }
    } else {
        out += text::lower(field);
    }
}

} // namespace

BoardRead read_workshop_board(persistence::SessionFactory& sessions,
    const RepairQuery& query,
    std::size_t limit,
    bool may_fit,
    std::size_t first_rows,
    const std::function<void(WorkshopData)>& on_first_rows)
{
    persistence::Session session = sessions();
    // The trial read asks for no filter. If a further page exists, its rows are dropped and the
    // query runs in SQL, since searching only the first `limit` repairs would miss matches beyond
    // them. The trial does not call `on_first_rows`.
    if (!keeps_every_repair(query) && may_fit) {
        // A board that fits in one read is read whole and searched where it is held.
        WorkshopData whole = load_workshop_page(session, {}, std::nullopt, limit);
        if (!whole.more) {
            // The empty query tells the caller that these rows are unfiltered and that the search
            // still has to be applied to them.
            return { {}, std::move(whole) };
        }
    }
    return { query, load_workshop_page(session, query, std::nullopt, limit, first_rows, on_first_rows) };
}

WorkshopData read_workshop_page(
    persistence::SessionFactory& sessions, const RepairQuery& query, const PageCursor& after, std::size_t limit)
{
    persistence::Session session = sessions();
    return load_workshop_page(session, query, after, limit);
}

void prepare_search_key(RepairRow& repair)
{
    std::string key;
    // The 3 is for the separators. Lower-casing can change the length of non-ASCII text, so this
    // is an estimate and the string may still grow.
    key.reserve(repair.nombreCliente.size() + repair.marca.size() + repair.modelo.size() + repair.serial.size() + 3);
    append_lower(key, repair.nombreCliente);
    key += KEY_SEPARATOR;
    append_lower(key, repair.marca);
    key += KEY_SEPARATOR;
    append_lower(key, repair.modelo);
    key += KEY_SEPARATOR;
    append_lower(key, repair.serial);
    repair.search_key = std::move(key);
}

std::vector<std::size_t> filter_repairs(
    const std::vector<RepairRow>& repairs, std::string_view search, std::string_view status)
{
    // Normalised once outside the loop, because `matches_term` expects a term already lower-cased
    // and stripped.
    const std::string term = text::strip(text::lower(search));
    const bool any_status = status.empty() || status == STATUS_ALL;
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < repairs.size(); ++i) {
        const RepairRow& row = repairs[i];
        if ((any_status || row.estado == status) && matches_term(row, term)) {
            shown.push_back(i);
        }
    }
    return shown;
}

InspectionState visual_inspection_state(const InspectionSummaries& summaries, const std::string& id)
{
    const auto found = summaries.find(id);
    if (found == summaries.end()) {
        return { "SIN INSPECCIÓN", InspectionTone::Warning, 0 };
    }
    // The summary counts whatever distinct angle texts are stored, so the count is held to the
    // number of known angles; a draft with 3 reads "EN CURSO 3/8".
    const int count = static_cast<int>(std::clamp<std::int64_t>(found->second.captured, 0, CAPTURE_ANGLES.size()));
    if (found->second.status == INSPECTION_COMPLETE) {
        return { "COMPLETA", InspectionTone::Success, count };
    }
    return {
        "EN CURSO " + std::to_string(count) + "/" + std::to_string(CAPTURE_ANGLES.size()), InspectionTone::Info, count
    };
}

std::string status_color(std::string_view estado)
{
    if (estado == "Reparado") {
        return "green";
    }
    if (estado == "Entregado") {
        return "blue";
    }
    if (estado == "Sin Reparación") {
        return "red";
    }
    if (estado == "Recibido") {
        return "orange";
    }
    // "En Revisión", though one of the offered statuses, ends here too, as do texts that differ
    // only in case.
    return "grey";
}

std::string fault_preview(std::string_view falla)
{
    if (text::code_point_length(falla) <= FAULT_PREVIEW_LENGTH) {
        return std::string(falla);
    }
    // Cuts by code point, so an accented letter of two bytes is not split. Invalid bytes are
    // replaced before the conversion; a fault of 26 characters gives its first 25 and the dots.
    const std::u32string points = text::to_utf32(text::utf8_replace_invalid(falla));
    return text::to_utf8(std::u32string_view(points).substr(0, FAULT_PREVIEW_LENGTH)) + "...";
}

std::string format_price(std::optional<double> precio, std::string_view currency_symbol)
{
    const double value = precio && std::isfinite(*precio) ? *precio : 0.0;
    return std::string(currency_symbol) + text::format_grouped(value);
}

std::string device_line(const RepairRow& repair)
{
    return repair.marca + " " + repair.modelo;
}

namespace {

// Fills the four fields; nullopt when the template breaks the brace rules.
std::optional<std::string> fill_template(
    std::string_view text, const std::unordered_map<std::string_view, std::string>& fields)
{
    std::string out;
    out.reserve(text.size() + 64);
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            return std::nullopt;
        }
        if (c != '{') {
            out += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        // Stops at the next brace of either kind, so an opening brace inside a field, as in
        // "{cli{ente}", is refused rather than read as part of a name.
        const std::size_t close = text.find_first_of("{}", i + 1);
        if (close == std::string_view::npos || text[close] != '}') {
            return std::nullopt;
        }
        const auto found = fields.find(text.substr(i + 1, close - i - 1));
        if (found == fields.end()) {
            return std::nullopt; // unknown, empty, numeric, converted or formatted fields
        }
        out += found->second;
        // Continues after the closing brace, which would otherwise be read as a lone one and fail
        // the template.
        i = close;
    }
    return out;
}

} // namespace

std::string whatsapp_status_message(
    std::string_view template_text, const RepairRow& repair, std::string_view currency_symbol)
{
    // Otherwise the "$" would be copied as plain text in front of the currency symbol: with symbol
    // "$" and price 1500, "$$1,500.00" instead of "$1,500.00".
    const std::string normalised = text::replace_all(template_text, "${precio}", "{precio}");
    std::string equipo;
    // Blank parts are left out so that no stray space remains: " A " and "B2" give "A B2", and a
    // blank brand gives just "B2".
    for (const std::string& part : { text::strip(repair.marca), text::strip(repair.modelo) }) {
        if (!part.empty()) {
            equipo += equipo.empty() ? part : " " + part;
        }
    }
    const std::string cliente = repair.nombreCliente.empty() ? "Cliente" : repair.nombreCliente;
    const std::string estado = repair.estado.empty() ? "En proceso" : repair.estado;
    const std::string precio = format_price(repair.precio, currency_symbol);
    // The keys view string literals and the values are copies, so `cliente`, `estado` and `precio`
    // remain usable for the fallback message below.
    const std::unordered_map<std::string_view, std::string> fields {
        { "cliente", cliente },
        { "equipo", equipo.empty() ? "equipo" : equipo },
        { "estado", estado },
        { "precio", precio },
    };
    if (auto filled = fill_template(normalised, fields)) {
        return *std::move(filled);
    }
    return "Hola " + cliente + ", su equipo está: " + estado + ". Total: " + precio + ".";
}

std::string whatsapp_phone(std::string_view telefono)
{
    std::string phone;
    for (const char c : telefono) {
        if (c != '-' && c != ' ' && c != '+') {
            phone += c;
        }
    }
    return phone;
}

std::string price_field_text(std::optional<double> precio)
{
    return text::repr_double(precio.value_or(0.0));
}

double parse_price_text(std::string_view typed)
{
    // A blank field is a valid price of 0, so it is handled before the parse, where a missing
    // value means an error.
    if (text::strip(typed).empty()) {
        return 0.0;
    }
    const auto value = text::parse_double(typed);
    if (!value || !std::isfinite(*value)) {
        throw ValueError("Precio no válido: " + std::string(typed));
    }
    return *value;
}

namespace {

// True when a value the board showed differs from what is stored now: someone (a phone's sync, another
// window) changed the repair after the load, and writing the dialog's values would undo that silently.
bool changed_since_shown(const persistence::EquipoDB& stored, const RepairRow& shown)
{
    // Missing stored texts compare as empty, just as the loader read them. The price is compared
    // as an optional, so a missing price and 0 differ. Brand, model and serial count too, although
    // the dialog does not edit them.
    return stored.nombreCliente.value_or("") != shown.nombreCliente
        || stored.telefonoCliente.value_or("") != shown.telefonoCliente || stored.marca.value_or("") != shown.marca
        || stored.modelo.value_or("") != shown.modelo || stored.serial.value_or("") != shown.serial
        || stored.falla.value_or("") != shown.falla || stored.estado.value_or("") != shown.estado
        || stored.notasTecnicas.value_or("") != shown.notasTecnicas || stored.precio != shown.precio;
}

// Both writers pass through here: a deleted or missing repair is reported before a stale one.
// Callers change the returned object and commit through the same session.
std::shared_ptr<persistence::EquipoDB> live_repair(persistence::Session& session, const RepairRow& shown)
{
    auto repair = session.get<persistence::EquipoDB>(shown.id);
    if (!repair || repair->isDeleted.value_or(false)) {
        throw LookupError(std::string(MSG_REPAIR_UNAVAILABLE));
    }
    if (changed_since_shown(*repair, shown)) {
        throw persistence::StaleDataError(std::string(persistence::MSG_STALE_RECORD));
    }
    return repair;
}

void assign_text(std::optional<std::string>& field, const std::string& value)
{
    // Leaves a missing text missing when the new value is empty, so saving an untouched field does
    // not turn NULL into an empty string.
    if (field.value_or("") != value) {
        field = value;
    }
}

} // namespace

void save_repair_edit(
    persistence::SessionFactory& sessions, ClientLedgerService& ledger, const RepairEdit& edit, const Clock& clock)
{
    // Parsed before the session opens, so a bad price stops the edit with nothing changed.
    const double price = parse_price_text(edit.precio_text);
    {
        persistence::Session session = sessions();
        const auto repair = live_repair(session, edit.shown);
        // Must run before the status is assigned, as it needs the old one. Saving a repair that is
        // already delivered keeps its delivery time.
        if (edit.estado == STATUS_DELIVERED && repair->estado.value_or("") != STATUS_DELIVERED) {
            repair->fechaEntrega = clock.local_now();
        }
        assign_text(repair->estado, edit.estado);
        assign_text(repair->nombreCliente, edit.nombreCliente);
        assign_text(repair->telefonoCliente, edit.telefonoCliente);
        assign_text(repair->falla, edit.falla);
        // A missing price differs from any number, so saving a blank price field on such a repair
        // stores 0.
        if (repair->precio != price) {
            repair->precio = price;
        }
        assign_text(repair->notasTecnicas, edit.notasTecnicas);
        session.commit();
    }
    // Runs after the commit and once the session above has closed, so the ledger can read the
    // stored edit. If it throws, the edit stays saved.
    ledger.record_repair(edit.shown.id);
}

void soft_delete_repair(persistence::SessionFactory& sessions, const RepairRow& shown)
{
    persistence::Session session = sessions();
    const auto repair = live_repair(session, shown);
    // Only the flag changes; the row remains, and the loads leave it out by testing the flag.
    repair->isDeleted = true;
    session.commit();
}

bool repair_lock_unavailable(persistence::SessionFactory& sessions, const std::string& id)
{
    persistence::Session session = sessions();
    const auto repair = session.get<persistence::EquipoDB>(id);
    return repair && repair->passwordUnavailable;
}

} // namespace qor::business
