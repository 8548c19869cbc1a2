/*
 * Answers read-only questions about visual inspections: which devices were inspected and with what
 * figures, one device's history, one inspection's detail, and how damage changed between two
 * phases. Queries open a session from the factory, load what they need and close it before they
 * return. An inspection counts only when it is live and has a live capture with a path;
 * has_capture applies that rule to records, while the device list applies it to counts taken from
 * plain rows, so the two must change together. The viewer metrics are summed from the device list,
 * and the latest inspection and the device status are taken from the history.
 */
#include "core/business/vistrel.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <initializer_list>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/persistence/sqlite.hpp"
#include "core/support/errors.hpp"
#include "core/support/text.hpp"

namespace qor::business::vistrel {

using persistence::col;
using persistence::desc;
using persistence::EquipoDB;
using persistence::VisualCaptureDB;
using persistence::VisualDamageMarkerDB;
using persistence::VisualInspectionDB;

namespace {

std::string text_of(const std::optional<std::string>& value)
{
    return value.value_or(std::string());
}

// A missing flag counts as not deleted.
bool live(const std::optional<bool>& is_deleted)
{
    return !is_deleted.value_or(false);
}

// Only the stored path is tested, not whether a file exists there.
bool live_with_image(const VisualCaptureDB& capture)
{
    return live(capture.isDeleted) && !text_of(capture.localPath).empty();
}

// A missing filter becomes empty text, which passes() lets through. Only the filter is
// upper-cased, not the stored value it is compared with.
std::string filter_value(const std::optional<std::string>& value)
{
    return text::upper(value.value_or(std::string()));
}

/// Phase and status filters already upper-cased; empty or "ALL" lets everything through.
bool passes(
    const std::string& type, const std::string& status, const std::string& phase_value, const std::string& status_value)
{
    if (!phase_value.empty() && phase_value != "ALL" && phase_value != type) {
        return false;
    }
    return status_value.empty() || status_value == "ALL" || status_value == status;
}

/// What the device list needs of one live inspection.
struct ListedInspection
{
    std::string type;
    std::string status;
    // Orders the inspections of a device, and then the devices themselves, newest first.
    DateTime activity;
    std::int64_t score = 0;
    std::int64_t live_captures = 0; // live, with an image
    std::int64_t unresolved = 0; // live markers not resolved
};

// Lets the maps below be searched with a string_view straight from a row, without building a
// string for each lookup. It needs the transparent std::equal_to<> beside it, and hashing through
// string_view gives a string and a view of the same text the same hash.
struct TextHash
{
    using is_transparent = void;
    std::size_t operator()(std::string_view value) const noexcept
    {
        return std::hash<std::string_view> {}(value);
    }
};

// Decodes into an optional so that each caller picks its own default for a missing value.
template <class T> std::optional<T> cell(const persistence::Statement& row, int column)
{
    std::optional<T> out;
    persistence::detail::decode(row.column(column), out);
    return out;
}

std::string text_cell(const persistence::Statement& row, int column)
{
    if (row.column_type_is_text(column)) {
        return std::string(row.column_view(column));
    }
    return cell<std::string>(row, column).value_or(std::string());
}

// Looks at the column view first, so a long path is not copied just to learn that it is not empty.
bool has_text(const persistence::Statement& row, int column)
{
    if (row.column_type_is_text(column)) {
        return !row.column_view(column).empty();
    }
    return !text_cell(row, column).empty();
}

// Matches live(): a cell without a value counts as live.
bool live_cell(const persistence::Statement& row, int column)
{
    return !cell<bool>(row, column).value_or(false);
}

// Stored text is parsed directly from the view; other cell types go through the general decode.
std::optional<DateTime> time_cell(const persistence::Statement& row, int column)
{
    if (row.column_type_is_text(column)) {
        return parse_stored(row.column_view(column));
    }
    return cell<DateTime>(row, column);
}

/// "SELECT <columns> FROM <table>" with the names the file uses for the record class's attributes.
std::string select_from(const persistence::TableInfo& table, std::initializer_list<std::string_view> attributes)
{
    // These are 7 characters, which is what the loop tests: a longer string already holds a column
    // and needs a comma. Columns a and b of table t give SELECT "a", "b" FROM "t". The order of
    // the attributes fixes the cell numbers the row callbacks use.
    std::string sql = "SELECT ";
    for (const std::string_view attribute : attributes) {
        sql += (sql.size() > 7 ? ", \"" : "\"") + table.require(attribute).column + "\"";
    }
    return sql + " FROM \"" + table.name + "\"";
}

// The single parameter is the live flag that each_row binds, so `also` must not bring a parameter
// of its own. SQL equality is not true for NULL, so unlike live_cell this leaves out rows whose
// flag is NULL. The rowid order is what later breaks ties between equal times.
std::string live_only(const persistence::TableInfo& table, const std::string& also = {})
{
    return " WHERE \"" + table.require("isDeleted").column + "\" = ?" + (also.empty() ? "" : " AND " + also)
        + " ORDER BY rowid";
}

/// Runs a read with the live flag bound (when it has a parameter), one call per row; reset on every path.
void each_row(persistence::Connection& connection,
    const std::string& sql,
    const std::function<void(const persistence::Statement&)>& visit)
{
    persistence::Statement& statement = connection.cached(sql);
    // The parameter mark in the text decides whether to bind; the capture and marker reads have
    // none and test the flag row by row. A failed bind must reset the statement here, because the
    // shared row loop that follows is never reached.
    if (sql.find('?') != std::string::npos) {
        try {
            statement.bind(1, persistence::to_value(false));
        } catch (...) {
            statement.reset();
            throw;
        }
    }
    persistence::each_row(statement, visit);
}

} // namespace

std::string InspectedEquipment::label() const
{
    std::vector<std::string> parts;
    // Only parts with text are joined, so a missing brand or model leaves no stray space.
    for (const std::string* part : { &brand, &model }) {
        if (!part->empty()) {
            parts.push_back(*part);
        }
    }
    std::string device;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        device += (i == 0 ? "" : " ") + parts[i];
    }
    // Parts made only of spaces come out empty here, so they too fall back to the default. With no
    // customer and no device the label is "Sin cliente · Equipo".
    device = text::strip(device);
    const std::string customer = customer_name.empty() ? std::string("Sin cliente") : customer_name;
    return customer + " · " + (device.empty() ? std::string("Equipo") : device);
}

