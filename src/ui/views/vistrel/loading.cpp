#include "ui/views/vistrel/loading.hpp"

#include <algorithm>

#include "core/support/errors.hpp"

namespace qor::ui::vistrel_parts {

namespace {

void load_comparison(const VistrelService& service, PictureCache& pictures, const Request& request, Loaded& out)
{
    ComparisonOutcome& outcome = out.comparison;
    const auto& equipment_id = out.selected_equipment_id;
    if (!equipment_id || equipment_id->empty() || !out.baseline || !out.current) {
        outcome.message = "Sin fases suficientes para comparar.";
        outcome.message_color = "muted";
        return;
    }
    if (*out.baseline == *out.current) {
        outcome.message = "Selecciona dos fases diferentes.";
        outcome.message_color = "warning";
        return;
    }
    (void)request;
    try {
        outcome.result = service.compare(*equipment_id, *out.baseline, *out.current);
        outcome.baseline = service.inspection_detail(outcome.result.baseline_id);
        outcome.current = service.inspection_detail(outcome.result.current_id);
    } catch (const ValueError& error) {
        outcome.message = error.what();
        outcome.message_color = "muted";
        return;
    }
    for (const auto* detail : { &outcome.baseline, &outcome.current }) {
        for (const CaptureEntry& capture : detail->captures) {
            pictures.warm(capture.path);
        }
    }
}

} // namespace

Loaded load(const VistrelService& service, PictureCache& pictures, const Request& request)
{
    Loaded out;
    out.selected_equipment_id = request.selected_equipment_id;
    out.baseline = request.baseline;
    out.current = request.current;
    out.inspection_id = request.inspection_id;
    if (request.stage == Stage::Filters) {
        out.relisted = true;
        out.equipment = service.list_inspected_equipment(request.search, request.phase, request.status);
        const auto listed = [&](const std::optional<std::string>& id) {
            return id && std::ranges::any_of(out.equipment, [&](const auto& item) { return item.id == *id; });
        };
        if (!listed(out.selected_equipment_id)) {
            if (request.initial_equipment_id) {
                // Embedded for one repair: it comes back as soon as it is listed (after a sync, say).
                out.selected_equipment_id =
                    listed(request.initial_equipment_id) ? request.initial_equipment_id : std::nullopt;
            } else {
                out.selected_equipment_id =
                    out.equipment.empty() ? std::nullopt : std::optional<std::string>(out.equipment.front().id);
            }
        }
    }
    if (request.stage == Stage::Filters || request.stage == Stage::History) {
        out.history_loaded = true;
        if (out.selected_equipment_id && !out.selected_equipment_id->empty()) {
            out.history = service.inspection_history(*out.selected_equipment_id);
        }
        out.inspection_id = out.history.empty() ? std::nullopt : std::optional<std::string>(out.history.front().id);
        for (const std::string_view phase : business::INSPECTION_TYPES) {
            if (std::ranges::any_of(out.history, [&](const auto& summary) { return summary.phase == phase; })) {
                out.phases.emplace_back(phase);
            }
        }
        const auto has = [&](std::string_view phase) {
            return std::ranges::find(out.phases, phase) != out.phases.end();
        };
        out.baseline = has("ENTRY") ? std::optional<std::string>("ENTRY")
            : out.phases.empty()    ? std::nullopt
                                    : std::optional<std::string>(out.phases.front());
        out.current = has("DELIVERY") ? std::optional<std::string>("DELIVERY")
            : has("CLAIM")            ? std::optional<std::string>("CLAIM")
                                      : std::nullopt;
    }
    if (request.stage != Stage::Comparison) {
        out.detail_loaded = true;
        if (out.inspection_id && !out.inspection_id->empty()) {
            try {
                out.detail = service.inspection_detail(*out.inspection_id);
            } catch (const ValueError&) {
                out.detail.reset(); // removed on the phone meanwhile: the empty state says enough
            }
        }
        if (out.detail) {
            for (const CaptureEntry& capture : out.detail->captures) {
                pictures.warm(capture.path);
            }
        }
    }
    if (out.detail || request.stage == Stage::Comparison) {
        load_comparison(service, pictures, request, out);
    }
    return out;
}

} // namespace qor::ui::vistrel_parts
