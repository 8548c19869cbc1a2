#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/business/vistrel.hpp"
#include "core/support/time.hpp"
#include "ui/velto/tokens.hpp"

namespace qor::ui {

namespace vistrel_view {

/// "05/03/2026 · 02:07 PM", or "05/03/2026" without the time; "Sin fecha" for none.
[[nodiscard]] std::string date_label(const std::optional<DateTime>& value, bool include_time = true);
/// The Spanish name of a damage type ("Rayón" for none; unknown codes title-cased).
[[nodiscard]] std::string damage_label(std::string_view value);
[[nodiscard]] std::string angle_label(std::string_view code);
[[nodiscard]] std::string phase_label(std::string_view code);
[[nodiscard]] std::string severity_label(std::string_view code);
/// The dot colour of a severity (already upper-cased).
[[nodiscard]] std::string severity_color(std::string_view severity, const velto::VeltoPalette& palette);

/// Where a photo fitted whole into a box is drawn.
struct ImageFrame
{
    double origin_x = 0.0;
    double origin_y = 0.0;
    double width = 160.0;
    double height = 112.0;
    bool operator==(const ImageFrame&) const = default;
};
/// The frame of a `source_width` x `source_height` photo (upright) in a `box_width` x `box_height` box; the
/// whole box for a size that is not positive.
[[nodiscard]] ImageFrame contained_frame(
    double source_width, double source_height, double box_width = 160.0, double box_height = 112.0);

/// A damage marker's dot: 18 x 18, centred on the marked point but kept inside the displayed photo.
struct DotPlacement
{
    double left = 0.0;
    double top = 0.0;
    std::string color;
    std::string tooltip;
};
[[nodiscard]] DotPlacement marker_dot_placement(
    const business::vistrel::MarkerEntry& marker, const ImageFrame& frame, const velto::VeltoPalette& palette);

} // namespace vistrel_view

} // namespace qor::ui