// Brings a quality figure, stored as a fraction or as a percentage, to the range 0 to 100. A
// missing value, empty text and text that is not a number all give 0.
double normalize_quality_percent(const persistence::Value& value)
{
    double number = 0.0;
    if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        number = static_cast<double>(*integer);
    } else if (const auto* real = std::get_if<double>(&value)) {
        number = *real;
    } else if (const auto* text_value = std::get_if<std::string>(&value)) {
        if (!text_value->empty()) {
            const auto parsed = text::parse_double(text::strip(*text_value));
            if (!parsed) {
                return 0.0;
            }
            number = *parsed;
        }
    }
    // Positive infinity becomes 100; negative infinity and NaN become 0, because NaN > 0 is false.
    // This must come before the clamp, whose comparisons give no sensible result for NaN.
    if (!std::isfinite(number)) {
        return number > 0 ? 100.0 : 0.0;
    }
    // Values up to and including 1 are taken as fractions: 0.85 becomes 85 and 1 becomes 100,
    // while 85 stays 85 and 1.5 stays 1.5. A negative such as -0.5 becomes -50 and is then clamped
    // to 0, and 150 is clamped to 100.
    if (number <= 1.0) {
        number *= 100.0;
    }
    return std::max(0.0, std::min(100.0, number));
}

// Upper-cases a letter that follows a non-letter and lower-cases the rest, so "LEFT SIDE" becomes
// "Left Side" and "3d" becomes "3D". It works on code points rather than bytes, so accented
// letters are handled as single letters.
std::string title_case(std::string_view text_value)
{
    std::u32string chars = text::to_utf32(text_value);
    bool previous_letter = false;
    for (char32_t& c : chars) {
        const bool letter = text::is_alpha(c);
        if (letter) {
            const std::string one = text::to_utf8(std::u32string(1, c));
            const std::u32string changed = text::to_utf32(previous_letter ? text::lower(one) : text::upper(one));
            // A letter whose changed form takes more than one code point is left as it was,
            // because the text is edited in place.
            if (changed.size() == 1) {
                c = changed[0];
            }
        }
        previous_letter = letter;
    }
    return text::to_utf8(chars);
}

