#pragma once

#include "ui/views/vistrel/photos.hpp"

namespace qor::ui::vistrel_parts {

// ---------------------------------------------------------------------------------------------------
// What a worker hands back

struct ComparisonOutcome
{
    std::optional<std::string> message; // shown instead of the panel
    std::string message_color;
    ComparisonResult result;
    InspectionDetail baseline;
    InspectionDetail current;
};

struct Loaded
{
    bool relisted = false;
    std::vector<InspectedEquipment> equipment;
    bool history_loaded = false;
    std::optional<std::string> selected_equipment_id;
    std::vector<InspectionSummary> history;
    std::vector<std::string> phases; // available comparison phases
    std::optional<std::string> baseline;
    std::optional<std::string> current;
    bool detail_loaded = false;
    std::optional<std::string> inspection_id;
    std::optional<InspectionDetail> detail;
    ComparisonOutcome comparison;
};

enum class Stage
{
    Filters,
    History,
    Inspection,
    Comparison
};

struct Request
{
    Stage stage = Stage::Filters;
    std::string search;
    std::string phase;
    std::string status;
    std::optional<std::string> selected_equipment_id;
    std::optional<std::string> initial_equipment_id;
    std::optional<std::string> inspection_id;
    std::optional<std::string> baseline;
    std::optional<std::string> current;
};

/// Reads what `request` asks on a worker: the repairs, the chosen one's inspections and detail, the
/// comparison, their photos decoded through `pictures`.
[[nodiscard]] Loaded load(const VistrelService& service, PictureCache& pictures, const Request& request);

} // namespace qor::ui::vistrel_parts
