/*
 * Turns stored codes, dates and marker positions into what the viewer displays. Codes are looked
 * up in name tables, and a code with no entry still yields readable text instead of an error.
 * `contained_frame` works out where a photo lands inside its box, and `marker_dot_placement` uses
 * such a frame to place a dot, borrowing the severity and damage functions for its colour and
 * tooltip. The functions hold no mutable state and return plain strings in Spanish.
 */
#include "ui/views/vistrel/vistrel_labels.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/support/text.hpp"
#include "ui/velto/tokens.hpp"

namespace qor::ui {

namespace vistrel_view {

namespace {

// The angle and damage names are the report's (core); these two tables are the viewer's alone.
using Table = std::vector<std::pair<std::string_view, std::string_view>>;

const Table PHASE_LABELS { { "ENTRY", "Entrada" }, { "DELIVERY", "Entrega" }, { "CLAIM", "Reclamación" } };
const Table SEVERITY_LABELS { { "LOW", "Leve" }, { "MEDIUM", "Moderada" }, { "HIGH", "Grave" } };

// The match is exact and case-sensitive, so callers must pass upper-case codes; "low" finds
// nothing and would be shown as it is.
std::optional<std::string> look_up(const Table& table, std::string_view code)
{
    for (const auto& [key, label] : table) {
        if (key == code) {
            return std::string(label);
        }
    }
    return std::nullopt;
}

} // namespace

std::string date_label(const std::optional<DateTime>& value, bool include_time)
{
    if (!value) {
        return "Sin fecha";
    }
    const std::string day = format_time(*value, "%d/%m/%Y");
    if (!include_time) {
        return day;
    }
    const DateTimeFields parts = fields(*value);
    // Converts to the 12-hour clock, where 0 and 12 both show as 12: 00:05 gives "12:05 AM", 12:05
    // gives "12:05 PM" and 14:07 gives "02:07 PM".
    const int hour = parts.hour % 12 == 0 ? 12 : parts.hour % 12;
    const auto two = [](int number) { return (number < 10 ? "0" : "") + std::to_string(number); };
    return day + " · " + two(hour) + ":" + two(parts.minute) + (parts.hour < 12 ? " AM" : " PM");
}

std::string damage_label(std::string_view value)
{
    const std::string key = text::upper(value.empty() ? std::string_view("SCRATCH") : value);
    if (auto label = business::vistrel::damage_name(key)) {
        return *label;
    }
    // Underscores become spaces before the title-casing, so an unknown "BENT_FRAME" is treated as
    // the two words "BENT FRAME".
    return business::vistrel::title_case(text::replace_all(key, "_", " "));
}

std::string angle_label(std::string_view code)
{
    return business::vistrel::angle_name(code).value_or(std::string(code));
}

std::string phase_label(std::string_view code)
{
    return look_up(PHASE_LABELS, code).value_or(std::string(code));
}

std::string severity_label(std::string_view code)
{
    return look_up(SEVERITY_LABELS, code).value_or(std::string(code));
}

// Anything other than "MEDIUM" or "HIGH", including "LOW" and unknown codes, gets the warning
// colour.
std::string severity_color(std::string_view severity, const velto::VeltoPalette& palette)
{
    if (severity == "MEDIUM") {
        return "#F97316";
    }
    if (severity == "HIGH") {
        return palette.danger;
    }
    return palette.warning;
}

ImageFrame contained_frame(double source_width, double source_height, double box_width, double box_height)
{
    if (source_width <= 0 || source_height <= 0) {
        return { 0.0, 0.0, box_width, box_height };
    }
    // The smaller ratio lets both sides fit. A 4000 x 3000 photo in a 160 x 112 box has ratios
    // 0.04 and 0.0373, so it is drawn about 149.3 x 112 with margins of about 5.3 left and right.
    const double scale = std::min(box_width / source_width, box_height / source_height);
    const double width = source_width * scale;
    const double height = source_height * scale;
    return { (box_width - width) / 2, (box_height - height) / 2, width, height };
}

DotPlacement marker_dot_placement(
    const business::vistrel::MarkerEntry& marker, const ImageFrame& frame, const velto::VeltoPalette& palette)
{
    const std::string severity = text::upper(marker.severity.empty() ? std::string("MEDIUM") : marker.severity);
    DotPlacement dot;
    // The marker's x and y are fractions of the photo, and 9 is half the dot. In a frame 160 wide,
    // x 0.5 gives 71, x 0 gives -9 raised to 0, and x 1 gives 151 lowered to 142. The outer max
    // wins when the frame is under 18 wide, pinning the dot to the frame's origin.
    dot.left = frame.origin_x + std::max(0.0, std::min(frame.width - 18, marker.x * frame.width - 9));
    dot.top = frame.origin_y + std::max(0.0, std::min(frame.height - 18, marker.y * frame.height - 9));
    dot.color = severity_color(severity, palette);
    dot.tooltip = damage_label(marker.type) + " · " + severity_label(severity);
    return dot;
}

} // namespace vistrel_view

} // namespace qor::ui