namespace {

using LabelTable = std::vector<std::pair<std::string_view, std::string_view>>;

const LabelTable ANGLE_NAMES {
    { "FRONT", "Frente" },
    { "BACK", "Parte trasera" },
    { "LEFT", "Lado izquierdo" },
    { "RIGHT", "Lado derecho" },
    { "TOP", "Parte superior" },
    { "BOTTOM", "Parte inferior" },
    { "CAMERAS", "Cámaras" },
    { "CHARGING_PORT", "Puerto de carga" },
};

const LabelTable DAMAGE_NAMES {
    { "CRACK", "Grieta" },
    { "IMPACT", "Golpe" },
    { "SCRATCH", "Rayón" },
    { "STAIN", "Mancha" },
    { "MOISTURE", "Humedad" },
    { "MISSING_PART", "Pieza faltante" },
    { "MISSING_SCREW", "Tornillo faltante" },
    { "PREVIOUS_REPAIR", "Reparación previa" },
    { "VISIBLE_ADHESIVE", "Adhesivo visible" },
    { "BENT_FRAME", "Marco doblado" },
};

// Compares codes exactly, case included, and walks the table in order; the tables are short enough
// for that.
std::optional<std::string> look_up(const LabelTable& table, std::string_view code)
{
    for (const auto& [key, label] : table) {
        if (key == code) {
            return std::string(label);
        }
    }
    return std::nullopt;
}

std::string label_or_title(std::string_view value, std::string_view fallback, const LabelTable& table)
{
    if (!value.empty()) {
        if (auto label = look_up(table, value)) {
            return *label;
        }
    }
    // A code the table lacks is still made readable: "LEFT_CORNER" becomes "Left Corner". The
    // fallback takes the same path, so an empty angle is shown as "Sin Vista", not "Sin vista".
    const std::string_view base = value.empty() ? fallback : value;
    return title_case(text::replace_all(base, "_", " "));
}

} // namespace

std::optional<std::string> angle_name(std::string_view code)
{
    return look_up(ANGLE_NAMES, code);
}

std::optional<std::string> damage_name(std::string_view code)
{
    return look_up(DAMAGE_NAMES, code);
}

std::string report_angle_label(std::string_view value)
{
    return label_or_title(value, "Sin vista", ANGLE_NAMES);
}

std::string report_damage_label(std::string_view value)
{
    return label_or_title(value, "Daño", DAMAGE_NAMES);
}

std::string report_file_name(std::string_view phase, DateTime local_time)
{
    std::string kept;
    // Keeps only ASCII letters, digits, underscore and hyphen, so a phase cannot bring a path
    // separator or a space into the file name: "Entry/2" gives "entry2". Accented letters are
    // dropped byte by byte, and a phase with nothing left gives two hyphens in a row.
    for (const char c : text::ascii_lower(phase)) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            kept.push_back(c);
        }
    }
    return "vistrel-" + kept + "-" + format_time(local_time, "%Y%m%d-%H%M%S") + ".pdf";
}

VistrelService::VistrelService(persistence::SessionFactory session_factory)
    : m_session_factory(std::move(session_factory))
{
}

// Looks only at the captures already in the record, so callers load that relationship first,
// through with() or session.load().
bool VistrelService::has_capture(const VisualInspectionDB& inspection)
{
    return std::ranges::any_of(
        inspection.captures.items, [](const auto& capture) { return capture && live_with_image(*capture); });
}

bool VistrelService::matches_phase_status(const VisualInspectionDB& inspection,
    const std::optional<std::string>& phase,
    const std::optional<std::string>& status)
{
    // Compares the values as stored, before summary() fills in defaults for an empty phase or
    // status.
    return passes(text_of(inspection.type), text_of(inspection.status), filter_value(phase), filter_value(status));
}

