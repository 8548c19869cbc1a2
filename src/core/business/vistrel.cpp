#include "core/business/vistrel.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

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

bool live(const std::optional<bool>& is_deleted)
{
    return !is_deleted.value_or(false);
}

bool live_with_image(const VisualCaptureDB& capture)
{
    return live(capture.isDeleted) && !text_of(capture.localPath).empty();
}

/// Activity time: updatedAt, else createdAt, else the earliest time.
DateTime activity_time(const VisualInspectionDB& row)
{
    if (row.updatedAt) {
        return *row.updatedAt;
    }
    return row.createdAt.value_or(DateTime::min());
}

std::string filter_value(const std::optional<std::string>& value)
{
    return text::upper(value.value_or(std::string()));
}

} // namespace

std::string InspectedEquipment::label() const
{
    std::vector<std::string> parts;
    for (const std::string* part : { &brand, &model }) {
        if (!part->empty()) {
            parts.push_back(*part);
        }
    }
    std::string device;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        device += (i == 0 ? "" : " ") + parts[i];
    }
    device = text::strip(device);
    const std::string customer = customer_name.empty() ? std::string("Sin cliente") : customer_name;
    return customer + " · " + (device.empty() ? std::string("Equipo") : device);
}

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
    if (!std::isfinite(number)) {
        return number > 0 ? 100.0 : 0.0;
    }
    if (number <= 1.0) {
        number *= 100.0;
    }
    return std::max(0.0, std::min(100.0, number));
}