// Needs both captures and damage markers loaded on the record, since it counts from them without a
// session.
InspectionSummary VistrelService::summary(const VisualInspectionDB& row)
{
    InspectionSummary out;
    // Walks the expected angles rather than the captures, so each angle lands in exactly one of
    // the two lists, in the fixed order. Several images of one angle count once, and a capture
    // with an angle outside the set appears in neither list.
    for (const std::string_view angle : CAPTURE_ANGLES) {
        const bool captured = std::ranges::any_of(row.captures.items, [&](const auto& capture) {
            return capture && text_of(capture->angle) == angle && live_with_image(*capture);
        });
        (captured ? out.captured_angles : out.missing_angles).emplace_back(angle);
    }
    for (const auto& marker : row.damageMarkers.items) {
        if (marker && live(marker->isDeleted)) {
            ++out.total_damage_count;
            // A marker without a resolved flag counts as unresolved, as it does in the device list
            // and in the comparison.
            if (!marker->resolved.value_or(false)) {
                ++out.unresolved_damage_count;
            }
        }
    }
    out.id = row.id;
    out.equipment_id = text_of(row.equipmentId);
    out.phase = text_of(row.type).empty() ? std::string("ENTRY") : *row.type;
    out.status = text_of(row.status).empty() ? std::string(INSPECTION_DRAFT) : *row.status;
    out.score = row.score.value_or(0);
    // Falls back to the creation time when there was no update, and stays unset when both are
    // missing.
    out.updated_at = row.updatedAt ? row.updatedAt : row.createdAt;
    out.created_at = row.createdAt;
    out.completed_at = row.completedAt;
    return out;
}

// Makes four passes in a fixed order: inspections first, since the next two look them up; captures
// and markers, which only raise counters on them; and devices last, when those counters are
// complete. Joining in memory this way avoids a query for each device or inspection.
std::vector<InspectedEquipment> VistrelService::list_inspected_equipment(
    std::string_view search, const std::optional<std::string>& phase, const std::optional<std::string>& status) const
{
    const std::string needle = text::casefold(text::strip(search));
    const std::string phase_value = filter_value(phase);
    const std::string status_value = filter_value(status);
    persistence::Session session = m_session_factory();
    persistence::Connection& connection = session.connection();

    // Plain rows, only the columns the list and its figures need, read in the order the tracked
    // relationships would give them (rowid); every cell is read as the record classes would read it.
    std::vector<ListedInspection> inspections;
    // Both maps hold positions in the vector, not pointers, because the vector may move its
    // elements while it grows.
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> inspection_index;
    std::unordered_map<std::string, std::vector<std::uint32_t>, TextHash, std::equal_to<>> by_equipment;
    // The callback's cell numbers follow this attribute list: 0 is the id, 1 the device and 7 the
    // deleted flag.
    each_row(connection,
        select_from(VisualInspectionDB::table(),
            { "id", "equipmentId", "type", "status", "createdAt", "updatedAt", "score", "isDeleted" })
            + live_only(VisualInspectionDB::table()),
        [&](const persistence::Statement& row) {
            if (!live_cell(row, 7)) {
                return;
            }
            ListedInspection item;
            item.type = text_cell(row, 2);
            item.status = text_cell(row, 3);
            const auto created = time_cell(row, 4);
            const auto updated = time_cell(row, 5);
            // Activity time: updatedAt, else createdAt, else the earliest time.
            item.activity = updated ? *updated : created.value_or(DateTime::min());
            item.score = cell<std::int64_t>(row, 6).value_or(0);
            // Taken before the push, so it is the position the new item will have.
            const auto index = static_cast<std::uint32_t>(inspections.size());
            inspections.push_back(std::move(item));
            inspection_index.try_emplace(text_cell(row, 0), index);
            by_equipment[text_cell(row, 1)].push_back(index);
        });
    // Finds the inspection a capture or marker belongs to by cell 0, so both reads must select
    // inspectionId first. It gives null when the inspection is deleted or unknown, and the row is
    // then skipped. The pointer stays valid because the vector no longer grows after the first
    // pass.
    const auto owner = [&](const persistence::Statement& row) -> ListedInspection* {
        const auto found = row.column_type_is_text(0) ? inspection_index.find(row.column_view(0))
                                                      : inspection_index.find(text_cell(row, 0));
        return found == inspection_index.end() ? nullptr : &inspections[found->second];
    };
    // Reads the whole table and tests the flag in the callback, so a capture whose flag is missing
    // still counts as live.
    each_row(connection,
        select_from(VisualCaptureDB::table(), { "inspectionId", "isDeleted", "localPath" }),
        [&](const persistence::Statement& row) {
            if (ListedInspection* inspection = owner(row); inspection && live_cell(row, 1) && has_text(row, 2)) {
                ++inspection->live_captures;
            }
        });
    each_row(connection,
        select_from(VisualDamageMarkerDB::table(), { "inspectionId", "isDeleted", "resolved" }),
        [&](const persistence::Statement& row) {
            if (ListedInspection* inspection = owner(row);
                inspection && live_cell(row, 1) && !cell<bool>(row, 2).value_or(false)) {
                ++inspection->unresolved;
            }
        });

    std::vector<InspectedEquipment> items;
    // Reused for each device to save allocations, so it must be cleared before each one. It points
    // into the inspections, which no longer change.
    std::vector<const ListedInspection*> kept;
    each_row(connection,
        select_from(EquipoDB::table(), { "id", "nombreCliente", "telefonoCliente", "marca", "modelo", "serial" })
            // Only the repairs an inspection names: a shop inspects a few of its many repairs.
            + live_only(EquipoDB::table(),
                "\"" + EquipoDB::table().require("id").column + "\" IN (SELECT \""
                    + VisualInspectionDB::table().require("equipmentId").column + "\" FROM \""
                    + VisualInspectionDB::table().name + "\")"),
        [&](const persistence::Statement& row) {
            const auto group = row.column_type_is_text(0) ? by_equipment.find(row.column_view(0))
                                                          : by_equipment.find(text_cell(row, 0));
            // The subquery also names devices whose inspections are all deleted; those have no
            // group and are dropped here.
            if (group == by_equipment.end()) {
                return;
            }
            InspectedEquipment item;
            item.customer_name = text_cell(row, 1);
            item.phone = text_cell(row, 2);
            item.brand = text_cell(row, 3);
            item.model = text_cell(row, 4);
            item.serial = text_cell(row, 5);
            if (!needle.empty()) {
                // The fields are joined with spaces, so a search may run across two neighbours:
                // "ana 555" finds customer Ana with a phone that starts with 555. Both sides are
                // case-folded, so case does not matter.
                const std::string haystack = text::casefold(
                    item.customer_name + " " + item.phone + " " + item.brand + " " + item.model + " " + item.serial);
                if (haystack.find(needle) == std::string::npos) {
                    return;
                }
            }
            kept.clear();
            for (const std::uint32_t index : group->second) {
                const ListedInspection& inspection = inspections[index];
                // An inspection without a usable image is ignored whatever its phase or status.
                // When none is left, the device is not listed at all, even if it matched the
                // search.
                if (inspection.live_captures > 0
                    && passes(inspection.type, inspection.status, phase_value, status_value)) {
                    kept.push_back(&inspection);
                }
            }
            if (kept.empty()) {
                return;
            }
            // Newest activity first; being stable, the sort keeps rowid order for equal times. The
            // front one then supplies the latest score, phase, status and time, while the counts
            // cover all the kept inspections.
            std::ranges::stable_sort(kept, [](const auto* a, const auto* b) { return a->activity > b->activity; });
            const ListedInspection& latest = *kept.front();
            item.id = group->first;
            // Counts only inspections that passed the filters, so the same device can show other
            // figures under another phase or status.
            item.inspection_count = static_cast<std::int64_t>(kept.size());
            for (const ListedInspection* inspection : kept) {
                // Each capture row belongs to one inspection: the sum counts distinct capture ids.
                item.capture_count += inspection->live_captures;
                item.unresolved_damage_count += inspection->unresolved;
            }
            item.latest_score = latest.score;
            item.latest_phase = latest.type.empty() ? std::string("ENTRY") : latest.type;
            item.latest_status = latest.status.empty() ? std::string(INSPECTION_DRAFT) : latest.status;
            item.updated_at = latest.activity;
            items.push_back(std::move(item));
        });
    session.close();
    // The rows arrived in rowid order, and a stable sort keeps that order for devices with equal
    // activity times.
    std::ranges::stable_sort(items, [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
    return items;
}

ViewerMetrics VistrelService::viewer_metrics(
    std::string_view search, const std::optional<std::string>& phase, const std::optional<std::string>& status) const
{
    const auto items = list_inspected_equipment(search, phase, status);
    ViewerMetrics metrics;
    metrics.equipment_count = static_cast<std::int64_t>(items.size());
    std::int64_t score_sum = 0;
    for (const auto& item : items) {
        metrics.inspection_count += item.inspection_count;
        metrics.capture_count += item.capture_count;
        metrics.unresolved_damage_count += item.unresolved_damage_count;
        // Adds one score for each device, that of its latest matching inspection, so a device
        // inspected often weighs no more than the others.
        score_sum += item.latest_score;
    }
    // Guards the division: with no devices the average keeps its initial value. Halves round to
    // the even number, so scores 80 and 85 average 82.5 and give 82, while 81 and 86 average 83.5
    // and give 84.
    if (!items.empty()) {
        metrics.average_score = static_cast<std::int64_t>(
            text::round_half_even(static_cast<double>(score_sum) / static_cast<double>(items.size())));
    }
    return metrics;
}

// Ordered by creation time, unlike the device list, which goes by last activity: an old inspection
// updated today can lead there and still come later here.
std::vector<InspectionSummary> VistrelService::inspection_history(const std::string& equipment_id,
    const std::optional<std::string>& phase,
    const std::optional<std::string>& status) const
{
    persistence::Session session = m_session_factory();
    const auto rows = session.query<VisualInspectionDB>()
                          .where(col("equipmentId") == equipment_id)
                          .where(col("isDeleted") == false)
                          .order_by(desc(col("createdAt")))
                          .with(&VisualInspectionDB::captures)
                          .with(&VisualInspectionDB::damageMarkers)
                          .all();
    // The session can close before the rows are examined because both relationships were loaded
    // with the query.
    session.close();
    std::vector<InspectionSummary> out;
    for (const auto& row : rows) {
        // Applied to the loaded records, not in the query, because the image rule depends on the
        // captures of each one.
        if (has_capture(*row) && matches_phase_status(*row, phase, status)) {
            out.push_back(summary(*row));
        }
    }
    return out;
}

std::optional<InspectionSummary> VistrelService::latest_for_equipment(
    const std::string& equipment_id, const std::optional<std::string>& phase) const
{
    auto history = inspection_history(equipment_id, phase);
    if (history.empty()) {
        return std::nullopt;
    }
    // The history is a local copy, so its newest entry can be moved out.
    return std::move(history.front());
}

// "NOT_SCANNED" covers a device with no inspections and one whose inspections have no usable
// image. An inspection without a status gives the draft status instead, filled in by summary().
std::string VistrelService::status_for_equipment(const std::string& equipment_id) const
{
    const auto latest = latest_for_equipment(equipment_id);
    return latest ? latest->status : std::string("NOT_SCANNED");
}

InspectionDetail VistrelService::inspection_detail(const std::string& inspection_id) const
{
    persistence::Session session = m_session_factory();
    const auto row = session.query<VisualInspectionDB>()
                         .where(col("id") == inspection_id)
                         .with(&VisualInspectionDB::captures)
                         .with(&VisualInspectionDB::damageMarkers)
                         .first();
    session.close();
    // An unknown id, a deleted inspection and one without a usable image all give the same error.
    // The null test must come first, since the others read the row.
    if (!row || !live(row->isDeleted) || !has_capture(*row)) {
        throw ValueError(std::string(MSG_INSPECTION_UNAVAILABLE));
    }
    InspectionDetail detail;
    detail.summary = summary(*row);
    detail.notes = text_of(row->notes);
    // A missing figure is passed on as an empty value and becomes 0, so it cannot be told from a
    // stored 0 in the result.
    const auto quality = [](const std::optional<double>& value) {
        return normalize_quality_percent(value ? persistence::Value(*value) : persistence::Value());
    };
    for (const auto& capture : row->captures.items) {
        // Applies the same test as has_capture, so a detail that gets this far has at least one
        // capture entry.
        if (!live_with_image(*capture)) {
            continue;
        }
        CaptureEntry entry;
        entry.id = capture->id;
        entry.angle = text_of(capture->angle);
        entry.path = text_of(capture->localPath);
        entry.width = capture->width.value_or(0);
        entry.height = capture->height.value_or(0);
        entry.captured_at = capture->capturedAt;
        entry.quality = quality(capture->qualityScore);
        entry.brightness = quality(capture->brightness);
        entry.sharpness = quality(capture->sharpness);
        entry.stability = quality(capture->stability);
        entry.framing = quality(capture->framing);
        entry.sha256 = text_of(capture->sha256);
        detail.captures.push_back(std::move(entry));
    }
    for (const auto& marker : row->damageMarkers.items) {
        if (!live(marker->isDeleted)) {
            continue;
        }
        MarkerEntry entry;
        entry.id = marker->id;
        entry.angle = text_of(marker->angle);
        entry.type = text_of(marker->type);
        entry.severity = text_of(marker->severity);
        // Keeps marker positions between 0 and 1: 1.2 becomes 1, -0.1 becomes 0, and a missing
        // coordinate is placed at 0.
        const auto clamp01 = [](double value) { return std::max(0.0, std::min(1.0, value)); };
        entry.x = clamp01(marker->x.value_or(0.0));
        entry.y = clamp01(marker->y.value_or(0.0));
        entry.note = text_of(marker->note);
        entry.resolved = marker->resolved.value_or(false);
        detail.markers.push_back(std::move(entry));
    }
    return detail;
}

// Compares the newest usable inspection of each phase by turning its unresolved markers into sets
// of keys and counting what the sets share. Throws when either phase has no such inspection.
ComparisonResult VistrelService::compare(
    const std::string& equipment_id, std::string_view baseline, std::string_view current) const
{
    persistence::Session session = m_session_factory();
    // Captures are loaded one inspection at a time, newest first, and the walk stops at the first
    // with a usable image, so older ones are not loaded. An inspection without images is passed
    // over in favour of an older one that has them.
    const auto latest = [&](std::string_view phase) -> std::shared_ptr<VisualInspectionDB> {
        const auto rows = session.query<VisualInspectionDB>()
                              .where(col("equipmentId") == equipment_id)
                              .where(col("type") == text::upper(phase))
                              .where(col("isDeleted") == false)
                              .order_by(desc(col("createdAt")))
                              .all();
        for (const auto& row : rows) {
            session.load(row, &VisualInspectionDB::captures);
            if (has_capture(*row)) {
                return row;
            }
        }
        return nullptr;
    };
    const auto base = latest(baseline);
    const auto now = latest(current);
    if (!base || !now) {
        session.close();
        throw ValueError(std::string(MSG_COMPARE_NEEDS_BOTH));
    }
    using Key = std::tuple<std::string, std::string, double, double>;
    // Two markers are the same damage when angle, type and position rounded to two decimals agree;
    // severity and note play no part. Cracks at x 0.501 and 0.502 share a key and count once, but
    // 0.504 and 0.506 round to 0.50 and 0.51 and count as different. It loads the markers through
    // the session, so both calls must come before the close.
    const auto keys = [&](const std::shared_ptr<VisualInspectionDB>& row) {
        std::set<Key> out;
        for (const auto& marker : session.load(row, &VisualInspectionDB::damageMarkers).items) {
            if (live(marker->isDeleted) && !marker->resolved.value_or(false)) {
                out.emplace(text_of(marker->angle),
                    text_of(marker->type),
                    text::round_half_even(marker->x.value_or(0.0), 2),
                    text::round_half_even(marker->y.value_or(0.0), 2));
            }
        }
        return out;
    };
    const std::set<Key> before = keys(base);
    const std::set<Key> after = keys(now);
    session.close();
    ComparisonResult result;
    result.baseline_id = base->id;
    result.current_id = now->id;
    // With damage A and B before and B and C after, B is unchanged, C is new and A is resolved in
    // the loop that follows.
    for (const Key& key : after) {
        (before.contains(key) ? result.unchanged_damage_count : result.new_damage_count) += 1;
    }
    // Damage counts as resolved when its key is absent afterwards, whether its marker was flagged
    // resolved, deleted or never recorded in the current inspection.
    for (const Key& key : before) {
        if (!after.contains(key)) {
            ++result.resolved_damage_count;
        }
    }
    result.baseline_score = base->score.value_or(0);
    result.current_score = now->score.value_or(0);
    // Positive when the score rose: from 70 to 85 gives 15. A missing score counts as 0 on either
    // side.
    result.score_change = result.current_score - result.baseline_score;
    return result;
}

} // namespace qor::business::vistrel