std::string title_case(std::string_view text_value)
{
    std::u32string chars = text::to_utf32(text_value);
    bool previous_letter = false;
    for (char32_t& c : chars) {
        const bool letter = text::is_alpha(c);
        if (letter) {
            const std::string one = text::to_utf8(std::u32string(1, c));
            const std::u32string changed = text::to_utf32(previous_letter ? text::lower(one) : text::upper(one));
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

bool VistrelService::has_capture(const VisualInspectionDB& inspection)
{
    return std::ranges::any_of(
        inspection.captures.items, [](const auto& capture) { return capture && live_with_image(*capture); });
}

bool VistrelService::matches_phase_status(const VisualInspectionDB& inspection,
    const std::optional<std::string>& phase,
    const std::optional<std::string>& status)
{
    const std::string phase_value = filter_value(phase);
    if (!phase_value.empty() && phase_value != "ALL" && phase_value != text_of(inspection.type)) {
        return false;
    }
    const std::string status_value = filter_value(status);
    return status_value.empty() || status_value == "ALL" || status_value == text_of(inspection.status);
}

InspectionSummary VistrelService::summary(const VisualInspectionDB& row)
{
    InspectionSummary out;
    for (const std::string_view angle : CAPTURE_ANGLES) {
        const bool captured = std::ranges::any_of(row.captures.items, [&](const auto& capture) {
            return capture && text_of(capture->angle) == angle && live_with_image(*capture);
        });
        (captured ? out.captured_angles : out.missing_angles).emplace_back(angle);
    }
    for (const auto& marker : row.damageMarkers.items) {
        if (marker && live(marker->isDeleted)) {
            ++out.total_damage_count;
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
    out.updated_at = row.updatedAt ? row.updatedAt : row.createdAt;
    out.created_at = row.createdAt;
    out.completed_at = row.completedAt;
    return out;
}

std::vector<InspectedEquipment> VistrelService::list_inspected_equipment(
    std::string_view search, const std::optional<std::string>& phase, const std::optional<std::string>& status) const
{
    const std::string needle = text::casefold(text::strip(search));
    persistence::Session session = m_session_factory();
    // Live inspections with both collections, then their live devices: three queries whatever the size.
    const auto inspections = session.query<VisualInspectionDB>()
                                 .where(col("isDeleted") == false)
                                 .with(&VisualInspectionDB::captures)
                                 .with(&VisualInspectionDB::damageMarkers)
                                 .all();
    std::vector<std::string> equipment_ids;
    std::unordered_map<std::string, std::vector<std::shared_ptr<VisualInspectionDB>>> by_equipment;
    for (const auto& inspection : inspections) {
        const std::string equipment_id = text_of(inspection->equipmentId);
        auto [slot, added] = by_equipment.try_emplace(equipment_id);
        if (added) {
            equipment_ids.push_back(equipment_id);
        }
        slot->second.push_back(inspection);
    }
    const auto devices =
        session.query<EquipoDB>().where(col("isDeleted") == false).where(col("id").in(equipment_ids)).all();
    session.close();

    std::vector<InspectedEquipment> items;
    for (const auto& device : devices) {
        if (!needle.empty()) {
            const std::string haystack =
                text::casefold(text_of(device->nombreCliente) + " " + text_of(device->telefonoCliente) + " "
                    + text_of(device->marca) + " " + text_of(device->modelo) + " " + text_of(device->serial));
            if (haystack.find(needle) == std::string::npos) {
                continue;
            }
        }
        std::vector<std::shared_ptr<VisualInspectionDB>> kept;
        for (const auto& inspection : by_equipment[device->id]) {
            if (live(inspection->isDeleted) && has_capture(*inspection)
                && matches_phase_status(*inspection, phase, status)) {
                kept.push_back(inspection);
            }
        }
        if (kept.empty()) {
            continue;
        }
        std::ranges::stable_sort(
            kept, [](const auto& a, const auto& b) { return activity_time(*a) > activity_time(*b); });
        std::set<std::string> capture_ids;
        std::int64_t unresolved = 0;
        for (const auto& inspection : kept) {
            for (const auto& capture : inspection->captures.items) {
                if (live_with_image(*capture)) {
                    capture_ids.insert(capture->id);
                }
            }
            for (const auto& marker : inspection->damageMarkers.items) {
                if (live(marker->isDeleted) && !marker->resolved.value_or(false)) {
                    ++unresolved;
                }
            }
        }
        const VisualInspectionDB& latest = *kept.front();
        InspectedEquipment item;
        item.id = device->id;
        item.customer_name = text_of(device->nombreCliente);
        item.phone = text_of(device->telefonoCliente);
        item.brand = text_of(device->marca);
        item.model = text_of(device->modelo);
        item.serial = text_of(device->serial);
        item.inspection_count = static_cast<std::int64_t>(kept.size());
        item.capture_count = static_cast<std::int64_t>(capture_ids.size());
        item.unresolved_damage_count = unresolved;
        item.latest_score = latest.score.value_or(0);
        item.latest_phase = text_of(latest.type).empty() ? std::string("ENTRY") : *latest.type;
        item.latest_status = text_of(latest.status).empty() ? std::string(INSPECTION_DRAFT) : *latest.status;
        item.updated_at = activity_time(latest);
        items.push_back(std::move(item));
    }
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
        score_sum += item.latest_score;
    }
    if (!items.empty()) {
        metrics.average_score = static_cast<std::int64_t>(
            text::round_half_even(static_cast<double>(score_sum) / static_cast<double>(items.size())));
    }
    return metrics;
}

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
    session.close();
    std::vector<InspectionSummary> out;
    for (const auto& row : rows) {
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
    return std::move(history.front());
}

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
    if (!row || !live(row->isDeleted) || !has_capture(*row)) {
        throw ValueError(std::string(MSG_INSPECTION_UNAVAILABLE));
    }
    InspectionDetail detail;
    detail.summary = summary(*row);
    detail.notes = text_of(row->notes);
    const auto quality = [](const std::optional<double>& value) {
        return normalize_quality_percent(value ? persistence::Value(*value) : persistence::Value());
    };
    for (const auto& capture : row->captures.items) {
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
        const auto clamp01 = [](double value) { return std::max(0.0, std::min(1.0, value)); };
        entry.x = clamp01(marker->x.value_or(0.0));
        entry.y = clamp01(marker->y.value_or(0.0));
        entry.note = text_of(marker->note);
        entry.resolved = marker->resolved.value_or(false);
        detail.markers.push_back(std::move(entry));
    }
    return detail;
}

ComparisonResult VistrelService::compare(
    const std::string& equipment_id, std::string_view baseline, std::string_view current) const
{
    persistence::Session session = m_session_factory();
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
    for (const Key& key : after) {
        (before.contains(key) ? result.unchanged_damage_count : result.new_damage_count) += 1;
    }
    for (const Key& key : before) {
        if (!after.contains(key)) {
            ++result.resolved_damage_count;
        }
    }
    result.baseline_score = base->score.value_or(0);
    result.current_score = now->score.value_or(0);
    result.score_change = result.current_score - result.baseline_score;
    return result;
}

} // namespace qor::business::vistrel
